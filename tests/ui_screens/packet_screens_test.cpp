// The installed-packets and new-packets screens over the fake service: rows from the cursors,
// the two captions, select all, the refresh and synchronisation cycle, and failures.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <set>

#include "dib.h"
#include "layout_check.h"
#include "downloads_screen.h"
#include "packet_screens.h"
#include "screens_resource.h"
#include "screens_test_support.h"
#include "update_locker.h"

using namespace screentest;

namespace {

class PacketScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.installed = {{"office-2.0", true, 1048576},
                             {"viewer-1.5", true, 524288},
                             {"fonts-1.0", false, 0},
                             {"citymap-2024.1", true, 0},
                             {"tannix-3.0", true, 1000}};
        service.new_installs = {"viewer-1.5", "fonts-1.0"};
    }
    void Open() {
        host.reset(new Host(&service));
        installed = host->Screen<MainScreenInstalled>(CMainView::kScreenInstalled);
        fresh = host->Screen<MainScreenNewInstalls>(CMainView::kScreenNewInstalls);
        ASSERT_TRUE(installed);
        ASSERT_TRUE(fresh);
    }
    void TearDown() override {
        host.reset();
        EXPECT_EQ(0, LiveFakeObjects());
        EXPECT_FALSE(UpdateLocker::IsSyncPending());
    }
    std::wstring Text(PacketsScreen* s, int id) { return WindowText(s->GetItem(id)); }
    bool RefreshEnabled(PacketsScreen* s) { return IsWindowEnabled(s->GetItem(IDC_REFRESH)) != FALSE; }
    void Command(PacketsScreen* s, int id) {
        SendMessageW(s->hwnd(), WM_COMMAND, MAKEWPARAM(id, 0), reinterpret_cast<LPARAM>(s->GetItem(id)));
    }
    // The program's idle poll after the service has finished.
    void FinishSync() {
        service.sync_in_progress = false;
        UpdateLocker::IsSyncInProgress();
        PumpMessages();
    }
    CheckedMaster& checked() { return host->view().GetCheckedMaster(); }

    FakeService service;
    std::unique_ptr<Host> host;
    MainScreenInstalled* installed = nullptr;
    MainScreenNewInstalls* fresh = nullptr;
};

TEST_F(PacketScreensTest, FillsFromTheCursorAndCountsTheChecks) {
    Open();
    ASSERT_EQ(5u, installed->rows.size());
    EXPECT_EQ("office-2.0", installed->rows[0]->GetFullName());
    EXPECT_TRUE(installed->rows[0]->is_update);
    EXPECT_EQ(1048576, installed->rows[0]->delta_size);
    EXPECT_FALSE(installed->rows[2]->is_update);
    // The hidden packet is read but not listed.
    EXPECT_EQ(4u, installed->list().presenters().size());
    // Until the start-up synchronisation ends the list shows its text and the button is off.
    EXPECT_EQ(L"Выполняется синхронизация с сервером", installed->list().list_box()->empty_text);
    EXPECT_FALSE(RefreshEnabled(installed));
    // The hidden packet's update is not among the rows the user can pick.
    EXPECT_EQ(L"Выбрано: 0 из 3", Text(installed, IDC_SELECTION_CAPTION));
    EXPECT_EQ(L"Нет выбранных пакетов для загрузки", Text(installed, IDC_DOWNLOAD_CAPTION));

    checked().SetChecked("office-2.0", true);
    checked().SetChecked("viewer-1.5", true);
    EXPECT_EQ(L"Выбрано: 2 из 3", Text(installed, IDC_SELECTION_CAPTION));
    EXPECT_EQ(L"Будет загружено: 2 пакета общим объемом 1.5 Мб.", Text(installed, IDC_DOWNLOAD_CAPTION));
    // Without a delta size the full size counts, and the total is an upper bound.
    checked().SetChecked("citymap-2024.1", true);
    EXPECT_EQ(L"Будет загружено: 3 пакета общим объемом < 101.5 Мб.", Text(installed, IDC_DOWNLOAD_CAPTION));
    // The new-packets screen counts every row and always the full size.
    host->view().SwitchScreen(CMainView::kScreenNewInstalls);
    ASSERT_EQ(2u, fresh->rows.size());
    EXPECT_EQ(L"Выбрано: 1 из 2", Text(fresh, IDC_SELECTION_CAPTION));
    EXPECT_EQ(L"Будет загружено: 1 пакет общим объемом 2.0 Мб.", Text(fresh, IDC_DOWNLOAD_CAPTION));
}

