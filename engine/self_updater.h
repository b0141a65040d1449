// The self-update of the updater. The running service cannot replace its own program file, so the
// updater's packet is installed in two stages: the service copies its program, starts the copy
// with the "self_update" command line and stops itself; the copy waits for the old process,
// closes the user interface, installs the packet, starts the service and the user interface again.
#pragma once
#include <boost/noncopyable.hpp>
#include <functional>
#include <mutex>
#include <string>

#include "packet_id.h"
#include "repository_layout.h"

class ServiceCore;

// The command word of the second stage; a constant of the program.
extern const wchar_t* const kSelfUpdateCommand;  // "self_update"

// A window-station name that can travel as one field of the second stage's command line and name
// a station by itself: not empty, at most 256 characters, no blank or other white space, no
// control character, no path separator and no quote.
bool IsPlainWindowStationName(const std::wstring& name);

// ": ошибка <code>": the tail of a self-update log line that reports a failed Win32 call.
std::wstring ErrorText(unsigned long error);

class SelfUpdater : boost::noncopyable {
public:
    explicit SelfUpdater(ServiceCore* core);

    // While armed, the lists and downloads are refused. Armed means under way: from Arm while its
    // packet is requested, on its way, or in the first stage. A request that leaves nothing on its
    // way, a packet whose road has ended in an error and a copy that could not be started disarm
    // it; once the copy has been started it stays armed for the life of the process. A road that
    // the download book shows ended is over here at once, whether or not its report has come.
    bool IsArmed();
    // Throws basalt::exception "самообновление уже запущено" when already armed, and
    // "Недопустимое полное имя пакета: " for a name that could not travel in the second stage's
    // command line (blanks) or name a file, "Недопустимое имя станции окон: " for a station name
    // that is neither empty nor plain; the updater then stays as it was. Every refusal is a line
    // of the log ("!!!Самообновление не начато: " and the reason). The packet is to be requested
    // next, and Requested called once that request has returned.
    void Arm(const PacketId& packet, int uiProcessId, const std::wstring& uiWindowStation, int uiWindow);
    // The request of the armed packet has returned; failure is its error ("" when it was taken).
    // A packet on its way (this road or one that was already going) keeps the updater armed until
    // the first stage or the road's end. Nothing on its way (the request failed, or its road has
    // ended already) disarms it, with a line of the log saying why. Does nothing once the
    // installer thread has taken the packet.
    void Requested(const std::string& failure);
    // The download book's report of a road that ended in an error. When it is the armed packet's
    // and nothing of that packet is on its way any more, the first stage will never come: the
    // updater is disarmed, with a line of the log, so that the lists and downloads are served
    // again and the next DoSelfUpdate goes the whole road.
    void OnPacketFailed(const std::string& fullName);
    // For every packet the installer thread takes: false unless armed and name is the armed
    // packet. Otherwise runs the first stage (failures go to the log) and returns true; when the
    // copy was not started (it could not be made, an object at its name refused) the updater is
    // disarmed, so that the next DoSelfUpdate tries again.
    bool TryInstall(const std::string& fullName);

private:
    // The second stage's arguments for the armed packet and this process.
    std::wstring BuildCommandLine() const;
    // copyStarted: set once the copy runs, whatever fails after that.
    void FirstStage(bool& copyStarted);
    // The caller holds the mutex. Whether the download book has the armed packet on its way;
    // otherwise why the first stage will not come.
    bool RoadGoesOn(std::string& reason);
    // The caller holds the mutex. Following a road that has ended: disarms and returns why; "" when
    // nothing changed.
    std::string EndIfRoadEnded();
    // "!!!Самообновление не начато: <reason>".
    void LogNotStarted(const std::string& reason) const;

    ServiceCore* core_;
    // Requesting: armed by DoSelfUpdate, whose request has not returned yet: a road of the packet
    // that ends meanwhile may be one that went before it, so Requested decides. OnItsWay: the request has
    // returned with the packet on its way. Both let the installer thread take the packet, and the
    // values below are set. FirstStage: it has taken it; only the first stage reads the values
    // then, and only Idle lets Arm write them.
    enum class State { Idle, Requesting, OnItsWay, FirstStage };
    // The state, and the values while Arm writes them. Taken before the download book's lock (to
    // ask it where the packet stands), never inside it: the book reports ends with its lock
    // released.
    std::mutex mutex_;
    State state_ = State::Idle;
    PacketId packet_;
    int ui_process_id_ = 0;
    std::wstring ui_window_station_;
    int ui_window_ = 0;
};

// How long the second stage waits at each step before it logs the overrun and goes on. Each is far
// above what its step takes when things work; none is unbounded, because whatever happens the
// service must come back.
struct SecondStageBounds {
    unsigned old_service_exit_ms = 2 * 60 * 1000;  // the stopped service's process ends
    unsigned close_answer_ms = 30 * 1000;          // the user interface handles WM_CLOSE
    unsigned ui_exit_ms = 60 * 1000;               // the user interface's process ends after that
    unsigned service_start_ms = 60 * 1000;         // the service's start is tried again within this
    unsigned service_retry_ms = 1000;              // the pause between two tries
};

// One try at starting the service: ERROR_SUCCESS when it runs or is starting now; otherwise the
// error, with what failed ("Не могу запустить сервис ...") in failure.
typedef std::function<unsigned long(std::wstring& failure)> ServiceStartTry;

// The second stage's start of the service: tries until one succeeds or bounds.service_start_ms
// have passed, bounds.service_retry_ms apart, and gives up at once on a service that does not
// exist, is disabled or is marked for deletion. Each failure is a "!!!" line of the log with its
// code and the try's number; giving up is one more line saying that the service stays stopped.
// True when the service was started.
bool StartServiceWithRetries(const std::wstring& logPath, const std::wstring& serviceName,
                             const SecondStageBounds& bounds, const ServiceStartTry& tryStart);

// Called first at every start of the program with its arguments (without the program name).
// A command line beginning with "self_update" (any case) runs the second stage and gives true: the
// process is to end. Otherwise the leftover copy of an earlier self-update is deleted (retried
// after 1 s and 3 s more) and the result is false. roots places the engine elsewhere for tests.
bool HandleSelfUpdateCommandLine(const std::wstring& arguments, const LayoutRoots& roots = LayoutRoots(),
                                 const SecondStageBounds& bounds = SecondStageBounds());

// The program file's path followed by ".copy.exe".
std::wstring SelfUpdateCopyPath(const std::wstring& programPath);
