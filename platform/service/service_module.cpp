#include "service_module.h"

#include <objbase.h>

#include <boost/thread/thread.hpp>
#include <cwctype>

#include "../com/com_object.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "registry_script.h"

namespace platform {

namespace {

ServiceModule* g_module = nullptr;

// How long the service control manager is told to wait for the next report of a pending state.
const DWORD kPendingWaitHintMs = 3000;

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

bool EqualNoCase(const std::wstring& a, const wchar_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return i == a.size() && b[i] == 0;
}

// Every word that follows a '-' or '/' in the line, in order.
std::vector<std::wstring> SwitchWords(const std::wstring& line) {
    std::vector<std::wstring> words;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != L'-' && line[i] != L'/') continue;
        size_t end = i + 1;
        while (end < line.size() && !IsBlank(line[end])) ++end;
        words.push_back(line.substr(i + 1, end - i - 1));
    }
    return words;
}

std::wstring AppIdKeyPath(REFGUID appId) { return L"AppID\\" + GuidText(appId); }

// UTF-8 to standard output: the console of a test run gets the same text as the event log.
void WriteStdout(const std::wstring& text) {
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
    // Messages are short (the event text is cut to 255 characters): the conversion cannot fail.
    const std::string bytes = base::WideToUtf8(text + L"\r\n");
    DWORD written = 0;
    ::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

ServiceModule::Switch ServiceModule::FindRegistrationSwitch(const std::wstring& commandLine) {
    const std::vector<std::wstring> words = SwitchWords(commandLine);
    for (const std::wstring& word : words) {
        if (EqualNoCase(word, L"UnregServer")) return Switch::kUnregServer;
        if (EqualNoCase(word, L"RegServer")) return Switch::kRegServer;
    }
    for (const std::wstring& word : words)
        if (EqualNoCase(word, L"Service")) return Switch::kService;
    return Switch::kNone;
}

bool ServiceModule::IsOnlyServiceSwitch(const std::wstring& commandLine) {
    size_t begin = 0, end = commandLine.size();
    while (begin < end && IsBlank(commandLine[begin])) ++begin;
    while (end > begin && IsBlank(commandLine[end - 1])) --end;
    if (end - begin < 2 || (commandLine[begin] != L'-' && commandLine[begin] != L'/')) return false;
    return EqualNoCase(commandLine.substr(begin + 1, end - begin - 1), L"Service");
}

ServiceModule::ServiceModule(const std::wstring& serviceName, REFGUID appId)
    : serviceName_(serviceName), appId_(appId), comInit_(COINIT_APARTMENTTHREADED) {
    g_module = this;
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = SERVICE_STOPPED;
    status_.dwControlsAccepted = SERVICE_ACCEPT_STOP;
}

ServiceModule::~ServiceModule() {
    ModuleLock::SetZeroHandler(nullptr);
    g_module = nullptr;
}

void ServiceModule::LogEvent(const std::wstring& text) {
    // One string of at most 255 characters per event.
    const std::wstring message = text.substr(0, 255);
    base::UniqueEventSource source(::RegisterEventSourceW(nullptr, serviceName_.c_str()));
    if (source) {
        const wchar_t* strings[1] = {message.c_str()};
        ::ReportEventW(source.get(), EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    }
    if (!serviceMode_) WriteStdout(message);
}

void ServiceModule::ReportRegistrationError(const std::wstring& text, DWORD error) {
    const std::wstring message = text + L" (" + std::to_wstring(error) + L")";
    WriteStdout(message);
    ::MessageBoxW(nullptr, message.c_str(), serviceName_.c_str(), MB_OK | MB_ICONERROR);
}

// ---- registration ----------------------------------------------------------------------------

HRESULT ServiceModule::ProcessRegistration(Switch sw) {
    HRESULT hr = S_FALSE;
    switch (sw) {
    case Switch::kNone:
        return S_FALSE;
    case Switch::kUnregServer:
        hr = UpdateRegistryClasses(false);
        if (SUCCEEDED(hr)) hr = UnregisterAppId();
        return hr;
    case Switch::kRegServer:
        hr = RegisterAppId(false);
        if (SUCCEEDED(hr)) hr = UpdateRegistryClasses(true);
        return hr;
    case Switch::kService:
        hr = RegisterAppId(true);
        if (SUCCEEDED(hr)) hr = UpdateRegistryClasses(true);
        return hr;
    }
    return hr;
}

HRESULT ServiceModule::RegisterAppId(bool asService) {
    HRESULT hr = UninstallService();
    if (FAILED(hr)) return hr;
    hr = UpdateRegistryAppId(true);
    if (FAILED(hr)) return hr;
    base::UniqueHkey key;
    LONG error = ::RegOpenKeyExW(HKEY_CLASSES_ROOT, AppIdKeyPath(appId_).c_str(), 0, KEY_READ | KEY_WRITE, key.put());
    if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
    error = ::RegDeleteValueW(key.get(), L"LocalService");
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(error);
    if (!asService) return S_OK;
    error = ::RegSetValueExW(key.get(), L"LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(serviceName_.c_str()),
                             static_cast<DWORD>((serviceName_.size() + 1) * sizeof(wchar_t)));
    if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
    return InstallService();
}

HRESULT ServiceModule::UnregisterAppId() {
    HRESULT hr = UninstallService();
    if (FAILED(hr)) return hr;
    base::UniqueHkey key;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, AppIdKeyPath(appId_).c_str(), 0, KEY_READ | KEY_WRITE, key.put()) ==
        ERROR_SUCCESS)
        ::RegDeleteValueW(key.get(), L"LocalService");
    key.reset();
    return UpdateRegistryAppId(false);
}

