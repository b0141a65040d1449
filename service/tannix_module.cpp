#include "tannix_module.h"

#include "TannixLib.h"
#include <shlobj.h>

#include <boost/thread/thread.hpp>

#include <algorithm>
#include <exception>
#include <vector>

#include "basalt/fs.h"
#include "base/failure_report.h"
#include "base/numbers.h"
#include "base/owners.h"
#include "base/strings.h"
#include "com_security.h"
#include "folder_security.h"
#include "repository_layout.h"
#include "self_updater.h"
#include "service_core.h"
#include "service_log.h"
#include "tannix_ids.h"
#include "update_server.h"
#include "updater_lock.h"

std::wstring LoadResourceText(UINT id) {
    wchar_t buffer[256] = {};
    const int length = ::LoadStringW(::GetModuleHandleW(nullptr), id, buffer, 256);
    return std::wstring(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

namespace {

void RemoveLeftoverCopy() {
    try {
        HandleSelfUpdateCommandLine(L"");
    } catch (...) {
        // A copy that cannot be removed now (still running, or the data folders not there) is
        // tried again at the next start; the service itself does not depend on it.
        base::ReportCurrentException("Копия, оставленная самообновлением, не удалена");
    }
}

}  // namespace

// Nothing here touches the data folders or the engine: every run builds the module, including the
// registration runs and the second stage of a self-update, and those must not start a second
// engine on the folders of a running service (or of the one that the second stage starts).
CTannixModule::CTannixModule() : ServiceModule(LoadResourceText(IDS_SERVICENAME), APPID_Tannix) {
    // The objects answer IDispatch from the type library that the program carries.
    platform::TypeLibrary::SetSource(platform::ModulePath());
    // A staging folder removed while the engine runs is made again as the start makes the data
    // folders: with the service's access list.
    SetStagingFolderMaker(&platform::CreateProtectedFolder);
}

// Then COM of the main thread. As a service, the work has ended before the service reported
// stopped, and what is left here finds nothing to do.
CTannixModule::~CTannixModule() { StopWork(); }

// Exit order: the worker first (a pass in progress ends; its calls are still served on this
// thread meanwhile), then the lock description and the engine object (its threads joined, the
// configuration saved).
void CTannixModule::StopWork() {
    // A stop never waits on a server: every request in progress, whoever made it, ends now, so the
    // threads joined below end within moments.
    UpdateServerLib::StopRequestsScope noRequests;
    autoUpdate_.Stop();
    lockClass_.Revoke();
    UpdaterLock::Reset();
    ServiceCoreAccess::Destroy();
}

namespace {

bool IsSelfOrBelow(const std::wstring& path, const std::wstring& folder) {
    return path.size() >= folder.size() && _wcsnicmp(path.c_str(), folder.c_str(), folder.size()) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == L'\\');
}

// Empty when the system does not tell it.
std::wstring CommonAppDataFolder() {
    wchar_t common[MAX_PATH + 1] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common)))
        return std::wstring();
    return common;
}

}  // namespace

// Every folder that the engine lays out below the common application-data folder gets its access
// list before the engine can build: a folder made by someone else is replaced, and a junction
// there (which would make SYSTEM write wherever it points) stops the engine from being built.
// Under Wine a folder that is the mount point of another volume looks the same, and the service
// stages its files on one volume: it is refused too. Nothing is made or secured below a folder
// that was refused.
bool CTannixModule::ProtectDataFolders() {
    const std::wstring common = CommonAppDataFolder();
    if (common.empty()) {
        FailStart(kStartCommonAppDataUnknown, L"общая папка данных программ неизвестна", {});
        return false;
    }
    std::vector<std::wstring> refused;
    DWORD code = 0;
    std::wstring cause;
    for (const std::wstring& folder : RepositoryLayout::DataFolders(common)) {
        if (std::any_of(refused.begin(), refused.end(), [&](const std::wstring& r) { return IsSelfOrBelow(folder, r); }))
            continue;
        const HRESULT hr = platform::CreateProtectedFolder(folder);
        if (SUCCEEDED(hr)) continue;
        refused.push_back(folder);
        if (code != 0) continue;
        if (hr == HRESULT_FROM_WIN32(platform::kReparsePointRefused)) {
            code = kStartDataFolderIsLink;
            cause = L"на месте папки " + folder + L" стоит ссылка, точка соединения или другой том";
        } else {
            code = kStartDataFolderNotSecured;
            cause = L"не могу установить права доступа на папку " + folder + L": ошибка " + base::WideHexCode(hr);
        }
    }
    if (code == 0) return true;
    FailStart(code, cause + L"; папки данных не используются", refused);
    return false;
}

