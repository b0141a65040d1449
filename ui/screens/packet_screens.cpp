/*
 * Runs the two packet screens, one for installed packets with their updates and one for new
 * installs, as modeless dialogs built around a PacketsListMaster. Each subclass's ReadRows fetches
 * its rows from the updater service; the base class hands those rows to the master and counts them
 * for the selection and download captions. The checked set and the queued packets come from the
 * main view. A server synchronisation reaches the screen through UpdateLocker listener calls. Its
 * start disables the refresh button and shows a waiting text, and its end posts WM_TASK_DONE,
 * whose handling enables the refresh button again, reads the rows again and recounts the captions.
 */
#include "packet_screens.h"

#include <commctrl.h>

#include <algorithm>

#include "base/owners.h"
#include "base/strings.h"
#include "screen_look.h"
#include "screens_resource.h"
#include "text_helpers.h"

namespace {

std::vector<boost::shared_ptr<IHtmlInfoSource>> AsSources(const std::vector<boost::shared_ptr<client_packet_info>>& rows) {
    // Converts each row pointer to its IHtmlInfoSource base.
    return std::vector<boost::shared_ptr<IHtmlInfoSource>>(rows.begin(), rows.end());
}

}  // namespace

ListScreenTop LayoutListScreenTop(HWND d, int32_t text_right, int32_t room_below) {
    ListScreenTop top;
    top.client = LayoutItem::Client(d);
    // The texts take the width up to text_right and wrap there, rather than run under what
    // stands beside them (the refresh button) or out of the screen.
    for (LayoutItem* text : {&top.title, &top.subtitle}) {
        *text = LayoutItem::Control(d, text == &top.title ? IDC_TITLE : IDC_SUBTITLE, 5, 5);
        // Each text ends at text_right, and its height is fitted to its wrapped text.
        text->EndAt(text_right);
        text->FitToText(d);
    }
    ApplyLayoutRule(top.subtitle, {top.title, LayoutRule::kBelow, 3});
    // The combo box sits at least 75 pixels down, or 5 below the subtitle plus room_below. A
    // subtitle ending at 60 with no extra room gives 75; one ending at 90 gives 95.
    top.combo = LayoutItem::Control(d, IDC_GROUPING, 0, std::max<int32_t>(75, top.subtitle.bottom + room_below + 5));
    ApplyLayoutRule(top.combo, {top.client, LayoutRule::kAlignRight, -5});
    top.label = LayoutItem::Control(d, -1);
    top.label.FitWidthToText(d);
    ApplyLayoutRule(top.label, {top.combo, LayoutRule::kLeftOf, 5});
    // The label sits 5 pixels left of the combo box and is aligned with its bottom, 2 pixels off.
    ApplyLayoutRule(top.label, {top.combo, LayoutRule::kAlignBottom, 2});
    return top;
}

// --- PacketsScreen ---------------------------------------------------------------------------

PacketsScreen::PacketsScreen(UINT dialog_id, CMainView* view, int next_screen)
    : platform::Dialog(dialog_id), view_(view), next_screen_(next_screen), master_(new PacketsListMaster()), helper_(this) {
    UpdateLocker::AddListener(this);
    listener_registered_ = true;
}

PacketsScreen::~PacketsScreen() {
    if (listener_registered_) UpdateLocker::RemoveListener(this);
    if (view_) view_->GetCheckedMaster().listeners.erase(&helper_);
    // The master is released before the window is destroyed, so DialogProc finds no master during
    // destruction and the list box subclass is removed while the window still exists.
    master_.reset();
    Destroy();
}

