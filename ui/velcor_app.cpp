#include "velcor_app.h"

#include <commctrl.h>
#include <objbase.h>

#include "resource.h"
#include "text_helpers.h"

namespace {

// While a synchronisation is pending, a tick keeps the idle poll going even when the user does
// nothing: the loop polls only after messages.
const UINT kIdleTickMs = 500;

bool IsIdleMessage(const MSG& msg) {
    static POINT last_mouse = {-1, -1};
    if (msg.message == WM_MOUSEMOVE || msg.message == WM_NCMOUSEMOVE) {
        if (msg.pt.x == last_mouse.x && msg.pt.y == last_mouse.y) return false;
        last_mouse = msg.pt;
        return true;
    }
    return msg.message != WM_PAINT && msg.message != 0x0118;  // the caret's system timer
}

}  // namespace

CVelcorApp::~CVelcorApp() {
    frame_.reset();
    view_.reset();
    // The lock in the service is free as soon as the window has gone, not only at process exit.
    UpdateLocker::ReleaseService();
}

bool CVelcorApp::InitInstance(int show_command) {
    INITCOMMONCONTROLSEX controls = {sizeof(controls), 0xFF};
    ::InitCommonControlsEx(&controls);
    // The program's one apartment; it stays until the process ends.
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    if (!UpdateLocker::GetVeskClientUpdater()) return false;
    try {
        UpdateLocker::SyncInfoWithServer(false);
    } catch (const std::exception&) {
        // A service that cannot start a synchronisation is not usable: end as without one.
        UpdateLocker::ReleaseService();
        return false;
    }

    try {
        view_ = std::make_unique<CMainView>(factory_, CMainView::ReadPublicKeyBesideProgram());
    } catch (const std::exception&) {
        // Without the public key no packet description can be read: end silently, like start-up.
        UpdateLocker::ReleaseService();
        return false;
    }
    frame_ = std::make_unique<CMainFrame>(view_.get());
    HWND window = frame_->CreateFrame();
    if (!window) {
        UpdateLocker::ReleaseService();
        return false;
    }
    ::SetWindowTextW(window, LoadResourceString(IDS_APP_TITLE).c_str());
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    HANDLE big = ::LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON, 32, 32, LR_SHARED | LR_VGACOLOR);
    HANDLE small = ::LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON, 16, 16, LR_SHARED | LR_VGACOLOR);
    ::SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
    ::SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    ::SetWindowPos(window, nullptr, 0, 0, 750, 500, SWP_NOMOVE | SWP_NOZORDER);
    ::ShowWindow(window, show_command);
    ::UpdateWindow(window);
    return true;
}

void CVelcorApp::OnIdle() {
    try {
        UpdateLocker::IsSyncInProgress();
    } catch (const std::exception&) {
        // The service stopped answering: the synchronisation counts as ended, so that the screens
        // leave their waiting state and report what they can.
        UpdateLocker::EndPendingSync();
    }
}

int CVelcorApp::Run() {
    const UINT_PTR tick = ::SetTimer(nullptr, 0, kIdleTickMs, nullptr);
    bool idle_due = true;
    MSG msg;
    for (;;) {
        while (!::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
            if (!idle_due) {
                ::WaitMessage();
                continue;
            }
            OnIdle();
            idle_due = false;
        }
        const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) break;
        if (msg.hwnd == nullptr && msg.message == WM_TIMER && msg.wParam == tick) {
            idle_due = idle_due || UpdateLocker::IsSyncPending();
            continue;
        }
        // Tab moves between the controls of the screens.
        HWND frame = frame_ ? frame_->hwnd() : nullptr;
        if (frame && (msg.message == WM_KEYDOWN || msg.message == WM_CHAR) && msg.wParam == VK_TAB &&
            ::IsDialogMessageW(frame, &msg)) {
            idle_due = true;
            continue;
        }
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
        if (IsIdleMessage(msg)) idle_due = true;
    }
    if (tick) ::KillTimer(nullptr, tick);
    return msg.message == WM_QUIT ? static_cast<int>(msg.wParam) : 0;
}