// Select all on the installed screen checks every update, the hidden one too (a component the
// server ships that way, which the downloads screen lists); the selection caption counts the rows
// shown, the download caption every packet the start would send.
TEST_F(PacketScreensTest, SelectAllTakesEveryUpdateHiddenOnesTooOnTheInstalledScreen) {
    Open();
    Command(installed, IDC_SELECT_ALL);
    EXPECT_TRUE(checked().IsChecked("office-2.0"));
    EXPECT_TRUE(checked().IsChecked("viewer-1.5"));
    EXPECT_TRUE(checked().IsChecked("citymap-2024.1"));
    EXPECT_TRUE(checked().IsChecked("tannix-3.0"));
    EXPECT_FALSE(checked().IsChecked("fonts-1.0"));
    EXPECT_EQ(L"Выбрано: 3 из 3", Text(installed, IDC_SELECTION_CAPTION));
    EXPECT_EQ(L"Будет загружено: 4 пакета общим объемом < 101.5 Мб.", Text(installed, IDC_DOWNLOAD_CAPTION));
    host->view().SwitchScreen(CMainView::kScreenNewInstalls);
    host->view().GetQueuedPackets().insert("fonts-1.0");
    Command(fresh, IDC_SELECT_ALL);
    EXPECT_TRUE(checked().IsChecked("fonts-1.0"));  // queued ones too
    EXPECT_EQ(L"Выбрано: 2 из 2", Text(fresh, IDC_SELECTION_CAPTION));
    // The queued one is on its way already: the start would send only the other.
    EXPECT_EQ(L"Будет загружено: 1 пакет общим объемом 2.0 Мб.", Text(fresh, IDC_DOWNLOAD_CAPTION));
}

// The refresh button shows a circular arrow round most of a turn, not a fragment of one, and says
// what it does; the three links carry their texts as tooltips.
TEST_F(PacketScreensTest, TheRefreshButtonAndTheLinksSayWhatTheyDo) {
    Open();
    HWND button = installed->GetItem(IDC_REFRESH);
    HICON icon = reinterpret_cast<HICON>(SendMessageW(button, BM_GETIMAGE, IMAGE_ICON, 0));
    ASSERT_TRUE(icon);
    // Drawn on white; which twelfths of a turn around the centre the arrow's ring covers.
    const int size = 32;
    testsupport::Dib picture(size, size, RGB(255, 255, 255));
    DrawIconEx(picture.dc(), 0, 0, icon, size, size, 0, nullptr, DI_NORMAL);
    std::set<int> sectors;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double dx = x + 0.5 - size / 2.0, dy = y + 0.5 - size / 2.0, r = std::hypot(dx, dy);
            if (picture.Pixel(x, y) == RGB(255, 255, 255) || r < 8 || r > 13) continue;
            sectors.insert(int((std::atan2(dy, dx) + 3.14159265358979) / 6.28318530717959 * 12) % 12);
        }
    EXPECT_GE(sectors.size(), 9u) << "the arrow covers too little of a turn";
    EXPECT_EQ(L"Обновить списки пакетов с сервера", layoutcheck::TooltipOf(button));
    for (int id : {IDC_SELECT_ALL, IDC_NEXT_STEP, IDC_MORE})
        EXPECT_EQ(Text(installed, id), layoutcheck::TooltipOf(installed->GetItem(id))) << id;
}

