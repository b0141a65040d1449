/*
 * Drives the downloads screen. It joins two kinds of rows in one list model: the checked packets
 * the other packet screens would send (pending rows), and one row for each packet in the service's
 * XML download status. It keeps the progress bar, caption and start button in step with them. A
 * refresh timer ticks every 5 seconds; while the window is visible, each tick re-reads the status
 * through ParseDownloadState, and RefreshStatus turns it into rows, a screen state and an average
 * percent. When the status shows the self-update packet installing, HandOver releases the service,
 * hides the window and arms a second timer; if that timer fires, OnHandOverOverdue brings the
 * window back as failed and reconnects.
 */
#include "downloads_screen.h"

#include <commctrl.h>

#include <algorithm>
#include <utility>

#include "base/exception.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "dlg_install.h"
#include "packet_screens.h"
#include "screen_look.h"
#include "screens_resource.h"
#include "text_helpers.h"
#include "tinyxml.h"
#include "update_locker.h"
#include "xml_depth.h"

namespace {

// Default manual-install runner: the modal wait dialog runs the installer and returns only when
// that dialog ends.
void RunWaitDialog(HWND owner, const std::wstring& msi_path) {
    DlgW8Install dialog(msi_path);
    dialog.DoModal(owner);
}

// The three hooks below are read at their point of use and swapped by the static setters, so a
// test can replace them before the screen acts.
MainScreenDownloads::ManualInstallRunner g_manual_install = &RunWaitDialog;
// Far above the few seconds the copy takes to stop the service and close us, and still short
// enough that a user is not left without a window for long when it never comes.
UINT g_handover_wait_ms = 5 * 60 * 1000;
MainScreenDownloads::Reconnector g_reconnect = &UpdateLocker::Reconnect;

// GetText gives null for an element with no text child; such an element reads as an empty string.
std::string ElementText(const TiXmlElement* e) {
    const char* text = e->GetText();
    return text ? std::string(text) : std::string();
}

}  // namespace

// The table is searched in order, one name at a time. For example, "complete" gives 3. An unknown
// name gives 0, the same as "prepare", so RefreshStatus counts it as active.
int DownloadStateFromName(const std::wstring& name) {
    static const std::vector<std::pair<std::wstring, int>> table = {
        {L"prepare", 0},        {L"download", 1},      {L"install", 2},           {L"complete", 3},
        {L"download_error", 4}, {L"install_error", 5}, {L"apply_delta_error", 6},
    };
    for (const auto& entry : table)
        if (entry.first == name) return entry.second;
    return 0;
}

std::vector<DownloadStateRecord> ParseDownloadState(const std::string& text) {
    TiXmlDocument document;
    // Nesting deeper than any status text has is refused before the recursive parser sees it.
    if (!XmlNestingWithinLimit(text.c_str())) throw basalt::exception("Ошибка при разборе XML: " + text);
    document.Parse(text.c_str());
    if (document.Error()) throw basalt::exception("Ошибка при разборе XML: " + text);
    const TiXmlElement* root = document.FirstChildElement("download_state");
    if (!root) throw basalt::exception("Не найден базовый элемент download_state");
    std::vector<DownloadStateRecord> records;
    for (const TiXmlElement* packet = root->FirstChildElement("packet"); packet;
         packet = packet->NextSiblingElement("packet")) {
        try {
            const TiXmlElement* name = packet->FirstChildElement("name");
            const TiXmlElement* state = packet->FirstChildElement("state");
            const TiXmlElement* info = packet->FirstChildElement("info_path");
            // A packet lacking any of the three required children is skipped without a word;
            // msi_path and cur_percent are optional.
            if (!name || !state || !info) continue;
            DownloadStateRecord r;
            r.name = ElementText(name);
            r.info_path = ElementText(info);
            // The state name goes to wide text only to match the table's keys.
            r.state = DownloadStateFromName(base::AnsiToWide(ElementText(state)));
            if (const TiXmlElement* msi = packet->FirstChildElement("msi_path")) r.msi_path = ElementText(msi);
            if (const TiXmlElement* percent = packet->FirstChildElement("cur_percent")) {
                // A cur_percent that is not a whole number drops the whole packet, not just its
                // percentage.
                if (!base::TryParseInt(base::AnsiToWide(ElementText(percent)), r.percent)) continue;
                // A percentage beyond the whole (bytes counted against a size that is a little
                // short) shows as the whole.
                r.percent = std::min(100, std::max(0, r.percent));
            }
            records.push_back(r);
        } catch (...) {
            // A packet element that does not read (a percent that is no number) is left out alone.
        }
    }
    return records;
}

