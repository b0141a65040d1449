/*
 * Keeps a scrolling window of row dialogs, one per server address, that the list owns through
 * unique pointers and stacks from top to bottom. Each row reports address edits and clicks on its
 * remove link back through list_, so the list can flag the settings as changed or delete the row.
 * The test button passes the row's own window and WM_TASK_DONE to ServerTest::Start. The row
 * answers that message with OnCheckDone, which does nothing until the test reports done. The
 * list's enabled state is pushed down to every row by hand.
 */
#include "custom_servers.h"

#include <algorithm>

#include "base/strings.h"
#include "dlg_install.h"  // WM_TASK_DONE
#include "main_view.h"
#include "resource.h"
#include "screen_look.h"
#include "screen_options.h"
#include "text_helpers.h"

namespace {

// Turns the item's edges into a position and a size, and skips any id the dialog has no control
// for.
void MoveItem(HWND dialog, const LayoutItem& item) {
    if (HWND control = ::GetDlgItem(dialog, item.id))
        ::MoveWindow(control, item.left, item.top, item.right - item.left, item.bottom - item.top, TRUE);
}

}  // namespace

CustomServerDlg::CustomServerDlg(const std::wstring& url, IListCustomServers* list, HWND parent)
    : platform::Dialog(IDD_CUSTOM_SERVER_ROW), list_(list) {
    // If the window cannot be made, the row stays without one; Relayout skips such rows.
    if (!CreateModeless(parent)) return;
    SetItemText(IDC_SERVER_URL, url);
    MakeScreenLink(delete_link_, GetItem(IDC_SERVER_DELETE));
}

std::wstring CustomServerDlg::GetUrl() const { return GetItemText(IDC_SERVER_URL); }

void CustomServerDlg::EnableControls(bool enable) {
    // The test button stays off while its test runs.
    for (HWND child = ::GetWindow(hwnd(), GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT))
        ::EnableWindow(child, enable && !(test_ && child == GetItem(IDC_SERVER_CHECK)) ? TRUE : FALSE);
}

int CustomServerDlg::LayoutRow(int width) {
    HWND dlg = hwnd();
    // The frame stands for the row itself, width by 50, and is the base the rules below measure
    // from.
    LayoutItem frame{0, 0, width, 50, width, 50, 0};
    LayoutItem label = LayoutItem::Control(dlg, IDC_SERVER_LABEL);
    LayoutItem remove = LayoutItem::Control(dlg, IDC_SERVER_DELETE);
    LayoutItem check = LayoutItem::Control(dlg, IDC_SERVER_CHECK);
    LayoutItem url = LayoutItem::Control(dlg, IDC_SERVER_URL);
    LayoutItem result = LayoutItem::Control(dlg, IDC_SERVER_RESULT);

    ApplyLayoutRule(label, {frame, LayoutRule::kAlignLeft, 5});
    ApplyLayoutRule(label, {frame, LayoutRule::kAlignTop, 7});
    ApplyLayoutRule(remove, {frame, LayoutRule::kAlignRight, -5});
    ApplyLayoutRule(remove, {frame, LayoutRule::kAlignTop, 7});
    ApplyLayoutRule(check, {remove, LayoutRule::kLeftOf, 5});
    ApplyLayoutRule(check, {frame, LayoutRule::kAlignTop, 5});
    // The address stretches between the label and the button.
    ApplyLayoutRule(url, {label, LayoutRule::kRightOf, 3});
    ApplyLayoutRule(url, {frame, LayoutRule::kAlignTop, 5});
    // The field's right edge is set 3 pixels short of the button, so its width is whatever space
    // is left after the label.
    url.EndAt(check.left - 3);
    ApplyLayoutRule(result, {url, LayoutRule::kAlignLeft, 0});
    ApplyLayoutRule(result, {check, LayoutRule::kBelow, 0});

    DialogLayout layout;
    // The result line sits below the button, so the bottom of the collected bounds can be more
    // than 50; that bottom is the row's height.
    layout.Collect({frame, label, remove, check, url, result});
    for (const LayoutItem& item : layout.items)
        if (item.id != 0) MoveItem(dlg, item);
    return layout.bounds.bottom;
}

void CustomServerDlg::OnCheck() {
    // Only one test runs per row at a time.
    if (test_) return;
    try {
        // If Start throws, test_ stays empty and the button stays enabled, so the user can try
        // again.
        test_ = ServerTest::Start(UpdateLocker::GetService(), GetUrl(), hwnd(), WM_TASK_DONE);
    } catch (const std::exception&) {
        SetItemText(IDC_SERVER_RESULT, LoadResourceString(IDS_SERVER_CONNECT_ERROR));
        return;
    }
    EnableItem(IDC_SERVER_CHECK, false);
    SetItemText(IDC_SERVER_RESULT, L"");
}

void CustomServerDlg::OnCheckDone() {
    // A message that arrives early or a second time is ignored.
    if (!test_ || !test_->done()) return;
    const ServerTest::Answer answer = test_->answer();
    // The answer is copied out before the test object is released.
    test_.reset();
    // The button follows the row's other controls, which the list may have disabled meanwhile.
    EnableItem(IDC_SERVER_CHECK, ::IsWindowEnabled(GetItem(IDC_SERVER_URL)) != FALSE);
    std::wstring text = LoadResourceString(IDS_SERVER_CONNECT_ERROR);
    try {
        // The service widened the server's UTF-8 name with the ANSI code page: undo both.
        if (answer.answered) text = base::Utf8ToWide(base::WideToAnsi(answer.name));
    } catch (const std::exception&) {
        // A name that does not convert shows as no answer.
    }
    SetItemText(IDC_SERVER_RESULT, text);
}