void PacketsScreen::Create(CMainView* view) {
    view_ = view;
    if (!CreateModeless(view->hwnd())) return;
    // The master takes over the dialog's controls only once the window exists.
    master_->Attach(hwnd());
    // Refresh stays disabled, and the waiting text is shown, until a synchronisation finishes.
    EnableItem(IDC_REFRESH, false);
    SendMessageW(GetItem(IDC_TITLE), WM_SETFONT, reinterpret_cast<WPARAM>(view->GetHeaderFont()), TRUE);
    master_->list_box()->SetEmptyText(LoadResourceString(IDS_SYNC_IN_PROGRESS));
    UpdateSelectionCaption();
    UpdateDownloadCaption();
    refresh_icon_.reset(static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_REFRESH), IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR)));
    SendMessageW(GetItem(IDC_REFRESH), BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(refresh_icon_.get()));
    refresh_tip_.Attach(GetItem(IDC_REFRESH), LoadResourceString(IDS_REFRESH_TOOLTIP));
    const int link_ids[3] = {IDC_SELECT_ALL, IDC_NEXT_STEP, IDC_MORE};
    for (int i = 0; i < 3; ++i) MakeScreenLink(links_[i], GetItem(link_ids[i]));
    view->GetCheckedMaster().listeners.insert(&helper_);
}

void PacketsScreen::Show(bool show) {
    if (!hwnd()) return;
    ShowWindow(hwnd(), show ? SW_SHOW : SW_HIDE);
    if (!show) return;
    // Showing the screen reads the rows from the service again. ShowRows then rebuilds from the
    // rows held, including after FillRows returned early.
    FillRows();
    ShowRows();
    UpdateSelectionCaption();
    UpdateDownloadCaption();
}

void PacketsScreen::Resize(SIZE size) {
    if (hwnd()) MoveWindow(hwnd(), 0, 0, size.cx, size.cy, TRUE);
}

void PacketsScreen::FillRows() {
    // The list is emptied before the held rows are cleared and read again.
    master_->Rebuild({});
    ClearRows();
    try {
        VeskClientUpdaterPtr service = UpdateLocker::GetService();
        // When the service cannot be read, the list shows the server error text instead of rows.
        if (!ReadRows(service)) {
            master_->list_box()->SetEmptyText(LoadResourceString(IDS_SERVER_ERROR));
            InvalidateRect(master_->list_box()->hwnd(), nullptr, TRUE);
            return;
        }
        std::vector<boost::shared_ptr<client_packet_info>> rows = PacketRows();
        if (!rows.empty()) master_->Rebuild(AsSources(rows));
    } catch (...) {
        // A failed call or a description that does not verify: the whole list stays empty.
        ClearRows();
        master_->Rebuild({});
    }
}

void PacketsScreen::ShowRows() { master_->Rebuild(AsSources(PacketRows())); }

bool PacketsScreen::IsOffered(client_packet_info& row) const { return IsSelectable(row) && !IsHiddenRow(row); }

// A row would be sent when it is selectable, checked and not already queued.
bool PacketsScreen::WouldSend(const client_packet_info& row) const {
    const std::string& name = row.GetFullName();
    return IsSelectable(row) && view_->GetCheckedMaster().IsChecked(name) && !view_->GetQueuedPackets().count(name);
}

void PacketsScreen::UpdateSelectionCaption() {
    unsigned sel = 0, all = 0;
    const CheckedMaster& checked = view_->GetCheckedMaster();
    for (const auto& row : PacketRows()) {
        // Only rows that are selectable and not hidden are counted, and sel counts the checked
        // ones among them.
        if (!IsOffered(*row)) continue;
        ++all;
        if (checked.IsChecked(row->GetFullName())) ++sel;
    }
    std::wstring text = LoadResourceString(IDS_SELECTION_CAPTION);
    ReplaceAll(text, L"{sel_count}", std::to_wstring(sel));
    ReplaceAll(text, L"{all_count}", std::to_wstring(all));
    SetItemText(IDC_SELECTION_CAPTION, text);
}