// Swapping puts the new hook in place and hands back the old one, so a test can restore it
// afterwards.
MainScreenDownloads::ManualInstallRunner MainScreenDownloads::SetManualInstallRunner(ManualInstallRunner runner) {
    std::swap(g_manual_install, runner);
    return runner;
}

UINT MainScreenDownloads::SetHandOverWait(UINT ms) {
    std::swap(g_handover_wait_ms, ms);
    return ms;
}

MainScreenDownloads::Reconnector MainScreenDownloads::SetReconnector(Reconnector reconnect) {
    std::swap(g_reconnect, reconnect);
    return reconnect;
}

void MainScreenDownloads::UpdateListHelper::RunManualInstall(const std::wstring& msi_path) {
    // The owner is the root window, so the modal wait covers the whole main window. A null runner
    // does nothing.
    if (g_manual_install) g_manual_install(GetAncestor(screen_->hwnd(), GA_ROOT), msi_path);
}

bool MainScreenDownloads::UpdateListHelper::IsPacketInstalled(const std::string& full_name) {
    return UpdateLocker::GetService().IsPacketInstalled(base::AnsiToWide(full_name));
}

MainScreenDownloads::MainScreenDownloads(UINT dialog_id, CMainView* view)
    : platform::Dialog(dialog_id), view_(view), helper_(this), master_(new PacketsListMaster()) {
    // The downloads list shows every row, including those other screens hide.
    master_->show_hidden = true;
}

MainScreenDownloads::~MainScreenDownloads() {
    // The helper is removed from the view's listeners before it is destroyed with this object, so
    // no later check change calls into a dead screen.
    if (view_) view_->GetCheckedMaster().listeners.erase(&helper_);
    if (timer_id_ && hwnd()) KillTimer(hwnd(), timer_id_);
    if (handover_timer_ && hwnd()) KillTimer(hwnd(), handover_timer_);
    // The model goes before Destroy, so messages during the window's destruction find no master_
    // in DialogProc.
    master_.reset();
    Destroy();
}

void MainScreenDownloads::Create(CMainView* view) {
    view_ = view;
    // If the modeless dialog cannot be made, the screen stays without a window; Show and Resize
    // then do nothing.
    if (!CreateModeless(view->hwnd())) return;
    master_->Attach(hwnd());
    SendMessageW(GetItem(IDC_TITLE), WM_SETFONT, reinterpret_cast<WPARAM>(view->GetHeaderFont()), TRUE);
    // The bar's range of 0–100 matches overall_percent_, which UpdateProgress clamps to that
    // range.
    SendMessageW(GetItem(IDC_PROGRESS), PBM_SETRANGE32, 0, 100);
    view->GetCheckedMaster().listeners.insert(&helper_);
    // Only one refresh timer id is kept, and HandOver and OnHandOverOverdue stop and restart it.
    timer_id_ = SetTimer(hwnd(), IDT_DOWNLOADS_REFRESH, 5000, nullptr);
    UpdateControls();
}

void MainScreenDownloads::Show(bool show) {
    if (!hwnd()) return;
    if (show) {
        // Each show rebuilds the pending rows from the other screens' current checks. Hiding
        // empties them and the model, while the downloading rows stay until the next refresh.
        BuildPendingRows();
        ShowWindow(hwnd(), SW_SHOW);
    } else {
        master_->Rebuild({});
        pending_rows_.clear();
        ShowWindow(hwnd(), SW_HIDE);
    }
}

