/*
 * Window binds an HWND to an object through GWLP_USERDATA and sends its messages to the virtual
 * WindowProc. ScrollWindow builds document scrolling on top of it. It keeps the document extent,
 * the client size and the scroll offset, and UpdateBars clamps the offset and pushes it to the
 * scroll bars. Bar, wheel and SetScrollOffset requests all move content through ScrollTo. WM_SIZE
 * must arrive before the clamp uses the real client size; until then client_ is zero.
 */
#include "scroll_window.h"

#include <algorithm>

#include "base/owners.h"

namespace platform {

Window::~Window() { Destroy(); }

void Window::Destroy() {
    if (hwnd_) {
        HWND h = hwnd_;
        DestroyWindow(h);  // WM_NCDESTROY clears hwnd_
        hwnd_ = nullptr;
    }
}

HWND Window::Create(const wchar_t* class_name, UINT class_style, HBRUSH background, LPCWSTR cursor,
                    HWND parent, const RECT& rect, const wchar_t* title, DWORD style, DWORD ex_style) {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc = {};
    // An existing class of that name is reused as it is, so the style, brush and cursor given here
    // only count the first time the name is used.
    if (!GetClassInfoExW(inst, class_name, &wc)) {
        wc.cbSize = sizeof(wc);
        wc.style = class_style;
        wc.lpfnWndProc = &Window::StaticProc;
        wc.hInstance = inst;
        wc.hCursor = LoadCursorW(nullptr, cursor);
        wc.hbrBackground = background;
        wc.lpszClassName = class_name;
        if (!RegisterClassExW(&wc)) return nullptr;
    }
    // this goes in as lpCreateParams, and StaticProc picks it up at WM_NCCREATE.
    return CreateWindowExW(ex_style, class_name, title, style, rect.left, rect.top, rect.right - rect.left,
                           rect.bottom - rect.top, parent, nullptr, inst, this);
}

LRESULT CALLBACK Window::StaticProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    Window* self;
    if (msg == WM_NCCREATE) {
        self = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    } else {
        self = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    }
    // Messages that come before WM_NCCREATE have no object yet and go to DefWindowProcW.
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    LRESULT r = self->WindowProc(msg, wp, lp);
    // The subclass handles WM_NCDESTROY first. Only then is the binding dropped, so no later
    // message reaches a dead object.
    if (msg == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->hwnd_ = nullptr;
    }
    return r;
}

LRESULT Window::WindowProc(UINT msg, WPARAM wp, LPARAM lp) { return DefaultProc(msg, wp, lp); }

// --- ScrollWindow -------------------------------------------------------------------------

void ScrollWindow::SetScrollSize(int cx, int cy, bool redraw, bool reset_offset) {
    // The extent is at least 1 so that nMax = extent - 1 never drops below 0.
    extent_.cx = std::max(1, cx);
    extent_.cy = std::max(1, cy);
    if (reset_offset) offset_ = POINT{0, 0};
    // Before the window exists the size is only stored; the bars are set on WM_SIZE.
    if (!hwnd()) return;
    UpdateBars();
    if (redraw) InvalidateRect(hwnd(), nullptr, TRUE);
}

void ScrollWindow::SetScrollOffset(int x, int y, bool redraw) {
    // Stored unclamped for now; UpdateBars clamps it once the window is sized.
    if (!hwnd()) { offset_ = POINT{x, y}; return; }
    // ScrollTo moves the pixels already drawn. Without redraw only the offset and the bars change,
    // and nothing is repainted.
    if (redraw) ScrollTo(x, y);
    else { offset_ = POINT{x, y}; UpdateBars(); }
}

void ScrollWindow::UpdateBars() {
    // The position must stay inside the document as the client area and the extent change.
    int max_x = std::max(0, int(extent_.cx) - int(client_.cx));
    int max_y = std::max(0, int(extent_.cy) - int(client_.cy));
    offset_.x = std::max(0, std::min<int>(offset_.x, max_x));
    // Example: extent 1000 and client 300 give max_y 700, so an offset of 900 becomes 700.
    offset_.y = std::max(0, std::min<int>(offset_.y, max_y));
    // A bar the window was made with stays its own even after the system hid it (which also
    // drops its style bit), so that it comes back once the document outgrows the window.
    LONG style = GetWindowLongW(hwnd(), GWL_STYLE) | LONG(bars_);
    SCROLLINFO si = {};
    si.cbSize = sizeof(si);
    si.fMask = SIF_PAGE | SIF_RANGE | SIF_POS;
    if (style & WS_VSCROLL) {
        si.nMin = 0;
        si.nMax = extent_.cy - 1;
        // With nMax 999 and nPage 300, the thumb covers 300 of the 1000 positions, and the highest
        // position SetScrollInfo allows is 700.
        si.nPage = UINT(std::max<LONG>(0, client_.cy));
        si.nPos = offset_.y;
        if (options_ & SCRL_DISABLENOSCROLL) si.fMask |= SIF_DISABLENOSCROLL;
        SetScrollInfo(hwnd(), SB_VERT, &si, TRUE);
    }
    if (style & WS_HSCROLL) {
        // nMin is still 0 from the vertical case. SIF_DISABLENOSCROLL is never set for the
        // horizontal bar.
        si.fMask = SIF_PAGE | SIF_RANGE | SIF_POS;
        si.nMax = extent_.cx - 1;
        si.nPage = UINT(std::max<LONG>(0, client_.cx));
        si.nPos = offset_.x;
        SetScrollInfo(hwnd(), SB_HORZ, &si, TRUE);
    }
}

