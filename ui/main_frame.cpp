/*
 * Builds the main frame: a splitter holding a task panel on the left and the main view on the
 * right. Panel clicks arrive as the panel's notify message and are matched first against
 * kItemScreens, which switches the view's screen, then against the close, exit-and-stop and
 * web-site commands. WM_SIZING keeps the frame at least kMinWidth by kMinHeight, and
 * SmallestViewSize turns that limit into the splitter's right-pane minimum. Stopping the update
 * service goes through a table of service-control functions that callers can replace.
 */
#include "main_frame.h"

#include <shellapi.h>

#include "base/owners.h"
#include "resource.h"
#include "text_helpers.h"

namespace {

const int kSplitterId = 0xE900;  // the first pane id of the usual frameworks
const int kPanelId = 0xE901;

// Caption and tooltip of a panel entry: its string, split at the line break.
void PanelTexts(UINT id, std::wstring& caption, std::wstring& tooltip) {
    // The string is split at its first line break, so "Installed\nShow installed" gives caption
    // "Installed" and tooltip "Show installed"; without a break, the whole string is the caption
    // and the tooltip is empty.
    const std::wstring text = LoadResourceString(id);
    const size_t cut = text.find(L'\n');
    caption = text.substr(0, cut);
    tooltip = cut == std::wstring::npos ? std::wstring() : text.substr(cut + 1);
}

HICON PanelIcon(UINT id, int size) {
    // With LR_SHARED the system owns the loaded icon, so no caller destroys it.
    return static_cast<HICON>(::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, size, size,
                                           LR_SHARED | LR_DEFAULTCOLOR));
}

}  // namespace

const wchar_t kProjectWebSite[] = L"https://www.marvolt.ru/";

// The same table drives click handling and highlighting, so a new screen item needs only an entry
// here.
const CMainFrame::ItemScreen CMainFrame::kItemScreens[7] = {
    {IDT_SCREEN_INSTALLED, CMainView::kScreenInstalled},  {IDT_SCREEN_NEW_INSTALLS, CMainView::kScreenNewInstalls},
    {IDT_SCREEN_DOWNLOADS, CMainView::kScreenDownloads},  {IDT_SCREEN_UPDATE_SELF, CMainView::kScreenUpdateSelf},
    {IDT_SCREEN_NEWS, CMainView::kScreenNews},            {IDT_SCREEN_OPTIONS, CMainView::kScreenOptions},
    {IDT_SCREEN_HELP, CMainView::kScreenHelp},
};

CMainFrame::~CMainFrame() {
    // The view is detached first, so it is left holding no pointer to a frame being destroyed.
    if (view_) view_->SetFrame(nullptr);
    Destroy();
}

namespace {
const DWORD kFrameStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
}

SIZE CMainFrame::SmallestViewSize() {
    RECT frame = {0, 0, 0, 0};
    ::AdjustWindowRectEx(&frame, kFrameStyle, FALSE, 0);
    // Whatever the frame's borders, panel and splitter bar do not use of kMinWidth is left for the
    // view; a frame that adds 16 pixels of border leaves kMinWidth - 16 - kPanelWidth - kBarWidth.
    return SIZE{kMinWidth - (frame.right - frame.left) - kPanelWidth - platform::Splitter::kBarWidth,
                kMinHeight - (frame.bottom - frame.top)};
}

HWND CMainFrame::CreateFrame() {
    // Placed by the system; start-up gives the size.
    RECT rect = {CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT + 750, CW_USEDEFAULT + 500};
    HWND hwnd = Create(L"XTPMainFrame", CS_DBLCLKS, ::GetSysColorBrush(COLOR_BTNFACE), IDC_ARROW, nullptr, rect,
                       LoadResourceString(IDS_APP_TITLE).c_str(), kFrameStyle, 0);
    if (!hwnd) return nullptr;
    // The class carries the program's icon.
    ::SetClassLongPtrW(hwnd, GCLP_HICON, reinterpret_cast<LONG_PTR>(PanelIcon(IDR_MAINFRAME, 32)));
    return hwnd;
}