void MainScreenDownloads::Resize(SIZE size) {
    if (hwnd()) MoveWindow(hwnd(), 0, 0, size.cx, size.cy, TRUE);
}

void MainScreenDownloads::SetSelfUpdatePacket(const std::wstring& full_name) {
    self_update_packet_ = base::WideToAnsi(full_name);
    // Refreshing at once means a self-update packet that is already installing hands over now
    // rather than at the next tick.
    RefreshStatus();
    RebuildList();
}

void MainScreenDownloads::HandOver() {
    // With no refresh ticks, nothing calls into the service after it is released below.
    if (timer_id_) {
        KillTimer(hwnd(), timer_id_);
        timer_id_ = 0;
    }
    // The service's copy closes and restarts this program; from here on it must not hold the
    // service, or the service could not stop.
    UpdateLocker::ReleaseService();
    ShowWindow(GetAncestor(hwnd(), GA_ROOT), SW_HIDE);
    // The copy's WM_CLOSE may never come (the copy failed before stopping the service, or cannot
    // reach this window): the hidden wait has an end.
    handover_timer_ = SetTimer(hwnd(), IDT_HANDOVER_WAIT, g_handover_wait_ms, nullptr);
}

void MainScreenDownloads::OnHandOverOverdue() {
    if (handover_timer_) {
        KillTimer(hwnd(), handover_timer_);
        handover_timer_ = 0;
    }
    // Clearing the packet keeps later refreshes from handing over again. handover_failed_ keeps
    // the error state and the install permission in later RefreshStatus calls.
    self_update_packet_.clear();
    handover_failed_ = true;
    screen_state_ = kFinishedWithErrors;
    can_install_ = true;
    if (view_->GetCurrentScreen() != this) view_->SwitchScreen(CMainView::kScreenDownloads);
    ShowWindow(GetAncestor(hwnd(), GA_ROOT), SW_SHOW);
    // The reconnect comes before the refresh. The status is asked for only if a service connection
    // now exists.
    ReconnectIfAway();
    if (UpdateLocker::GetService()) RefreshStatus();
    RebuildList();
    // The refresh timer killed by HandOver is started again so the status keeps coming.
    if (!timer_id_) timer_id_ = SetTimer(hwnd(), IDT_DOWNLOADS_REFRESH, 5000, nullptr);
}

void MainScreenDownloads::ReconnectIfAway() {
    // Tries to reconnect only after a failed hand-over; in normal running a missing service is
    // left alone.
    if (handover_failed_ && !UpdateLocker::GetService()) g_reconnect();
}

