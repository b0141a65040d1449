// The self-update road of the user interface: the view turns to its self-update screen, whose
// button tells the service who the program is and hands over to the downloads screen.
#include <gtest/gtest.h>

#include <windows.h>

#include "downloads_screen.h"
#include "screens_resource.h"
#include "screens_test_support.h"
#include "simple_screens.h"
#include "update_locker.h"

using namespace screentest;

namespace {

class SelfUpdateTest : public ::testing::Test {
protected:
    void Enter() {
        host.reset(new Host(&service));
        service.updater_update = true;
        UpdateLocker::SyncInfoWithServer(false);
        service.sync_in_progress = false;
        UpdateLocker::IsSyncInProgress();
        PumpMessages();
        screen = host->Screen<MainScreenUpdateSelf>(CMainView::kScreenUpdateSelf);
        ASSERT_TRUE(screen);
    }
    void Press() {
        SendMessageW(screen->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_UPDATE_SELF, BN_CLICKED),
                     reinterpret_cast<LPARAM>(screen->GetItem(IDC_UPDATE_SELF)));
        PumpMessages();
    }
    void TearDown() override {
        host.reset();
        EXPECT_EQ(0, LiveFakeObjects());
    }
    FakeService service;
    std::unique_ptr<Host> host;
    MainScreenUpdateSelf* screen = nullptr;
};

TEST_F(SelfUpdateTest, ThePressTellsTheServiceAndShowsTheUpdatersPacket) {
    Enter();
    EXPECT_EQ(CMainView::kScreenUpdateSelf, host->view().GetCurrentScreenNumber());
    EXPECT_FALSE(host->view().GetScreen(CMainView::kScreenInstalled));
    EXPECT_TRUE(IsWindowVisible(screen->hwnd()));
    EXPECT_TRUE(host->SaveScreenshot(L"self_update_screen.bmp"));
    // Title and button centred, the button 5 below the title.
    RECT client, title, button;
    GetClientRect(screen->hwnd(), &client);
    GetWindowRect(screen->GetItem(IDC_TITLE), &title);
    GetWindowRect(screen->GetItem(IDC_UPDATE_SELF), &button);
    MapWindowPoints(nullptr, screen->hwnd(), reinterpret_cast<POINT*>(&title), 2);
    MapWindowPoints(nullptr, screen->hwnd(), reinterpret_cast<POINT*>(&button), 2);
    EXPECT_LE(std::abs((title.left + title.right) - client.right), 1);
    EXPECT_LE(std::abs((button.left + button.right) - client.right), 1);
    EXPECT_EQ(title.bottom + 5, button.top);

    service.status = StatusText({{"tannix-3.0", "prepare"}});
    Press();
    ASSERT_EQ(1u, service.self_update_calls.size());
    const FakeService::SelfUpdateCall& call = service.self_update_calls[0];
    EXPECT_EQ(LONG(GetCurrentProcessId()), call.pid);
    wchar_t station[1024] = {};
    DWORD needed = 0;
    GetUserObjectInformationW(GetProcessWindowStation(), UOI_NAME, station, sizeof(station), &needed);
    EXPECT_EQ(std::wstring(station), call.station);
    EXPECT_FALSE(call.station.empty());
    EXPECT_EQ(LONG(reinterpret_cast<LONG_PTR>(host->frame())), call.hwnd);  // the frame, not the dialog
    EXPECT_FALSE(IsWindowEnabled(screen->GetItem(IDC_UPDATE_SELF)));

    EXPECT_EQ(CMainView::kScreenDownloads, host->view().GetCurrentScreenNumber());
    MainScreenDownloads* downloads = host->Screen<MainScreenDownloads>(CMainView::kScreenDownloads);
    ASSERT_TRUE(downloads);
    ASSERT_EQ(1u, downloads->downloading_rows().size());  // within the same call
    EXPECT_EQ(1, downloads->screen_state());
    // Pending rows are not built in self-update mode.
    EXPECT_TRUE(downloads->pending_rows().empty());

    service.status = StatusText({{"tannix-3.0", "download", 50}});
    SendMessageW(downloads->hwnd(), WM_TIMER, IDT_DOWNLOADS_REFRESH, 0);
    EXPECT_TRUE(UpdateLocker::GetService());
    service.status = StatusText({{"tannix-3.0", "install"}});
    SendMessageW(downloads->hwnd(), WM_TIMER, IDT_DOWNLOADS_REFRESH, 0);
    EXPECT_FALSE(UpdateLocker::GetService());
    EXPECT_FALSE(IsWindowVisible(host->frame()));
    ShowWindow(host->frame(), SW_SHOW);
}