LRESULT CMainFrame::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_CREATE:
            // Returning -1 from WM_CREATE makes window creation fail; highlighting runs only once
            // the panel exists.
            if (!OnCreateClient()) return -1;
            HighlightCurrentScreen();
            return 0;
        case WM_SIZE: {
            RECT client;
            ::GetClientRect(hwnd(), &client);
            // The splitter always fills the whole client area; panes are laid out by the splitter
            // itself.
            if (splitter_.hwnd()) ::MoveWindow(splitter_.hwnd(), 0, 0, client.right, client.bottom, TRUE);
            return 0;
        }
        case WM_SIZING:
            OnSizing(static_cast<UINT>(wp), *reinterpret_cast<RECT*>(lp));
            // Returning TRUE tells the system the drag rectangle may have been changed.
            return TRUE;
        case platform::TaskPanel::kNotifyMessage:
            if (wp == platform::TaskPanel::kNotifyClick) OnTaskPanelItemClick(static_cast<int>(lp));
            return 0;
        case WM_CLOSE:
            // The settings screen may ask to apply its changes on the way.
            if (view_) view_->HideAllScreens();
            ::DestroyWindow(hwnd());
            return 0;
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            return Window::WindowProc(msg, wp, lp);
    }
}

bool CMainFrame::OnCreateClient() {
    RECT client;
    ::GetClientRect(hwnd(), &client);
    // The splitter is made first because the panel and the view are created as its children.
    if (!splitter_.CreateSplitter(hwnd(), client, kSplitterId)) return false;
    if (!CreateTaskPanel()) return false;
    if (view_) {
        view_->SetFrame(this);
        if (!view_->CreateView(splitter_.hwnd(), RECT{0, 0, 500, 400})) return false;
    }
    // Without a view, the right pane is null and only the panel is shown.
    splitter_.SetPanes(panel_.hwnd(), view_ ? view_->hwnd() : nullptr);
    splitter_.SetColumnWidth(kPanelWidth, 0);
    splitter_.SetRightMinimum(SmallestViewSize().cx);
    return true;
}

bool CMainFrame::CreateTaskPanel() {
    if (!panel_.CreatePanel(splitter_.hwnd(), hwnd(), RECT{0, 0, kPanelWidth, 400}, kPanelId)) return false;
    FillTaskPanel();
    return true;
}

void CMainFrame::FillTaskPanel() {
    std::wstring caption, tooltip;
    // Both helpers share the caption and tooltip buffers, so each call overwrites what the last
    // one loaded.
    auto group = [&](UINT id, int style) -> platform::TaskPanel::Group& {
        PanelTexts(id, caption, tooltip);
        platform::TaskPanel::Group& made = panel_.AddGroup(static_cast<int>(id), caption, tooltip);
        made.hot_track_style = style;
        return made;
    };
    auto item = [&](platform::TaskPanel::Group& owner, UINT id, UINT icon, bool visible) {
        PanelTexts(id, caption, tooltip);
        panel_.AddItem(owner, static_cast<int>(id), caption, tooltip, icon ? PanelIcon(icon, 16) : nullptr).visible =
            visible;
    };

    platform::TaskPanel::Group& tasks = group(IDG_TASKS, 3);
    tasks.special = true;
    tasks.icon = PanelIcon(IDI_PANEL_HEADER, 32);
    // The self-update and news items start hidden; ShowSelfUpdateItem later reveals the former.
    item(tasks, IDT_SCREEN_UPDATE_SELF, 0, false);
    item(tasks, IDT_SCREEN_INSTALLED, IDI_PANEL_INSTALLED, true);
    item(tasks, IDT_SCREEN_NEW_INSTALLS, IDI_PANEL_NEW, true);
    item(tasks, IDT_SCREEN_DOWNLOADS, IDI_PANEL_DOWNLOADS, true);
    platform::TaskPanel::Group& more = group(IDG_MORE, 3);
    item(more, IDT_SCREEN_NEWS, 0, false);
    item(more, IDT_SCREEN_OPTIONS, IDI_PANEL_OPTIONS, true);
    item(more, IDT_SCREEN_HELP, IDI_PANEL_HELP, true);
    platform::TaskPanel::Group& exit = group(IDG_EXIT, 3);
    item(exit, IDT_CLOSE, IDI_PANEL_CLOSE, true);
    item(exit, IDT_EXIT_AND_STOP, IDI_PANEL_EXIT, true);
    platform::TaskPanel::Group& links = group(IDG_LINKS, 0);
    item(links, IDT_WEB_SITE, IDI_PANEL_WEB, true);
    panel_.Reposition();
}

