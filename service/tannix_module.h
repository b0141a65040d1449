// The module of Tannix: a Windows service and COM local server with the one creatable class
// VeskClientUpdaterLock, and the automatic-update worker that runs while the process serves.
#pragma once
#include <boost/noncopyable.hpp>

#include <string>
#include <vector>

#include "auto_update_thread.h"
#include "class_factory.h"
#include "registry_script.h"
#include "service_module.h"

// Why a start of the service failed, as the service-specific exit code that `sc query` shows.
enum TannixStartFailure : DWORD {
    kStartCommonAppDataUnknown = 1,  // the common application-data folder is unknown
    kStartDataFolderIsLink = 2,      // a link, junction or another volume's mount point at a data folder
    kStartDataFolderNotSecured = 3,  // a data folder could not be made or given its access list
    kStartEngineNotBuilt = 4,        // the engine could not be built on the data folders
};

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
    void OnStartFailed(const std::wstring& step, HRESULT hr) override;

private:
    // False (and reported) when a data folder could not be made safe.
    bool ProtectDataFolders();
    // The start fails with code: the event log, the service log where neither its folder nor one
    // above it is among the refused ones, and the code for the service control manager.
    void FailStart(DWORD code, const std::wstring& cause, const std::vector<std::wstring>& refused);

    CAutoUpdateThread autoUpdate_;
    platform::ClassRegistration lockClass_;
};

// The program's resource string (empty when missing).
std::wstring LoadResourceText(UINT id);

// The registration scripts of the program: the AppID (resource 101 of old) and the class (103).
const platform::RegistryScript& AppIdScript();
const platform::RegistryScript& ClassScript();
