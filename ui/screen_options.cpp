/*
 * Runs the options screen, a modeless dialog over the update service's configuration. Each show
 * reloads the controls from the service and drops any unapplied edit. DialogProc turns control
 * notifications into OnSettingChanged, which sets changed_ and recomputes which controls are
 * enabled. ApplySettings writes the whole form back when Apply is pressed, or on hiding if g_ask
 * gets a yes. Create must come first, since it makes the window, fills the period list and builds
 * the custom server list that LoadSettings and ApplySettings use; WM_SIZE runs Layout to place
 * every control.
 */
#include "screen_options.h"

#include <algorithm>
#include <cwchar>
#include <vector>

#include "base/numbers.h"
#include "resource.h"
#include "screen_look.h"
#include "text_helpers.h"

namespace {

// The default question is a Yes/No box owned by the given window, and Show compares its answer
// with IDYES.
int AskWithMessageBox(HWND owner, const std::wstring& text, const std::wstring& caption) {
    return ::MessageBoxW(owner, text.c_str(), caption.c_str(), MB_YESNO | MB_ICONQUESTION);
}

// One question function serves every instance of the screen; SetAskFunction swaps it.
MainScreenOptions::AskFunction g_ask = &AskWithMessageBox;

// ApplySettings throws this when the port field holds no number, so its catch skips every put.
struct ConversionFailure {};

}  // namespace

// Only stores the template id and the view; no window exists until Create.
MainScreenOptions::MainScreenOptions(UINT dialog_id, CMainView* view) : platform::Dialog(dialog_id), view_(view) {}

MainScreenOptions::~MainScreenOptions() {
    // The list goes before the link and the dialog.
    servers_.reset();
    add_link_.Unsubclass();
    Destroy();
}

// A null function restores the message box; the previous one is returned so a caller can put it
// back later.
MainScreenOptions::AskFunction MainScreenOptions::SetAskFunction(AskFunction ask) {
    AskFunction previous = g_ask;
    g_ask = ask ? ask : &AskWithMessageBox;
    return previous;
}

