// Run by the custom action of the fixture packet held-1 while msiexec installs it: tells the test
// that msiexec is running (event "OrvanTestInstallerRunning") and waits, at most a minute, until
// the test lets the installation go on ("OrvanTestInstallerGo"). Without the test's events it
// returns at once.
#include <windows.h>

#include "base/owners.h"

int wmain() {
    base::UniqueHandle running(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"OrvanTestInstallerRunning"));
    base::UniqueHandle go(OpenEventW(SYNCHRONIZE, FALSE, L"OrvanTestInstallerGo"));
    if (!running || !go) return 0;
    SetEvent(running.get());
    WaitForSingleObject(go.get(), 60000);
    return 0;
}