TEST_F(SelfUpdateTest, ARefusedCallLeavesTheScreenWithTheButtonUsableAgain) {
    Enter();
    service.self_update_hr = E_FAIL;
    Press();
    EXPECT_EQ(1u, service.self_update_calls.size());
    EXPECT_TRUE(IsWindowEnabled(screen->GetItem(IDC_UPDATE_SELF)));
    EXPECT_EQ(CMainView::kScreenUpdateSelf, host->view().GetCurrentScreenNumber());
    EXPECT_TRUE(UpdateLocker::GetService());

    // Accepted the second time: the downloads screen follows the updater's packet.
    service.self_update_hr = S_OK;
    service.status = StatusText({{"tannix-3.0", "prepare"}});
    Press();
    EXPECT_EQ(2u, service.self_update_calls.size());
    EXPECT_FALSE(IsWindowEnabled(screen->GetItem(IDC_UPDATE_SELF)));
    EXPECT_EQ(CMainView::kScreenDownloads, host->view().GetCurrentScreenNumber());
}

// The updater's packet whose road ends in an error leaves the user a way forward: back on the
// self-update screen, "Обновить!" can be pressed again, and the second road hands over.
TEST_F(SelfUpdateTest, TheUpdatersPacketThatEndedInAnErrorCanBeAskedForAgain) {
    Enter();
    HWND button = screen->GetItem(IDC_UPDATE_SELF);
    const struct {
        const char* what;
        std::wstring status;
        bool offered_again;
    } cases[] = {
        {"prepared", StatusText({{"tannix-3.0", "prepare"}}), false},
        {"downloaded", StatusText({{"tannix-3.0", "download", 30}}), false},
        {"another packet failed", StatusText({{"tannix-3.0", "download", 30}, {"viewer-2.0", "download_error"}}), false},
        {"the download failed", StatusText({{"tannix-3.0", "download_error"}}), true},
        {"the delta failed", StatusText({{"tannix-3.0", "apply_delta_error"}}), true},
        {"the installation failed", StatusText({{"tannix-3.0", "install_error"}}), true},
        {"no longer reported", StatusText({}), true},
    };
    size_t presses = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service.status = StatusText({{"tannix-3.0", "prepare"}});
        Press();
        ASSERT_EQ(++presses, service.self_update_calls.size());
        EXPECT_EQ(CMainView::kScreenDownloads, host->view().GetCurrentScreenNumber());
        service.status = c.status;
        host->view().SwitchScreen(CMainView::kScreenUpdateSelf);  // the task panel's item
        EXPECT_EQ(c.offered_again, IsWindowEnabled(button) != FALSE);
        if (!c.offered_again) {
            // Its road ends in an error after all.
            service.status = StatusText({{"tannix-3.0", "download_error"}});
            host->view().SwitchScreen(CMainView::kScreenDownloads);
            host->view().SwitchScreen(CMainView::kScreenUpdateSelf);
            EXPECT_TRUE(IsWindowEnabled(button));
        }
    }
    // A service that cannot tell leaves the button as it is.
    service.status = StatusText({{"tannix-3.0", "prepare"}});
    Press();
    service.status_hr = E_FAIL;
    host->view().SwitchScreen(CMainView::kScreenUpdateSelf);
    EXPECT_FALSE(IsWindowEnabled(button));
    service.status_hr = S_OK;

    // The road taken again goes to the hand-over.
    service.status = StatusText({{"tannix-3.0", "install"}});
    host->view().SwitchScreen(CMainView::kScreenDownloads);
    MainScreenDownloads* downloads = host->Screen<MainScreenDownloads>(CMainView::kScreenDownloads);
    ASSERT_TRUE(downloads);
    SendMessageW(downloads->hwnd(), WM_TIMER, IDT_DOWNLOADS_REFRESH, 0);
    EXPECT_FALSE(UpdateLocker::GetService());
    EXPECT_FALSE(IsWindowVisible(host->frame()));
    ShowWindow(host->frame(), SW_SHOW);
}

}  // namespace
