// The help and news screens, and the placement of the packet screens' controls.
#include <gtest/gtest.h>

#include <windows.h>

#include "main_frame.h"
#include "packet_screens.h"
#include "screens_resource.h"
#include "screens_test_support.h"
#include "simple_screens.h"

using namespace screentest;

namespace {

// Finds the control by id, takes its screen rectangle and maps both corners into the dialog's
// client coordinates. Positions can then be compared directly with the values from GetClientRect.
RECT ChildRect(HWND dialog, int id) {
    RECT r = {};
    HWND c = GetDlgItem(dialog, id);
    GetWindowRect(c, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// Switches the view to the help screen. It then checks that the screen takes the view's width and
// that the embedded page window has exactly the screen's client size.
TEST(HelpScreenTest, ShowsTheHelpPageAndFollowsTheScreenSize) {
    FakeService service;
    Host host(&service);
    host.view().SwitchScreen(CMainView::kScreenHelp);
    MainScreenHelp* help = host.Screen<MainScreenHelp>(CMainView::kScreenHelp);
    ASSERT_TRUE(help && help->help_view());
    ASSERT_TRUE(help->help_view()->GetPage());
    RECT client, view;
    GetClientRect(help->hwnd(), &client);
    GetClientRect(host.view().hwnd(), &view);
    // The help screen's client width equals the view's client width, so switching screens sized
    // the screen to the view.
    EXPECT_EQ(view.right, client.right);
    RECT page;
    GetWindowRect(help->help_view()->hwnd(), &page);
    // The page window's outer width and height equal the screen's client area, so the page covers
    // the whole screen with no margin.
    EXPECT_EQ(client.right, page.right - page.left);
    EXPECT_EQ(client.bottom, page.bottom - page.top);
    // The page is taller than the window: the help is long.
    EXPECT_GT(help->help_view()->GetScrollSize().cy, client.bottom);
    // SaveScreenshot writes the host as a bitmap file. Only its success is checked, not the
    // picture.
    EXPECT_TRUE(host.SaveScreenshot(L"help_screen.bmp"));
}

// The news screen becomes current after the switch and its one static text is shown.
TEST(NewsScreenTest, IsThereWithItsOneText) {
    FakeService service;
    Host host(&service);
    host.view().SwitchScreen(CMainView::kScreenNews);
    EXPECT_EQ(CMainView::kScreenNews, host.view().GetCurrentScreenNumber());
    MainScreenNews* news = host.Screen<MainScreenNews>(CMainView::kScreenNews);
    ASSERT_TRUE(news);
    // The text is read from the child whose id is -1, the only text this test looks at.
    EXPECT_EQ(L"!!!Новости проекта Марвольт!!!", WindowText(GetDlgItem(news->hwnd(), -1)));
    EXPECT_TRUE(IsWindowVisible(news->hwnd()));
}

// Host at 760x520; the installed-packets screen is resized directly through four sizes. Each size
// checks every control against the client width W and height H with fixed margins, mostly 5.
TEST(PacketScreenLayoutTest, ControlsFollowTheWindowSize) {
    FakeService service;
    Host host(&service, 760, 520);
    MainScreenInstalled* s = host.Screen<MainScreenInstalled>(CMainView::kScreenInstalled);
    ASSERT_TRUE(s);
    // From narrow to wide: a text wrapped in a narrow screen takes one line again in a wide one.
    for (SIZE size : {SIZE{420, 460}, CMainFrame::SmallestViewSize(), SIZE{700, 480}, SIZE{900, 600}}) {
        // Resize is called on the screen itself, not through the view, so the client width must
        // come out equal to size.cx.
        s->Resize(size);
        RECT client;
        GetClientRect(s->hwnd(), &client);
        const LONG W = client.right, H = client.bottom;
        EXPECT_EQ(size.cx, W);
        RECT title = ChildRect(s->hwnd(), IDC_TITLE), subtitle = ChildRect(s->hwnd(), IDC_SUBTITLE);
        EXPECT_EQ(5, title.left);
        EXPECT_EQ(5, title.top);
        EXPECT_EQ(title.bottom + 3, subtitle.top);
        RECT refresh = ChildRect(s->hwnd(), IDC_REFRESH);
        // The refresh button is 40 wide, 5 from the right edge, and ends 45 from the top. For W =
        // 700 it spans 655..695.
        EXPECT_EQ(W - 45, refresh.left);
        EXPECT_EQ(W - 5, refresh.right);
        EXPECT_EQ(45, refresh.bottom);
        // The texts stop short of the button and wrap there; the grouping row stays below them.
        EXPECT_EQ(refresh.left - 5, title.right);
        // Title and subtitle both end 5 left of the refresh button. For W = 700 that is 650, so a
        // long text wraps there.
        EXPECT_EQ(refresh.left - 5, subtitle.right);
        RECT combo = ChildRect(s->hwnd(), IDC_GROUPING), label = ChildRect(s->hwnd(), -1);
        EXPECT_EQ(W - 5, combo.right);
        // The grouping combo starts at 75 unless a wrapped subtitle reaches lower. A subtitle
        // ending at 90 pushes the combo to 95.
        EXPECT_EQ(std::max<LONG>(75, subtitle.bottom + 5), combo.top);
        if (size.cx >= 700) {
            // From 700 wide up, the title must fit in one line of at most 24 pixels.
            EXPECT_LE(title.bottom - title.top, 24) << "the title keeps a second line";
        }
        EXPECT_EQ(combo.left - 5, label.right);
        RECT selection = ChildRect(s->hwnd(), IDC_SELECTION_CAPTION);
        EXPECT_EQ(5, selection.left);
        EXPECT_EQ(label.top, selection.top);
        // The selection caption shares the label's row and must end before the label begins.
        EXPECT_LE(selection.right, label.left);
        RECT all = ChildRect(s->hwnd(), IDC_SELECT_ALL), next = ChildRect(s->hwnd(), IDC_NEXT_STEP);
        // Select-all sits 40 above the bottom, with next-step on the same row against the right
        // edge.
        EXPECT_EQ(H - 40, all.bottom);
        EXPECT_EQ(W - 5, next.right);
        EXPECT_EQ(all.top, next.top);
        RECT list = ChildRect(s->hwnd(), IDC_LIST);
        // The list fills the gap between the grouping row and the button row with 5 on each side.
        // For combo.bottom 100 and all.top 400 it spans 105..395.
        EXPECT_EQ(combo.bottom + 5, list.top);
        EXPECT_EQ(5, list.left);
        EXPECT_EQ(W - 5, list.right);
        EXPECT_EQ(all.top - 5, list.bottom);
        RECT caption = ChildRect(s->hwnd(), IDC_DOWNLOAD_CAPTION), more = ChildRect(s->hwnd(), IDC_MORE);
        // The download caption ends 10 above the bottom, and the more button sits 5 to its right
        // on the same row.
        EXPECT_EQ(H - 10, caption.bottom);
        EXPECT_EQ(W - 5, more.right);
        EXPECT_EQ(caption.top, more.top);
        EXPECT_EQ(more.left - 5, caption.right);
    }
}

}  // namespace
