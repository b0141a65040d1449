// The module of a program that is both a Windows service and a COM local server: its command-line
// registration switches, the service control dispatcher and handler, the plain local-server mode
// that ends after an idle time, and the event-log messages.
#pragma once
#include <windows.h>

#include <functional>
#include <mutex>
#include <string>

#include "platform/com/com_owners.h"

namespace platform {

class ServiceModule {
public:
    enum class Switch { kNone, kRegServer, kUnregServer, kService };

    // The switch that a command line asks for: "UnregServer" or "RegServer" behind "-" or "/" in
    // any case, the first of them in the line; "Service" only when neither is there.
    static Switch FindRegistrationSwitch(const std::wstring& commandLine);
    // True when the whole command line is one "Service" switch (surrounding blanks aside).
    static bool IsOnlyServiceSwitch(const std::wstring& commandLine);

    // COM on the main thread as a single-threaded apartment. serviceName is also the display name
    // and the event-log source; appId names the AppID key that says how the program runs.
    ServiceModule(const std::wstring& serviceName, REFGUID appId);
    virtual ~ServiceModule();
    ServiceModule(const ServiceModule&) = delete;
    ServiceModule& operator=(const ServiceModule&) = delete;

    bool SetupFailed() const { return !comInit_.ok(); }
    const std::wstring& ServiceName() const { return serviceName_; }

    // Registration run: performs the switch and returns its result (kNone: S_FALSE, nothing done).
    HRESULT ProcessRegistration(Switch sw);
    // Service mode when the AppID names this program's service, else a plain local server. Returns
    // the run's exit code.
    int Run();
    // After a "/Service" run: the service starts with the machine. 0 when it cannot be opened.
    HRESULT SetAutomaticStart();

    // An information event with the service name as source (and on standard output outside
    // service mode).
    void LogEvent(const std::wstring& text);

    // Local-server mode: how long the process lingers after the last object goes, and the pause
    // after the class objects are revoked.
    DWORD idleTimeoutMs = 5000;
    DWORD revokePauseMs = 1000;

protected:
    // What the program itself supplies.
    virtual HRESULT UpdateRegistryAppId(bool doRegister) = 0;    // the AppID script
    virtual HRESULT UpdateRegistryClasses(bool doRegister) = 0;  // classes and type library
    virtual HRESULT InitializeSecurity() = 0;                    // service mode only
    // Before the class objects are registered (both modes); a failure ends the run.
    virtual HRESULT PreRegisterClassObjects() { return S_OK; }
    // Service mode: the program's own work that must end before the service reports stopped (its
    // threads, the state it saves). Runs on the service's COM thread once its message loop has
    // ended, while the class objects are registered and COM is up; stop pending is reported
    // meanwhile. Must not throw.
    virtual void StopWork() {}
    virtual HRESULT RegisterClassObjects() = 0;
    virtual void RevokeClassObjects() = 0;

    // Reports a failure of the service control manager to the person registering.
    void ReportRegistrationError(const std::wstring& text, DWORD error);

    // Service mode: a start that fails in a step of the program's own (PreRegisterClassObjects)
    // after this call reports ERROR_SERVICE_SPECIFIC_ERROR with this code (not 0) as the
    // service's exit code, which `sc query` shows where the program's own log could not say why.
    void SetStartFailureCode(DWORD code) { startFailureCode_ = code; }
    // Service mode: a start step of the platform failed (COM on the service's thread, the COM
    // security, the registration of the class objects); the service then stops with hr as its
    // exit code. The event log has it; the program may tell its own log too.
    virtual void OnStartFailed(const std::wstring& step, HRESULT hr);

private:
    HRESULT RegisterAppId(bool asService);
    HRESULT UnregisterAppId();
    HRESULT InstallService();
    HRESULT UninstallService();
    bool IsServiceMode(DWORD& error);

    int RunLocalServer();
    int RunService();
    static void WINAPI ServiceMainThunk(DWORD argc, LPWSTR* argv);
    static void WINAPI HandlerThunk(DWORD control);
    void ServiceMain();
    DWORD ServeComCalls();
    void Handler(DWORD control);
    // The one writer of the service status: the control handler, the service thread and the
    // stop heartbeat all report through it.
    void SetStatus(DWORD state, DWORD exitCode = NO_ERROR, DWORD serviceSpecificCode = 0);
    void RunWhileStopPending(const std::function<void()>& work);
    static void OnLastRelease();
    void MonitorShutdown();
    int MessageLoop();

    std::wstring serviceName_;
    GUID appId_;
    ScopedComInit comInit_;
    bool serviceMode_ = false;
    bool delayedShutdown_ = true;
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
    std::mutex statusMutex_;  // status_ and its reports
    SERVICE_STATUS status_ = {};
    DWORD comThreadId_ = 0;
    base::UniqueHandle idleEvent_;
    base::UniqueHandle stopMonitor_;
    volatile LONG activity_ = 0;
    DWORD startFailureCode_ = 0;
};

}  // namespace platform
