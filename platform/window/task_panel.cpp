/*
 * Draws a task panel made of groups with caption headers and bodies of clickable items, and also a
 * splitter that places two panes side by side. Layout works out the header and item rectangles for
 * the current width. Paint calls it on every paint and then walks the same vertical arithmetic, so
 * what is drawn matches the rectangles that HitTest and HitTestGroup use. Mouse moves set the hot
 * item and group, which drive the colours, the cursor and the single tooltip. A press and a
 * release on the same item send kNotifyMessage to owner_.
 */
#include "task_panel.h"

#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>

#include "base/owners.h"
#include "offscreen_dc.h"

namespace platform {

namespace {

const int kMargin = 12;
const int kGroupGap = 14;
const int kHeaderHeight = 25;
const int kSpecialHeaderHeight = 38;
const int kItemHeight = 22;
const int kItemPadding = 10;

const COLORREF kPanelTop = RGB(123, 162, 231);
const COLORREF kPanelBottom = RGB(99, 117, 214);
const COLORREF kHeaderBack = RGB(255, 255, 255);
const COLORREF kHeaderText = RGB(33, 93, 198);
const COLORREF kSpecialBackLeft = RGB(0, 73, 181);
const COLORREF kSpecialBackRight = RGB(41, 93, 206);
const COLORREF kBodyBack = RGB(214, 223, 247);
const COLORREF kItemText = RGB(33, 93, 198);
const COLORREF kItemHotText = RGB(66, 142, 255);
const COLORREF kSelectedBack = RGB(255, 255, 255);

// COLOR16 channels are 16 bits wide, so each 8-bit channel is shifted up; 123 becomes 0x7B00.
void FillGradient(HDC dc, const RECT& rect, COLORREF from, COLORREF to, bool vertical) {
    TRIVERTEX vertices[2] = {};
    vertices[0].x = rect.left;
    vertices[0].y = rect.top;
    vertices[0].Red = static_cast<COLOR16>(GetRValue(from) << 8);
    vertices[0].Green = static_cast<COLOR16>(GetGValue(from) << 8);
    vertices[0].Blue = static_cast<COLOR16>(GetBValue(from) << 8);
    vertices[1].x = rect.right;
    vertices[1].y = rect.bottom;
    vertices[1].Red = static_cast<COLOR16>(GetRValue(to) << 8);
    vertices[1].Green = static_cast<COLOR16>(GetGValue(to) << 8);
    vertices[1].Blue = static_cast<COLOR16>(GetBValue(to) << 8);
    GRADIENT_RECT gradient = {0, 1};
    ::GdiGradientFill(dc, vertices, 2, &gradient, 1, vertical ? GRADIENT_FILL_RECT_V : GRADIENT_FILL_RECT_H);
}

void FillSolid(HDC dc, const RECT& rect, COLORREF colour) {
    base::UniqueBrush brush(::CreateSolidBrush(colour));
    ::FillRect(dc, &rect, brush.get());
}

}  // namespace

TaskPanel::~TaskPanel() { Destroy(); }

HWND TaskPanel::CreatePanel(HWND parent, HWND owner, const RECT& rect, int control_id) {
    // owner_ receives the click notifications and may be a different window from the parent.
    owner_ = owner;
    HWND hwnd = Create(L"VelcorTaskPanel", CS_DBLCLKS, nullptr, IDC_ARROW, parent, rect, L"",
                       WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_TABSTOP, 0);
    if (!hwnd) return nullptr;
    ::SetWindowLongPtrW(hwnd, GWLP_ID, control_id);
    // One tooltip serves the whole panel. Its text and rectangle are changed in UpdateTooltip as
    // the hot item or group changes.
    tooltip_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd, nullptr,
                                 ::GetModuleHandleW(nullptr), nullptr);
    if (tooltip_) {
        TOOLINFOW tool = {};
        tool.cbSize = sizeof(tool);
        // TTF_SUBCLASS lets the tooltip see the panel's mouse messages without them being relayed.
        tool.uFlags = TTF_SUBCLASS;
        tool.hwnd = hwnd;
        // uId 1 is the same key UpdateTooltip uses to find this tool again.
        tool.uId = 1;
        tool.lpszText = const_cast<wchar_t*>(L"");
        ::SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
        ::SendMessageW(tooltip_, TTM_SETMAXTIPWIDTH, 0, 400);
    }
    return hwnd;
}

TaskPanel::Group& TaskPanel::AddGroup(int id, const std::wstring& caption, const std::wstring& tooltip) {
    Group group;
    group.id = id;
    group.caption = caption;
    group.tooltip = tooltip;
    groups_.push_back(group);
    // The caller fills in further fields through the returned reference and passes it to AddItem.
    return groups_.back();
}

