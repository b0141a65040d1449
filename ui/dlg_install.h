// The manual installation of a packet whose silent installation failed: msiexec in its normal,
// interactive mode on a thread of its own, while the modal wait dialog shows; the dialog closes
// only when msiexec has ended.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "dialog.h"

// Posted by worker threads to the window that waits for them.
const UINT WM_TASK_DONE = WM_USER + 1001;

class DlgW8Install : public platform::Dialog {
public:
    explicit DlgW8Install(const std::wstring& installer_path);
    const std::wstring& installer_path() const { return installer_path_; }

protected:
    BOOL OnInitDialog() override;
    INT_PTR DialogProc(UINT msg, WPARAM wp, LPARAM lp) override;

private:
    std::wstring installer_path_;
};

// Runs msiexec with the parameters ("open" verb, SW_SHOWDEFAULT) and waits for it to end; false
// only when it could not be started. The exit code is not read.
bool RunMsiexec(const std::wstring& parameters);

// The service's Temp folder, where it leaves the installers it ran: "Orvan\OrvanUpdate\Temp"
// under the common application data, with a closing backslash.
const std::wstring& ServiceTempFolder();
// Whether the status text's installer path may be run by hand: the status comes from the service
// but runs here, as the user, so only a file right in the service's Temp folder whose name ends
// in ".msi" is taken, and nothing in it may step out of that folder (no "\", "/" or ":") or out
// of the quotes msiexec gets it in (no '"').
bool IsServiceTempInstaller(const std::wstring& path);

class Velcor_InstallMaster {
public:
    static Velcor_InstallMaster& Instance();

    // Starts one detached install thread unless one is busy.
    void Start(const std::wstring& installer_path, DlgW8Install* dialog);
    // The install thread's body: msiexec /i "path", then WM_TASK_DONE to the dialog.
    void Run(std::wstring installer_path);
    bool IsBusy() const { return busy_.load(); }

    // What runs the installer (RunMsiexec unless replaced, for tests).
    using Runner = bool (*)(const std::wstring& parameters);
    static Runner SetRunner(Runner runner);

private:
    Velcor_InstallMaster() = default;
    std::atomic<bool> busy_{false};
    std::atomic<HWND> dialog_window_{nullptr};
};
