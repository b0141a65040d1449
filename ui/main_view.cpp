/*
 * Runs the main view's pane and the placement of dialog children that its screens use. The view
 * builds its screens through the factory on WM_CREATE, keeps them in a map by screen number, and
 * shows the current one at a time, sized to the view. EnterSelfUpdateMode, reached from
 * OnSyncFinished, drops screens 1 and 2, adds screen 0 and tells the frame to change its panel.
 * LayoutItem, LayoutRule and DialogLayout work as a sequence: items are measured from a dialog,
 * moved by rules relative to anchors, collected, and then applied to the real controls.
 */
#include "main_view.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "base/owners.h"
#include "dialog.h"

namespace {

const wchar_t kViewClass[] = L"VelcorMainView";
// The smallest size OnSize ever gives a screen; a smaller view leaves part of the screen beyond
// its edge.
const int kMinScreenWidth = 480;
const int kMinScreenHeight = 300;

// What a static's text needs in the static's font: DrawText's rectangle for the flags, need's
// width given. False when the dialog has no such control or it holds no text.
bool MeasureStaticText(HWND dialog, int id, UINT flags, RECT& need) {
    // With DT_CALCRECT, DrawText only measures. With DT_WORDBREAK it wraps at need's current width
    // and sets need.bottom; with DT_SINGLELINE it sets need.right.
    HWND control = ::GetDlgItem(dialog, id);
    if (!control) return false;
    const std::wstring text = platform::WindowText(control);
    if (text.empty()) return false;
    base::WindowDc dc(control);
    // The control's own font is selected into the DC so the measurement matches what the static
    // draws.
    base::SelectGuard font(dc.get(), reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)));
    ::DrawTextW(dc.get(), text.c_str(), static_cast<int>(text.size()), &need,
                DT_CALCRECT | DT_EXPANDTABS | DT_NOPREFIX | flags);
    return true;
}

}  // namespace

// Maps a screen number to its dialog template; a number outside 0 to 6 gives 0.
UINT CMainView::ScreenDialogId(int number) {
    switch (number) {
        case kScreenUpdateSelf: return 136;
        case kScreenInstalled: return 131;
        case kScreenNewInstalls: return 130;
        case kScreenDownloads: return 132;
        case kScreenNews: return 133;
        case kScreenOptions: return 134;
        case kScreenHelp: return 135;
        default: return 0;
    }
}

CMainView::CMainView(ScreenFactory factory, std::string public_key_text)
    : factory_(std::move(factory)), public_key_(std::move(public_key_text)) {
    // Registered here and removed first in the destructor, so OnSyncFinished cannot reach a view
    // that is being torn down.
    UpdateLocker::AddListener(this);
}

CMainView::~CMainView() {
    UpdateLocker::RemoveListener(this);
    // The screens' windows are children of the view's: they go before it does.
    screens_.clear();
    // Destroy runs only after screens_ is empty, so no screen outlives its parent window.
    Destroy();
}

std::string CMainView::ReadPublicKeyBesideProgram() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        // GetModuleFileName truncates and returns the buffer's full size when the path does not
        // fit; the loop then doubles the buffer (260, then 520, and so on) until the returned
        // length is shorter.
        const DWORD length = ::GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0) throw std::runtime_error("the program's path is unknown");
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    path.erase(path.find_last_of(L'\\') + 1);
    path += L"rsa_public_key";
    // Binary mode keeps the key's bytes exactly as stored, with no newline translation.
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) throw std::runtime_error("rsa_public_key cannot be opened");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() separates a failed read from the normal end of file that the iterator loop stops at.
    if (in.bad()) throw std::runtime_error("rsa_public_key cannot be read");
    return text;
}

HWND CMainView::CreateView(HWND parent, const RECT& rect) {
    // WS_EX_CONTROLPARENT lets Tab and dialog navigation go on into the screens' controls.
    return Create(kViewClass, 0, nullptr, IDC_ARROW, parent, rect, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN,
                  WS_EX_CONTROLPARENT);
}

LRESULT CMainView::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_CREATE:
            return OnCreate(*reinterpret_cast<const CREATESTRUCTW*>(lp));
        case WM_SIZE:
            OnSize(LOWORD(lp), HIWORD(lp));
            return 0;
        case WM_ERASEBKGND:
            // Reporting the background as erased without filling it leaves the drawing to the
            // screens that cover the view.
            return 1;
        case WM_PAINT: {
            // The paint DC is taken and released at once, so WM_PAINT is answered without drawing
            // anything.
            base::PaintDc paint(hwnd());
            return 0;
        }
        default:
            return Window::WindowProc(msg, wp, lp);
    }
}

