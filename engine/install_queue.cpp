#include "install_queue.h"

#include <windows.h>
#include <shellapi.h>
#include <io.h>

#include <exception>
#include <memory>

#include "base/exception.h"
#include "base/owners.h"
#include "base/strings.h"
#include "basalt/fs.h"
#include "downloads_master.h"
#include "install_repository.h"
#include "packet_id.h"
#include "packet_info_storage.h"
#include "repository_layout.h"
#include "service_log.h"

namespace {

void Log(const InstallParts& parts, const std::wstring& text) { AppendToServiceLog(parts.layout->GetLogFilePath(), text); }

bool IsReadable(const std::wstring& path) { return _waccess(path.c_str(), 4) == 0; }

// The file opened for reading with no sharing but reading: while the handle is held nobody can
// write, replace, rename or delete it.
base::UniqueFileHandle OpenAgainstWriters(const std::wstring& path) {
    return base::UniqueFileHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Temp\<full name>.msi from the stored installer of that version; false when none is stored. The
// copy gets its name only when complete, so a copy cut off by a kill is never taken for one.
bool CopyStoredInstaller(const InstallParts& parts, const std::string& fullName, const std::wstring& target) {
    std::wstring stored;
    if (!parts.repository->FindStoredMsi(fullName, stored)) return false;
    if (!IsReadable(stored)) throw basalt::exception("Не найден MSI-файл в репозитории: " + fullName);
    const std::wstring partial = PartialFilePath(target);
    TempFilesGuard guard;
    guard.AddFile(partial);
    if (CopyFileW(stored.c_str(), partial.c_str(), FALSE)) PublishPartialFile(partial, target);
    return true;
}

// Why the installer in Temp may not be run; empty when its descriptor vouches for it.
std::wstring Refusal(const InstallParts& parts, const PacketId& id, const std::wstring& target,
                     const base::UniqueFileHandle& held) {
    if (!held) return L"не могу открыть MSI-файл " + target;
    return parts.repository->SignRefusal(id, target);
}

}  // namespace

InstallQueue::InstallQueue(const InstallParts& parts, TakeOver selfUpdate, DownloadsMaster* owner)
    : parts_(parts), self_update_(std::move(selfUpdate)), owner_(owner), thread_(&InstallQueue::ThreadLoop, this) {}

InstallQueue::~InstallQueue() {
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        stop_ = true;
        wake_.notify_all();
    }
    thread_.join();
}

void InstallQueue::Enqueue(const std::string& fullName) {
    std::exception_ptr failure;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        queue_.push_back(fullName);
        try {
            Log(parts_, L"Пакет добавлен в очередь на установку: " + AnsiToWide(fullName) + L"\r\n");
        } catch (...) {
            failure = std::current_exception();
        }
        wake_.notify_all();
    }
    if (failure) std::rethrow_exception(failure);
}

std::string InstallQueue::PopFront() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    std::string name = queue_.front();
    queue_.pop_front();
    return name;
}

void InstallQueue::ThreadLoop() {
    for (;;) {
        try {
            {
                boost::unique_lock<boost::mutex> lock(mutex_);
                while (!stop_ && queue_.empty()) wake_.wait(lock);
                if (stop_) return;
            }
            ProcessOne();
        } catch (...) {
            // One failed pass (a result for a name without an entry) does not end the thread.
        }
    }
}

void InstallQueue::ProcessOne() {
    const std::string name = PopFront();
    bool accepted = false;
    const bool result = (self_update_ && self_update_(name)) || InstallPacket(parts_, name, &accepted);
    if (owner_) owner_->SetInstallResult(name, result, accepted);
}

bool InstallPacket(const InstallParts& parts, const std::string& fullName, bool* installerAccepted) {
    if (installerAccepted) *installerAccepted = false;
    try {
        const PacketId id(fullName);
        const std::wstring target = parts.layout->GetMsiFilePath(id);  // refuses unsafe names
        if (!IsReadable(target) && !CopyStoredInstaller(parts, fullName, target))
            throw basalt::exception("Не найден MSI: " + fullName + ".msi");
        if (!IsReadable(target)) throw basalt::exception("Не найден распакованный MSI-файл: " + fullName);

        // The service runs installers as LocalSystem for any local caller, and Temp and
        // Repository\Install can be written by others: only an installer that the vendor's
        // descriptor vouches for is run, and nobody may change it until msiexec is done.
        base::UniqueFileHandle held = OpenAgainstWriters(target);
        std::wstring refusal = Refusal(parts, id, target, held);
        if (!refusal.empty()) {
            // A copy cut off by a kill, or a file put there by someone else: it would be refused
            // again at every request, so it goes, and the stored installer gets its chance.
            held.reset();
            DeleteFileW(target.c_str());
            Log(parts, L"MSI-файл пакета " + AnsiToWide(fullName) + L" отвергнут и удалён: " + refusal + L"\r\n");
            if (CopyStoredInstaller(parts, fullName, target)) {
                held = OpenAgainstWriters(target);
                refusal = Refusal(parts, id, target, held);
                if (!refusal.empty()) {
                    held.reset();
                    DeleteFileW(target.c_str());
                }
            }
        }
        if (!refusal.empty()) {
            Log(parts, L"Установка пакета " + AnsiToWide(fullName) + L" отменена: " + refusal + L"\r\n");
            Log(parts, L"Установка пакета " + AnsiToWide(fullName) + L" завершена с ошибками\r\n");
            return false;
        }
        if (installerAccepted) *installerAccepted = true;

        Log(parts, L"Устанавливается пакет: " + AnsiToWide(fullName) + L"; msi_path=" + target + L"\r\n");
        bool result = false;
        if (RunMsiexec(L"/quiet /jm \"" + target + L"\"") && RunMsiexec(L"/quiet /i \"" + target + L"\"")) {
            PacketInfoStorage* storage = parts.storage;
            storage->ReloadInstalled();
            PacketId installed;
            result = storage->IsInstalled(id.name, &installed) && NaturalEqual(installed.version, id.version);
        }
        Log(parts, L"Установка пакета " + AnsiToWide(fullName) + L" завершена " + (result ? L"успешно" : L"с ошибками") +
                      L"\r\n");
        return result;
    } catch (...) {
        return false;
    }
}

bool RunMsiexec(const std::wstring& parameters) {
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NO_CONSOLE;
    info.lpVerb = L"open";
    info.lpFile = L"msiexec";
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWDEFAULT;
    if (!ShellExecuteExW(&info)) return false;
    const base::UniqueProcess process(info.hProcess);
    if (process) WaitForSingleObject(process.get(), INFINITE);
    return true;
}