TaskPanel::Item& TaskPanel::AddItem(Group& group, int id, const std::wstring& caption, const std::wstring& tooltip,
                                    HICON icon) {
    Item item;
    item.id = id;
    item.caption = caption;
    item.tooltip = tooltip;
    item.icon = icon;
    group.items.push_back(item);
    return group.items.back();
}

TaskPanel::Item* TaskPanel::FindItem(int id) {
    for (Group& group : groups_)
        for (Item& item : group.items)
            if (item.id == id) return &item;
    return nullptr;
}

TaskPanel::Group* TaskPanel::FindGroup(int id) {
    for (Group& group : groups_)
        if (group.id == id) return &group;
    return nullptr;
}

void TaskPanel::Reposition() {
    if (!hwnd()) return;
    base::WindowDc dc(hwnd());
    // Rebuilding the rectangles now keeps hit tests right even before the next paint.
    Layout(dc.get());
    ::InvalidateRect(hwnd(), nullptr, TRUE);
}

int TaskPanel::HitTestGroup(POINT point) const {
    for (const Group& group : groups_)
        if (::PtInRect(&group.rect, point)) return group.id;
    return 0;
}

int TaskPanel::HitTest(POINT point) const {
    for (const Group& group : groups_)
        for (const Item& item : group.items)
            if (item.visible && ::PtInRect(&item.rect, point)) return item.id;
    return 0;
}

HFONT TaskPanel::Font(bool bold, bool underline) {
    // bold adds 1 and underline adds 2, which gives four cached fonts at indexes 0 to 3, each made
    // the first time it is asked for.
    base::UniqueFont& font = fonts_[(bold ? 1 : 0) + (underline ? 2 : 0)];
    if (!font) {
        NONCLIENTMETRICSW metrics = {};
        metrics.cbSize = sizeof(metrics);
        ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
        LOGFONTW lf = metrics.lfMessageFont;
        lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
        lf.lfUnderline = underline ? TRUE : FALSE;
        font.reset(::CreateFontIndirectW(&lf));
    }
    return font.get();
}