LRESULT CMainView::OnCreate(const CREATESTRUCTW& cs) {
    LOGFONTW font = {};
    font.lfHeight = 18;
    font.lfWeight = FW_BOLD;
    wcscpy(font.lfFaceName, L"Arial");
    header_font_.reset(::CreateFontIndirectW(&font));

    // Screen 0 is never made here; only EnterSelfUpdateMode adds it. A number for which the
    // factory is missing or returns null simply has no screen.
    for (int number = kScreenInstalled; number <= kScreenHelp; ++number) {
        std::unique_ptr<IMainScreen> screen = factory_ ? factory_(number, ScreenDialogId(number), this) : nullptr;
        if (!screen) continue;
        IMainScreen* made = screen.get();
        // The screen goes into the map before Create, and the raw pointer is used because
        // ownership has already moved.
        screens_[number] = std::move(screen);
        made->Create(this);
    }
    // Returning -1 from WM_CREATE makes window creation fail, so a view with no screens never
    // exists.
    if (screens_.empty()) return -1;
    // The map is ordered, so the first screen shown is the lowest number made, 1 when the factory
    // makes it. That first size comes straight from CREATESTRUCT and is not raised to the minimum.
    current_screen_ = screens_.begin()->first;
    screens_.begin()->second->Resize(SIZE{cs.cx, cs.cy});
    screens_.begin()->second->Show(true);
    return 0;
}

void CMainView::OnSize(int cx, int cy) {
    if (IMainScreen* screen = GetCurrentScreen())
        screen->Resize(SIZE{std::max(cx, kMinScreenWidth), std::max(cy, kMinScreenHeight)});
}

void CMainView::SwitchScreen(int number) {
    auto found = screens_.find(number);
    // An unknown number changes nothing, and the current screen stays shown.
    if (found == screens_.end()) return;
    if (IMainScreen* current = GetCurrentScreen()) current->Show(false);
    current_screen_ = number;
    RECT client = {0, 0, 0, 0};
    // Before the view has a window, the rectangle stays 0 by 0 and the screen is sized to that.
    if (hwnd()) ::GetClientRect(hwnd(), &client);
    found->second->Resize(SIZE{client.right, client.bottom});
    found->second->Show(true);
    // The panel's selection follows every successful switch, including one started by the frame
    // itself.
    if (frame_) frame_->HighlightCurrentScreen();
}

CMainView::IMainScreen* CMainView::GetCurrentScreen() const { return GetScreen(current_screen_); }

CMainView::IMainScreen* CMainView::GetScreen(int number) const {
    auto found = screens_.find(number);
    return found == screens_.end() ? nullptr : found->second.get();
}

void CMainView::HideAllScreens() {
    for (auto& entry : screens_) entry.second->Show(false);
}

void CMainView::EnterSelfUpdateMode() {
    HideAllScreens();
    // The current number is moved to screen 3 before screens 1 and 2 are erased, so it never names
    // a screen that is gone. SwitchScreen then finds screen 3, which is already hidden.
    current_screen_ = kScreenDownloads;
    screens_.erase(kScreenInstalled);
    screens_.erase(kScreenNewInstalls);
    // Screen 0 is made only once, so repeated calls do not replace it.
    if (!screens_.count(kScreenUpdateSelf) && factory_) {
        std::unique_ptr<IMainScreen> screen = factory_(kScreenUpdateSelf, ScreenDialogId(kScreenUpdateSelf), this);
        if (screen) {
            IMainScreen* made = screen.get();
            screens_[kScreenUpdateSelf] = std::move(screen);
            made->Create(this);
        }
    }
    if (frame_) frame_->ShowSelfUpdateItem();
    SwitchScreen(kScreenUpdateSelf);
    if (hwnd()) ::InvalidateRect(hwnd(), nullptr, TRUE);
}

void CMainView::OnSyncFinished() {
    bool update_for_updater = false;
    try {
        // Only std::exception is caught here; anything else thrown goes on to the caller.
        update_for_updater = UpdateLocker::IsUpdateForUpdaterExists();
    } catch (const std::exception&) {
        // A service that cannot tell leaves the program in its normal mode.
    }
    if (update_for_updater) EnterSelfUpdateMode();
}

LayoutItem LayoutItem::Client(HWND dialog) {
    RECT client = {0, 0, 0, 0};
    ::GetClientRect(dialog, &client);
    return LayoutItem{0, 0, client.right, client.bottom, client.right, client.bottom, 0};
}

LayoutItem LayoutItem::Control(HWND dialog, int id, int origin_x, int origin_y) {
    RECT rect = {0, 0, 0, 0};
    // Only the size of the window rectangle is used, so its screen coordinates do not matter. A
    // missing control gives a zero-size item at the origin.
    if (HWND control = ::GetDlgItem(dialog, id)) ::GetWindowRect(control, &rect);
    const int32_t width = rect.right - rect.left;
    const int32_t height = rect.bottom - rect.top;
    return LayoutItem{origin_x, origin_y, origin_x + width, origin_y + height, width, height, id};
}

