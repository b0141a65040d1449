/*
 * Implements the screens without lists on a shared base that creates each as a modeless dialog in
 * the main view, shows or hides it and stretches it over the given size. The help screen puts an
 * HTML view over its whole client area and keeps it that size. The self-update screen asks the
 * service for a self-update, remembers the packet it gets back, switches to the downloads screen
 * and hands that packet over. Each time the screen is shown again, it checks the service's
 * download status to decide whether to enable its button again.
 */
#include "simple_screens.h"

#include <string>

#include "base/exception.h"
#include "base/strings.h"
#include "downloads_screen.h"
#include "packet_screens.h"
#include "screens_resource.h"
#include "update_locker.h"

// The view is stored before the window exists; if creation fails, hwnd() stays null, so Show and
// Resize do nothing.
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
    // The HTML view object goes before the dialog window it was created in.
    help_.reset();
    Destroy();
}

BOOL MainScreenHelp::OnInitDialog() {
    RECT rc;
    GetClientRect(hwnd(), &rc);
    help_.reset(new CHTMLView());
    help_->Create(hwnd(), rc, nullptr, 0);
    // An empty page leaves the view blank rather than failing the dialog's creation.
    std::wstring page = LoadHelpPageText();
    if (!page.empty()) help_->SetHtml(page);
    return TRUE;
}

void MainScreenHelp::Resize(SIZE size) {
    PlainScreen::Resize(size);
    if (help_ && help_->hwnd()) MoveWindow(help_->hwnd(), 0, 0, size.cx, size.cy, TRUE);
}

// --- MainScreenUpdateSelf --------------------------------------------------------------------

void MainScreenUpdateSelf::Show(bool show) {
    // Checked before the window appears, so the button is already in the right state when the user
    // sees it.
    if (show) OfferAgainIfEnded();
    PlainScreen::Show(show);
}

void MainScreenUpdateSelf::OfferAgainIfEnded() {
    // No accepted press: the button's state is left as it is.
    if (requested_.empty()) return;
    try {
        // A record with the requested name and a state from 0 to 3 keeps the button disabled; any
        // other state, or no such record, reaches the re-enable below.
        const std::string status = base::WideToAnsi(UpdateLocker::GetService().GetDownloadingStatus());
        for (const DownloadStateRecord& record : ParseDownloadState(status))
            if (record.name == requested_ && record.state >= 0 && record.state <= 3) return;  // on its way, or done
    } catch (...) {
        return;  // asked again at the next show
    }
    // The service has taken the self-update back: nothing of the press is under way.
    requested_.clear();
    EnableItem(IDC_UPDATE_SELF, true);
}

void MainScreenUpdateSelf::OnUpdate() {
    // Disabled before the call, so a second click while the service is deciding cannot send a
    // second request.
    EnableItem(IDC_UPDATE_SELF, false);
    std::wstring packet;
    try {
        wchar_t station[1024] = {};
        DWORD needed = 0;
        // The buffer is zeroed and its size leaves room for a terminator, so a failed call passes
        // an empty name; the name, the process id and the top-level window handle go to the
        // service.
        GetUserObjectInformationW(GetProcessWindowStation(), UOI_NAME, station, sizeof(station) - sizeof(wchar_t), &needed);
        HWND frame = GetAncestor(view_->hwnd(), GA_ROOT);
        packet = UpdateLocker::GetService().DoSelfUpdate(LONG(GetCurrentProcessId()), station,
                                                         LONG(reinterpret_cast<LONG_PTR>(frame)));
    } catch (...) {
        // Refused (one already under way, its request's line not written, the service gone):
        // nothing of this press is under way, and the user may try again.
        EnableItem(IDC_UPDATE_SELF, true);
        return;
    }
    try {
        // Stored first, so the next Show still tracks the packet even when switching to the
        // downloads screen fails below.
        requested_ = base::WideToAnsi(packet);
        view_->SwitchScreen(CMainView::kScreenDownloads);
        MainScreenDownloads* downloads = dynamic_cast<MainScreenDownloads*>(view_->GetCurrentScreen());
        // A current screen of another type goes into the catch below, where it is ignored.
        if (!downloads) throw basalt::exception("не найден экран загрузки");
        downloads->SetSelfUpdatePacket(packet);
    } catch (...) {
        // The self-update is on its way all the same; the service keeps its account of it.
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
    // Without the title control there is no window yet, so nothing is placed.
    if (!GetItem(IDC_TITLE)) return;
    HWND d = hwnd();
    LayoutItem client = LayoutItem::Client(d);
    LayoutItem title = LayoutItem::Control(d, IDC_TITLE);
    ApplyLayoutRule(title, {client, LayoutRule::kCenterHorizontally, 0});
    ApplyLayoutRule(title, {client, LayoutRule::kCenterVertically, 0});
    LayoutItem button = LayoutItem::Control(d, IDC_UPDATE_SELF);
    ApplyLayoutRule(button, {client, LayoutRule::kCenterHorizontally, 0});
    ApplyLayoutRule(button, {title, LayoutRule::kBelow, 5});
    // The rules only record positions; Collect and Apply then move the controls, the button 5
    // below the centred title.
    DialogLayout layout;
    layout.Collect({client, title, button});
    layout.Apply(d);
}

// The caller owns the returned screen; 5 and every other unlisted number give null.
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
