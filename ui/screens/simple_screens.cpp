#include "simple_screens.h"

#include <string>

#include "base/exception.h"
#include "downloads_screen.h"
#include "packet_screens.h"
#include "screens_resource.h"
#include "update_locker.h"

void PlainScreen::Create(CMainView* view) {
    view_ = view;
    if (!CreateModeless(view->hwnd())) return;
    if (HWND title = GetItem(IDC_TITLE))
        SendMessageW(title, WM_SETFONT, reinterpret_cast<WPARAM>(view->GetHeaderFont()), TRUE);
}

void PlainScreen::Show(bool show) {
    if (hwnd()) ShowWindow(hwnd(), show ? SW_SHOW : SW_HIDE);
}

void PlainScreen::Resize(SIZE size) {
    if (hwnd()) MoveWindow(hwnd(), 0, 0, size.cx, size.cy, TRUE);
}

INT_PTR PlainScreen::DialogProc(UINT msg, WPARAM wp, LPARAM) {
    // An embedded screen closes on neither Enter nor Escape.
    return msg == WM_COMMAND && (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL);
}

// --- MainScreenHelp --------------------------------------------------------------------------

MainScreenHelp::~MainScreenHelp() {
    help_.reset();
    Destroy();
}

BOOL MainScreenHelp::OnInitDialog() {
    RECT rc;
    GetClientRect(hwnd(), &rc);
    help_.reset(new CHTMLView());
    help_->Create(hwnd(), rc, nullptr, 0);
    std::wstring page = LoadHelpPageText();
    if (!page.empty()) help_->SetHtml(page);
    return TRUE;
}

void MainScreenHelp::Resize(SIZE size) {
    PlainScreen::Resize(size);
    if (help_ && help_->hwnd()) MoveWindow(help_->hwnd(), 0, 0, size.cx, size.cy, TRUE);
}

// --- MainScreenUpdateSelf --------------------------------------------------------------------

void MainScreenUpdateSelf::OnUpdate() {
    try {
        EnableItem(IDC_UPDATE_SELF, false);
        wchar_t station[1024] = {};
        DWORD needed = 0;
        GetUserObjectInformationW(GetProcessWindowStation(), UOI_NAME, station, sizeof(station) - sizeof(wchar_t), &needed);
        HWND frame = GetAncestor(view_->hwnd(), GA_ROOT);
        std::wstring packet = UpdateLocker::GetService().DoSelfUpdate(
            LONG(GetCurrentProcessId()), station, LONG(reinterpret_cast<LONG_PTR>(frame)));
        view_->SwitchScreen(CMainView::kScreenDownloads);
        MainScreenDownloads* downloads = dynamic_cast<MainScreenDownloads*>(view_->GetCurrentScreen());
        if (!downloads) throw basalt::exception("не найден экран загрузки");
        downloads->SetSelfUpdatePacket(packet);
    } catch (...) {
        // A refused self-update (one already running, the service gone) leaves the screen with
        // its button off; the service keeps its own account of it.
    }
}

INT_PTR MainScreenUpdateSelf::DialogProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_SIZE:
        Layout();
        return TRUE;
    case WM_COMMAND:
        if (LOWORD(wp) == IDC_UPDATE_SELF && HIWORD(wp) == BN_CLICKED) {
            OnUpdate();
            return TRUE;
        }
        break;
    default:
        break;
    }
    return PlainScreen::DialogProc(msg, wp, lp);
}

void MainScreenUpdateSelf::Layout() {
    if (!GetItem(IDC_TITLE)) return;
    HWND d = hwnd();
    LayoutItem client = LayoutItem::Client(d);
    LayoutItem title = LayoutItem::Control(d, IDC_TITLE);
    ApplyLayoutRule(title, {client, LayoutRule::kCenterHorizontally, 0});
    ApplyLayoutRule(title, {client, LayoutRule::kCenterVertically, 0});
    LayoutItem button = LayoutItem::Control(d, IDC_UPDATE_SELF);
    ApplyLayoutRule(button, {client, LayoutRule::kCenterHorizontally, 0});
    ApplyLayoutRule(button, {title, LayoutRule::kBelow, 5});
    DialogLayout layout;
    layout.Collect({client, title, button});
    layout.Apply(d);
}

std::unique_ptr<CMainView::IMainScreen> MakeVelcorScreen(int number, UINT dialog_id, CMainView* view) {
    switch (number) {
    case CMainView::kScreenUpdateSelf: return std::unique_ptr<CMainView::IMainScreen>(new MainScreenUpdateSelf(dialog_id, view));
    case CMainView::kScreenInstalled: return std::unique_ptr<CMainView::IMainScreen>(new MainScreenInstalled(dialog_id, view));
    case CMainView::kScreenNewInstalls: return std::unique_ptr<CMainView::IMainScreen>(new MainScreenNewInstalls(dialog_id, view));
    case CMainView::kScreenDownloads: return std::unique_ptr<CMainView::IMainScreen>(new MainScreenDownloads(dialog_id, view));
    case CMainView::kScreenNews: return std::unique_ptr<CMainView::IMainScreen>(new MainScreenNews(dialog_id, view));
    case CMainView::kScreenHelp: return std::unique_ptr<CMainView::IMainScreen>(new MainScreenHelp(dialog_id, view));
    default: return nullptr;
    }
}