void CMainFrame::OnTaskPanelItemClick(int id) {
    for (const ItemScreen& entry : kItemScreens) {
        if (entry.item == id) {
            // The first matching screen entry wins and returns; only ids not in the table reach
            // the commands below.
            if (view_) view_->SwitchScreen(entry.screen);
            return;
        }
    }
    switch (id) {
        case IDT_CLOSE:
            ::SendMessageW(hwnd(), WM_CLOSE, 0, 0);
            break;
        case IDT_EXIT_AND_STOP:
            // The lock in the service must be free before the service stops.
            UpdateLocker::ReleaseService();
            StopUpdateService();
            ::SendMessageW(hwnd(), WM_CLOSE, 0, 0);
            break;
        case IDT_WEB_SITE:
            ::ShellExecuteW(hwnd(), L"open", kProjectWebSite, nullptr, nullptr, SW_SHOWNORMAL);
            break;
        default:
            break;
    }
}

void CMainFrame::HighlightCurrentScreen() {
    if (!view_) return;
    for (const ItemScreen& entry : kItemScreens)
        if (platform::TaskPanel::Item* item = panel_.FindItem(entry.item))
            item->selected = entry.screen == view_->GetCurrentScreenNumber();
    panel_.Reposition();
}

void CMainFrame::ShowSelfUpdateItem() {
    if (platform::TaskPanel::Group* tasks = panel_.FindGroup(IDG_TASKS)) {
        for (platform::TaskPanel::Item& item : tasks->items) {
            // Showing the self-update item also hides the installed and new-installs items.
            if (item.id == IDT_SCREEN_INSTALLED || item.id == IDT_SCREEN_NEW_INSTALLS) item.visible = false;
            if (item.id == IDT_SCREEN_UPDATE_SELF) item.visible = true;
        }
    }
    panel_.Reposition();
    if (hwnd()) ::InvalidateRect(hwnd(), nullptr, TRUE);
}

void CMainFrame::OnSizing(UINT edge, RECT& rect) {
    // Only the edge being dragged is moved, so the opposite edge stays put: a left-edge drag below
    // the limit sets left to right minus kMinWidth, and a corner drag can clamp both axes.
    if (rect.right - rect.left < kMinWidth) {
        if (edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT) rect.left = rect.right - kMinWidth;
        if (edge == WMSZ_RIGHT || edge == WMSZ_TOPRIGHT || edge == WMSZ_BOTTOMRIGHT) rect.right = rect.left + kMinWidth;
    }
    if (rect.bottom - rect.top < kMinHeight) {
        if (edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT) rect.top = rect.bottom - kMinHeight;
        if (edge == WMSZ_BOTTOM || edge == WMSZ_BOTTOMLEFT || edge == WMSZ_BOTTOMRIGHT)
            rect.bottom = rect.top + kMinHeight;
    }
}

namespace {
// By default the table holds the real service-control functions.
ServiceStopCalls g_stop_calls = {&::OpenSCManagerW, &::OpenServiceW, &::ControlService};
}

ServiceStopCalls SetServiceStopCalls(const ServiceStopCalls& calls) {
    // The previous table is returned so a caller can put it back afterwards.
    const ServiceStopCalls previous = g_stop_calls;
    g_stop_calls = calls;
    return previous;
}

void StopUpdateService() {
    // Each step that fails returns silently, the stop result is ignored, and the handles are
    // closed when their owners go out of scope.
    base::UniqueScHandle manager(g_stop_calls.open_manager(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return;
    base::UniqueScHandle service(g_stop_calls.open_service(manager.get(), L"Orvan Tannix", SERVICE_STOP));
    if (!service) return;
    SERVICE_STATUS status = {};
    g_stop_calls.control(service.get(), SERVICE_CONTROL_STOP, &status);
}
