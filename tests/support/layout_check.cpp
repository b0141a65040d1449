/*
 * Measures a live dialog the way a person would judge it. VisibleChildren lists the visible direct
 * children in z-order, each with the rectangle it covers. LayoutFaults checks each control against
 * the client area, measures its text with CheckText, and compares each pair for overlap.
 * UnpaintedSpots repaints the top-level window, then samples the dialog's surface on a grid at
 * points no control covers. TooltipOf searches the tooltip windows of the calling thread, so it
 * must run on the thread that created them.
 */
#include "layout_check.h"

#include <commctrl.h>

#include <algorithm>

#include "base/owners.h"
#include "dialog.h"

namespace layoutcheck {

namespace {

// A snapshot of one child: the class and style decide which checks apply, and rect is already in
// the dialog's client coordinates.
struct Control {
    HWND hwnd;
    std::wstring name;  // class and id, for the messages
    std::wstring cls;
    LONG style;
    RECT rect;
};

std::wstring ClassOf(HWND hwnd) {
    wchar_t name[64] = {};
    ::GetClassNameW(hwnd, name, 64);
    return name;
}

std::wstring Str(const RECT& r) {
    return L"(" + std::to_wstring(r.left) + L"," + std::to_wstring(r.top) + L")-(" + std::to_wstring(r.right) + L"," +
           std::to_wstring(r.bottom) + L")";
}

bool IsGroupBox(const Control& c) { return c.cls == L"Button" && (c.style & BS_TYPEMASK) == BS_GROUPBOX; }

// A combo box's window is as tall as its open list; what covers the dialog is the closed box.
RECT ShownRect(HWND hwnd, const std::wstring& cls) {
    RECT rect = ChildRect(hwnd);
    if (_wcsicmp(cls.c_str(), L"ComboBox") == 0) {
        COMBOBOXINFO info = {};
        info.cbSize = sizeof(info);
        // The closed height is taken as the drop button's bottom plus its top margin. A button
        // spanning 2 to 19 gives a box 21 high.
        if (::GetComboBoxInfo(hwnd, &info)) rect.bottom = rect.top + info.rcButton.bottom + info.rcButton.top;
    }
    return rect;
}

std::vector<Control> VisibleChildren(HWND dialog) {
    std::vector<Control> controls;
    // GW_CHILD and GW_HWNDNEXT walk only direct children, in z-order, so controls nested in a
    // child window are not checked.
    for (HWND child = ::GetWindow(dialog, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
        const LONG style = ::GetWindowLongW(child, GWL_STYLE);
        if (!(style & WS_VISIBLE)) continue;
        Control c{child, L"", ClassOf(child), style, RECT{}};
        c.rect = ShownRect(child, c.cls);
        c.name = c.cls + L" " + std::to_wstring(::GetDlgCtrlID(child)) + L" \"" + platform::WindowText(child).substr(0, 40) + L"\"";
        controls.push_back(c);
    }
    return controls;
}

// The size of text in the control's own font: wrapped at width, or on one line when width is 0.
SIZE Measure(HWND control, const std::wstring& text, int width) {
    base::WindowDc dc(control);
    // WM_GETFONT returns null when a control uses the system font, hence the fallback to the stock
    // SYSTEM_FONT.
    HFONT font = reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0));
    base::SelectGuard select(dc.get(), font ? font : ::GetStockObject(SYSTEM_FONT));
    RECT rect = {0, 0, width, 0};
    // With DT_CALCRECT nothing is drawn: DrawTextW only widens or heightens rect. A width of 0
    // with DT_SINGLELINE yields the text's natural one-line width.
    const UINT flags = DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS | (width > 0 ? DT_WORDBREAK : DT_SINGLELINE);
    ::DrawTextW(dc.get(), text.c_str(), static_cast<int>(text.size()), &rect, flags);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

void CheckText(const Control& c, std::vector<std::wstring>& faults) {
    const std::wstring text = platform::WindowText(c.hwnd);
    if (text.empty()) return;
    RECT client;
    ::GetClientRect(c.hwnd, &client);
    // The client rectangle starts at 0,0, so its right and bottom edges are the width and height
    // available to the text.
    const int w = client.right, h = client.bottom;
    auto fault = [&](const std::wstring& why, SIZE need) {
        faults.push_back(c.name + L": " + why + L" needs " + std::to_wstring(need.cx) + L"x" +
                         std::to_wstring(need.cy) + L", has " + std::to_wstring(w) + L"x" + std::to_wstring(h));
    };
    if (c.cls == L"Static") {
        // The program's links (statics with notification) are drawn on one line.
        const bool one_line = (c.style & SS_NOTIFY) != 0 || (c.style & SS_TYPEMASK) == SS_LEFTNOWORDWRAP;
        const SIZE need = Measure(c.hwnd, text, one_line ? 0 : w);
        if (need.cx > w || need.cy > h) fault(L"text", need);
        return;
    }
    if (c.cls != L"Button") return;
    const SIZE need = Measure(c.hwnd, text, 0);
    switch (c.style & BS_TYPEMASK) {
        case BS_GROUPBOX:
            // A group box needs 16 pixels beside its caption for the frame. A 50-pixel caption in
            // a 60-pixel-wide box needs 66 and is reported.
            if (need.cx + 16 > w) fault(L"caption", SIZE{need.cx + 16, need.cy});
            break;
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON: {
            // The check or radio glyph is as wide as a menu check mark, plus 6 pixels of gap
            // before the caption.
            const int glyph = ::GetSystemMetrics(SM_CXMENUCHECK) + 6;
            if (need.cx + glyph > w || need.cy > h) fault(L"caption with its glyph", SIZE{need.cx + glyph, need.cy});
            break;
        }
        default:
            // Push buttons and other button types need 8 pixels across and 2 down beyond their
            // caption.
            if (need.cx + 8 > w || need.cy + 2 > h) fault(L"caption", SIZE{need.cx + 8, need.cy + 2});
            break;
    }
}

bool Inside(const RECT& inner, const RECT& outer) {
    // The comparison is strict, so a control that touches a group box's edge still counts as
    // overlapping it.
    return inner.left > outer.left && inner.right < outer.right && inner.top > outer.top && inner.bottom < outer.bottom;
}

}  // namespace

RECT ChildRect(HWND child) {
    RECT rect = {};
    ::GetWindowRect(child, &rect);
    ::MapWindowPoints(nullptr, ::GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

std::vector<std::wstring> LayoutFaults(HWND dialog) {
    std::vector<std::wstring> faults;
    RECT client;
    ::GetClientRect(dialog, &client);
    const std::vector<Control> controls = VisibleChildren(dialog);
    for (size_t i = 0; i < controls.size(); ++i) {
        const Control& a = controls[i];
        if (a.rect.left < 0 || a.rect.top < 0 || a.rect.right > client.right || a.rect.bottom > client.bottom)
            faults.push_back(a.name + L" at " + Str(a.rect) + L" leaves the client area " + Str(client));
        CheckText(a, faults);
        // Each unordered pair is compared once, starting at i + 1, so an overlap is reported a
        // single time.
        for (size_t j = i + 1; j < controls.size(); ++j) {
            const Control& b = controls[j];
            RECT common;
            if (!::IntersectRect(&common, &a.rect, &b.rect)) continue;
            if ((IsGroupBox(a) && !IsGroupBox(b) && Inside(b.rect, a.rect)) ||
                (IsGroupBox(b) && !IsGroupBox(a) && Inside(a.rect, b.rect)))
                continue;
            faults.push_back(a.name + L" at " + Str(a.rect) + L" and " + b.name + L" at " + Str(b.rect) + L" overlap");
        }
    }
    return faults;
}

std::vector<std::wstring> UnpaintedSpots(HWND dialog) {
    HWND root = ::GetAncestor(dialog, GA_ROOT);
    ::RedrawWindow(root, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    // What covers the dialog; a group box only with its frame lines and its caption band.
    std::vector<RECT> covered;
    for (const Control& c : VisibleChildren(dialog)) {
        if (!IsGroupBox(c)) {
            covered.push_back(c.rect);
            continue;
        }
        // The caption band's height comes from measuring "Ay", a text with both a tall letter and
        // a descender, plus 2 pixels. The frame strips are 3 pixels thick.
        const SIZE caption = Measure(c.hwnd, L"Ay", 0);
        const RECT& r = c.rect;
        covered.push_back(RECT{r.left, r.top, r.right, r.top + caption.cy + 2});
        covered.push_back(RECT{r.left, r.top, r.left + 3, r.bottom});
        covered.push_back(RECT{r.right - 3, r.top, r.right, r.bottom});
        covered.push_back(RECT{r.left, r.bottom - 3, r.right, r.bottom});
    }
    RECT client, root_rect;
    ::GetClientRect(dialog, &client);
    ::GetWindowRect(root, &root_rect);
    POINT origin = {0, 0};
    ::ClientToScreen(dialog, &origin);
    const COLORREF face = ::GetSysColor(COLOR_BTNFACE);
    // Read back from the top-level window's own surface, which holds its children's pixels.
    base::WindowDc dc(root, DCX_WINDOW | DCX_CACHE);
    std::vector<std::wstring> spots;
    // A grid every 4 pixels, starting 2 pixels in from each edge; the scan stops after the fifth
    // spot, so the report stays short.
    for (int y = 2; y < client.bottom - 2 && spots.size() < 5; y += 4) {
        for (int x = 2; x < client.right - 2 && spots.size() < 5; x += 4) {
            // A point is skipped when any covered rectangle touches the 5 x 5 square around it, so
            // antialiased control edges are not reported.
            const RECT near_point = {x - 2, y - 2, x + 3, y + 3};
            RECT common;
            if (std::any_of(covered.begin(), covered.end(),
                            [&](const RECT& r) { return ::IntersectRect(&common, &r, &near_point) != FALSE; }))
                continue;
            const COLORREF seen =
                ::GetPixel(dc.get(), origin.x - root_rect.left + x, origin.y - root_rect.top + y);
            if (seen != face)
                spots.push_back(L"(" + std::to_wstring(x) + L"," + std::to_wstring(y) + L") shows " +
                                std::to_wstring(GetRValue(seen)) + L"," + std::to_wstring(GetGValue(seen)) + L"," +
                                std::to_wstring(GetBValue(seen)));
        }
    }
    return spots;
}

std::wstring TooltipOf(HWND owner, UINT_PTR id) {
    struct Search {
        HWND owner;
        UINT_PTR id;
        std::wstring text;
    } search = {owner, id, L""};
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND hwnd, LPARAM lp) -> BOOL {
            // EnumThreadWindows visits only top-level windows of this thread, which is where
            // tooltip windows live.
            if (ClassOf(hwnd) != TOOLTIPS_CLASSW) return TRUE;
            auto* s = reinterpret_cast<Search*>(lp);
            const LRESULT count = ::SendMessageW(hwnd, TTM_GETTOOLCOUNT, 0, 0);
            for (LRESULT i = 0; i < count; ++i) {
                wchar_t text[256] = {};
                TOOLINFOW tool = {};
                tool.cbSize = sizeof(tool);
                tool.lpszText = text;
                if (!::SendMessageW(hwnd, TTM_ENUMTOOLSW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&tool)))
                    continue;
                // With no owner, only tools registered by window handle (TTF_IDISHWND) match, and
                // their uId is the window itself. Otherwise the tool must belong to owner and
                // carry id.
                const bool by_window = s->owner == nullptr && (tool.uFlags & TTF_IDISHWND) != 0;
                if ((by_window && tool.uId == s->id) || (!by_window && tool.hwnd == s->owner && tool.uId == s->id)) {
                    // The text the tool has now (the enumeration may give what it had at first).
                    ::SendMessageW(hwnd, TTM_GETTEXTW, 256, reinterpret_cast<LPARAM>(&tool));
                    s->text = text;
                    // Returning FALSE stops the enumeration at the first match, so a later tooltip
                    // with the same tool is never read.
                    return FALSE;
                }
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.text;
}

// Passes the window as the tool id with no owner, which selects the TTF_IDISHWND branch of the
// search.
std::wstring TooltipOf(HWND window) { return TooltipOf(nullptr, reinterpret_cast<UINT_PTR>(window)); }

std::wstring Describe(const std::vector<std::wstring>& faults) {
    std::wstring text;
    for (const std::wstring& f : faults) text += f + L"\n";
    return text;
}

}  // namespace layoutcheck
