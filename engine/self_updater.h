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

    // While armed, the lists and downloads are refused. Once the copy has been started it stays
    // armed for the life of the process; a first stage that ended before that disarms it.
    bool IsArmed() const;
    // Throws basalt::exception "самообновление уже запущено" when already armed, and
    // "Недопустимое полное имя пакета: " for a name that could not travel in the second stage's
    // command line (blanks) or name a file, "Недопустимое имя станции окон: " for a station name
    // that is neither empty nor plain; the updater then stays as it was. Every refusal is a line
    // of the log ("!!!Самообновление не начато: " and the reason).
    void Arm(const PacketId& packet, int uiProcessId, const std::wstring& uiWindowStation, int uiWindow);
    // Takes back an Arm whose packet could not be set on its way, so that the lists and downloads
    // are served again and the next DoSelfUpdate may try; the log says why, as for a refused Arm.
    // Once the installer thread has taken the packet, the first stage decides and this does nothing.
    void Disarm(const std::string& reason);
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

    ServiceCore* core_;
    // Armed: the values below are set and the installer thread may take the packet. FirstStage: it
    // has taken it; only the first stage reads the values then, and only Idle lets Arm write them.
    enum class State { Idle, Armed, FirstStage };
    mutable std::mutex mutex_;  // the state, and the values while Arm writes them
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