HRESULT ServiceModule::InstallService() {
    base::UniqueScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        const DWORD error = ::GetLastError();
        ReportRegistrationError(L"Couldn't open service manager", error);
        return HRESULT_FROM_WIN32(error);
    }
    base::UniqueScHandle existing(::OpenServiceW(manager.get(), serviceName_.c_str(), SERVICE_QUERY_CONFIG));
    if (existing) return S_OK;
    const std::wstring command = L"\"" + ModulePath() + L"\"";
    static const wchar_t kDependencies[] = L"RPCSS\0";
    base::UniqueScHandle service(::CreateServiceW(manager.get(), serviceName_.c_str(), serviceName_.c_str(),
                                            SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                            SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, kDependencies,
                                            nullptr, nullptr));
    if (!service) {
        const DWORD error = ::GetLastError();
        ReportRegistrationError(L"Couldn't create service", error);
        return HRESULT_FROM_WIN32(error);
    }
    return S_OK;
}

HRESULT ServiceModule::UninstallService() {
    base::UniqueScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        const DWORD error = ::GetLastError();
        ReportRegistrationError(L"Couldn't open service manager", error);
        return HRESULT_FROM_WIN32(error);
    }
    base::UniqueScHandle service(
        ::OpenServiceW(manager.get(), serviceName_.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) return S_OK;  // not installed
    SERVICE_STATUS status = {};
    if (::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        // A running service is only marked for deletion; wait for it to stop, so that registering
        // again right after this can create the service anew.
        for (int i = 0; i < 200 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
            ::Sleep(50);
            if (!::QueryServiceStatus(service.get(), &status)) break;
        }
    }
    if (!::DeleteService(service.get())) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SERVICE_MARKED_FOR_DELETE) return S_OK;
        ReportRegistrationError(L"Couldn't delete service", error);
        return HRESULT_FROM_WIN32(error);
    }
    return S_OK;
}

