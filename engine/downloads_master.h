// The book of every packet a client asked to download and install: where each installer comes
// from (stored, rebuilt from a delta already in Temp, or prepared and downloaded), the packet's
// state while the dispatcher, downloader and installer threads work on it, and the status text
// that the user interface polls.
#pragma once
#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "downloader.h"
#include "install_queue.h"

class CUpLinkDispatcher;
class IUpLinkCore;

// A packet's state as stored per packet; the names are what the status text carries.
enum PacketState {
    PacketStatePrepare = 0,  // never stored: reported instead of download while the server prepares
    PacketStateDownload = 1,
    PacketStateInstall = 2,
    PacketStateComplete = 3,
    PacketStateDownloadError = 4,
    PacketStateInstallError = 5,
    PacketStateApplyDeltaError = 6,
};

// "prepare", "download", ... "apply_delta_error"; "" for a value outside 0 to 6.
std::string GetPacketStateName(int state);

class DownloadsMaster : boost::noncopyable {
public:
    // Told of every packet whose road has ended in an error (download_error, install_error or
    // apply_delta_error) by the thread that ended it, with no lock of the book held; what it does
    // changes nothing of the packet's state.
    typedef std::function<void(const std::string& fullName)> RoadFailed;

    // Builds the install queue over parts, whose thread starts at once and offers every packet to
    // selfUpdate first; no dispatcher until a request needs one. The dispatchers take what they
    // need from the engine through uplink. roadFailed may be empty.
    DownloadsMaster(const InstallParts& parts, IUpLinkCore* uplink, InstallQueue::TakeOver selfUpdate,
                    RoadFailed roadFailed = RoadFailed());
    // Ends the dispatcher (with its downloader) and then the installer thread, which waits for a
    // running msiexec, before the states go.
    ~DownloadsMaster();

    // Takes the names in order and then starts the dispatcher's poll thread. A packet already on
    // its way (being prepared, downloaded, rebuilt, queued or installed) is left as it is; one whose
    // road has ended starts afresh, with the state its new road begins with. The first name that
    // fails leaves the call with its error once the poll thread is started for the names before
    // it, which go their roads; those after it are not taken. Each name's log lines are written
    // once the mutex is released; a name whose own line (to the dispatcher or to the installer
    // queue) cannot be written is taken back, and its entry shows again what it showed before.
    // Once that line is written, the packet's road no longer depends on the log.
    void RequestList(const std::vector<std::string>& fullNames);
    // One name, then the poll thread (the self-update's request).
    void RequestAndStart(const std::string& fullName);
    // The packet's state; false when the book has no entry of it.
    bool FindState(const std::string& fullName, int& state);
    // Download or install: work on a packet in that state runs (being prepared, downloaded,
    // rebuilt, queued or installed).
    static bool StateOnItsWay(int state);

    // The end of a transfer (on the downloader thread) or a refusal (on the dispatcher thread);
    // name is what was prepared, a delta's "-from-" name for a delta.
    void OnDownloadFinished(const std::string& name, bool ok);
    // Throws basalt::exception when the name has no entry.
    void SetState(const std::string& fullName, int state);
    // The installer thread's verdict: complete or install_error. installerAccepted: the installer
    // in Temp passed its check, so the status may offer it for a manual installation.
    void SetInstallResult(const std::string& fullName, bool ok, bool installerAccepted);
    // Drops the entries that have ended (complete and the three errors).
    void PurgeFinished();
    // The "download_state" text.
    std::wstring GetDownloadingStatus();

    InstallQueue* GetInstallQueue() const { return install_queue_.get(); }
    // How long the dispatchers made from now on wait between two "/prepare" polls. The service
    // keeps the default; tests shorten it.
    void SetPollInterval(int milliseconds);
    // The least rate of the downloads of dispatchers made from now on, as SetPollInterval.
    void SetDownloadRateFloor(const RateFloor& floor);

private:
    struct Entry {
        int state;
        // An install_error whose installer passed its check: the status offers it as msi_path.
        bool installer_accepted;
    };
    static bool OnItsWay(const Entry& entry) { return StateOnItsWay(entry.state); }
    typedef std::map<std::string, Entry> Entries;  // by full name, byte-wise order

    // What a request does once the mutex is released: a line may wait for the log file, and
    // nobody who needs the book (the status, the threads' reports) should wait with it.
    struct Road {
        std::vector<std::wstring> lines;  // outcomes decided already, written first and in order
        bool enqueue = false;             // the installer goes to the installer thread
        CUpLinkDispatcher* announce = nullptr;  // holds the packet's entry, which waits for its line
        bool had_entry = false;  // what the book showed before, shown again when the request's line fails
        Entry previous = Entry{0, false};
        bool ended_in_error = false;  // the request itself ended the packet's road (a delta that failed)
    };
    // One name: Request under the mutex, then its road without it.
    void Take(const std::string& fullName);
    // The caller holds the mutex. A dispatcher that Request replaces goes to retired, to be
    // destroyed once the mutex is released; what is left to do goes to road.
    void Request(const std::string& fullName, std::vector<std::unique_ptr<CUpLinkDispatcher>>& retired, Road& road);
    // Without the mutex, once the road's lines are written: the installer thread or the
    // dispatcher's line.
    void Follow(const std::string& fullName, const Road& road);
    // The caller holds the mutex. The packet's entry shows state from now on, whatever an earlier
    // request left in it (inserting the entry when there is none).
    void Enter(const std::string& fullName, int state);
    // SetState with the installer's verdict attached; throws like it. An error state is told.
    void ChangeState(const std::string& fullName, int state, bool installerAccepted);
    // The RoadFailed listener, told without the mutex; what it throws is dropped.
    void TellFailed(const std::string& fullName);
    // "<what><full name><from> завершена с ошибками: <reason>" for the service log.
    static std::wstring FailureLine(const wchar_t* what, const std::string& fullName, const wchar_t* from,
                                    const std::string& reason);
    // That line, written.
    void LogFailure(const wchar_t* what, const std::string& fullName, const wchar_t* from, const std::string& reason);

    const RepositoryLayout* layout_;
    InstallRepository* repository_;
    IUpLinkCore* uplink_;  // what the dispatchers take from the engine
    RoadFailed road_failed_;  // made before the threads that call it
    std::unique_ptr<CUpLinkDispatcher> dispatcher_;
    std::unique_ptr<InstallQueue> install_queue_;
    Entries states_;
    int poll_interval_ms_;
    RateFloor download_floor_ = DownloadRateFloor();
    boost::mutex mutex_;  // the states, the dispatcher pointer and the poll interval
};