// Item rectangles depend on the width only; captions that do not fit wrap onto more lines.
void TaskPanel::Layout(HDC dc) {
    RECT client;
    ::GetClientRect(hwnd(), &client);
    // The client rectangle starts at 0, so this is the client width less a margin on each side.
    const int width = std::max<int>(0, client.right - 2 * kMargin);
    int y = kMargin;
    // Measured in bold, as a selected item is drawn, so that selecting never needs more lines.
    base::SelectGuard bold(dc, Font(true, false));
    for (Group& group : groups_) {
        const int header = group.special ? kSpecialHeaderHeight : kHeaderHeight;
        group.rect = RECT{kMargin, y, kMargin + width, y + header};
        y += header;
        // Space above the first item. Paint adds the same 6 when it places the body.
        y += 6;
        for (Item& item : group.items) {
            if (!item.visible) {
                item.rect = RECT{0, 0, 0, 0};
                continue;
            }
            // The 22 is the icon column. Example: a 200 pixel client gives width 176 and a text
            // width of max(10, 176 - 20 - 22) = 134, which equals the area Paint draws text into
            // (rect.left + 26 to rect.right - 4).
            RECT text = {0, 0, std::max(10, width - 2 * kItemPadding - 22), 0};
            ::DrawTextW(dc, item.caption.c_str(), static_cast<int>(item.caption.size()), &text,
                        DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
            // One line of 16 pixels gives max(22, 22) = 22; two lines of 32 give 38.
            const int height = std::max<int>(kItemHeight, text.bottom + 6);
            // Example with width 176: the item spans from 12 + 10 - 4 = 18 to 12 + 176 - 10 + 4 =
            // 182.
            item.rect = RECT{kMargin + kItemPadding - 4, y, kMargin + width - kItemPadding + 4, y + height};
            y += height;
        }
        // Paint ends each group with the same 6 + kGroupGap, so the two walks stay in step.
        y += 6 + kGroupGap;
    }
}

void TaskPanel::Paint(HDC dc) {
    RECT client;
    ::GetClientRect(hwnd(), &client);
    // Layout runs first so that the rectangles follow the current width; Paint reads item.rect for
    // the bodies.
    Layout(dc);
    // The fonts below are selected one after the other; the DC gets its own back at the end.
    base::SelectGuard font(dc, Font(true, false));
    FillGradient(dc, client, kPanelTop, kPanelBottom, true);
    ::SetBkMode(dc, TRANSPARENT);
    const int width = std::max<int>(0, client.right - 2 * kMargin);
    int y = kMargin;
    for (const Group& group : groups_) {
        const int header = group.special ? kSpecialHeaderHeight : kHeaderHeight;
        RECT head = {kMargin, y, kMargin + width, y + header};
        if (group.special) FillGradient(dc, head, kSpecialBackLeft, kSpecialBackRight, false);
        else FillGradient(dc, head, kHeaderBack, kBodyBack, false);
        int text_left = head.left + 10;
        if (group.special && group.icon) {
            ::DrawIconEx(dc, head.left + 4, head.top + (header - 32) / 2, group.icon, 32, 32, 0, nullptr, DI_NORMAL);
            text_left = head.left + 42;
        }
        RECT caption = {text_left, head.top, head.right - 6, head.bottom};
        ::SelectObject(dc, Font(true, false));
        ::SetTextColor(dc, group.special ? RGB(255, 255, 255) : kHeaderText);
        ::DrawTextW(dc, group.caption.c_str(), -1, &caption, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
        y += header;
        // An empty group still gets a 12 pixel body: 6 above and 6 below.
        int body_bottom = y + 6;
        for (const Item& item : group.items)
            if (item.visible) body_bottom = std::max<int>(body_bottom, item.rect.bottom);
        body_bottom += 6;
        RECT body = {kMargin, y, kMargin + width, body_bottom};
        FillSolid(dc, body, kBodyBack);
        for (const Item& item : group.items) {
            if (!item.visible) continue;
            if (item.selected) {
                FillSolid(dc, item.rect, kSelectedBack);
                base::UniqueBrush frame(::CreateSolidBrush(RGB(165, 180, 230)));
                ::FrameRect(dc, &item.rect, frame.get());
            }
            if (item.icon)
                ::DrawIconEx(dc, item.rect.left + 4, item.rect.top + 3, item.icon, 16, 16, 0, nullptr, DI_NORMAL);
            // The hot item always takes the hot colour, but it is underlined only when its group's
            // hot_track_style is 3.
            const bool hot = item.id == hot_item_ && group.hot_track_style == 3;
            ::SelectObject(dc, Font(item.selected, hot));
            ::SetTextColor(dc, item.id == hot_item_ ? kItemHotText : kItemText);
            RECT text = {item.rect.left + 26, item.rect.top + 3, item.rect.right - 4, item.rect.bottom};
            ::DrawTextW(dc, item.caption.c_str(), -1, &text, DT_WORDBREAK | DT_NOPREFIX);
        }
        // This matches the 6 + kGroupGap that Layout adds after each group's items.
        y = body_bottom + kGroupGap;
    }
}

// The one tooltip tells about the item under the mouse or, over a group's caption, the group.
void TaskPanel::UpdateTooltip() {
    if (!tooltip_) return;
    std::wstring text;
    RECT area = {0, 0, 0, 0};
    for (const Group& group : groups_) {
        // A group's tooltip counts only when no item is hot.
        if (hot_item_ == 0 && group.id == hot_group_) {
            text = group.tooltip;
            area = group.rect;
        }
        // The item loop runs after the group check, so a hot item's tooltip takes precedence.
        for (const Item& item : group.items)
            if (item.id == hot_item_) {
                text = item.tooltip;
                area = item.rect;
            }
    }
    TOOLINFOW tool = {};
    tool.cbSize = sizeof(tool);
    tool.hwnd = hwnd();
    tool.uId = 1;
    tool.lpszText = const_cast<wchar_t*>(text.c_str());
    ::SendMessageW(tooltip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
    tool.rect = area;
    ::SendMessageW(tooltip_, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&tool));
    ::SendMessageW(tooltip_, TTM_ACTIVATE, text.empty() ? FALSE : TRUE, 0);
}

LRESULT TaskPanel::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_ERASEBKGND:
            // Paint fills the whole client area, so no separate erase is needed.
            return 1;
        case WM_PAINT: {
            base::PaintDc dc(hwnd());
            RECT client;
            ::GetClientRect(hwnd(), &client);
            {
                // Painted off screen, so that hovering does not flicker.
                OffscreenDc offscreen(dc.get(), client);
                // The scope ends before the PaintDc does, so the bitmap is copied onto the screen
                // before painting is finished.
                Paint(offscreen.get());
            }
            return 0;
        }
        case WM_PRINTCLIENT:
            Paint(reinterpret_cast<HDC>(wp));
            return 0;
        case WM_SIZE:
            ::InvalidateRect(hwnd(), nullptr, FALSE);
            return 0;
        case WM_MOUSEMOVE: {
            const POINT point = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
            const int hot = HitTest(point);
            const int hot_group = HitTestGroup(point);
            // A change of the hot item repaints and retargets the tooltip; a change of group alone
            // only retargets the tooltip.
            if (hot != hot_item_) {
                hot_item_ = hot;
                hot_group_ = hot_group;
                UpdateTooltip();
                ::InvalidateRect(hwnd(), nullptr, FALSE);
            } else if (hot_group != hot_group_) {
                hot_group_ = hot_group;
                UpdateTooltip();
            }
            // Asked for on every move, so WM_MOUSELEAVE arrives whenever the mouse leaves the
            // panel.
            TRACKMOUSEEVENT track = {sizeof(track), TME_LEAVE, hwnd(), 0};
            ::TrackMouseEvent(&track);
            return 0;
        }
        case WM_MOUSELEAVE:
            // Leaving clears the hot group, and also the hot item with a repaint when one was hot,
            // and then turns the tooltip off.
            hot_group_ = 0;
            if (hot_item_) {
                hot_item_ = 0;
                ::InvalidateRect(hwnd(), nullptr, FALSE);
            }
            UpdateTooltip();
            return 0;
        case WM_SETCURSOR:
            // The hand shows only over an item; anywhere else the class cursor is used.
            if (hot_item_) {
                ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
                return TRUE;
            }
            break;
        case WM_LBUTTONDOWN:
            pressed_item_ = HitTest(POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
            return 0;
        case WM_LBUTTONUP: {
            const int id = HitTest(POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)});
            // A click needs the press and the release on the same item; releasing on empty space
            // or on another item cancels it.
            const bool click = id != 0 && id == pressed_item_;
            pressed_item_ = 0;
            if (click && owner_) ::SendMessageW(owner_, kNotifyMessage, kNotifyClick, id);
            return 0;
        }
        default:
            break;
    }
    return Window::WindowProc(msg, wp, lp);
}