void LayoutItem::FitToText(HWND dialog) {
    // The current width is the wrap width. Only need.bottom is read back, so a static of 200 wide
    // with three lines of text gets three lines' height.
    RECT need = {0, 0, right - left, 0};
    if (!MeasureStaticText(dialog, id, DT_WORDBREAK, need)) return;
    height = need.bottom;
    bottom = top + height;
}

void LayoutItem::FitWidthToText(HWND dialog) {
    RECT need = {0, 0, 0, 0};
    if (!MeasureStaticText(dialog, id, DT_SINGLELINE, need)) return;
    width = need.right;
    right = left + width;
}

// For example, left 100 and edge 80 give right 100 and width 0.
void LayoutItem::EndAt(int32_t edge) {
    right = std::max(left, edge);
    width = right - left;
}

void ApplyLayoutRule(LayoutItem& item, const LayoutRule& rule) {
    const LayoutItem& a = rule.anchor;
    const int32_t m = rule.margin;
    // The side and align modes place the item by its width and height fields; the centring modes
    // use its current edges instead.
    switch (rule.mode) {
        case LayoutRule::kBelow:
            item.top = a.bottom + m;
            item.bottom = item.top + item.height;
            break;
        case LayoutRule::kAbove:
            item.bottom = a.top - m;
            item.top = item.bottom - item.height;
            break;
        case LayoutRule::kRightOf:
            item.left = a.right + m;
            item.right = item.left + item.width;
            break;
        case LayoutRule::kLeftOf:
            item.right = a.left - m;
            item.left = item.right - item.width;
            break;
        case LayoutRule::kAlignRight:
            item.right = a.right + m;
            item.left = item.right - item.width;
            break;
        case LayoutRule::kAlignLeft:
            item.left = a.left + m;
            item.right = item.left + item.width;
            break;
        case LayoutRule::kAlignTop:
            item.top = a.top + m;
            item.bottom = item.top + item.height;
            break;
        case LayoutRule::kAlignBottom:
            item.bottom = a.bottom + m;
            item.top = item.bottom - item.height;
            break;
        case LayoutRule::kCenterHorizontally: {
            // For example, an anchor from 0 to 100 and an item 29 wide give free 71, left 35 and
            // right 64. When the item is wider than the anchor, free is 0 and it takes the
            // anchor's edges.
            int32_t free = (a.right - a.left) - (item.right - item.left);
            if (free < 0) free = 0;
            item.left = a.left + free / 2;
            item.right = a.right - (free - free / 2);
            break;
        }
        case LayoutRule::kCenterVertically: {
            int32_t free = (a.bottom - a.top) - (item.bottom - item.top);
            if (free < 0) free = 0;
            item.top = a.top + free / 2;
            item.bottom = a.bottom - (free - free / 2);
            break;
        }
        default:
            break;
    }
}

void DialogLayout::Collect(const std::vector<LayoutItem>& list) {
    items.clear();
    // UnionRect ignores empty rectangles, so starting from 0,0,0,0 makes bounds cover only the
    // items without pulling in the origin.
    bounds = RECT{0, 0, 0, 0};
    for (const LayoutItem& item : list) {
        const RECT rect = {item.left, item.top, item.right, item.bottom};
        RECT joined;
        ::UnionRect(&joined, &bounds, &rect);
        bounds = joined;
        items.push_back(item);
    }
}

void DialogLayout::Apply(HWND dialog) const {
    for (const LayoutItem& item : items) {
        if (item.id == 0) continue;
        HWND control = ::GetDlgItem(dialog, item.id);
        if (!control) continue;
        // A combo box's window height is the height of its open list: it keeps that height
        // (what a size sets) and takes only its place and width.
        wchar_t class_name[16] = {};
        ::GetClassNameW(control, class_name, 16);
        int height = item.bottom - item.top;
        if (_wcsicmp(class_name, L"ComboBox") == 0) {
            RECT now, dropped;
            ::GetWindowRect(control, &now);
            ::SendMessageW(control, CB_GETDROPPEDCONTROLRECT, 0, reinterpret_cast<LPARAM>(&dropped));
            // CB_GETDROPPEDCONTROLRECT gives the open list's screen rectangle. The height runs
            // from the control's top to the lower of the two bottoms.
            height = std::max(dropped.bottom, now.bottom) - now.top;
        }
        ::SetWindowPos(control, nullptr, item.left, item.top, item.right - item.left, height,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        ::InvalidateRect(control, nullptr, TRUE);
    }
}