void MainScreenDownloads::RefreshStatus() {
    std::vector<boost::shared_ptr<IHtmlInfoSource>> old_rows;
    // The previous rows are moved aside so rows of packets still in the status can be reused
    // below. Any old row not matched is dropped with old_rows.
    old_rows.swap(downloading_rows_);
    std::vector<DownloadStateRecord> records;
    try {
        records = ParseDownloadState(base::WideToAnsi(UpdateLocker::GetService().GetDownloadingStatus()));
    } catch (...) {
        return;
    }
    // A non-empty status starts as all finished; the active and failed flags below may replace
    // this. An empty status leaves the state and percent as they were.
    if (!records.empty()) screen_state_ = kAllFinished;
    // Each packet scores 0–100: prepare 10, download 10 plus 60 percent of its percentage, install
    // 70, anything else 100. For example, one packet downloading at 50% (10+30=40) and one
    // complete (100) give 140/2 = 70.
    unsigned points = 0;
    bool active = false, failed = false;
    std::set<std::string>& queued = view_->GetQueuedPackets();
    for (const DownloadStateRecord& r : records) {
        try {
            // The self-update packet reaching state 2 (install) starts the hand-over.
            if (!self_update_packet_.empty() && r.name == self_update_packet_ && r.state == 2) HandOver();
            // States 0–2 count as running and 4–6 as failed. State 3, complete, is neither.
            if (r.state >= 0 && r.state <= 2) active = true;
            if (r.state >= 4 && r.state <= 6) failed = true;
            switch (r.state) {
            case 0: points += 10; break;
            case 1: points += unsigned(10 + MulDiv(60, r.percent, 100)); break;
            case 2: points += 70; break;
            default: points += 100; break;
            }
            if (r.state >= 4 && r.state <= 6) {
                // A packet whose road ended in an error is the user's to pick again: it leaves the
                // queued ones and its check goes, once, when the failure is first seen.
                if (queued.erase(r.name)) view_->GetCheckedMaster().SetChecked(r.name, false);
            } else {
                // Every packet the status shows without an error, including completed ones, is
                // counted as queued, so UpdateControls keeps the start button off for it.
                queued.insert(r.name);
            }
            boost::shared_ptr<IHtmlInfoSource> row;
            for (const auto& old : old_rows) {
                client_downloading_packet_info* d = dynamic_cast<client_downloading_packet_info*>(old.get());
                // Rows are matched by packet full name; a match keeps its object and takes the new
                // record.
                if (d && d->packet->GetFullName() == r.name) {
                    d->status_record = r;
                    row = old;
                    break;
                }
            }
            // A new row's packet description comes from the cache filled by BuildPendingRows or an
            // earlier refresh. Only if none is cached is it read from info_path and checked with
            // the view's public key, which can throw.
            if (!row) {
                boost::shared_ptr<client_packet_info> packet;
                auto cached = row_cache_.find(r.name);
                if (cached != row_cache_.end()) {
                    packet = cached->second;
                } else {
                    packet.reset(new client_new_install_packet_info(r.info_path, view_->GetPublicKey(),
                                                                    &view_->GetCheckedMaster(), &queued));
                    // The cache key is the description's own full name, not the status's name.
                    row_cache_[packet->GetFullName()] = packet;
                }
                client_downloading_packet_info* d = new client_downloading_packet_info(r, &helper_, packet);
                // The helper serves both as the row's install handler and as its reinstaller.
                d->reinstaller = &helper_;
                row.reset(d);
            }
            downloading_rows_.push_back(row);
        } catch (...) {
            // A description that cannot be read or verified drops only this packet's row.
        }
    }
    // The sum is divided with whole numbers over the packets that were read, including those whose
    // row could not be built.
    if (!records.empty()) overall_percent_ = int(points / unsigned(records.size()));
    // Installing by hand is allowed only when nothing is running and some packet failed or the
    // hand-over did.
    can_install_ = false;
    if (active) {
        screen_state_ = kActive;
    } else if (failed || handover_failed_) {
        screen_state_ = kFinishedWithErrors;
        can_install_ = true;
    }
}

void MainScreenDownloads::RebuildList() {
    // Pending rows come first, then the service's rows.
    std::vector<boost::shared_ptr<IHtmlInfoSource>> rows = pending_rows_;
    rows.insert(rows.end(), downloading_rows_.begin(), downloading_rows_.end());
    master_->Rebuild(rows);
    UpdateControls();
}

void MainScreenDownloads::BuildPendingRows() {
    try {
        // While an update for the updater exists, no pending rows are built, so only the service's
        // rows show.
        if (!UpdateLocker::IsUpdateForUpdaterExists()) {
            pending_rows_.clear();
            for (int number : {CMainView::kScreenInstalled, CMainView::kScreenNewInstalls}) {
                PacketsScreen* screen = dynamic_cast<PacketsScreen*>(view_->GetScreen(number));
                if (!screen) continue;
                for (const auto& packet : screen->PacketRows()) {
                    // insert keeps a description already cached under that name.
                    row_cache_.insert(std::make_pair(packet->GetFullName(), packet));
                    // The owning screen decides through WouldSend whether a packet would be sent.
                    if (screen->WouldSend(*packet))
                        pending_rows_.push_back(
                            boost::shared_ptr<IHtmlInfoSource>(new client_download_screen_packet_info(packet)));
                }
            }
        }
        RebuildList();
    } catch (...) {
        // A service that cannot answer leaves the list as it was; the next show builds it again.
    }
}