void PacketsScreen::UpdateDownloadCaption() {
    unsigned n = 0;
    int64_t total = 0;
    bool approximate = false;
    for (const auto& row : PacketRows()) {
        if (!WouldSend(*row)) continue;
        ++n;
        // Negative sizes count as 0. For example, two rows of 100 and 50 bytes give 150. Any
        // estimated size sets approximate, and the total is then prefixed with "< ".
        total += std::max<int64_t>(0, DownloadSize(*row, approximate));
    }
    std::wstring text;
    if (n > 0) {
        text = LoadResourceString(IDS_DOWNLOAD_CAPTION);
        ReplaceAll(text, L"{packets}", FormatPacketCount(n));
        ReplaceAll(text, L"{full_size}", (approximate ? L"< " : L"") + FormatByteSize(uint64_t(total)));
    } else {
        text = LoadResourceString(IDS_NOTHING_TO_DOWNLOAD);
    }
    SetItemText(IDC_DOWNLOAD_CAPTION, text);
}

void PacketsScreen::OnSelectAll() {
    CheckedMaster& checked = view_->GetCheckedMaster();
    bool added = false;
    // Hidden updates too: the server ships components that way, and the downloads screen lists them.
    for (const auto& row : PacketRows()) {
        if (!IsSelectable(*row) || checked.IsChecked(row->GetFullName())) continue;
        checked.checked.insert(row->GetFullName());
        added = true;
    }
    // Once for all: each listener counts every row again.
    if (added) checked.NotifyListeners();
    // Rebuilds the list so that the new checks show in the rows.
    ShowRows();
}

void PacketsScreen::OnRefresh() {
    // Disabled before the request, and enabled again only by OnTaskDone.
    EnableItem(IDC_REFRESH, false);
    try {
        UpdateLocker::SyncInfoWithServer(true);
    } catch (...) {
        // The listeners were told that a synchronisation starts, but none is pending, so no end
        // will come: both packet screens take back their button and list as after one.
        for (int number : {CMainView::kScreenInstalled, CMainView::kScreenNewInstalls}) {
            PacketsScreen* screen = dynamic_cast<PacketsScreen*>(view_->GetScreen(number));
            if (screen && screen->hwnd()) PostMessageW(screen->hwnd(), WM_TASK_DONE, 0, 0);
        }
        // When neither screen is registered, this screen posts to itself so that its own button
        // comes back.
        if (!view_->GetScreen(CMainView::kScreenInstalled) && !view_->GetScreen(CMainView::kScreenNewInstalls))
            PostMessageW(hwnd(), WM_TASK_DONE, 0, 0);
        return;
    }
    if (IsWindowVisible(hwnd())) InvalidateRect(master_->list_box()->hwnd(), nullptr, TRUE);
}

void PacketsScreen::OnSyncStarted() {
    EnableItem(IDC_REFRESH, false);
    // The list shows the waiting text until OnTaskDone clears it.
    if (master_->list_box()) master_->list_box()->SetEmptyText(LoadResourceString(IDS_SYNC_IN_PROGRESS));
}

void PacketsScreen::OnSyncFinished() {
    // Posting moves the finish handling out of the listener call and onto the dialog's own message
    // loop.
    if (hwnd()) PostMessageW(hwnd(), WM_TASK_DONE, 0, 0);
}

void PacketsScreen::OnTaskDone() {
    EnableItem(IDC_REFRESH, true);
    // Clears the text first so that the rows read next are drawn rather than the message.
    if (master_->list_box()) master_->list_box()->SetEmptyText(L"");
    FillRows();
    UpdateSelectionCaption();
    UpdateDownloadCaption();
}

void PacketsScreen::UpdateListHelper::OnCheckedChanged() {
    // Any change to the checked set changes both counts.
    screen_->UpdateSelectionCaption();
    screen_->UpdateDownloadCaption();
}