// A failed creation returns before anything else is set up, leaving no list, no link and an empty
// period list.
void MainScreenOptions::Create(CMainView* view) {
    view_ = view;
    if (!CreateModeless(view->hwnd())) return;
    ::SendMessageW(GetItem(CMainView::kHeaderControlId), WM_SETFONT,
                   reinterpret_cast<WPARAM>(view->GetHeaderFont()), TRUE);
    MakeScreenLink(add_link_, GetItem(IDC_OPTIONS_ADD_SERVER));
    HWND periods = GetItem(IDC_OPTIONS_PERIOD);
    // The period texts go in as day, week, month; LoadSettings and ApplySettings find entries
    // again by these same texts.
    for (UINT id : {IDS_PERIOD_DAY, IDS_PERIOD_WEEK, IDS_PERIOD_MONTH}) {
        const std::wstring text = LoadResourceString(id);
        ::SendMessageW(periods, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    // Resetting first destroys any earlier list before the new one is built, so two lists never
    // exist at once.
    servers_.reset();
    servers_ = std::make_unique<ListOfCustomServers>(this, hwnd());
}

// Showing reloads from the service and then sets enabled states, so the Apply button starts
// disabled.
void MainScreenOptions::Show(bool show) {
    if (show) {
        LoadSettings();
        UpdateControlStates();
        ::ShowWindow(hwnd(), SW_SHOW);
        return;
    }
    // A hidden main window never asks: nobody would see the question, and the self-update's
    // WM_CLOSE to the hidden window would wait for an answer that never comes.
    if (changed_ && !::IsWindowVisible(::GetAncestor(hwnd(), GA_ROOT))) changed_ = false;
    if (changed_) {
        const int answer = g_ask(::GetAncestor(hwnd(), GA_ROOT), LoadResourceString(IDS_APPLY_SETTINGS_QUESTION),
                                 LoadResourceString(IDS_APP_TITLE));
        if (answer == IDYES) ApplySettings();
        // Dropped edits are dropped for good: the next show reloads, and hiding the hidden screen
        // again (the window closing) must not ask a second time.
        else changed_ = false;
    }
    ::ShowWindow(hwnd(), SW_HIDE);
}

// Fills the given size and repaints everything; if the size changed, the WM_SIZE this causes runs
// Layout.
void MainScreenOptions::Resize(SIZE size) {
    ::SetWindowPos(hwnd(), nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    ::InvalidateRect(hwnd(), nullptr, TRUE);
}

// Every radio button is cleared and then set from the configuration, and changed_ is reset only at
// the very end.
void MainScreenOptions::LoadSettings() {
    try {
        // The list is emptied before the service is asked, so a failing GetConfig leaves it empty.
        if (servers_) servers_->Clear();
        VeskUpdateConfigPtr config = UpdateLocker::GetService().GetConfig();
        // All seven radio buttons are cleared because below only the chosen one of each pair or
        // trio is checked.
        for (int id : {IDC_OPTIONS_DEFAULT_SERVER, IDC_OPTIONS_CUSTOM_SERVERS, IDC_OPTIONS_PROXY_NONE,
                       IDC_OPTIONS_PROXY_IE, IDC_OPTIONS_PROXY_CUSTOM, IDC_OPTIONS_AUTO, IDC_OPTIONS_MANUAL})
            SetChecked(id, false);
        SetChecked(config.GetUseDefaultServer() ? IDC_OPTIONS_DEFAULT_SERVER : IDC_OPTIONS_CUSTOM_SERVERS, true);
        for (const std::wstring& url : config.GetCustomServers())
            if (servers_) servers_->AddRow(url);
        // Any proxy type other than the two known ones shows as no proxy.
        switch (config.GetSelProxyType()) {
            case ProxyTypeIExplorer: SetChecked(IDC_OPTIONS_PROXY_IE, true); break;
            case ProxyTypeCustom: SetChecked(IDC_OPTIONS_PROXY_CUSTOM, true); break;
            default: SetChecked(IDC_OPTIONS_PROXY_NONE, true); break;
        }
        SetItemText(IDC_OPTIONS_PROXY_HOST, config.GetCustomProxyServer());
        SetItemText(IDC_OPTIONS_PROXY_PORT, std::to_wstring(config.GetCustomProxyPort()));
        SetChecked(config.GetAutoUpdateEnabled() ? IDC_OPTIONS_AUTO : IDC_OPTIONS_MANUAL, true);
        // Any period other than week or month selects the day entry.
        UINT period = IDS_PERIOD_DAY;
        switch (config.GetAutoUpdatePeriod()) {
            case PeriodTypeWeek: period = IDS_PERIOD_WEEK; break;
            case PeriodTypeMonth: period = IDS_PERIOD_MONTH; break;
            default: break;
        }
        // CB_SELECTSTRING with -1 searches from the first entry and matches by prefix, so the text
        // must be one of those Create added.
        const std::wstring period_text = LoadResourceString(period);
        ::SendMessageW(GetItem(IDC_OPTIONS_PERIOD), CB_SELECTSTRING, static_cast<WPARAM>(-1),
                       reinterpret_cast<LPARAM>(period_text.c_str()));
        // Notifications always show as unchecked and disabled, whatever the configuration holds.
        EnableItem(IDC_OPTIONS_NOTIFY, false);
        SetChecked(IDC_OPTIONS_NOTIFY, false);
        SetChecked(IDC_OPTIONS_AUTO_INSTALL, config.GetAutoInstallEnabled());
        // Setting the edit texts above sends EN_CHANGE, which set changed_; resetting it here
        // keeps the load itself from counting as an edit.
        changed_ = false;
        SetItemText(IDC_OPTIONS_HINT, L"");
    } catch (...) {
        // The form keeps what was filled so far.
    }
}

// Reads the whole form into the configuration and saves it; only a complete pass clears changed_
// and disables Apply.
void MainScreenOptions::ApplySettings() {
    try {
        // The port is read before anything is put: a port that is no number would otherwise leave
        // the service holding half of the form, which it shows at the next visit and saves when
        // it stops, though the user answered "Нет" to applying it.
        int port = 0;
        if (!base::TryParseInt(GetItemText(IDC_OPTIONS_PROXY_PORT), port)) throw ConversionFailure();
        VeskUpdateConfigPtr config = UpdateLocker::GetService().GetConfig();
        config.PutUseDefaultServer(IsChecked(IDC_OPTIONS_DEFAULT_SERVER));
        // The URLs go in the list's row order; an empty list stores no custom servers.
        std::vector<std::wstring> urls;
        if (servers_)
            for (CustomServerDlg* row : servers_->GetRows()) urls.push_back(row->GetUrl());
        config.PutCustomServers(urls);
        // A custom proxy wins over IE; with neither checked, no proxy is stored.
        config.PutSelProxyType(IsChecked(IDC_OPTIONS_PROXY_CUSTOM) ? ProxyTypeCustom
                               : IsChecked(IDC_OPTIONS_PROXY_IE) ? ProxyTypeIExplorer
                                                                 : ProxyTypeNone);
        config.PutCustomProxyServer(GetItemText(IDC_OPTIONS_PROXY_HOST));
        config.PutCustomProxyPort(port);
        config.PutAutoUpdateEnabled(IsChecked(IDC_OPTIONS_AUTO));
        HWND periods = GetItem(IDC_OPTIONS_PERIOD);
        // With nothing selected the stored period is left as it was.
        const LRESULT selected = ::SendMessageW(periods, CB_GETCURSEL, 0, 0);
        if (selected != CB_ERR) {
            // CB_GETLBTEXTLEN counts no terminator, hence the extra element for the null.
            std::vector<wchar_t> buffer(static_cast<size_t>(::SendMessageW(periods, CB_GETLBTEXTLEN, selected, 0)) + 1);
            ::SendMessageW(periods, CB_GETLBTEXT, selected, reinterpret_cast<LPARAM>(buffer.data()));
            const std::wstring shown(buffer.data());
            // The entry is mapped back by comparing it with the same resource texts Create added;
            // a text matching none leaves the period unchanged.
            if (shown == LoadResourceString(IDS_PERIOD_DAY)) config.PutAutoUpdatePeriod(PeriodTypeDay);
            else if (shown == LoadResourceString(IDS_PERIOD_WEEK)) config.PutAutoUpdatePeriod(PeriodTypeWeek);
            else if (shown == LoadResourceString(IDS_PERIOD_MONTH)) config.PutAutoUpdatePeriod(PeriodTypeMonth);
        }
        config.PutNotificationsEnabled(IsChecked(IDC_OPTIONS_NOTIFY));
        config.PutAutoInstallEnabled(IsChecked(IDC_OPTIONS_AUTO_INSTALL));
        // Nothing reaches the file until every put has succeeded.
        config.SaveConfigFile();
        changed_ = false;
        // Called after changed_ is cleared, so Apply turns disabled again.
        UpdateControlStates();
    } catch (...) {
        // The rest is skipped: what was put stays unsaved, the form stays changed.
    }
}

// Each group follows its radio button: the server list and add link follow custom servers, the
// host and port fields follow a custom proxy, and the period and auto-install follow automatic
// updates; Apply stays enabled only while changes are unapplied.
void MainScreenOptions::UpdateControlStates() {
    const bool custom_servers = IsChecked(IDC_OPTIONS_CUSTOM_SERVERS);
    EnableItem(IDC_SERVER_LIST, custom_servers);
    EnableItem(IDC_OPTIONS_ADD_SERVER, custom_servers);
    const bool custom_proxy = IsChecked(IDC_OPTIONS_PROXY_CUSTOM);
    for (int id : {IDC_OPTIONS_PROXY_HOST_LABEL, IDC_OPTIONS_PROXY_HOST, IDC_OPTIONS_PROXY_PORT_LABEL,
                   IDC_OPTIONS_PROXY_PORT})
        EnableItem(id, custom_proxy);
    const bool automatic = IsChecked(IDC_OPTIONS_AUTO);
    for (int id : {IDC_OPTIONS_PERIOD_LABEL, IDC_OPTIONS_PERIOD, IDC_OPTIONS_AUTO_INSTALL}) EnableItem(id, automatic);
    EnableItem(IDC_OPTIONS_APPLY, changed_);
}

// Every kind of edit comes through here, so Apply turns on as soon as anything changes.
void MainScreenOptions::OnSettingChanged() {
    changed_ = true;
    UpdateControlStates();
}

void MainScreenOptions::OnAddServer() {
    changed_ = true;
    if (servers_) servers_->AddRow(L"http://");
}

// LoadSettings empties the hint line again.
void MainScreenOptions::ShowHint(UINT string_id) { SetItemText(IDC_OPTIONS_HINT, LoadResourceString(string_id)); }

// A command from any known control returns TRUE even when its notification code is ignored;
// unknown controls and other messages return FALSE for default handling.
INT_PTR MainScreenOptions::DialogProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_CTLCOLORSTATIC:
            return ColorScreenTitle(wp, lp);
        case WM_SIZE:
            // Layout runs only once the title control exists, so a WM_SIZE that comes before the
            // controls do is ignored.
            if (GetItem(CMainView::kHeaderControlId)) Layout();
            return FALSE;
        case WM_COMMAND: {
            const int id = LOWORD(wp);
            const int code = HIWORD(wp);
            switch (id) {
                // Enter and Escape arrive as IDOK and IDCANCEL; claiming them leaves the screen as
                // it is.
                case IDOK:
                case IDCANCEL:
                    return TRUE;
                case IDC_OPTIONS_ADD_SERVER:
                    if (code == STN_CLICKED) OnAddServer();
                    return TRUE;
                case IDC_OPTIONS_AUTO:
                case IDC_OPTIONS_MANUAL:
                case IDC_OPTIONS_DEFAULT_SERVER:
                case IDC_OPTIONS_CUSTOM_SERVERS:
                    if (code == BN_CLICKED) {
                        OnSettingChanged();
                        // Each of these four buttons also puts its own explanation in the hint
                        // line.
                        ShowHint(id == IDC_OPTIONS_AUTO ? IDS_HINT_AUTO
                                 : id == IDC_OPTIONS_MANUAL ? IDS_HINT_MANUAL
                                 : id == IDC_OPTIONS_DEFAULT_SERVER ? IDS_HINT_DEFAULT_SERVER
                                                                    : IDS_HINT_CUSTOM_SERVERS);
                    }
                    return TRUE;
                case IDC_OPTIONS_PROXY_NONE:
                case IDC_OPTIONS_PROXY_IE:
                case IDC_OPTIONS_PROXY_CUSTOM:
                case IDC_OPTIONS_NOTIFY:
                case IDC_OPTIONS_AUTO_INSTALL:
                    if (code == BN_CLICKED) OnSettingChanged();
                    return TRUE;
                case IDC_OPTIONS_APPLY:
                    if (code == BN_CLICKED) ApplySettings();
                    return TRUE;
                // Only a new selection counts as a change, not opening or closing the list.
                case IDC_OPTIONS_PERIOD:
                    if (code == CBN_SELCHANGE) OnSettingChanged();
                    return TRUE;
                case IDC_OPTIONS_PROXY_HOST:
                case IDC_OPTIONS_PROXY_PORT:
                    // EN_CHANGE also fires when LoadSettings sets these texts, which is why
                    // LoadSettings resets changed_ at its end.
                    if (code == EN_CHANGE) OnSettingChanged();
                    return TRUE;
                default:
                    return FALSE;
            }
        }
        default:
            return FALSE;
    }
}

// Controls are placed from both ends of the client area inward. The title, intro and server radio
// buttons go down from the top; Apply, the hint, both boxes and the add link go up from the
// bottom; the server list fills what is left. Nothing moves until DialogLayout applies the
// collected items.
void MainScreenOptions::Layout() {
    HWND dlg = hwnd();
    const LayoutItem client = LayoutItem::Client(dlg);
    auto item = [dlg](int id) { return LayoutItem::Control(dlg, id); };
    using R = LayoutRule;

    // A text or a control inside a box ends where the room ends, never beyond it. The choices
    // take all of that room: their captions are as long as the font makes them, and the dialog's
    // units leave some of them too little in a font whose Cyrillic runs wider than its Latin.
    auto end_at = [](LayoutItem& it, int32_t right) { it.EndAt(std::min(it.right, right)); };
    LayoutItem heading = item(CMainView::kHeaderControlId);
    ApplyLayoutRule(heading, {client, R::kAlignLeft, 5});
    ApplyLayoutRule(heading, {client, R::kAlignTop, 5});
    end_at(heading, client.right - 5);
    // The title's right edge is first capped at 5 inside the client, and then FitToText runs.
    heading.FitToText(dlg);
    LayoutItem intro = item(IDC_OPTIONS_INTRO);
    ApplyLayoutRule(intro, {client, R::kAlignLeft, 5});
    ApplyLayoutRule(intro, {heading, R::kBelow, 3});
    LayoutItem choose = item(IDC_OPTIONS_CHOOSE);
    ApplyLayoutRule(choose, {client, R::kAlignLeft, 5});
    ApplyLayoutRule(choose, {intro, R::kBelow, 3});
    LayoutItem default_server = item(IDC_OPTIONS_DEFAULT_SERVER);
    ApplyLayoutRule(default_server, {choose, R::kAlignLeft, 5});
    ApplyLayoutRule(default_server, {choose, R::kBelow, 3});
    LayoutItem custom_servers = item(IDC_OPTIONS_CUSTOM_SERVERS);
    ApplyLayoutRule(custom_servers, {default_server, R::kAlignLeft, 0});
    ApplyLayoutRule(custom_servers, {default_server, R::kBelow, 3});

    LayoutItem apply = item(IDC_OPTIONS_APPLY);
    ApplyLayoutRule(apply, {client, R::kAlignRight, -5});
    ApplyLayoutRule(apply, {client, R::kAlignBottom, -3});
    LayoutItem hint = item(IDC_OPTIONS_HINT);
    ApplyLayoutRule(hint, {client, R::kAlignLeft, 5});
    ApplyLayoutRule(hint, {apply, R::kAbove, 3});

    // The two boxes share the width between them, so that their texts have the room of a wide
    // window and never run over the boxes' edges in a narrow one; both grow upwards when what the
    // program box holds needs more height than the template gives.
    const int32_t box_width = std::max<int32_t>(0, (client.width - 15) / 2);
    LayoutItem proxy_group, proxy_none, proxy_ie, proxy_custom, host_label, host, port, port_label;
    LayoutItem program_group, connect, automatic, period_label, period, notify, auto_install, manual;
    // Places both boxes and their contents against the hint; each box takes the larger of its
    // template height and box_height.
    auto place_boxes = [&](int32_t box_height) {
        proxy_group = item(IDC_OPTIONS_PROXY_GROUP);
        proxy_group.width = box_width;
        proxy_group.height = std::max(proxy_group.height, box_height);
        ApplyLayoutRule(proxy_group, {client, R::kAlignLeft, 5});
        ApplyLayoutRule(proxy_group, {hint, R::kAbove, 3});
        proxy_none = item(IDC_OPTIONS_PROXY_NONE);
        ApplyLayoutRule(proxy_none, {proxy_group, R::kAlignLeft, 10});
        ApplyLayoutRule(proxy_none, {proxy_group, R::kAlignTop, 20});
        proxy_ie = item(IDC_OPTIONS_PROXY_IE);
        ApplyLayoutRule(proxy_ie, {proxy_none, R::kAlignLeft, 0});
        ApplyLayoutRule(proxy_ie, {proxy_none, R::kBelow, 3});
        proxy_custom = item(IDC_OPTIONS_PROXY_CUSTOM);
        ApplyLayoutRule(proxy_custom, {proxy_none, R::kAlignLeft, 0});
        ApplyLayoutRule(proxy_custom, {proxy_ie, R::kBelow, 3});
        host_label = item(IDC_OPTIONS_PROXY_HOST_LABEL);
        ApplyLayoutRule(host_label, {proxy_custom, R::kAlignLeft, 5});
        ApplyLayoutRule(host_label, {proxy_custom, R::kBelow, 3});
        host = item(IDC_OPTIONS_PROXY_HOST);
        ApplyLayoutRule(host, {host_label, R::kRightOf, 0});
        ApplyLayoutRule(host, {host_label, R::kAlignTop, 0});
        port = item(IDC_OPTIONS_PROXY_PORT);
        ApplyLayoutRule(port, {host, R::kAlignLeft, 0});
        ApplyLayoutRule(port, {host, R::kBelow, 3});
        port_label = item(IDC_OPTIONS_PROXY_PORT_LABEL);
        ApplyLayoutRule(port_label, {port, R::kLeftOf, 0});
        ApplyLayoutRule(port_label, {port, R::kAlignTop, 0});
        // Contents end 6 inside the box. The radio buttons are set to exactly that edge; the host
        // and port fields are only cut back when they reach past it.
        const int32_t proxy_inside = proxy_group.right - 6;
        for (LayoutItem* it : {&proxy_none, &proxy_ie, &proxy_custom}) it->EndAt(proxy_inside);
        for (LayoutItem* it : {&host, &port}) end_at(*it, proxy_inside);

        program_group = item(IDC_OPTIONS_PROGRAM_GROUP);
        program_group.width = box_width;
        program_group.height = std::max(program_group.height, box_height);
        ApplyLayoutRule(program_group, {client, R::kAlignRight, -5});
        ApplyLayoutRule(program_group, {hint, R::kAbove, 3});
        connect = item(IDC_OPTIONS_CONNECT_LABEL);
        ApplyLayoutRule(connect, {program_group, R::kAlignLeft, 10});
        ApplyLayoutRule(connect, {program_group, R::kAlignTop, 16});
        automatic = item(IDC_OPTIONS_AUTO);
        ApplyLayoutRule(automatic, {connect, R::kAlignLeft, 0});
        ApplyLayoutRule(automatic, {connect, R::kBelow, 0});
        period_label = item(IDC_OPTIONS_PERIOD_LABEL);
        ApplyLayoutRule(period_label, {automatic, R::kAlignLeft, 15});
        ApplyLayoutRule(period_label, {automatic, R::kBelow, 3});
        period = item(IDC_OPTIONS_PERIOD);
        ApplyLayoutRule(period, {period_label, R::kRightOf, 0});
        ApplyLayoutRule(period, {period_label, R::kAlignTop, 0});
        notify = item(IDC_OPTIONS_NOTIFY);
        ApplyLayoutRule(notify, {period_label, R::kAlignLeft, 0});
        // Below the period list too, which stands taller than its label.
        ApplyLayoutRule(notify, {period.bottom > period_label.bottom ? period : period_label, R::kBelow, 3});
        auto_install = item(IDC_OPTIONS_AUTO_INSTALL);
        ApplyLayoutRule(auto_install, {notify, R::kAlignLeft, 0});
        ApplyLayoutRule(auto_install, {notify, R::kBelow, 3});
        manual = item(IDC_OPTIONS_MANUAL);
        ApplyLayoutRule(manual, {automatic, R::kAlignLeft, 0});
        ApplyLayoutRule(manual, {auto_install, R::kBelow, 9});
        const int32_t program_inside = program_group.right - 6;
        for (LayoutItem* it : {&connect, &automatic, &notify, &auto_install, &manual}) it->EndAt(program_inside);
        end_at(period, program_inside);
    };
    // The first pass measures the contents. For example, a box at top 200 whose last button ends
    // at 300 needs 300 + 6 - 200 = 106, and a second pass gives both boxes that height if it is
    // taller.
    place_boxes(0);
    const int32_t needed = manual.bottom + 6 - program_group.top;
    if (needed > program_group.height) place_boxes(needed);

    LayoutItem add = item(IDC_OPTIONS_ADD_SERVER);
    ApplyLayoutRule(add, {client, R::kAlignLeft, 5});
    // The link sits just above the proxy box, so it moves up when the boxes grow.
    ApplyLayoutRule(add, {proxy_group, R::kAbove, 3});
    // The list takes the room left between the radio buttons and the link.
    LayoutItem list{0, 0, 0, 0, 0, 0, IDC_SERVER_LIST};
    list.width = client.width - 10;
    ApplyLayoutRule(list, {client, R::kAlignLeft, 5});
    // The list starts 3 below the server radio buttons and ends 3 above the add link; its height
    // follows from those two edges.
    list.top = custom_servers.bottom + 3;
    list.bottom = add.top - 3;
    list.height = list.bottom - list.top;

    // The client area goes in together with every placed control.
    DialogLayout layout;
    layout.Collect({client, heading, intro, choose, default_server, custom_servers, apply, hint, proxy_group,
                    proxy_none, proxy_ie, proxy_custom, host_label, host, port, port_label, program_group, connect,
                    automatic, period_label, period, notify, auto_install, manual, add, list});
    layout.Apply(dlg);
}
