// What every screen shares of its looks: the green title on the dialog face and the links in the
// screens' blue, red under the mouse.
#pragma once

#include <windows.h>

#include "hyperlink.h"

const COLORREF kScreenTitleColor = RGB(45, 126, 45);

// A screen's answer to WM_CTLCOLORSTATIC: for its title (control 1013) the green text on the
// dialog face and that face's brush; FALSE for every other static, which keeps the dialog's own
// colours.
INT_PTR ColorScreenTitle(WPARAM wp, LPARAM lp);

// Takes over a static of a screen as a link in the screens' colours, with its text as tooltip;
// false when it is not there.
bool MakeScreenLink(platform::HyperLink& link, HWND control);