// The selection caption counts the rows the user sees and can check; the download caption counts
// what "Начать загрузку" would send: the checked rows the screen lets the user pick, hidden ones
// too, none already on its way. A check left on a row the screen does not offer (a packet checked
// as new and installed since, now without an update) counts for nothing and is not sent.
TEST_F(PacketScreensTest, CaptionsCountTheRowsShownAndWhatTheStartWouldSend) {
    service.new_installs.clear();
    Open();
    checked().SetChecked("fonts-1.0", true);
    EXPECT_EQ(L"Выбрано: 0 из 3", Text(installed, IDC_SELECTION_CAPTION));
    EXPECT_EQ(L"Нет выбранных пакетов для загрузки", Text(installed, IDC_DOWNLOAD_CAPTION));
    checked().SetChecked("tannix-3.0", true);
    EXPECT_EQ(L"Выбрано: 0 из 3", Text(installed, IDC_SELECTION_CAPTION));
    EXPECT_EQ(L"Будет загружено: 1 пакет общим объемом 1.0 Кб.", Text(installed, IDC_DOWNLOAD_CAPTION));
    checked().SetChecked("office-2.0", true);
    checked().SetChecked("viewer-1.5", true);
    EXPECT_EQ(L"Выбрано: 2 из 3", Text(installed, IDC_SELECTION_CAPTION));
    EXPECT_EQ(L"Будет загружено: 3 пакета общим объемом 1.5 Мб.", Text(installed, IDC_DOWNLOAD_CAPTION));
    host->view().GetQueuedPackets().insert("viewer-1.5");
    installed->UpdateSelectionCaption();
    installed->UpdateDownloadCaption();
    EXPECT_EQ(L"Выбрано: 2 из 3", Text(installed, IDC_SELECTION_CAPTION));
    EXPECT_EQ(L"Будет загружено: 2 пакета общим объемом 1.0 Мб.", Text(installed, IDC_DOWNLOAD_CAPTION));
    host->view().SwitchScreen(CMainView::kScreenDownloads);
    MainScreenDownloads* downloads = host->Screen<MainScreenDownloads>(CMainView::kScreenDownloads);
    ASSERT_EQ(2u, downloads->pending_rows().size());
    EXPECT_EQ(L"Офисный пакет", downloads->pending_rows()[0]->GetKey());
    EXPECT_EQ(L"Программа обновлений", downloads->pending_rows()[1]->GetKey());
}

// Installers of 3 Гб each: the rows and the caption keep their sizes whole, above 2 and 4 Гб.
TEST_F(PacketScreensTest, SizesAboveTwoAndFourGigabytesStayWhole) {
    service.new_installs = {"atlas-2025.1", "relief-2025.1"};
    Open();
    host->view().SwitchScreen(CMainView::kScreenNewInstalls);
    ASSERT_EQ(2u, fresh->rows.size());
    EXPECT_NE(std::wstring::npos, fresh->rows[0]->GetHtml(false).find(L"3.0 Гб"));
    checked().SetChecked("atlas-2025.1", true);
    EXPECT_EQ(L"Будет загружено: 1 пакет общим объемом 3.0 Гб.", Text(fresh, IDC_DOWNLOAD_CAPTION));
    checked().SetChecked("relief-2025.1", true);
    EXPECT_EQ(L"Будет загружено: 2 пакета общим объемом 6.0 Гб.", Text(fresh, IDC_DOWNLOAD_CAPTION));
}

TEST_F(PacketScreensTest, LinksSwitchScreens) {
    Open();
    Command(installed, IDC_NEXT_STEP);
    EXPECT_EQ(CMainView::kScreenNewInstalls, host->view().GetCurrentScreenNumber());
    Command(fresh, IDC_NEXT_STEP);
    EXPECT_EQ(CMainView::kScreenDownloads, host->view().GetCurrentScreenNumber());
    host->view().SwitchScreen(CMainView::kScreenInstalled);
    Command(installed, IDC_MORE);
    EXPECT_EQ(CMainView::kScreenDownloads, host->view().GetCurrentScreenNumber());
}

