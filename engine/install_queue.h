// The installer thread: installs the packets whose installers are ready, one at a time in queue
// order, with msiexec, and judges each installation by the packet descriptions that installed
// packets leave under Installed, never by msiexec's exit code.
#pragma once
#include <boost/noncopyable.hpp>
#include <functional>
#include <string>

#include "base/worker.h"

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

    // Appends the name and writes "Пакет добавлен в очередь на установку: " to the log. The packet
    // is on its way already (downloaded, unpacked or rebuilt): a line that cannot be written is
    // lost and the name queued all the same.
    void Enqueue(const std::string& fullName);
    // The same for a client's request whose own line this is: when the line cannot be written,
    // nothing is queued and the log's error is thrown, so that the request fails with nothing under
    // way.
    void EnqueueRequest(const std::string& fullName);

private:
    static std::wstring QueuedLine(const std::string& fullName);
    void ProcessOne(const std::string& name);

    InstallParts parts_;
    TakeOver self_update_;
    DownloadsMaster* owner_;
    base::Worker worker_;  // one installation per task, in queue order
};

// Installs one packet from Temp\<full name>.msi (copied there from Repository\Install when
// missing): msiexec "/quiet /jm" and then "/quiet /i". Right before msiexec runs, the installer
// must be accepted by the packet's descriptor in Repository\Sign; it is held open against
// writers until msiexec has ended. An installer in Temp that is refused is deleted and replaced
// once by a copy of the stored installer of that version; installerAccepted tells whether an
// installer passed the check (and so lies in Temp for a manual installation). True when the
// installed description of the packet shows the requested version afterwards. Never throws: a
// failure, whatever it is, ends in the line "Установка пакета <name> завершена с ошибками: " with
// its cause (msiexec's exit codes when it ran). Its log lines decide nothing: one that cannot be
// written is lost.
bool InstallPacket(const InstallParts& parts, const std::string& fullName, bool* installerAccepted = nullptr);

// msiexec with these parameters, waited for without time limit; true when it was started (else
// the thread's last error says why). exitCode, when given, receives msiexec's exit code.
bool RunMsiexec(const std::wstring& parameters, unsigned long* exitCode = nullptr);
