// Every screen as the user meets it, at the smallest size the window allows and at a large one:
// no control out of the screen or over another, every text whole, nothing left unpainted.
#include <gtest/gtest.h>

#include <windows.h>

#include "downloads_screen.h"
#include "layout_check.h"
#include "main_frame.h"
#include "packet_screens.h"
#include "screens_resource.h"
#include "screens_test_support.h"
#include "simple_screens.h"
#include "testsupport.h"
#include "update_locker.h"

using namespace screentest;

namespace {

// The sizes a screen is tried at: the smallest view, and a large one.
SIZE SizeOf(int which) { return which == 0 ? CMainFrame::SmallestViewSize() : SIZE{1100, 760}; }

class ScreenLayoutTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // Three updates, two of them without a delta: the longest captions the fixtures give.
        service.installed = {
            {"office-2.0", true, 1048576}, {"viewer-1.5", true, 0}, {"citymap-2024.1", true, 0}, {"fonts-1.0", false, 0}};
        service.new_installs = {"citymap-2024.1", "viewer-1.5", "office-2.0"};
        host.reset(new Host(&service, SizeOf(GetParam()).cx, SizeOf(GetParam()).cy));
        UpdateLocker::SyncInfoWithServer(false);
        service.sync_in_progress = false;
        UpdateLocker::IsSyncInProgress();
        PumpMessages();
    }
    void TearDown() override { host.reset(); }
    // The faults of the current screen, as one message.
    void ExpectWhole(HWND screen, const std::string& what) {
        const std::vector<std::wstring> faults = layoutcheck::LayoutFaults(screen);
        const SIZE size = SizeOf(GetParam());
        EXPECT_TRUE(faults.empty()) << what << " at " << size.cx << "x" << size.cy << ":\n"
                                    << layoutcheck::Describe(faults);
        const std::vector<std::wstring> spots = layoutcheck::UnpaintedSpots(screen);
        EXPECT_TRUE(spots.empty()) << what << " at " << size.cx << "x" << size.cy << " unpainted:\n"
                                   << layoutcheck::Describe(spots);
    }
    FakeService service;
    std::unique_ptr<Host> host;
};

TEST_P(ScreenLayoutTest, PacketScreensWithTheLongestCaptions) {
    CheckedMaster& checked = host->view().GetCheckedMaster();
    checked.SetChecked("office-2.0", true);
    checked.SetChecked("viewer-1.5", true);
    checked.SetChecked("citymap-2024.1", true);
    ExpectWhole(host->Screen<PacketsScreen>(CMainView::kScreenInstalled)->hwnd(), "installed packets");
    host->view().SwitchScreen(CMainView::kScreenNewInstalls);
    PumpMessages();
    ExpectWhole(host->Screen<PacketsScreen>(CMainView::kScreenNewInstalls)->hwnd(), "new packets");
}

TEST_P(ScreenLayoutTest, DownloadsScreenWithItsProgress) {
    host->view().GetCheckedMaster().SetChecked("citymap-2024.1", true);
    service.status = StatusText({{"office-2.0", "download", 40}});
    host->view().SwitchScreen(CMainView::kScreenDownloads);
    MainScreenDownloads* downloads = host->Screen<MainScreenDownloads>(CMainView::kScreenDownloads);
    SendMessageW(downloads->hwnd(), WM_TIMER, IDT_DOWNLOADS_REFRESH, 0);
    PumpMessages();
    ASSERT_TRUE(IsWindowVisible(downloads->GetItem(IDC_PROGRESS)));
    ExpectWhole(downloads->hwnd(), "downloads");
    // The list keeps clear of the start button's lower edge, which it used to paint over.
    EXPECT_GE(layoutcheck::ChildRect(downloads->GetItem(IDC_LIST)).top,
              layoutcheck::ChildRect(downloads->GetItem(IDC_START_DOWNLOAD)).bottom + 5);
}

TEST_P(ScreenLayoutTest, SelfUpdateScreen) {
    service.updater_update = true;
    UpdateLocker::SyncInfoWithServer(false);
    service.sync_in_progress = false;
    UpdateLocker::IsSyncInProgress();
    PumpMessages();
    ExpectWhole(host->Screen<MainScreenUpdateSelf>(CMainView::kScreenUpdateSelf)->hwnd(), "self-update");
}

INSTANTIATE_TEST_SUITE_P(SmallestAndLarge, ScreenLayoutTest, ::testing::Values(0, 1));

}  // namespace