HWND Splitter::CreateSplitter(HWND parent, const RECT& rect, int control_id) {
    HWND hwnd = Create(L"VelcorSplitter", 0, ::GetSysColorBrush(COLOR_BTNFACE), IDC_SIZEWE, parent, rect, L"",
                       WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, WS_EX_CONTROLPARENT);
    if (hwnd) ::SetWindowLongPtrW(hwnd, GWLP_ID, control_id);
    return hwnd;
}

void Splitter::SetPanes(HWND left, HWND right) {
    left_ = left;
    right_ = right;
    LayoutPanes();
}

void Splitter::SetColumnWidth(int width, int minimum) {
    // The wanted width never goes below the minimum. ShownColumn applies the window's own limits
    // at each layout.
    column_ = std::max(width, minimum);
    minimum_ = minimum;
    LayoutPanes();
}

void Splitter::SetRightMinimum(int width) {
    right_minimum_ = std::max(0, width);
    LayoutPanes();
}

int Splitter::ShownColumn(int wanted) const {
    RECT client;
    ::GetClientRect(hwnd(), &client);
    // The right pane keeps right_minimum_ when there is room, but the left column never gives up
    // its minimum for it. Example: client 600 and right minimum 200 give widest = max(minimum, 400
    // - kBarWidth).
    const int widest = std::max(minimum_, static_cast<int>(client.right) - kBarWidth - right_minimum_);
    return std::max(0, std::min(wanted, widest));
}

void Splitter::LayoutPanes() {
    if (!hwnd()) return;
    RECT client;
    ::GetClientRect(hwnd(), &client);
    const int column = ShownColumn(column_);
    // The strip between the two panes is left uncovered; it shows the splitter's own background
    // and takes the drag clicks.
    if (left_) ::MoveWindow(left_, 0, 0, column, client.bottom, TRUE);
    if (right_)
        ::MoveWindow(right_, column + kBarWidth, 0, std::max<int>(0, client.right - column - kBarWidth), client.bottom,
                     TRUE);
}

LRESULT Splitter::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_SIZE:
            LayoutPanes();
            return 0;
        case WM_LBUTTONDOWN:
            dragging_ = true;
            ::SetCapture(hwnd());
            return 0;
        case WM_MOUSEMOVE:
            if (dragging_) {
                // The cursor position can be negative while captured. ShownColumn brings it to 0
                // or more, and the max keeps the minimum.
                column_ = std::max(minimum_, ShownColumn(GET_X_LPARAM(lp)));
                LayoutPanes();
            }
            return 0;
        case WM_LBUTTONUP:
        // Losing capture any other way also ends the drag; capture is released only on the
        // button's release.
        case WM_CAPTURECHANGED:
            if (dragging_) {
                dragging_ = false;
                if (msg == WM_LBUTTONUP) ::ReleaseCapture();
            }
            return 0;
        default:
            return Window::WindowProc(msg, wp, lp);
    }
}

}  // namespace platform
