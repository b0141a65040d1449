/*
 * Turns an existing static control into a link by window subclassing. The object's pointer is the
 * subclass data, so Proc reaches its state. Proc paints the text with an underlined copy of the
 * control's font in a colour chosen from the hover and visited state, shows the hand cursor, and
 * tracks the mouse leaving. The subclass goes away on Unsubclass, on the destructor, or when the
 * control is destroyed at WM_NCDESTROY.
 */
#include "hyperlink.h"

#include <commctrl.h>

#include <string>

#include "base/owners.h"
#include "dialog.h"

namespace platform {

namespace {
const UINT_PTR kSubclassId = 0x4C4E4B;  // "LNK"
}

HyperLink::~HyperLink() { Unsubclass(); }

bool HyperLink::Subclass(HWND control) {
    // One object follows one control, so any earlier control is released first.
    Unsubclass();
    if (!control || !::SetWindowSubclass(control, &HyperLink::Proc, kSubclassId, reinterpret_cast<DWORD_PTR>(this)))
        return false;
    hwnd_ = control;
    ::InvalidateRect(hwnd_, nullptr, TRUE);
    return true;
}

void HyperLink::EnableTooltip() {
    // The tooltip is attached only once per subclassed control. It shows the text the control has
    // at that moment.
    if (!hwnd_ || tooltip_.hwnd()) return;
    tooltip_.Attach(hwnd_, WindowText(hwnd_));
}

void HyperLink::Unsubclass() {
    tooltip_.Remove();
    // The control may already be destroyed; in that case WM_NCDESTROY has already removed the
    // subclass.
    if (hwnd_ && ::IsWindow(hwnd_)) ::RemoveWindowSubclass(hwnd_, &HyperLink::Proc, kSubclassId);
    hwnd_ = nullptr;
    hover_ = false;
}

void HyperLink::SetColors(COLORREF normal, COLORREF visited, COLORREF hover) {
    normal_ = normal;
    visited_ = visited;
    hover_color_ = hover;
    if (hwnd_) ::InvalidateRect(hwnd_, nullptr, TRUE);
}

HFONT HyperLink::UnderlinedFont(HFONT plain) {
    // The underlined font is rebuilt only when the control's font changes. A null plain font, the
    // system font, stands for DEFAULT_GUI_FONT.
    if (font_ && font_base_ == plain) return font_.get();
    LOGFONTW lf = {};
    ::GetObjectW(plain ? plain : static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT)), sizeof(lf), &lf);
    lf.lfUnderline = TRUE;
    font_.reset(::CreateFontIndirectW(&lf));
    font_base_ = plain;
    return font_.get();
}

void HyperLink::Paint(HDC dc) {
    RECT client;
    ::GetClientRect(hwnd_, &client);
    HWND parent = ::GetParent(hwnd_);
    // The parent's static colours give the background, as for any static.
    HBRUSH brush = reinterpret_cast<HBRUSH>(
        ::SendMessageW(parent, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(hwnd_)));
    ::FillRect(dc, &client, brush ? brush : ::GetSysColorBrush(COLOR_BTNFACE));
    const std::wstring text = WindowText(hwnd_);
    HFONT plain = reinterpret_cast<HFONT>(::SendMessageW(hwnd_, WM_GETFONT, 0, 0));
    base::SelectGuard font(dc, UnderlinedFont(plain));
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, hover_ ? hover_color_ : (visited_flag_ ? visited_ : normal_));
    const bool enabled = ::IsWindowEnabled(hwnd_) != FALSE;
    if (!enabled) ::SetTextColor(dc, ::GetSysColor(COLOR_GRAYTEXT));
    ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &client,
                DT_LEFT | DT_TOP | DT_SINGLELINE | DT_NOPREFIX);
}

LRESULT CALLBACK HyperLink::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR data) {
    HyperLink* self = reinterpret_cast<HyperLink*>(data);
    switch (msg) {
        case WM_PAINT: {
            base::PaintDc dc(hwnd);
            self->Paint(dc.get());
            return 0;
        }
        case WM_PRINTCLIENT:
            self->Paint(reinterpret_cast<HDC>(wp));
            return 0;
        case WM_ERASEBKGND:
            // Paint fills the whole client area itself, so skipping the erase avoids a flash of
            // the class background.
            return 1;
        case WM_ENABLE:
            ::InvalidateRect(hwnd, nullptr, TRUE);
            break;
        case WM_SETCURSOR:
            if (::IsWindowEnabled(hwnd)) {
                ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
                return TRUE;
            }
            break;
        case WM_MOUSEMOVE:
            if (!self->hover_) {
                self->hover_ = true;
                // Leave tracking is asked for once each time the mouse enters, which makes
                // WM_MOUSELEAVE clear hover_ again.
                TRACKMOUSEEVENT track = {sizeof(track), TME_LEAVE, hwnd, 0};
                ::TrackMouseEvent(&track);
                ::InvalidateRect(hwnd, nullptr, TRUE);
            }
            break;
        case WM_MOUSELEAVE:
            self->hover_ = false;
            ::InvalidateRect(hwnd, nullptr, TRUE);
            break;
        case WM_LBUTTONUP:
            // The click still goes on to the static's own handling below, so the parent is
            // notified as before.
            self->visited_flag_ = true;
            break;
        case WM_NCDESTROY:
            ::RemoveWindowSubclass(hwnd, &HyperLink::Proc, id);
            // Clearing hwnd_ here keeps a later Unsubclass from touching a handle that no longer
            // exists.
            self->hwnd_ = nullptr;
            self->hover_ = false;
            break;
        default:
            break;
    }
    return ::DefSubclassProc(hwnd, msg, wp, lp);
}

}  // namespace platform