INT_PTR CustomServerDlg::DialogProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_SIZE:
            // LOWORD(lp) is the new client width. Checking for the field skips the layout when
            // WM_SIZE arrives before the controls exist.
            if (GetItem(IDC_SERVER_URL)) LayoutRow(LOWORD(lp));
            return FALSE;
        case WM_TASK_DONE:
            OnCheckDone();
            return TRUE;
        case WM_COMMAND: {
            const int id = LOWORD(wp);
            const int code = HIWORD(wp);
            // Returning TRUE swallows these commands, so the dialog manager does not act on them.
            if (id == IDOK || id == IDCANCEL) return TRUE;  // Enter and Escape leave the row alone
            if (id == IDC_SERVER_DELETE && code == STN_CLICKED) {
                // RemoveRow deletes this object, so nothing after it may touch a member.
                list_->RemoveRow(this);  // this row is gone now
                return TRUE;
            }
            if (id == IDC_SERVER_CHECK && code == BN_CLICKED) {
                OnCheck();
                return TRUE;
            }
            if (id == IDC_SERVER_URL && code == EN_CHANGE) {
                list_->NotifyChanged();
                return TRUE;
            }
            return FALSE;
        }
        default:
            return FALSE;
    }
}

ListOfCustomServers::ListOfCustomServers(MainScreenOptions* owner, HWND parent) : owner_(owner) {
    SetScrollExtendedStyle(SCRL_SCROLLCHILDREN);
    Create(L"VeskUpdateListServers", CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, nullptr, IDC_ARROW, parent,
           RECT{0, 0, 0, 0}, L"",
           WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | WS_BORDER | WS_VSCROLL | WS_TABSTOP, 0);
    // The control id lets the settings dialog find this window as IDC_SERVER_LIST.
    if (hwnd()) ::SetWindowLongPtrW(hwnd(), GWLP_ID, IDC_SERVER_LIST);
}

ListOfCustomServers::~ListOfCustomServers() {
    // Each row is deleted before its parent window is destroyed.
    rows_.clear();
    Destroy();
}

void ListOfCustomServers::Clear() {
    // Each row's window is destroyed first, and only then is the row object deleted.
    for (auto& row : rows_) row->Destroy();
    rows_.clear();
}

void ListOfCustomServers::AddRow(const std::wstring& url) {
    rows_.push_back(std::make_unique<CustomServerDlg>(url, this, hwnd()));
    // A disabled list greys nothing inside it by itself: each row follows it.
    rows_.back()->EnableControls(hwnd() && ::IsWindowEnabled(hwnd()));
    Relayout();
}

void ListOfCustomServers::RemoveRow(CustomServerDlg* row) {
    // The settings are flagged as changed even when the row is not in the list.
    NotifyChanged();
    auto found = std::find_if(rows_.begin(), rows_.end(), [row](const auto& p) { return p.get() == row; });
    if (found == rows_.end()) return;
    // The row is taken out of rows_ before it is deleted, so rows_ never holds a pointer to a row
    // whose destructor is running.
    std::unique_ptr<CustomServerDlg> gone = std::move(*found);
    rows_.erase(found);
    gone.reset();
    Relayout();
}

std::vector<CustomServerDlg*> ListOfCustomServers::GetRows() {
    std::vector<CustomServerDlg*> rows;
    for (auto& row : rows_) rows.push_back(row.get());
    return rows;
}

void ListOfCustomServers::NotifyChanged() {
    if (owner_) owner_->OnSettingChanged();
}

void ListOfCustomServers::Relayout() {
    if (!hwnd()) return;
    const POINT position = GetScrollOffset();
    // With the scroll offset at zero, row positions are measured from the top of the content. At
    // an offset of 40, rows placed without this would end up 40 pixels off. The old offset is put
    // back afterwards.
    SetScrollOffset(0, 0);
    RECT client;
    ::GetClientRect(hwnd(), &client);
    const int width = client.right;
    int y = 0;
    for (auto& row : rows_) {
        if (!row->hwnd()) continue;
        const int height = row->LayoutRow(width);
        ::MoveWindow(row->hwnd(), 0, y, width, height, TRUE);
        ::ShowWindow(row->hwnd(), SW_SHOW);
        y += height;
    }
    // A scroll height of at least 2 is kept even when there are no rows.
    SetScrollSize(1, std::max(y, 2), true, false);
    SetScrollOffset(position.x, position.y);
}

LRESULT ListOfCustomServers::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_ENABLE)
        for (auto& row : rows_) row->EnableControls(wp != FALSE);
    if (msg == WM_ERASEBKGND) {
        RECT client;
        ::GetClientRect(hwnd(), &client);
        ::FillRect(reinterpret_cast<HDC>(wp), &client, ::GetSysColorBrush(COLOR_BTNFACE));
        return 1;
    }
    LRESULT result = 0;
    const bool handled = ProcessScrollMessage(msg, wp, lp, result);
    // The scroll code sees WM_SIZE first, then the rows are laid out again, and the result is
    // always 0.
    if (msg == WM_SIZE) {
        Relayout();
        return 0;
    }
    if (handled) return result;
    return DefaultProc(msg, wp, lp);
}