INT_PTR PacketsScreen::DialogProc(UINT msg, WPARAM wp, LPARAM lp) {
    INT_PTR result = 0;
    // The model goes before the window does: messages of the window's destruction find none.
    if (master_ && master_->HandleParentMessage(msg, wp, lp, result)) {
        // A WM_COMMAND the master handled is reported as processed to the dialog manager.
        if (msg == WM_COMMAND) return TRUE;
        return result;
    }
    switch (msg) {
    case WM_TASK_DONE:
        OnTaskDone();
        SetResult(0);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wp)) {
        case IDC_NEXT_STEP: view_->SwitchScreen(next_screen_); return TRUE;
        case IDC_MORE: view_->SwitchScreen(CMainView::kScreenDownloads); return TRUE;
        case IDC_SELECT_ALL: OnSelectAll(); return TRUE;
        case IDC_REFRESH:
            // Only clicks start a refresh; other notifications from the button are absorbed.
            if (HIWORD(wp) == BN_CLICKED) OnRefresh();
            return TRUE;
        case IDOK:
        case IDCANCEL: return TRUE;  // an embedded screen closes on neither Enter nor Escape
        default: return FALSE;
        }
    case WM_SIZE:
        Layout();
        return TRUE;
    case WM_CTLCOLORSTATIC:
        return ColorScreenTitle(wp, lp);
    default:
        return FALSE;
    }
}

void PacketsScreen::Layout() {
    // Layout does nothing until the dialog's controls exist.
    if (!GetItem(IDC_TITLE)) return;
    HWND d = hwnd();
    // The refresh button is 40 by 40, 5 pixels from the top, and is then aligned 5 pixels from the
    // right edge.
    LayoutItem refresh = {0, 5, 40, 45, 40, 40, IDC_REFRESH};
    ApplyLayoutRule(refresh, {LayoutItem::Client(d), LayoutRule::kAlignRight, -5});
    // Keeps the title texts 5 pixels left of the refresh button.
    const ListScreenTop top = LayoutListScreenTop(d, refresh.left - 5, 0);
    const LayoutItem &client = top.client, &title = top.title, &subtitle = top.subtitle, &combo = top.combo,
                     &label = top.label;
    const int32_t W = client.width, H = client.height;
    LayoutItem selection = LayoutItem::Control(d, IDC_SELECTION_CAPTION, 5, 0);
    ApplyLayoutRule(selection, {label, LayoutRule::kAlignTop, 0});
    // Dialog units come out wider with this system's dialog font: in a narrow window the caption
    // would reach under the grouping label and paint over its first letters.
    if (selection.right > label.left - 5) selection.right = std::max(selection.left, label.left - 5);
    LayoutItem select_all = LayoutItem::Control(d, IDC_SELECT_ALL, 5, 0);
    ApplyLayoutRule(select_all, {client, LayoutRule::kAlignBottom, -40});
    LayoutItem next = LayoutItem::Control(d, IDC_NEXT_STEP);
    ApplyLayoutRule(next, {client, LayoutRule::kAlignRight, -5});
    ApplyLayoutRule(next, {select_all, LayoutRule::kAlignTop, 0});
    // The list spans the width less 5 pixels on each side, starts 5 below the combo box and ends 5
    // above the select-all link.
    LayoutItem list = {5, 0, W - 5, H - 100, W - 10, H - 100, IDC_LIST};
    ApplyLayoutRule(list, {combo, LayoutRule::kBelow, 5});
    list.bottom = select_all.top - 5;
    LayoutItem caption = LayoutItem::Control(d, IDC_DOWNLOAD_CAPTION, 5, 0);
    ApplyLayoutRule(caption, {client, LayoutRule::kAlignBottom, -10});
    LayoutItem more = LayoutItem::Control(d, IDC_MORE);
    ApplyLayoutRule(more, {client, LayoutRule::kAlignRight, -5});
    ApplyLayoutRule(more, {caption, LayoutRule::kAlignTop, 0});
    // The caption's text grows with the count and the size: it takes the room up to the link.
    caption.EndAt(more.left - 5);

    DialogLayout layout;
    // Every item is collected first and applied in one pass, so positions computed from one
    // another move together.
    layout.Collect({client, title, subtitle, combo, refresh, label, selection, select_all, next, list, caption, more});
    layout.Apply(d);
}