void MainScreenDownloads::StartDownload() {
    try {
        const CheckedMaster& checked = view_->GetCheckedMaster();
        std::vector<std::wstring> names;
        std::vector<boost::shared_ptr<IHtmlInfoSource>> stay;
        // Checked pending rows are sent; the rest stay pending in their order.
        for (const auto& row : pending_rows_) {
            client_download_screen_packet_info* p = dynamic_cast<client_download_screen_packet_info*>(row.get());
            if (p && checked.IsChecked(p->packet->GetFullName())) names.push_back(base::AnsiToWide(p->packet->GetFullName()));
            else stay.push_back(row);
        }
        if (!names.empty()) {
            // If the service refuses, the exception skips the swap below, so pending_rows_ is
            // untouched.
            UpdateLocker::GetService().DownloadAndInstallPackets(names);
            // Names are marked queued only after the service accepted them.
            for (const std::wstring& name : names) view_->GetQueuedPackets().insert(base::WideToAnsi(name));
        }
        // Sent rows leave the pending list; the refresh brings them back as rows of the service's
        // status.
        pending_rows_.swap(stay);
        RefreshStatus();
        RebuildList();
    } catch (...) {
        // A refused request changes nothing: the rows stay pending and the button can be pressed again.
    }
}

void MainScreenDownloads::UpdateControls() {
    bool can_start = false;
    const CheckedMaster& checked = view_->GetCheckedMaster();
    const std::set<std::string>& queued = view_->GetQueuedPackets();
    for (const auto& row : pending_rows_) {
        client_download_screen_packet_info* p = dynamic_cast<client_download_screen_packet_info*>(row.get());
        // Start is enabled by any pending row that is checked and not yet queued.
        if (p && checked.IsChecked(p->packet->GetFullName()) && !queued.count(p->packet->GetFullName())) can_start = true;
    }
    EnableItem(IDC_START_DOWNLOAD, can_start);
    UpdateProgress();
    UpdateCaption();
}

void MainScreenDownloads::UpdateProgress() {
    bool active = screen_state_ == kActive;
    ShowWindow(GetItem(IDC_PROGRESS_TEXT), active ? SW_SHOW : SW_HIDE);
    ShowWindow(GetItem(IDC_PROGRESS), active ? SW_SHOW : SW_HIDE);
    if (!active) return;
    // The clamp is stored, so overall_percent() also reads within 0–100 afterwards.
    if (overall_percent_ > 100) overall_percent_ = 100;
    if (overall_percent_ < 0) overall_percent_ = 0;  // a percent the service should never send
    SendMessageW(GetItem(IDC_PROGRESS), PBM_SETPOS, WPARAM(overall_percent_), 0);
    SetItemText(IDC_PROGRESS_TEXT, LoadResourceString(IDS_PROGRESS_DONE) + std::to_wstring(overall_percent_) + L" %");
}

void MainScreenDownloads::UpdateCaption() {
    unsigned id = 0;
    switch (screen_state_) {
    case kActive: id = IDS_DOWNLOADS_ACTIVE; break;
    case kAllFinished: id = IDS_DOWNLOADS_DONE; break;
    case kFinishedWithErrors: id = IDS_DOWNLOADS_DONE_WITH_ERRORS; break;
    default: break;
    }
    // kNothingKnown has no caption, so the text is emptied.
    SetItemText(IDC_DOWNLOAD_CAPTION, id ? LoadResourceString(id) : std::wstring());
}

