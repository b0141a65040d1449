/*
 * Binds dialog template windows to Dialog objects, either modeless or modal, and adds small
 * helpers for a window's text and for centring a popup. Both creation paths pass this as the
 * create parameter. StaticProc takes it from WM_INITDIALOG, stores it as a window property, and
 * from then on hands every message to the virtual DialogProc. At WM_NCDESTROY the property and
 * hwnd_ are cleared, so the object and the window can end in either order.
 */
#include "dialog.h"

#include <algorithm>
#include <vector>

namespace platform {

namespace {
const wchar_t kDialogProp[] = L"platform.Dialog";
}

Dialog::~Dialog() { Destroy(); }

bool Dialog::CreateModeless(HWND parent) {
    // An already created dialog is kept and counts as success; no second window is made.
    if (hwnd_) return true;
    HWND hwnd = ::CreateDialogParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(template_id_), parent,
                                     &Dialog::StaticProc, reinterpret_cast<LPARAM>(this));
    // Success also needs StaticProc to have bound this same window to the object during
    // WM_INITDIALOG.
    return hwnd != nullptr && hwnd_ == hwnd;
}

void Dialog::Destroy() {
    if (hwnd_) ::DestroyWindow(hwnd_);
    hwnd_ = nullptr;
}

std::wstring WindowText(HWND window) {
    if (!window) return std::wstring();
    const int length = ::GetWindowTextLengthW(window);
    // The extra element is for the terminator. The string takes the count actually copied, which
    // may be less than the reported length.
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
    const int copied = ::GetWindowTextW(window, buffer.data(), length + 1);
    return std::wstring(buffer.data(), copied > 0 ? static_cast<size_t>(copied) : 0);
}

void CenterOverOwner(HWND window) {
    RECT own = {};
    if (!::GetWindowRect(window, &own)) return;
    HWND owner = ::GetWindow(window, GW_OWNER);
    MONITORINFO monitor = {};
    monitor.cbSize = sizeof(monitor);
    if (!::GetMonitorInfoW(::MonitorFromWindow(owner ? owner : window, MONITOR_DEFAULTTONEAREST), &monitor)) return;
    const RECT& work = monitor.rcWork;
    RECT around = work;
    // A hidden or minimized owner gives no useful rectangle, so the window is centred in the work
    // area instead.
    if (owner && ::IsWindowVisible(owner) && !::IsIconic(owner)) ::GetWindowRect(owner, &around);
    const LONG width = own.right - own.left, height = own.bottom - own.top;
    LONG left = around.left + ((around.right - around.left) - width) / 2;
    LONG top = around.top + ((around.bottom - around.top) - height) / 2;
    // An owner partly off the screen must not take the window with it.
    left = std::max(work.left, std::min(left, work.right - width));
    // Example: work area 0 to 1920, window 400 wide, owner 600 wide at left -300. Centring gives
    // left -300 + (600 - 400) / 2 = -200, which is clamped to max(0, min(-200, 1520)) = 0.
    top = std::max(work.top, std::min(top, work.bottom - height));
    ::SetWindowPos(window, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

std::wstring Dialog::GetItemText(int id) const { return WindowText(GetItem(id)); }

void Dialog::SetItemText(int id, const std::wstring& text) const { ::SetDlgItemTextW(hwnd_, id, text.c_str()); }

bool Dialog::IsChecked(int id) const { return ::IsDlgButtonChecked(hwnd_, id) == BST_CHECKED; }

void Dialog::SetChecked(int id, bool checked) const {
    ::CheckDlgButton(hwnd_, id, checked ? BST_CHECKED : BST_UNCHECKED);
}

void Dialog::EnableItem(int id, bool enable) const {
    if (HWND item = GetItem(id)) ::EnableWindow(item, enable ? TRUE : FALSE);
}

INT_PTR Dialog::DialogProc(UINT msg, WPARAM wp, LPARAM lp) {
    (void)msg;
    (void)wp;
    (void)lp;
    return FALSE;
}

INT_PTR CALLBACK Dialog::StaticProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Dialog* self = nullptr;
    // lp is the this pointer from CreateModeless or DoModal. hwnd_ is set before OnInitDialog so
    // that the item accessors already work there.
    if (msg == WM_INITDIALOG) {
        self = reinterpret_cast<Dialog*>(lp);
        self->hwnd_ = hwnd;
        ::SetPropW(hwnd, kDialogProp, self);
        return self->OnInitDialog();
    }
    self = static_cast<Dialog*>(::GetPropW(hwnd, kDialogProp));
    // Messages that come before WM_INITDIALOG find no property and get default handling.
    if (!self) return FALSE;
    if (msg == WM_NCDESTROY) {
        ::RemovePropW(hwnd, kDialogProp);
        const INT_PTR result = self->DialogProc(msg, wp, lp);
        // The subclass still sees WM_NCDESTROY with hwnd_ set. Clearing it afterwards keeps
        // Destroy and the destructor from destroying the window a second time.
        self->hwnd_ = nullptr;
        return result;
    }
    return self->DialogProc(msg, wp, lp);
}

INT_PTR Dialog::DoModal(HWND owner) {
    return ::DialogBoxParamW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(template_id_), owner, &Dialog::StaticProc,
                             reinterpret_cast<LPARAM>(this));
}

}  // namespace platform
