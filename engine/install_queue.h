// The installer thread: installs the packets whose installers are ready, one at a time in queue
// order, with msiexec, and judges each installation by the packet descriptions that installed
// packets leave under Installed, never by msiexec's exit code.
#pragma once
#include <boost/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <functional>
#include <list>
#include <string>

class DownloadsMaster;
class InstallRepository;
class PacketInfoStorage;
class RepositoryLayout;

// The parts of the engine that an installation uses.
struct InstallParts {
    const RepositoryLayout* layout;  // the installer in Temp, the log
    InstallRepository* repository;   // stored installers, the check against the ".sign"
    PacketInfoStorage* storage;      // the installed descriptions, reread afterwards
};

class InstallQueue : boost::noncopyable {
public:
    // Offered every packet that the thread takes, before it is installed: true when it took the
    // packet itself (the self-update's own).
    typedef std::function<bool(const std::string& fullName)> TakeOver;

    // Starts the thread at once; it sleeps until a name is queued. Results go to owner.
    InstallQueue(const InstallParts& parts, TakeOver selfUpdate, DownloadsMaster* owner);
    // Finishes the installation that runs (msiexec is waited for without limit), drops the names
    // still queued and ends the thread.
    ~InstallQueue();

    // Appends the name and writes "Пакет добавлен в очередь на установку: " to the log. A log
    // line that cannot be written throws here, but the name stays queued.
    void Enqueue(const std::string& fullName);

private:
    void ThreadLoop();
    std::string PopFront();
    void ProcessOne();

    std::list<std::string> queue_;
    InstallParts parts_;
    TakeOver self_update_;
    DownloadsMaster* owner_;
    // One mutex for the queue, the stop flag and the condition: every change is made and
    // notified under it, and the thread tests and sleeps under it, so no wake-up is lost.
    boost::condition_variable wake_;
    boost::mutex mutex_;
    bool stop_ = false;
    boost::thread thread_;  // last: started once everything above exists
};

// Installs one packet from Temp\<full name>.msi (copied there from Repository\Install when
// missing): msiexec "/quiet /jm" and then "/quiet /i". Right before msiexec runs, the installer
// must be accepted by the packet's descriptor in Repository\Sign; it is held open against
// writers until msiexec has ended. An installer in Temp that is refused is deleted and replaced
// once by a copy of the stored installer of that version; installerAccepted tells whether an
// installer passed the check (and so lies in Temp for a manual installation). True when the
// installed description of the packet shows the requested version afterwards. Never throws.
bool InstallPacket(const InstallParts& parts, const std::string& fullName, bool* installerAccepted = nullptr);

// msiexec with these parameters, waited for without time limit; true when it was started. The
// exit code is not read.
bool RunMsiexec(const std::wstring& parameters);