INT_PTR MainScreenDownloads::DialogProc(UINT msg, WPARAM wp, LPARAM lp) {
    INT_PTR result = 0;
    // The model goes before the window does: messages of the window's destruction find none.
    if (master_ && master_->HandleParentMessage(msg, wp, lp, result)) return msg == WM_COMMAND ? TRUE : result;
    switch (msg) {
    case WM_SIZE:
        Layout();
        return TRUE;
    case WM_TIMER:
        // The hand-over timer and the refresh timer share this message; wp tells them apart.
        if (wp == IDT_HANDOVER_WAIT) {
            try {
                OnHandOverOverdue();
            } catch (...) {
                // The window is back whatever failed; the refresh ticks try the service again.
            }
        } else if (IsWindowVisible(hwnd())) {
            try {
                ReconnectIfAway();
                RefreshStatus();
                RebuildList();
            } catch (...) {
                // A status that cannot be had now is asked for again at the next tick.
            }
        }
        return TRUE;
    case WM_DESTROY:
        // Ids are zeroed so the destructor does not kill these timers a second time.
        if (timer_id_) {
            KillTimer(hwnd(), timer_id_);
            timer_id_ = 0;
        }
        if (handover_timer_) {
            KillTimer(hwnd(), handover_timer_);
            handover_timer_ = 0;
        }
        return FALSE;
    case WM_COMMAND:
        if (LOWORD(wp) == IDC_START_DOWNLOAD && HIWORD(wp) == BN_CLICKED) {
            StartDownload();
            return TRUE;
        }
        // Enter and Escape commands are reported as handled; other commands are not.
        return LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL;
    case WM_CTLCOLORSTATIC:
        return ColorScreenTitle(wp, lp);
    default:
        return FALSE;
    }
}

void MainScreenDownloads::Layout() {
    // WM_SIZE can come before the controls exist; layout waits for them.
    if (!GetItem(IDC_TITLE)) return;
    HWND d = hwnd();
    LayoutItem progress_text = LayoutItem::Control(d, IDC_PROGRESS_TEXT), progress = LayoutItem::Control(d, IDC_PROGRESS);
    // The progress lies between the subtitle and the grouping row.
    const ListScreenTop top = LayoutListScreenTop(d, LayoutItem::Client(d).right - 5,
                                                  3 + progress_text.height + 3 + progress.height);
    const LayoutItem &client = top.client, &title = top.title, &subtitle = top.subtitle, &combo = top.combo,
                     &label = top.label;
    const int32_t W = client.width, H = client.height;
    ApplyLayoutRule(progress_text, {client, LayoutRule::kCenterHorizontally, 0});
    ApplyLayoutRule(progress_text, {subtitle, LayoutRule::kBelow, 3});
    // The bar is 30 pixels narrower than the client, so when centred it leaves 15 pixels on each
    // side.
    progress.width = W - 30;
    progress.right = progress.left + progress.width;
    ApplyLayoutRule(progress, {client, LayoutRule::kCenterHorizontally, 0});
    ApplyLayoutRule(progress, {progress_text, LayoutRule::kBelow, 3});
    LayoutItem start = LayoutItem::Control(d, IDC_START_DOWNLOAD, 5, 0);
    // The start and cancel buttons sit side by side on the label's row.
    ApplyLayoutRule(start, {label, LayoutRule::kAlignTop, 0});
    LayoutItem cancel = LayoutItem::Control(d, IDC_CANCEL_DOWNLOAD);
    ApplyLayoutRule(cancel, {start, LayoutRule::kRightOf, 3});
    ApplyLayoutRule(cancel, {label, LayoutRule::kAlignTop, 0});
    // The list starts 5 pixels in from each side and is W-10 wide.
    LayoutItem list = {5, 0, W - 5, H - 58, W - 10, 0, IDC_LIST};
    // Below the taller of the combo box and the buttons beside it, so the list covers neither.
    ApplyLayoutRule(list, {combo.bottom >= start.bottom ? combo : start, LayoutRule::kBelow, 5});
    // The bottom is set again after the rule places the list, so it always ends 58 pixels above
    // the client bottom, leaving room for the caption.
    list.bottom = H - 58;
    LayoutItem caption = LayoutItem::Control(d, IDC_DOWNLOAD_CAPTION, 5, 0);
    ApplyLayoutRule(caption, {client, LayoutRule::kAlignBottom, -10});
    caption.EndAt(W - 5);

    DialogLayout layout;
    // All items are moved together in one pass once every position is known.
    layout.Collect({client, title, subtitle, progress_text, progress, combo, label, start, cancel, list, caption});
    layout.Apply(d);
}