// The event log is a stub under Wine and read by few: the service log says it too when its folder
// and the folders above it were made safe, and the code goes to the service control manager in
// any case.
void CTannixModule::FailStart(DWORD code, const std::wstring& cause, const std::vector<std::wstring>& refused) {
    LogEvent(L"The update engine could not be started: " + cause);
    SetStartFailureCode(code);
    if (code == kStartCommonAppDataUnknown) return;  // no folder to find the log in
    const std::wstring common = CommonAppDataFolder();
    if (common.empty()) return;
    try {
        // By name only: a layout would make the missing data folders, below a refused one too.
        const std::wstring log = RepositoryLayout::LogFilePathUnder(common);
        const bool logSafe = std::none_of(refused.begin(), refused.end(),
                                          [&](const std::wstring& r) { return IsSelfOrBelow(log, r); });
        if (logSafe) TryAppendToServiceLog(log, L"Не могу запустить ядро сервиса обновлений: " + cause + L"\r\n");
    } catch (...) {
        // The event and the code are all that can be told.
    }
}

void CTannixModule::OnStartFailed(const std::wstring& step, HRESULT hr) {
    ServiceModule::OnStartFailed(step, hr);
    // Only where the service's own folders are safe; it stopped before it could make them so.
    const std::wstring common = CommonAppDataFolder();
    if (common.empty()) return;
    try {
        // Only the folders on the log's way are made, each once it is secured; a layout would make
        // every missing data folder, below one that is refused too.
        const std::wstring log = RepositoryLayout::LogFilePathUnder(common);
        for (const std::wstring& folder : RepositoryLayout::DataFolders(common))
            if (IsSelfOrBelow(log, folder) && FAILED(platform::CreateProtectedFolder(folder))) return;
        TryAppendToServiceLog(log, L"Не могу запустить сервис обновлений: шаг \"" + step + L"\" завершён с ошибкой " +
                                       base::WideHexCode(hr) + L"\r\n");
    } catch (...) {
    }
}

platform::Replacements CTannixModule::AddCommonRGSReplacements() const {
    return {{L"APPID", platform::GuidText(APPID_Tannix)}, {L"MODULE", L"\"" + platform::ModulePath() + L"\""}};
}

HRESULT CTannixModule::UpdateRegistryAppId(bool doRegister) {
    return platform::RunRegistryScript(AppIdScript(), AddCommonRGSReplacements(), doRegister);
}

HRESULT CTannixModule::UpdateRegistryClasses(bool doRegister) {
    HRESULT hr = platform::RunRegistryScript(ClassScript(), AddCommonRGSReplacements(), doRegister);
    if (FAILED(hr)) return hr;
    return doRegister ? platform::RegisterTypeLibraryOf(platform::ModulePath())
                      : platform::UnregisterTypeLibrary(LIBID_TannixLib, 1, 0);
}

HRESULT CTannixModule::InitializeSecurity() { return platform::InitializeLocalCallersSecurity(); }

// Only a run that serves clients, as the service or as the plain local server, comes here: it
// secures the data folders, builds the engine and then starts the worker. The COM methods use the
// engine object and never build it: it exists before any client can call.
HRESULT CTannixModule::PreRegisterClassObjects() {
    if (!ProtectDataFolders()) return E_FAIL;
    try {
        ServiceCoreAccess::Instance();
    } catch (const std::exception& e) {
        FailStart(kStartEngineNotBuilt, base::AnsiToWide(e.what()), {});
        return E_FAIL;
    } catch (...) {
        FailStart(kStartEngineNotBuilt, L"неизвестная ошибка", {});
        return E_FAIL;
    }
    // Beside the start rather than before it: the copy that started this service waits inside
    // StartServiceW until this process has reached the service control dispatcher, so a removal
    // that waited for it first could never succeed.
    try {
        boost::thread(&RemoveLeftoverCopy).detach();
    } catch (const boost::thread_resource_error&) {
        // The copy stays until a later start removes it, as when its removal fails.
    }
    autoUpdate_.Start();
    return S_OK;
}

HRESULT CTannixModule::RegisterClassObjects() {
    return lockClass_.Register<CVeskClientUpdaterLock>(CLSID_VeskClientUpdaterLock, CLSCTX_LOCAL_SERVER,
                                                        REGCLS_MULTIPLEUSE);
}

void CTannixModule::RevokeClassObjects() { lockClass_.Revoke(); }