// --- MainScreenInstalled ---------------------------------------------------------------------

MainScreenInstalled::MainScreenInstalled(UINT dialog_id, CMainView* view)
    : PacketsScreen(dialog_id, view, CMainView::kScreenNewInstalls) {}

std::vector<boost::shared_ptr<client_packet_info>> MainScreenInstalled::PacketRows() const {
    return std::vector<boost::shared_ptr<client_packet_info>>(rows.begin(), rows.end());
}

bool MainScreenInstalled::ReadRows(const VeskClientUpdaterPtr& service) {
    VeskUpdatesInfoCursorPtr cursor;
    try {
        // A failure to get the cursor is reported as false, which makes FillRows show the server
        // error.
        cursor = service.GetInstalledPacketsAndUpdates();
    } catch (...) {
        return false;
    }
    std::vector<boost::shared_ptr<client_update_packet_info>> fresh;
    std::wstring path;
    bool is_update = false;
    LONG delta = 0;
    while (cursor.GetNextPacketInfo(path, is_update, delta)) {
        fresh.push_back(boost::shared_ptr<client_update_packet_info>(
            new client_update_packet_info(base::WideToAnsi(path), view_->GetPublicKey(), is_update, int32_t(delta),
                                          &view_->GetCheckedMaster(), &view_->GetQueuedPackets())));
    }
    // The rows are replaced only after every entry was read, so a throw while reading leaves the
    // previous rows in place for FillRows to handle.
    rows.swap(fresh);
    return true;
}

bool MainScreenInstalled::IsSelectable(const client_packet_info& row) const {
    // Only entries marked as updates can be checked; installed packets without an update are only
    // shown.
    return static_cast<const client_update_packet_info&>(row).is_update;
}

int64_t MainScreenInstalled::DownloadSize(const client_packet_info& row, bool& approximate) const {
    const client_update_packet_info& r = static_cast<const client_update_packet_info&>(row);
    // A nonzero delta is taken as the exact download size. Otherwise the full data size is used
    // and the caption marks the total with "< ".
    if (r.delta_size != 0) return r.delta_size;
    approximate = true;
    return r.GetInfo().data_size;
}

// --- MainScreenNewInstalls -------------------------------------------------------------------

MainScreenNewInstalls::MainScreenNewInstalls(UINT dialog_id, CMainView* view)
    : PacketsScreen(dialog_id, view, CMainView::kScreenDownloads) {}

std::vector<boost::shared_ptr<client_packet_info>> MainScreenNewInstalls::PacketRows() const {
    return std::vector<boost::shared_ptr<client_packet_info>>(rows.begin(), rows.end());
}

bool MainScreenNewInstalls::ReadRows(const VeskClientUpdaterPtr& service) {
    VeskNewInstallsInfoCursorPtr cursor;
    try {
        // A failure to get the cursor is reported as false, as in the installed screen.
        cursor = service.GetNewInstalls();
    } catch (...) {
        return false;
    }
    std::vector<boost::shared_ptr<client_new_install_packet_info>> fresh;
    std::wstring path;
    while (cursor.GetNextPacketInfo(path)) {
        fresh.push_back(boost::shared_ptr<client_new_install_packet_info>(new client_new_install_packet_info(
            base::WideToAnsi(path), view_->GetPublicKey(), &view_->GetCheckedMaster(), &view_->GetQueuedPackets())));
    }
    // The rows are replaced only after every entry was read.
    rows.swap(fresh);
    return true;
}

// A new install always downloads the full data size, so it never marks the total as approximate.
int64_t MainScreenNewInstalls::DownloadSize(const client_packet_info& row, bool&) const { return row.GetInfo().data_size; }
