#include "tannix_module.h"

#include "TannixLib.h"
#include <shlobj.h>

#include "com_security.h"
#include "folder_security.h"
#include "repository_layout.h"
#include "service_core.h"
#include "tannix_ids.h"
#include "updater_lock.h"

std::wstring LoadResourceText(UINT id) {
    wchar_t buffer[256] = {};
    const int length = ::LoadStringW(::GetModuleHandleW(nullptr), id, buffer, 256);
    return std::wstring(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

CTannixModule::CTannixModule() : ServiceModule(LoadResourceText(IDS_SERVICENAME), APPID_Tannix) {
    // The objects answer IDispatch from the type library that the program carries.
    platform::TypeLibrary::SetSource(platform::ModulePath());
    dataFoldersSafe_ = ProtectDataFolders();
    // Every run has the worker, registration runs included; its first log line builds the engine,
    // which must not build on data folders that could not be made safe.
    if (dataFoldersSafe_) autoUpdate_.Start();
}

// Then COM of the main thread. As a service, the work has ended before the service reported
// stopped, and what is left here finds nothing to do.
CTannixModule::~CTannixModule() { StopWork(); }

// Exit order: the worker first (a pass in progress ends; its calls are still served on this
// thread meanwhile), then the lock description and the engine object (its threads joined, the
// configuration saved).
void CTannixModule::StopWork() {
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

// The COM methods use the engine object and never build it: it exists before any client can call.
// The worker may be building it at this moment; it is built once.
HRESULT CTannixModule::PreRegisterClassObjects() {
    try {
        if (dataFoldersSafe_) {
            ServiceCoreAccess::Instance();
            return S_OK;
        }
    } catch (...) {
        // Told below, like data folders that could not be made safe.
    }
    LogEvent(L"The update engine could not be started");
    return E_FAIL;
}

HRESULT CTannixModule::RegisterClassObjects() {
    return lockClass_.Register<CVeskClientUpdaterLock>(CLSID_VeskClientUpdaterLock, CLSCTX_LOCAL_SERVER,
                                                        REGCLS_MULTIPLEUSE);
}

void CTannixModule::RevokeClassObjects() { lockClass_.Revoke(); }
