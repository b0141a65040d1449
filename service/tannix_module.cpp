#include "tannix_module.h"

#include "TannixLib.h"
#include <shlobj.h>

#include <boost/thread/thread.hpp>

#include <exception>

#include "base/failure_report.h"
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

// Every folder that the engine lays out below the common application-data folder gets its access
// list before the engine can build: a folder made by someone else is replaced, and a junction
// there (which would make SYSTEM write wherever it points) stops the engine from being built.
bool CTannixModule::ProtectDataFolders() {
    wchar_t common[MAX_PATH + 1] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common))) {
        LogEvent(L"The common application-data folder is unknown");
        return false;
    }
    for (const std::wstring& folder : RepositoryLayout::DataFolders(common)) {
        const HRESULT hr = platform::CreateProtectedFolder(folder);
        if (hr == HRESULT_FROM_WIN32(platform::kReparsePointRefused)) {
            LogEvent(L"A junction or a link stands in place of " + folder + L": the data folders are not used");
            return false;
        }
        if (FAILED(hr)) {
            LogEvent(L"Access list not set on " + folder + L": the data folders are not used");
            return false;
        }
    }
    return true;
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
    if (!ProtectDataFolders()) {
        LogEvent(L"The update engine could not be started: the data folders are not safe");
        return E_FAIL;
    }
    try {
        ServiceCoreAccess::Instance();
    } catch (const std::exception& e) {
        ReportEngineFailure(base::AnsiToWide(e.what()));
        return E_FAIL;
    } catch (...) {
        ReportEngineFailure(L"неизвестная ошибка");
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

// The event log is a stub under Wine and read by few: the service log says it too, when its folder
// is there.
void CTannixModule::ReportEngineFailure(const std::wstring& cause) {
    LogEvent(L"The update engine could not be started: " + cause);
    try {
        const RepositoryLayout layout;
        TryAppendToServiceLog(layout.GetLogFilePath(), L"Не могу запустить ядро сервиса обновлений: " + cause + L"\r\n");
    } catch (...) {
        // The event above is all that can be told.
    }
}

HRESULT CTannixModule::RegisterClassObjects() {
    return lockClass_.Register<CVeskClientUpdaterLock>(CLSID_VeskClientUpdaterLock, CLSCTX_LOCAL_SERVER,
                                                        REGCLS_MULTIPLEUSE);
}

void CTannixModule::RevokeClassObjects() { lockClass_.Revoke(); }
