/*
 * Shows one HTML page in a scrolling child window. SetHtml loads text into an element created on
 * first use. UpdateLayout runs on create, on each resize and after each load; it measures the page
 * at the client width and makes the vertical scroll extent the page's height. DoPaint fills the
 * damaged area with the window colour and renders the page into an offscreen DC. Mouse messages
 * are taken by the window itself and never reach the element.
 */
#include "html_view.h"

#include "base/owners.h"
#include "offscreen_dc.h"
#include "resource.h"

CHTMLView::CHTMLView() {
    // The bar stays visible, disabled, while the whole page fits.
    SetScrollExtendedStyle(SCRL_DISABLENOSCROLL | SCRL_SCROLLCHILDREN | SCRL_ERASEBACKGROUND);
}

CHTMLView::~CHTMLView() { Destroy(); }

HWND CHTMLView::Create(HWND parent, const RECT& rect, const wchar_t* title, DWORD ex_style) {
    return platform::Window::Create(L"CHTMLView", CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS,
                                    reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1), IDC_ARROW, parent, rect, title,
                                    WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_VSCROLL | WS_TABSTOP,
                                    ex_style);
}

void CHTMLView::SetHtml(const std::wstring& text) {
    // Later calls reload into the same element, so its hidden-window use stays at one for the
    // view's lifetime.
    if (!page_) page_.reset(new ElementHTMLite("screen"));
    page_->LoadHtml(text, L"");
    UpdateLayout();
}

void CHTMLView::UpdateLayout() {
    if (!page_ || !hwnd()) return;
    RECT client;
    GetClientRect(hwnd(), &client);
    SIZE size = {0, 0};
    // If the page has no root or no laid-out width, size stays {0, 0} and the scroll extent gets a
    // height of zero.
    page_->MeasureAtWidth(size, client.right - client.left);
    SetScrollSize(2, size.cy, true, false);
}

void CHTMLView::DoPaint(HDC dc) {
    SIZE client = GetClientSize();
    POINT offset = GetScrollOffset();
    RECT area;
    int region = GetClipBox(dc, &area);
    if (region == NULLREGION) return;
    // GetClipBox can report an error; the visible client area at the current scroll offset is then
    // painted instead.
    if (region != SIMPLEREGION && region != COMPLEXREGION)
        area = RECT{offset.x, offset.y, offset.x + client.cx, offset.y + client.cy};
    int w = area.right - area.left, h = area.bottom - area.top;
    if (w <= 0 || h <= 0) return;

    platform::OffscreenDc offscreen(dc, area);
    HDC mem = offscreen.get();
    base::SelectGuard font(mem, GetStockObject(DEFAULT_GUI_FONT));
    int old_mode = SetBkMode(mem, TRANSPARENT);
    COLORREF old_bk = SetBkColor(mem, GetSysColor(COLOR_WINDOW));
    // ExtTextOutW with ETO_OPAQUE and no text fills the area with the background colour, clearing
    // it before the page, which paints no background, is drawn over it.
    ExtTextOutW(mem, 0, 0, ETO_OPAQUE, &area, nullptr, 0, nullptr);
    SetBkColor(mem, old_bk);

    // The whole page at its full height: the scroll position is already in the origin.
    if (page_) page_->Render(mem, 0, 0, client.cx, GetScrollSize().cy);

    SetBkMode(mem, old_mode);
}

LRESULT CHTMLView::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    LRESULT result = 0;
    switch (msg) {
    case WM_SETCURSOR:
        break;  // the class cursor stays
    case WM_ERASEBKGND:
        // Erasing is skipped because DoPaint fills every damaged area itself.
        return 1;
    case WM_LBUTTONDOWN:
        // The button is captured and released here without being passed to the page, so clicks and
        // links on it have no effect.
        SetCapture(hwnd());
        button_held_ = true;
        return 0;
    case WM_LBUTTONUP:
        if (button_held_) {
            ReleaseCapture();
            button_held_ = false;
        }
        return 0;
    case WM_CREATE:
        SetScrollSize(2, 2, false, true);
        UpdateLayout();
        break;
    case WM_MOUSEMOVE:
        return 0;
    case WM_SIZE:
        // The scroll window handles the size change first, and then the page is laid out again at
        // the new client width.
        ProcessScrollMessage(msg, wp, lp, result);
        UpdateLayout();
        return 0;
    default:
        if (ProcessScrollMessage(msg, wp, lp, result)) return result;
        break;
    }
    return DefaultProc(msg, wp, lp);
}

std::wstring LoadHelpPageText(HMODULE module) {
    if (!module) module = GetModuleHandleW(nullptr);
    HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(IDR_HELP_PAGE), MAKEINTRESOURCEW(23) /* RT_HTML */);
    if (!res) return std::wstring();
    HGLOBAL data = LoadResource(module, res);
    if (!data) return std::wstring();
    const wchar_t* text = static_cast<const wchar_t*>(LockResource(data));
    if (!text) return std::wstring();
    // The resource size is in bytes, and halving it gives UTF-16 units, so a 1000-byte page gives
    // 500 characters.
    return std::wstring(text, SizeofResource(module, res) / 2);
}