void ScrollWindow::ScrollTo(int x, int y) {
    POINT old = offset_;
    offset_ = POINT{x, y};
    UpdateBars();
    // The shift uses the clamped offset. Example: at 650 with a maximum of 700, ScrollTo(x, 800)
    // gives dy = -50, so the content moves up by 50.
    int dx = old.x - offset_.x, dy = old.y - offset_.y;
    if (dx == 0 && dy == 0) return;
    UINT flags = SW_INVALIDATE;
    if (options_ & SCRL_SCROLLCHILDREN) flags |= SW_SCROLLCHILDREN;
    if (options_ & SCRL_ERASEBACKGROUND) flags |= SW_ERASE;
    ScrollWindowEx(hwnd(), dx, dy, nullptr, nullptr, nullptr, nullptr, flags);
}

void ScrollWindow::OnScroll(int bar, int code) {
    bool vert = bar == SB_VERT;
    int pos = vert ? offset_.y : offset_.x;
    int page = vert ? client_.cy : client_.cx;
    int extent = vert ? extent_.cy : extent_.cx;
    switch (code) {
    case SB_TOP: pos = 0; break;
    // The extent goes past the last valid position, and UpdateBars in ScrollTo clamps it to extent
    // minus client.
    case SB_BOTTOM: pos = extent; break;
    case SB_LINEUP: pos -= line_; break;
    case SB_LINEDOWN: pos += line_; break;
    case SB_PAGEUP: pos -= std::max(1, page); break;
    case SB_PAGEDOWN: pos += std::max(1, page); break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: {
        SCROLLINFO si = {};
        si.cbSize = sizeof(si);
        si.fMask = SIF_TRACKPOS;
        // nTrackPos is used because it is a 32-bit position, while the position in the message's
        // high word is only 16 bits.
        if (GetScrollInfo(hwnd(), bar, &si)) pos = si.nTrackPos;
        break;
    }
    // Other codes, such as SB_ENDSCROLL, leave the offset alone.
    default: return;
    }
    if (vert) ScrollTo(offset_.x, pos);
    else ScrollTo(pos, offset_.y);
}

bool ScrollWindow::ProcessScrollMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result) {
    result = 0;
    switch (msg) {
    case WM_CREATE:
        bars_ = reinterpret_cast<const CREATESTRUCTW*>(lp)->style & (WS_VSCROLL | WS_HSCROLL);
        // Returns false so that creation still runs the default processing.
        return false;
    case WM_VSCROLL:
        OnScroll(SB_VERT, LOWORD(wp));
        return true;
    case WM_HSCROLL:
        OnScroll(SB_HORZ, LOWORD(wp));
        return true;
    case WM_MOUSEWHEEL: {
        UINT lines = 3;
        SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0);
        if (lines == WHEEL_PAGESCROLL) lines = 3;
        wheel_rest_ += GET_WHEEL_DELTA_WPARAM(wp);
        int notches = wheel_rest_ / WHEEL_DELTA;
        wheel_rest_ -= notches * WHEEL_DELTA;
        // A partial delta is carried over in wheel_rest_. Two deltas of 60 give no notch and then
        // 1, which scrolls 1 * 3 * 16 = 48 pixels up with the default settings. C++ division
        // truncates toward zero, so -60 leaves a remainder of -60.
        if (notches) ScrollTo(offset_.x, offset_.y - notches * int(lines) * line_);
        return true;
    }
    case WM_SIZE:
        client_ = SIZE{LOWORD(lp), HIWORD(lp)};
        UpdateBars();
        return false;  // a subclass may add its own handling after this
    case WM_PAINT: {
        base::PaintDc paint(hwnd());
        const HDC dc = paint.get();
        POINT old;
        // Example: at a vertical offset of 200, document y 200 is drawn at client y 0.
        SetViewportOrgEx(dc, -offset_.x, -offset_.y, &old);
        DoPaint(dc);
        SetViewportOrgEx(dc, old.x, old.y, nullptr);
        return true;
    }
    case WM_PRINTCLIENT: {
        HDC dc = reinterpret_cast<HDC>(wp);
        POINT old;
        SetViewportOrgEx(dc, -offset_.x, -offset_.y, &old);
        DoPaint(dc);
        SetViewportOrgEx(dc, old.x, old.y, nullptr);
        return true;
    }
    default:
        return false;
    }
}

LRESULT ScrollWindow::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    LRESULT r;
    if (ProcessScrollMessage(msg, wp, lp, r)) return r;
    return DefaultProc(msg, wp, lp);
}

}  // namespace platform
