/*
 * Implements the looks every screen shares: the answer that colours only the title control, and
 * the setup that turns a static into a link with fixed normal and hover colours.
 */
#include "screen_look.h"

#include "main_view.h"

namespace {

const COLORREF kLinkColor = RGB(0, 141, 223);
const COLORREF kLinkHoverColor = RGB(240, 0, 0);

}  // namespace

INT_PTR ColorScreenTitle(WPARAM wp, LPARAM lp) {
    if (::GetDlgCtrlID(reinterpret_cast<HWND>(lp)) != CMainView::kHeaderControlId) return FALSE;
    HDC dc = reinterpret_cast<HDC>(wp);
    ::SetTextColor(dc, kScreenTitleColor);
    ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
    // The brush is a system one, so the caller never frees it.
    return reinterpret_cast<INT_PTR>(::GetSysColorBrush(COLOR_BTNFACE));
}

bool MakeScreenLink(platform::HyperLink& link, HWND control) {
    if (!link.Subclass(control)) return false;
    link.SetColors(kLinkColor, kLinkColor, kLinkHoverColor);
    link.EnableTooltip();
    return true;
}
