// The process entry of Tannix.
#include <windows.h>

#include <cwchar>

#include "self_updater.h"
#include "tannix_module.h"

// Built during static initialisation: COM on the main thread before anything else runs. The
// engine, the data folders and the automatic-update worker wait for a run that serves clients.
CTannixModule theModule;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    const std::wstring line = commandLine ? commandLine : L"";
    // The second stage of a self-update is a run of its own.
    const size_t word = wcslen(kSelfUpdateCommand);
    if (line.size() >= word && _wcsnicmp(line.c_str(), kSelfUpdateCommand, word) == 0) {
        HandleSelfUpdateCommandLine(line);
        return 0;
    }
    if (theModule.SetupFailed()) return -1;

    const platform::ServiceModule::Switch sw = platform::ServiceModule::FindRegistrationSwitch(line);
    // A registration run never starts the service or the message loop.
    int result = sw != platform::ServiceModule::Switch::kNone ? static_cast<int>(theModule.ProcessRegistration(sw))
                                                               : theModule.Run();

    // Only a bare "/Service" makes the service start with the machine; "/Service /x" leaves it on
    // demand start.
    if (platform::ServiceModule::IsOnlyServiceSwitch(line) && result >= 0) {
        const HRESULT hr = theModule.SetAutomaticStart();
        if (FAILED(hr)) result = static_cast<int>(hr);
    }
    return result;
}