HRESULT ServiceModule::SetAutomaticStart() {
    base::UniqueScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return HRESULT_FROM_WIN32(::GetLastError());
    base::UniqueScHandle service(::OpenServiceW(manager.get(), serviceName_.c_str(), SERVICE_ALL_ACCESS));
    if (!service) return HRESULT_FROM_WIN32(::GetLastError());
    if (!::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        return HRESULT_FROM_WIN32(::GetLastError());
    return S_OK;
}

// ---- running ---------------------------------------------------------------------------------

bool ServiceModule::IsServiceMode(DWORD& error) {
    base::UniqueHkey key;
    error = static_cast<DWORD>(::RegOpenKeyExW(HKEY_CLASSES_ROOT, AppIdKeyPath(appId_).c_str(), 0, KEY_READ, key.put()));
    if (error != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 0;
    return ::RegQueryValueExW(key.get(), L"LocalService", nullptr, &type, nullptr, &size) == ERROR_SUCCESS;
}

int ServiceModule::Run() {
    DWORD error = ERROR_SUCCESS;
    const bool service = IsServiceMode(error);
    if (error != ERROR_SUCCESS) return static_cast<int>(error);
    return service ? RunService() : RunLocalServer();
}

int ServiceModule::MessageLoop() {
    MSG msg;
    BOOL got;
    while ((got = ::GetMessageW(&msg, nullptr, 0, 0)) != 0 && got != -1) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}

int ServiceModule::RunLocalServer() {
    comThreadId_ = ::GetCurrentThreadId();
    delayedShutdown_ = true;
    idleEvent_.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    stopMonitor_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!idleEvent_ || !stopMonitor_) return static_cast<int>(::GetLastError());
    HRESULT hr = PreRegisterClassObjects();
    if (SUCCEEDED(hr)) hr = RegisterClassObjects();
    if (FAILED(hr)) {
        RevokeClassObjects();
        return hr;
    }
    ModuleLock::SetZeroHandler(&ServiceModule::OnLastRelease);
    boost::thread monitor;
    try {
        monitor = boost::thread(&ServiceModule::MonitorShutdown, this);
    } catch (const boost::thread_resource_error&) {
        // Without the monitor the server runs until it is told to stop.
    }
    const int result = MessageLoop();
    ::SetEvent(stopMonitor_.get());
    if (monitor.joinable()) monitor.join();
    ModuleLock::SetZeroHandler(nullptr);
    RevokeClassObjects();
    ::Sleep(revokePauseMs);
    return result;
}

void ServiceModule::OnLastRelease() {
    ServiceModule* self = g_module;
    if (self == nullptr || !self->delayedShutdown_ || !self->idleEvent_) return;
    ::InterlockedExchange(&self->activity_, 1);
    ::SetEvent(self->idleEvent_.get());
}

// Waits until the module has had no object for the idle time, then ends the message loop. Each
// new release to zero starts the idle time again.
void ServiceModule::MonitorShutdown() {
    HANDLE wake[2] = {stopMonitor_.get(), idleEvent_.get()};
    for (;;) {
        if (::WaitForMultipleObjects(2, wake, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
        do {
            ::InterlockedExchange(&activity_, 0);
            if (::WaitForSingleObject(stopMonitor_.get(), idleTimeoutMs) != WAIT_TIMEOUT) return;
        } while (::InterlockedCompareExchange(&activity_, 0, 0) != 0);
        if (ModuleLock::Count() != 0) continue;
        // No new activations from here on; one that slipped in before is kept.
        ::CoSuspendClassObjects();
        if (ModuleLock::Count() == 0) break;
        ::CoResumeClassObjects();
    }
    ::PostThreadMessageW(comThreadId_, WM_QUIT, 0, 0);
}

int ServiceModule::RunService() {
    serviceMode_ = true;
    SERVICE_TABLE_ENTRYW table[] = {{&serviceName_[0], &ServiceModule::ServiceMainThunk}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
        serviceMode_ = false;
        return static_cast<int>(::GetLastError());
    }
    return static_cast<int>(status_.dwWin32ExitCode);
}

void WINAPI ServiceModule::ServiceMainThunk(DWORD, LPWSTR*) {
    if (g_module) g_module->ServiceMain();
}

void WINAPI ServiceModule::HandlerThunk(DWORD control) {
    if (g_module) g_module->Handler(control);
}

void ServiceModule::SetStatus(DWORD state, DWORD exitCode, DWORD serviceSpecificCode) {
    std::lock_guard<std::mutex> lock(statusMutex_);
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    // A pending state tells the service control manager how long to wait for the next report,
    // and each report moves its checkpoint on; the others carry neither.
    status_.dwCheckPoint = pending && state == status_.dwCurrentState ? status_.dwCheckPoint + 1 : 0;
    status_.dwWaitHint = pending ? kPendingWaitHintMs : 0;
    status_.dwCurrentState = state;
    status_.dwWin32ExitCode = exitCode;
    status_.dwServiceSpecificExitCode = exitCode == ERROR_SERVICE_SPECIFIC_ERROR ? serviceSpecificCode : 0;
    if (statusHandle_) ::SetServiceStatus(statusHandle_, &status_);
}

void ServiceModule::RunWhileStopPending(const std::function<void()>& work) {
    // Whoever waits for the stop (the service control manager, a restart right after it) must
    // see the service as stopping until its threads have ended and its state is saved: reported
    // stopped earlier, a second process could start on the same folders while this one still
    // writes them. The heartbeat keeps the checkpoint moving while the work runs, which waits
    // for msiexec and for transfers without a limit of its own.
    base::UniqueEvent done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    boost::thread heartbeat([this, &done] {
        do {
            SetStatus(SERVICE_STOP_PENDING);
        } while (done && ::WaitForSingleObject(done.get(), kPendingWaitHintMs / 2) == WAIT_TIMEOUT);
    });
    work();
    if (done) ::SetEvent(done.get());
    heartbeat.join();
}

void ServiceModule::ServiceMain() {
    // The stop request posts WM_QUIT to this thread: its message queue must exist before the
    // handler can be called.
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    comThreadId_ = ::GetCurrentThreadId();

    statusHandle_ = ::RegisterServiceCtrlHandlerW(serviceName_.c_str(), &ServiceModule::HandlerThunk);
    if (statusHandle_ == nullptr) {
        LogEvent(L"Handler not installed");
        return;
    }
    SetStatus(SERVICE_START_PENDING);
    // COM of this thread ends inside ServeComCalls, before the stopped report lets the process end.
    const DWORD exitCode = ServeComCalls();
    SetStatus(SERVICE_STOPPED, exitCode, startFailureCode_);
}

void ServiceModule::OnStartFailed(const std::wstring& step, HRESULT hr) {
    LogEvent(L"The service could not be started: " + step + L" failed, " + base::WideHexCode(hr));
}

DWORD ServiceModule::ServeComCalls() {
    ScopedComInit com(COINIT_APARTMENTTHREADED);
    if (!com.ok()) {
        OnStartFailed(L"COM initialisation", com.result());
        return static_cast<DWORD>(com.result());
    }
    // The service lives until it is told to stop, whatever its clients do.
    delayedShutdown_ = false;
    HRESULT hr = InitializeSecurity();
    if (FAILED(hr)) {
        OnStartFailed(L"COM security", hr);
        return static_cast<DWORD>(hr);
    }
    // The program reports its own step's failure itself, and may leave a code for it.
    startFailureCode_ = 0;
    hr = PreRegisterClassObjects();
    if (FAILED(hr)) {
        RevokeClassObjects();
        return startFailureCode_ != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : static_cast<DWORD>(hr);
    }
    hr = RegisterClassObjects();
    if (FAILED(hr)) {
        OnStartFailed(L"class object registration", hr);
        RevokeClassObjects();
        return static_cast<DWORD>(hr);
    }
    LogEvent(L"Service started");
    SetStatus(SERVICE_RUNNING);
    const int result = MessageLoop();
    RunWhileStopPending([this] { StopWork(); });
    RevokeClassObjects();
    LogEvent(L"Service stopped");
    return static_cast<DWORD>(result);
}

void ServiceModule::Handler(DWORD control) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
        SetStatus(SERVICE_STOP_PENDING);
        ::PostThreadMessageW(comThreadId_, WM_QUIT, 0, 0);
        break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
        break;
    default:
        LogEvent(L"Bad service request");
        break;
    }
}

}  // namespace platform
