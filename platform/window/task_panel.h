// A task panel drawn by us: groups with a caption (the first one "special": a coloured header
// with a large image), each holding items with a small image and a caption, some hidden, one
// selected. A click on an item notifies the owner with kNotifyMessage (wParam kNotifyClick,
// lParam the item's id).
#pragma once

#include <windows.h>

#include <array>
#include <string>
#include <vector>

#include "base/owners.h"
#include "scroll_window.h"

namespace platform {

class TaskPanel : public Window {
public:
    static const UINT kNotifyMessage = 10220;
    static const WPARAM kNotifyClick = 1;

    struct Item {
        int id = 0;
        std::wstring caption;
        std::wstring tooltip;
        HICON icon = nullptr;  // 16 by 16, not owned
        bool visible = true;
        bool selected = false;
        RECT rect = {0, 0, 0, 0};  // where it was last drawn
    };
    struct Group {
        int id = 0;
        std::wstring caption;
        std::wstring tooltip;
        HICON icon = nullptr;  // 32 by 32, not owned
        bool special = false;
        int hot_track_style = 0;  // 3 underlines the caption under the mouse, 0 leaves it alone
        std::vector<Item> items;
        RECT rect = {0, 0, 0, 0};  // where its caption was last drawn
    };

    ~TaskPanel() override;
    HWND CreatePanel(HWND parent, HWND owner, const RECT& rect, int control_id);

    Group& AddGroup(int id, const std::wstring& caption, const std::wstring& tooltip);
    Item& AddItem(Group& group, int id, const std::wstring& caption, const std::wstring& tooltip, HICON icon);
    Item* FindItem(int id);
    Group* FindGroup(int id);
    const std::vector<Group>& groups() const { return groups_; }
    // Lays the panel out again and repaints it (after items were hidden, shown or selected).
    void Reposition();
    // The id of the visible item at a client point, or 0.
    int HitTest(POINT point) const;
    // The id of the group whose caption is at a client point, or 0.
    int HitTestGroup(POINT point) const;

protected:
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

private:
    void Layout(HDC dc);
    void Paint(HDC dc);
    void UpdateTooltip();
    HFONT Font(bool bold, bool underline);

    std::vector<Group> groups_;
    HWND owner_ = nullptr;
    HWND tooltip_ = nullptr;
    int hot_item_ = 0;
    int hot_group_ = 0;  // the group caption under the mouse, for its tooltip
    int pressed_item_ = 0;
    // Regular, bold, underlined, bold underlined: made on first use.
    std::array<base::UniqueFont, 4> fonts_;
};

// One row of two panes side by side with a bar between them that the mouse drags.
class Splitter : public Window {
public:
    HWND CreateSplitter(HWND parent, const RECT& rect, int control_id);
    void SetPanes(HWND left, HWND right);
    void SetColumnWidth(int width, int minimum);
    // The right pane keeps at least this width while the bar is dragged or the splitter shrinks
    // (the left column gives way first, down to its own minimum).
    void SetRightMinimum(int width);
    int column_width() const { return column_; }
    static const int kBarWidth = 4;

protected:
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

private:
    void LayoutPanes();
    // The column that fits the client area: no wider than leaves the right pane its minimum.
    int ShownColumn(int wanted) const;

    HWND left_ = nullptr;
    HWND right_ = nullptr;
    int column_ = 210;
    int minimum_ = 0;
    int right_minimum_ = 0;
    bool dragging_ = false;
};

}  // namespace platform
