// The module of Tannix: a Windows service and COM local server with the one creatable class
// VeskClientUpdaterLock, and the automatic-update worker that runs while the process serves.
#pragma once
#include <boost/noncopyable.hpp>

#include "auto_update_thread.h"
#include "class_factory.h"
#include "registry_script.h"
#include "service_module.h"

class CTannixModule : public platform::ServiceModule, boost::noncopyable {
public:
    CTannixModule();
    ~CTannixModule() override;

    // The replacements that both registry scripts get: "APPID" and "MODULE".
    platform::Replacements AddCommonRGSReplacements() const;
    HRESULT UpdateRegistryAppId(bool doRegister) override;

protected:
    HRESULT UpdateRegistryClasses(bool doRegister) override;
    HRESULT InitializeSecurity() override;
    HRESULT PreRegisterClassObjects() override;
    HRESULT RegisterClassObjects() override;
    void RevokeClassObjects() override;
    void StopWork() override;

private:
    // False (and logged) when a data folder could not be made safe.
    bool ProtectDataFolders();
    // The engine could not be built: the event log and, where it can be written, the service log.
    void ReportEngineFailure(const std::wstring& cause);

    CAutoUpdateThread autoUpdate_;
    platform::ClassRegistration lockClass_;
};

// The program's resource string (empty when missing).
std::wstring LoadResourceText(UINT id);

// The registration scripts of the program: the AppID (resource 101 of old) and the class (103).
const platform::RegistryScript& AppIdScript();
const platform::RegistryScript& ClassScript();
