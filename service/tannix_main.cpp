// The process entry of Tannix.
#include <windows.h>

#include <cwchar>

#include <boost/thread/thread.hpp>

#include "self_updater.h"
#include "tannix_module.h"

namespace {
void RemoveLeftoverCopy() {
    try {
        HandleSelfUpdateCommandLine(L"");
    } catch (...) {
        // A copy that cannot be removed now (still running, or the data folders not there) is
        // tried again at the next start; the service itself does not depend on it.
    }
}
}  // namespace

// Built during static initialisation: COM on the main thread before anything else runs.
CTannixModule theModule;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    const std::wstring line = commandLine ? commandLine : L"";
    // The second stage of a self-update is a run of its own.
    const size_t word = wcslen(kSelfUpdateCommand);
    if (line.size() >= word && _wcsnicmp(line.c_str(), kSelfUpdateCommand, word) == 0) {
        HandleSelfUpdateCommandLine(line);
        return 0;
    }
    // Any other start removes the copy that an earlier self-update left, beside the start rather
    // than before it: the copy that just started this service is still inside StartServiceW, which
    // returns only once this process has reached the service control dispatcher, so a removal
    // that waited for it first could never succeed.
    try {
        boost::thread(&RemoveLeftoverCopy).detach();
    } catch (const boost::thread_resource_error&) {
        // The copy stays until a later start removes it, as when its removal fails.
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
