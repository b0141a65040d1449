#include "dlg_install.h"

#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <boost/thread/thread.hpp>

#include "base/owners.h"
#include "resource.h"

namespace {
std::atomic<Velcor_InstallMaster::Runner> g_runner{&RunMsiexec};
}

// Looks like the service's installer runner but is another program's: here the installer shows its
// own windows to the user (SEE_MASK_FLAG_NO_UI only keeps the shell's error boxes away), while the
// service runs it quietly with no console of its own.
bool RunMsiexec(const std::wstring& parameters) {
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = L"msiexec";
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWDEFAULT;
    if (!::ShellExecuteExW(&info)) return false;
    base::UniqueProcess process(info.hProcess);
    if (process) ::WaitForSingleObject(process.get(), INFINITE);
    return true;
}

const std::wstring& ServiceTempFolder() {
    static const std::wstring folder = [] {
        wchar_t common[MAX_PATH + 1] = {};
        // Without the data folder there is no service's Temp: an empty answer, which holds no
        // installer, rather than a folder under the current drive's root.
        if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common)))
            return std::wstring();
        return std::wstring(common) + L"\\Orvan\\OrvanUpdate\\Temp\\";
    }();
    return folder;
}

bool IsServiceTempInstaller(const std::wstring& path) {
    const std::wstring& folder = ServiceTempFolder();
    if (folder.empty() || path.size() <= folder.size() || _wcsnicmp(path.c_str(), folder.c_str(), folder.size()) != 0)
        return false;
    const std::wstring name = path.substr(folder.size());
    const std::wstring extension = L".msi";
    if (name.size() <= extension.size() ||
        _wcsicmp(name.c_str() + name.size() - extension.size(), extension.c_str()) != 0)
        return false;
    return std::none_of(name.begin(), name.end(),
                        [](wchar_t c) { return c == L'\\' || c == L'/' || c == L':' || c == L'"' || c < L' '; });
}

DlgW8Install::DlgW8Install(const std::wstring& installer_path)
    : platform::Dialog(IDD_WAIT_INSTALL), installer_path_(installer_path) {}

BOOL DlgW8Install::OnInitDialog() {
    // Over the window whose row asked for it: centred on the screen it would stand partly beside
    // a main window that is not in the middle of the screen, as if it were another program's.
    platform::CenterOverOwner(hwnd());
    Velcor_InstallMaster& master = Velcor_InstallMaster::Instance();
    if (master.IsBusy()) {
        ::EndDialog(hwnd(), 0);
        return TRUE;
    }
    master.Start(installer_path_, this);
    return TRUE;
}

INT_PTR DlgW8Install::DialogProc(UINT msg, WPARAM wp, LPARAM lp) {
    (void)lp;
    switch (msg) {
        case WM_TASK_DONE:
            ::EndDialog(hwnd(), 0);
            SetResult(1);
            return TRUE;
        case WM_COMMAND:
            // Enter, Escape and Alt+F4 (IDCANCEL) leave the dialog open: only the end of msiexec closes it.
            return LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL;
        case WM_CLOSE:
            return TRUE;
        default:
            return FALSE;
    }
}

Velcor_InstallMaster& Velcor_InstallMaster::Instance() {
    static Velcor_InstallMaster master;
    return master;
}

Velcor_InstallMaster::Runner Velcor_InstallMaster::SetRunner(Runner runner) {
    return g_runner.exchange(runner ? runner : &RunMsiexec);
}

void Velcor_InstallMaster::Start(const std::wstring& installer_path, DlgW8Install* dialog) {
    if (busy_.load()) return;
    dialog_window_.store(dialog ? dialog->hwnd() : nullptr);
    busy_.store(true);
    try {
        boost::thread(&Velcor_InstallMaster::Run, this, installer_path).detach();
    } catch (...) {
        // No thread: nothing will end the dialog but this.
        busy_.store(false);
        if (HWND window = dialog_window_.load()) ::PostMessageW(window, WM_TASK_DONE, 0, 0);
    }
}

void Velcor_InstallMaster::Run(std::wstring installer_path) {
    try {
        const std::wstring parameters = L"/i \"" + installer_path + L"\"";
        g_runner.load()(parameters);
    } catch (...) {
        // Whatever the runner threw, the installation is over: the dialog must still close.
    }
    if (HWND window = dialog_window_.load()) ::PostMessageW(window, WM_TASK_DONE, 0, 0);
    busy_.store(false);
}
