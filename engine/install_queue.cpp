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

// Every line of an installation only tells: one that cannot be written (a full disk, a reader that
// lets no writer in) is lost, and the installation goes on and ends as it would have. A line that
// failed it would cancel msiexec or report an installed packet as failed.
void Log(const InstallParts& parts, const std::wstring& text) { TryAppendToServiceLog(parts.layout->GetLogFilePath(), text); }

// The line that ends an installation which failed, with why.
void LogFailedInstall(const InstallParts& parts, const std::string& fullName, const std::wstring& cause) {
    Log(parts, L"Установка пакета " + base::AnsiToWide(fullName) + L" завершена с ошибками: " + cause + L"\r\n");
}

std::wstring CannotStartMsiexec(DWORD error) { return L"не могу запустить msiexec: ошибка " + std::to_wstring(error); }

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
    const std::wstring partial = StagingPathFor(target);
    TempFilesGuard guard;
    guard.AddFile(partial);
    try {
        CopyToFreshFile(stored, partial);
        PublishStagedFile(partial, target);
    } catch (const std::exception& e) {
        // The missing installer is what the caller reports; why it is missing goes to the log.
        Log(parts, L"Не могу скопировать MSI-файл пакета " + base::AnsiToWide(fullName) + L": " + base::AnsiToWide(e.what()) +
                       L"\r\n");
    }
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
    : parts_(parts), self_update_(std::move(selfUpdate)), owner_(owner) {
    worker_.Start();
}

InstallQueue::~InstallQueue() { worker_.Stop(); }

std::wstring InstallQueue::QueuedLine(const std::string& fullName) {
    return L"Пакет добавлен в очередь на установку: " + base::AnsiToWide(fullName) + L"\r\n";
}

// Either way the line is written before the name is queued: the installation it announces cannot
// log first.
void InstallQueue::Enqueue(const std::string& fullName) {
    worker_.Post([this, fullName] { ProcessOne(fullName); }, [this, &fullName] { Log(parts_, QueuedLine(fullName)); });
}

void InstallQueue::EnqueueRequest(const std::string& fullName) {
    worker_.Post([this, fullName] { ProcessOne(fullName); },
                 [this, &fullName] { AppendToServiceLog(parts_.layout->GetLogFilePath(), QueuedLine(fullName)); });
}

void InstallQueue::ProcessOne(const std::string& name) {
    try {
        bool accepted = false;
        const bool result = (self_update_ && self_update_(name)) || InstallPacket(parts_, name, &accepted);
        if (owner_) owner_->SetInstallResult(name, result, accepted);
    } catch (const std::exception& e) {
        // One failed pass (a result for a name without an entry) does not end the thread.
        Log(parts_, L"Поток установки пакетов: ошибка: " + base::AnsiToWide(e.what()) + L"\r\n");
    } catch (...) {
        Log(parts_, L"Поток установки пакетов: ошибка: неизвестная ошибка\r\n");
    }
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
            RemovePlainFile(target);
            Log(parts, L"MSI-файл пакета " + base::AnsiToWide(fullName) + L" отвергнут и удалён: " + refusal + L"\r\n");
            if (CopyStoredInstaller(parts, fullName, target)) {
                held = OpenAgainstWriters(target);
                refusal = Refusal(parts, id, target, held);
                if (!refusal.empty()) {
                    held.reset();
                    RemovePlainFile(target);
                }
            }
        }
        if (!refusal.empty()) {
            Log(parts, L"Установка пакета " + base::AnsiToWide(fullName) + L" отменена: " + refusal + L"\r\n");
            LogFailedInstall(parts, fullName, refusal);
            return false;
        }
        if (installerAccepted) *installerAccepted = true;

        Log(parts, L"Устанавливается пакет: " + base::AnsiToWide(fullName) + L"; msi_path=" + target + L"\r\n");
        // The installed descriptions decide; msiexec's exit codes only help whoever reads why a
        // packet did not install (Wine's msiexec, for one, ends "/jm" with 120 and does nothing).
        DWORD advertiseCode = 0, installCode = 0;
        if (!RunMsiexec(L"/quiet /jm \"" + target + L"\"", &advertiseCode)) {
            LogFailedInstall(parts, fullName, CannotStartMsiexec(GetLastError()));
            return false;
        }
        if (!RunMsiexec(L"/quiet /i \"" + target + L"\"", &installCode)) {
            LogFailedInstall(parts, fullName, CannotStartMsiexec(GetLastError()));
            return false;
        }
        PacketInfoStorage* storage = parts.storage;
        storage->ReloadInstalled();
        PacketId installed;
        const bool found = storage->IsInstalled(id.name, &installed);
        if (found && NaturalEqual(installed.version, id.version)) {
            Log(parts, L"Установка пакета " + base::AnsiToWide(fullName) + L" завершена успешно\r\n");
            return true;
        }
        const std::wstring outcome =
            found ? L"установлена версия " + base::AnsiToWide(installed.version) : std::wstring(L"пакет не установлен");
        LogFailedInstall(parts, fullName,
                         outcome + L" (коды завершения msiexec: /jm " + std::to_wstring(advertiseCode) + L", /i " +
                             std::to_wstring(installCode) + L")");
        return false;
    } catch (const std::exception& e) {
        LogFailedInstall(parts, fullName, base::AnsiToWide(e.what()));
        return false;
    } catch (...) {
        LogFailedInstall(parts, fullName, L"неизвестная ошибка");
        return false;
    }
}

bool RunMsiexec(const std::wstring& parameters, unsigned long* exitCode) {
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
    if (exitCode) {
        DWORD code = 0;
        *exitCode = process && GetExitCodeProcess(process.get(), &code) ? code : 0;
    }
    return true;
}