TEST_F(PacketScreensTest, RefreshCycleRefillsAfterTheSynchronisation) {
    Open();
    FinishSync();  // nothing pending yet: no notification
    EXPECT_FALSE(RefreshEnabled(installed));

    UpdateLocker::SyncInfoWithServer(false);  // what start-up does
    service.installed.resize(2);
    FinishSync();
    EXPECT_TRUE(RefreshEnabled(installed));
    EXPECT_TRUE(RefreshEnabled(fresh));
    EXPECT_EQ(L"", installed->list().list_box()->empty_text);
    EXPECT_EQ(2u, installed->rows.size());
    EXPECT_EQ(L"Выбрано: 0 из 2", Text(installed, IDC_SELECTION_CAPTION));

    // The selected row survives showing the screen again, not a refill.
    checked().SetChecked("office-2.0", true);
    SendMessageW(installed->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_REFRESH, BN_CLICKED),
                 reinterpret_cast<LPARAM>(installed->GetItem(IDC_REFRESH)));
    ASSERT_EQ(2u, service.sync_requests.size());
    EXPECT_TRUE(service.sync_requests[1]);  // forced
    EXPECT_FALSE(RefreshEnabled(installed));
    EXPECT_FALSE(RefreshEnabled(fresh));
    EXPECT_EQ(L"Выполняется синхронизация с сервером", installed->list().list_box()->empty_text);
    EXPECT_EQ(L"Выполняется синхронизация с сервером", fresh->list().list_box()->empty_text);
    EXPECT_TRUE(host->SaveScreenshot(L"installed_screen_sync.bmp"));
    FinishSync();
    EXPECT_TRUE(RefreshEnabled(installed));
    EXPECT_TRUE(checked().IsChecked("office-2.0"));  // checks survive refills
    EXPECT_EQ(L"Выбрано: 1 из 2", Text(installed, IDC_SELECTION_CAPTION));
}

TEST_F(PacketScreensTest, AFailedRefreshRequestGivesTheButtonsBack) {
    Open();
    UpdateLocker::SyncInfoWithServer(false);
    FinishSync();
    service.sync_hr = E_FAIL;
    SendMessageW(installed->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_REFRESH, BN_CLICKED),
                 reinterpret_cast<LPARAM>(installed->GetItem(IDC_REFRESH)));
    EXPECT_FALSE(UpdateLocker::IsSyncPending());
    PumpMessages();
    EXPECT_TRUE(RefreshEnabled(installed));
    EXPECT_TRUE(RefreshEnabled(fresh));
    EXPECT_EQ(L"", installed->list().list_box()->empty_text);
    EXPECT_EQ(L"", fresh->list().list_box()->empty_text);
    EXPECT_EQ(5u, installed->rows.size());
}

TEST_F(PacketScreensTest, ABadDescriptionEmptiesTheWholeList) {
    service.installed.insert(service.installed.begin() + 1, UpdateEntry{"broken-1.0", true, 5});
    Open();
    EXPECT_TRUE(installed->rows.empty());
    EXPECT_TRUE(installed->list().presenters().empty());
    EXPECT_EQ(0, installed->list().list_box()->Count());
    EXPECT_EQ(L"Выбрано: 0 из 0", Text(installed, IDC_SELECTION_CAPTION));
}

TEST_F(PacketScreensTest, NoListFromTheServiceShowsTheConnectionError) {
    service.new_installs_hr = E_FAIL;
    Open();
    UpdateLocker::SyncInfoWithServer(false);
    FinishSync();
    host->view().SwitchScreen(CMainView::kScreenNewInstalls);
    EXPECT_TRUE(fresh->rows.empty());
    EXPECT_EQ(L"Ошибка подключения к серверу", fresh->list().list_box()->empty_text);
}

TEST_F(PacketScreensTest, FilledScreenPicture) {
    Open();
    UpdateLocker::SyncInfoWithServer(false);
    FinishSync();
    checked().SetChecked("office-2.0", true);
    host->view().GetQueuedPackets().insert("viewer-1.5");
    installed->ShowRows();
    // Select the map row so that its details show.
    PacketsListMaster& list = installed->list();
    HWND lb = list.list_box()->hwnd();
    for (int i = 0; i < list.list_box()->Count(); ++i) {
        auto* info = list.list_box()->ItemData(i);
        if (info->presentation.source->GetKey().find(L"Карта") == 0) {
            SendMessageW(lb, LB_SETCURSEL, WPARAM(i), 0);
            list.OnSelChange();
            PumpMessages();
        }
    }
    ASSERT_TRUE(list.selected());
    EXPECT_TRUE(host->SaveScreenshot(L"installed_screen.bmp"));
    std::wstring html = installed->rows[1]->GetHtml(false);
    EXPECT_NE(std::wstring::npos, html.find(L"(Выполняется обновление)"));
}

}  // namespace
