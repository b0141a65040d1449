#include "core_engine_port.h"

#include <cwctype>

#include "com_error.h"
#include "service_core.h"
#include "service_log.h"
#include "update_central.h"

namespace {

ServiceCoreAccess& Access() { return *ServiceCoreAccess::Instance(); }

// The download-and-install pipeline and the self-update are not in the engine yet: their
// requests fail plainly instead of pretending to have been taken.
[[noreturn]] void NotInEngineYet() { throw platform::ComError(E_NOTIMPL); }

}  // namespace

bool IsHttpUrl(const std::wstring& url) {
    static const wchar_t kScheme[] = L"http://";
    if (url.size() <= 7) return false;
    for (size_t i = 0; i < 7; ++i)
        if (std::towlower(url[i]) != kScheme[i]) return false;
    return true;
}

// Without a download list there is nothing finished to drop.
void CoreEnginePort::PurgeFinished() {}

void CoreEnginePort::SyncInfoWithServer(bool forced) { Access().SyncInfoWithServer(forced); }

bool CoreEnginePort::IsSyncInProgress() { return Access().IsSyncInProgress(); }

// While no self-update can be armed (there is no self-update yet), the lists come straight from
// the synchronisation.
bool CoreEnginePort::GetInstalledPacketsAndUpdates(std::vector<UpdateListEntry>& entries) {
    std::vector<UpdatesInfoEntry> list;
    bool failed = false;
    Access().GetCore()->GetUpdateCentral()->GetUpdatesList(list, failed);
    entries.clear();
    if (failed) return false;
    for (const UpdatesInfoEntry& e : list) entries.push_back({e.packet_info_path, e.isUpdate, e.delta_size});
    return true;
}

bool CoreEnginePort::GetNewInstalls(std::vector<std::wstring>& paths) {
    bool failed = false;
    Access().GetCore()->GetUpdateCentral()->GetNewInstallsList(paths, failed);
    if (failed) paths.clear();
    return !failed;
}

void CoreEnginePort::DownloadAndInstallPackets(const std::vector<std::string>&) { NotInEngineYet(); }

std::wstring CoreEnginePort::GetDownloadingStatus() { NotInEngineYet(); }

bool CoreEnginePort::IsUpdateForUpdaterExists() { return Access().IsUpdateForUpdaterExists(); }

std::string CoreEnginePort::DoSelfUpdate(long, const std::wstring&, long) { NotInEngineYet(); }

UpdateConfig* CoreEnginePort::GetConfig() { return Access().GetConfig(); }

bool CoreEnginePort::TestUpdateServer(const std::wstring& serverUrl, std::string& serverName) {
    // A client may not make the service (LocalSystem) open other kinds of address.
    if (!IsHttpUrl(serverUrl)) return false;
    return Access().TestUpdateServer(serverUrl, serverName);
}

bool CoreEnginePort::IsPacketInstalled(const std::string& fullName) { return Access().IsPacketInstalled(fullName); }

void CoreEnginePort::Log(const std::wstring& text) { ServiceLog(text); }

std::string CoreEnginePort::PublicKey() { return Access().GetCore()->GetPublicKey(); }
