// The downloads screen: the service's "download_state" text, the overall progress and summary,
// the pending rows from the packet screens' checks, the start of downloads and the hand-over
// to the service's self-update.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <boost/weak_ptr.hpp>

#include "base/exception.h"
#include "downloads_screen.h"
#include "packet_screens.h"
#include "screens_resource.h"
#include "screens_test_support.h"
#include "testsupport.h"
#include "update_locker.h"

using namespace screentest;

namespace {

std::string Narrow(const std::wstring& w) { return testsupport::Ansi(w); }

TEST(ParseDownloadStateTest, ReadsTheServicesOwnText) {
    std::wstring text = StatusText({{"office-2.0", "download", 42, "", true},
                                    {"viewer-1.5", "install_error", -1, "C:\\ProgramData\\Orvan\\Repository\\Install\\viewer-1.5.msi", true},
                                    {"fonts-1.0", "complete", -1, "", true}});
    std::vector<DownloadStateRecord> records = ParseDownloadState(Narrow(text));
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ("office-2.0", records[0].name);
    EXPECT_EQ(1, records[0].state);
    EXPECT_EQ(42, records[0].percent);
    EXPECT_EQ(InfoPath("office-2.0"), records[0].info_path);
    EXPECT_EQ("", records[0].msi_path);
    EXPECT_EQ(5, records[1].state);
    EXPECT_EQ(0, records[1].percent);
    EXPECT_EQ("C:\\ProgramData\\Orvan\\Repository\\Install\\viewer-1.5.msi", records[1].msi_path);
    EXPECT_EQ(3, records[2].state);
}

TEST(ParseDownloadStateTest, StateNames) {
    const char* names[] = {"prepare", "download", "install", "complete", "download_error", "install_error",
                           "apply_delta_error"};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(i, DownloadStateFromName(testsupport::Wide(names[i]))) << names[i];
    EXPECT_EQ(0, DownloadStateFromName(L"Complete"));
    EXPECT_EQ(0, DownloadStateFromName(L"finished"));
}

TEST(ParseDownloadStateTest, MalformedPacketsAreLeftOutAlone) {
    std::string text =
        "<download_state>\n"
        "<packet><name>a-1</name><state>prepare</state><info_path>C:\\a-1.info</info_path></packet>\n"
        "<packet><name>b-1</name><state>download</state></packet>\n"                                  // no info_path
        "<packet><cur_percent>12x</cur_percent><name>c-1</name><state>download</state><info_path>c</info_path></packet>\n"
        "<packet><cur_percent></cur_percent><name>d-1</name><state>download</state><info_path>d</info_path></packet>\n"
        "<packet><name></name><state>bogus</state><info_path>e</info_path></packet>\n"
        "<other><name>f-1</name><state>complete</state><info_path>f</info_path></other>\n"
        "<packet><cur_percent> 7 </cur_percent><name>g-1</name><state>download</state><info_path>g</info_path></packet>\n"
        "</download_state>\n";
    std::vector<DownloadStateRecord> records = ParseDownloadState(text);
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ("a-1", records[0].name);
    EXPECT_EQ("", records[1].name);  // an element without text is an empty string
    EXPECT_EQ(0, records[1].state);  // an unknown state name reads as prepare
    EXPECT_EQ("g-1", records[2].name);
    EXPECT_EQ(7, records[2].percent);
}

// A percentage past the whole (bytes counted against a description's size that is a little short)
// reads as the whole, so no row shows more than 100 %.
TEST(ParseDownloadStateTest, PercentagesAreLimitedToTheWhole) {
    const std::vector<DownloadStateRecord> records = ParseDownloadState(
        "<download_state>\n"
        "<packet><cur_percent>101</cur_percent><name>a-1</name><state>download</state><info_path>a</info_path></packet>\n"
        "<packet><cur_percent>100</cur_percent><name>b-1</name><state>download</state><info_path>b</info_path></packet>\n"
        "<packet><cur_percent>-3</cur_percent><name>c-1</name><state>download</state><info_path>c</info_path></packet>\n"
        "</download_state>\n");
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(100, records[0].percent);
    EXPECT_EQ(100, records[1].percent);
    EXPECT_EQ(0, records[2].percent);
}

TEST(ParseDownloadStateTest, BrokenTextOrMissingRootThrows) {
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"<download_state><packet>", "Ошибка при разборе XML: <download_state><packet>"},
        {"", "Ошибка при разборе XML: "},
        {"<state_of_downloads/>", "Не найден базовый элемент download_state"},
    };
    for (const Case& c : cases) {
        try {
            ParseDownloadState(c.text);
            ADD_FAILURE() << c.text;
        } catch (const basalt::exception& e) {
            EXPECT_EQ(c.message, e.what());
        }
    }
    std::string deep;
    for (int i = 0; i < 2000; ++i) deep += "<a>";
    EXPECT_THROW(ParseDownloadState("<download_state>" + deep), basalt::exception);
    EXPECT_TRUE(ParseDownloadState("<download_state>\n</download_state>\n").empty());
}

class DownloadsScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        service.installed = {{"office-2.0", true, 1048576}, {"fonts-1.0", false, 0}};
        service.new_installs = {"viewer-1.5", "citymap-2024.1"};
    }
    void Open() {
        host.reset(new Host(&service));
        downloads = host->Screen<MainScreenDownloads>(CMainView::kScreenDownloads);
        ASSERT_TRUE(downloads);
        // The start-up synchronisation ends: both packet screens fill.
        UpdateLocker::SyncInfoWithServer(false);
        service.sync_in_progress = false;
        UpdateLocker::IsSyncInProgress();
        PumpMessages();
    }
    void ShowDownloads() {
        host->view().SwitchScreen(CMainView::kScreenDownloads);
        PumpMessages();
    }
    void Status(const std::vector<StatusPacket>& packets) { service.status = StatusText(packets); }
    void Tick() {
        SendMessageW(downloads->hwnd(), WM_TIMER, IDT_DOWNLOADS_REFRESH, 0);
        PumpMessages();
    }
    std::wstring Text(int id) { return WindowText(downloads->GetItem(id)); }
    bool Visible(int id) { return IsWindowVisible(downloads->GetItem(id)) != FALSE; }
    bool Enabled(int id) { return IsWindowEnabled(downloads->GetItem(id)) != FALSE; }
    void TearDown() override {
        host.reset();
        EXPECT_EQ(0, LiveFakeObjects());
    }

    FakeService service;
    std::unique_ptr<Host> host;
    MainScreenDownloads* downloads = nullptr;
};

TEST_F(DownloadsScreenTest, OverallProgressAndSummaryFollowTheStates) {
    Open();
    ShowDownloads();
    EXPECT_EQ(L"", Text(IDC_DOWNLOAD_CAPTION));  // nothing known yet
    EXPECT_FALSE(Visible(IDC_PROGRESS));
    struct Case {
        std::vector<StatusPacket> packets;
        int percent;
        int state;
        std::wstring caption;
    } cases[] = {
        {{{"office-2.0", "download", 50}}, 40, 1, L"Происходит скачка и установка пакетов. Вы можете загрузить новые пакеты."},
        {{{"office-2.0", "prepare"}, {"viewer-1.5", "complete"}}, 55, 1,
         L"Происходит скачка и установка пакетов. Вы можете загрузить новые пакеты."},
        {{{"office-2.0", "install"}, {"viewer-1.5", "download", 100}}, 70, 1,
         L"Происходит скачка и установка пакетов. Вы можете загрузить новые пакеты."},
        {{{"office-2.0", "complete"}, {"viewer-1.5", "complete"}}, 100, 2, L"Установка выбранных пакетов завершена."},
        {{{"office-2.0", "complete"}, {"viewer-1.5", "install_error", -1, TempInstaller("v.msi")}}, 100, 3,
         L"Установка выбранных пакетов завершена с ошибками."},
    };
    for (const Case& c : cases) {
        Status(c.packets);
        Tick();
        EXPECT_EQ(c.state, downloads->screen_state());
        EXPECT_EQ(c.caption, Text(IDC_DOWNLOAD_CAPTION));
        EXPECT_EQ(c.state == 1, Visible(IDC_PROGRESS));
        EXPECT_EQ(c.state == 1, Visible(IDC_PROGRESS_TEXT));
        EXPECT_EQ(c.state == 3, downloads->can_install());
        if (c.state == 1) {
            EXPECT_EQ(L"Выполнено: " + std::to_wstring(c.percent) + L" %", Text(IDC_PROGRESS_TEXT));
            EXPECT_EQ(c.percent, int(SendMessageW(downloads->GetItem(IDC_PROGRESS), PBM_GETPOS, 0, 0)));
        }
    }
    // The failed row offers the manual repeat only while the screen says "with errors".
    ASSERT_EQ(2u, downloads->downloading_rows().size());
    std::wstring failed = downloads->downloading_rows()[1]->GetHtml(false);
    EXPECT_NE(std::wstring::npos, failed.find(L"href=reinstall"));
    Status({{"viewer-1.5", "install_error", -1, TempInstaller("v.msi")}, {"citymap-2024.1", "download", 10}});
    Tick();
    EXPECT_EQ(std::wstring::npos, downloads->downloading_rows()[0]->GetHtml(false).find(L"href=reinstall"));
    // Every reported packet counts as handed to the service.
    EXPECT_EQ(1u, host->view().GetQueuedPackets().count("office-2.0"));
    EXPECT_EQ(1u, host->view().GetQueuedPackets().count("citymap-2024.1"));
}

TEST_F(DownloadsScreenTest, BadPacketsDoNotCountAndAFailedStatusEmptiesTheRows) {
    Open();
    ShowDownloads();
    service.status =
        L"<download_state>\n<packet><cur_percent>x</cur_percent><name>office-2.0</name><state>download</state><info_path>" +
        InfoPathW("office-2.0") + L"</info_path></packet>\n<packet><name>viewer-1.5</name><state>complete</state><info_path>" +
        InfoPathW("viewer-1.5") + L"</info_path></packet>\n</download_state>\n";
    Tick();
    EXPECT_EQ(2, downloads->screen_state());  // only the completed packet is left
    EXPECT_EQ(1u, downloads->downloading_rows().size());
    // A description that does not verify drops only its own row; the packet still counts.
    Status({{"broken-1.0", "download", 0}, {"viewer-1.5", "complete"}});
    Tick();
    EXPECT_EQ(1u, downloads->downloading_rows().size());
    EXPECT_EQ(1, downloads->screen_state());
    EXPECT_EQ(55, downloads->overall_percent());
    service.status_hr = E_FAIL;
    Tick();
    EXPECT_TRUE(downloads->downloading_rows().empty());
    EXPECT_EQ(1, downloads->screen_state());  // kept from before
    service.status_hr = S_OK;
    service.status = L"<nothing/>";
    Tick();
    EXPECT_TRUE(downloads->downloading_rows().empty());
}

TEST_F(DownloadsScreenTest, DownloadingRowsKeepTheirObjectsWhileReported) {
    Open();
    ShowDownloads();
    Status({{"office-2.0", "download", 10}});
    Tick();
    ASSERT_EQ(1u, downloads->downloading_rows().size());
    boost::shared_ptr<IHtmlInfoSource> row = downloads->downloading_rows()[0];
    auto* d = dynamic_cast<client_downloading_packet_info*>(row.get());
    ASSERT_TRUE(d);
    EXPECT_NE(std::wstring::npos, d->GetHtml(false).find(L"Загружается&nbsp;(10%)"));
    d->installed = true;  // what a manual repeat leaves
    Status({{"office-2.0", "install_error", -1, TempInstaller("o.msi")}});
    Tick();
    ASSERT_EQ(1u, downloads->downloading_rows().size());
    EXPECT_EQ(row, downloads->downloading_rows()[0]);
    EXPECT_EQ(5, d->status_record.state);
    EXPECT_EQ(TempInstaller("o.msi"), d->status_record.msi_path);
    EXPECT_TRUE(d->installed);
    Status({});
    Tick();
    EXPECT_TRUE(downloads->downloading_rows().empty());
}

TEST_F(DownloadsScreenTest, CheckedPacketsBecomePendingAndStartInOneRequest) {
    Open();
    CheckedMaster& checked = host->view().GetCheckedMaster();
    checked.SetChecked("office-2.0", true);
    checked.SetChecked("viewer-1.5", true);
    checked.SetChecked("fonts-1.0", false);
    ShowDownloads();
    ASSERT_EQ(2u, downloads->pending_rows().size());
    EXPECT_EQ(L"Офисный пакет", downloads->pending_rows()[0]->GetKey());
    EXPECT_EQ(L"Просмотрщик", downloads->pending_rows()[1]->GetKey());
    EXPECT_TRUE(Enabled(IDC_START_DOWNLOAD));
    // Unchecking every pending packet disables the button at once.
    checked.SetChecked("office-2.0", false);
    checked.SetChecked("viewer-1.5", false);
    EXPECT_FALSE(Enabled(IDC_START_DOWNLOAD));
    checked.SetChecked("office-2.0", true);
    checked.SetChecked("viewer-1.5", true);
    EXPECT_TRUE(Enabled(IDC_START_DOWNLOAD));

    // A refused request changes nothing: the user can press again.
    service.download_hr = E_FAIL;
    SendMessageW(downloads->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_START_DOWNLOAD, BN_CLICKED),
                 reinterpret_cast<LPARAM>(downloads->GetItem(IDC_START_DOWNLOAD)));
    ASSERT_EQ(1u, service.download_requests.size());
    EXPECT_EQ(2u, downloads->pending_rows().size());
    EXPECT_TRUE(host->view().GetQueuedPackets().empty());
    EXPECT_TRUE(Enabled(IDC_START_DOWNLOAD));

    service.download_hr = S_OK;
    Status({{"office-2.0", "prepare"}, {"viewer-1.5", "prepare"}});
    SendMessageW(downloads->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_START_DOWNLOAD, BN_CLICKED),
                 reinterpret_cast<LPARAM>(downloads->GetItem(IDC_START_DOWNLOAD)));
    ASSERT_EQ(2u, service.download_requests.size());
    EXPECT_EQ((std::vector<std::wstring>{L"office-2.0", L"viewer-1.5"}), service.download_requests[1]);
    EXPECT_TRUE(downloads->pending_rows().empty());
    EXPECT_EQ(2u, downloads->downloading_rows().size());
    EXPECT_EQ(2u, host->view().GetQueuedPackets().size());
    EXPECT_FALSE(Enabled(IDC_START_DOWNLOAD));
    // The list shows them under "В процессе загрузки", sharing the packet screens' rows.
    EXPECT_EQ(" -00:DLSTATE", downloads->list().combo_box()->GetSelectedKey());
    auto* office = dynamic_cast<client_downloading_packet_info*>(downloads->downloading_rows()[0].get());
    ASSERT_TRUE(office);
    MainScreenInstalled* installed = host->Screen<MainScreenInstalled>(CMainView::kScreenInstalled);
    ASSERT_TRUE(installed);
    EXPECT_EQ(office->packet.get(), installed->rows[0].get());

    // Shown again: queued packets are no longer pending; the downloading rows stay.
    host->view().SwitchScreen(CMainView::kScreenInstalled);
    EXPECT_TRUE(downloads->pending_rows().empty());
    ShowDownloads();
    EXPECT_TRUE(downloads->pending_rows().empty());
    EXPECT_EQ(2u, downloads->downloading_rows().size());
    EXPECT_TRUE(host->SaveScreenshot(L"downloads_screen.bmp"));
}

// Clicks the checkbox of the row shown for source in list, where the row draws it, as a user does;
// false when the list does not show the row or its box.
bool ClickRowBox(PacketsListMaster& list, const boost::shared_ptr<IHtmlInfoSource>& source) {
    UpdateWindow(list.list_box()->hwnd());
    PumpMessages();
    PacketsListMaster::PresenterInfo* row = nullptr;
    for (int i = 0; i < list.list_box()->Count(); ++i)
        if (list.list_box()->ItemData(i)->presentation.source == source) row = list.list_box()->ItemData(i);
    if (!row || !row->presentation.element) return false;
    htmlkit::Element box = row->presentation.element->GetRoot().FindById(L"check_button");
    if (!box) return false;
    const RECT at = box.GetLocation();
    RECT page = {};
    if (!list.list_box()->PageRect(row->index, page)) return false;
    const LPARAM point = MAKELPARAM(page.left + (at.left + at.right) / 2, page.top + (at.top + at.bottom) / 2);
    SendMessageW(list.list_box()->hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, point);
    SendMessageW(list.list_box()->hwnd(), WM_LBUTTONUP, 0, point);
    PumpMessages();
    return true;
}

// A waiting row shows its packet's check but cannot be unticked there: the box takes no click and
// the packet still goes with the start button.
TEST_F(DownloadsScreenTest, AWaitingRowsBoxCannotBeUnticked) {
    Open();
    host->view().GetCheckedMaster().SetChecked("office-2.0", true);
    ShowDownloads();
    ASSERT_EQ(1u, downloads->pending_rows().size());
    ASSERT_TRUE(ClickRowBox(downloads->list(), downloads->pending_rows()[0]));
    EXPECT_TRUE(host->view().GetCheckedMaster().IsChecked("office-2.0"));
    SendMessageW(downloads->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_START_DOWNLOAD, BN_CLICKED),
                 reinterpret_cast<LPARAM>(downloads->GetItem(IDC_START_DOWNLOAD)));
    ASSERT_EQ(1u, service.download_requests.size());
    EXPECT_EQ(std::vector<std::wstring>{L"office-2.0"}, service.download_requests[0]);
}

// A packet whose road ends in an error leaves the queued ones: its row on the packet screen is no
// longer "(Выполняется обновление)" and disabled, and the user can pick it and start it again.
// Started again, the service shows it at once on its new road: it is queued and waiting, its box
// takes no click, and its row on the downloads screen shows the new road, not the old error.
TEST_F(DownloadsScreenTest, APacketThatFailedCanBePickedAgainAndItsRetryIsQueuedAndWaiting) {
    Open();
    CheckedMaster& checked = host->view().GetCheckedMaster();
    checked.SetChecked("viewer-1.5", true);
    ShowDownloads();
    Status({{"viewer-1.5", "download", 10}});
    SendMessageW(downloads->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_START_DOWNLOAD, BN_CLICKED),
                 reinterpret_cast<LPARAM>(downloads->GetItem(IDC_START_DOWNLOAD)));
    MainScreenNewInstalls* fresh = host->Screen<MainScreenNewInstalls>(CMainView::kScreenNewInstalls);
    ASSERT_TRUE(fresh);
    auto row_of = [&](const std::string& name) -> boost::shared_ptr<client_new_install_packet_info> {
        for (const auto& r : fresh->rows)
            if (r->GetFullName() == name) return r;
        return nullptr;
    };
    ASSERT_TRUE(row_of("viewer-1.5"));
    EXPECT_NE(std::wstring::npos, row_of("viewer-1.5")->GetHtml(false).find(L"(Выполняется обновление)"));

    Status({{"viewer-1.5", "download_error"}});
    Tick();
    EXPECT_FALSE(host->view().GetQueuedPackets().count("viewer-1.5"));
    EXPECT_FALSE(checked.IsChecked("viewer-1.5"));
    const std::wstring page = row_of("viewer-1.5")->GetHtml(false);
    EXPECT_EQ(std::wstring::npos, page.find(L"(Выполняется обновление)"));
    EXPECT_EQ(std::wstring::npos, page.find(L"disabled"));
    EXPECT_EQ(L"Установка выбранных пакетов завершена с ошибками.", Text(IDC_DOWNLOAD_CAPTION));
    // A later report of the same failure leaves a new pick alone; the pick is made on the packet
    // screen, with the row's own box.
    host->view().SwitchScreen(CMainView::kScreenNewInstalls);
    PumpMessages();
    ASSERT_TRUE(ClickRowBox(fresh->list(), row_of("viewer-1.5")));
    EXPECT_TRUE(checked.IsChecked("viewer-1.5"));
    EXPECT_EQ(L"Выбрано: 1 из 2", WindowText(fresh->GetItem(IDC_SELECTION_CAPTION)));
    ShowDownloads();
    Tick();
    EXPECT_TRUE(checked.IsChecked("viewer-1.5"));
    ASSERT_EQ(1u, downloads->pending_rows().size());
    EXPECT_TRUE(Enabled(IDC_START_DOWNLOAD));

    // Started again: the service answers with the road's beginning at once.
    Status({{"viewer-1.5", "prepare"}});
    SendMessageW(downloads->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_START_DOWNLOAD, BN_CLICKED),
                 reinterpret_cast<LPARAM>(downloads->GetItem(IDC_START_DOWNLOAD)));
    ASSERT_EQ(2u, service.download_requests.size());
    EXPECT_EQ(std::vector<std::wstring>{L"viewer-1.5"}, service.download_requests[1]);
    EXPECT_TRUE(downloads->pending_rows().empty());
    ASSERT_EQ(1u, downloads->downloading_rows().size());
    EXPECT_NE(std::wstring::npos, downloads->downloading_rows()[0]->GetHtml(false).find(L"Подготавливается"));
    EXPECT_EQ(L"Происходит скачка и установка пакетов. Вы можете загрузить новые пакеты.", Text(IDC_DOWNLOAD_CAPTION));
    EXPECT_FALSE(Enabled(IDC_START_DOWNLOAD));
    Status({{"viewer-1.5", "download", 30}});
    Tick();
    EXPECT_NE(std::wstring::npos, downloads->downloading_rows()[0]->GetHtml(false).find(L"Загружается&nbsp;(30%)"));
    EXPECT_TRUE(host->view().GetQueuedPackets().count("viewer-1.5"));
    EXPECT_TRUE(checked.IsChecked("viewer-1.5"));

    // On the packet screen it is on its way: checked, disabled, and its box takes no click.
    host->view().SwitchScreen(CMainView::kScreenNewInstalls);
    PumpMessages();
    const std::wstring queued = row_of("viewer-1.5")->GetHtml(false);
    EXPECT_NE(std::wstring::npos, queued.find(L"(Выполняется обновление)"));
    EXPECT_NE(std::wstring::npos, queued.find(L"checked=true disabled=true"));
    ASSERT_TRUE(ClickRowBox(fresh->list(), row_of("viewer-1.5")));
    EXPECT_TRUE(checked.IsChecked("viewer-1.5"));
    EXPECT_EQ(L"Выбрано: 1 из 2", WindowText(fresh->GetItem(IDC_SELECTION_CAPTION)));
    EXPECT_EQ(L"Нет выбранных пакетов для загрузки", WindowText(fresh->GetItem(IDC_DOWNLOAD_CAPTION)));
    ShowDownloads();
    EXPECT_TRUE(downloads->pending_rows().empty());
    EXPECT_FALSE(Enabled(IDC_START_DOWNLOAD));
}

// A hidden update that "Выбрать все" checked on the installed screen is listed on the downloads
// screen, counted there and sent with the start button.
TEST_F(DownloadsScreenTest, AHiddenUpdateCheckedBySelectAllIsListedAndSent) {
    service.installed.push_back({"tannix-3.0", true, 1000});
    Open();
    MainScreenInstalled* installed = host->Screen<MainScreenInstalled>(CMainView::kScreenInstalled);
    ASSERT_TRUE(installed);
    host->view().SwitchScreen(CMainView::kScreenInstalled);
    SendMessageW(installed->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_SELECT_ALL, 0),
                 reinterpret_cast<LPARAM>(installed->GetItem(IDC_SELECT_ALL)));
    EXPECT_TRUE(host->view().GetCheckedMaster().IsChecked("tannix-3.0"));
    EXPECT_EQ(L"Выбрано: 1 из 1", WindowText(installed->GetItem(IDC_SELECTION_CAPTION)));
    EXPECT_EQ(L"Будет загружено: 2 пакета общим объемом 1.0 Мб.", WindowText(installed->GetItem(IDC_DOWNLOAD_CAPTION)));

    ShowDownloads();
    ASSERT_EQ(2u, downloads->pending_rows().size());
    std::set<std::wstring> listed;
    for (const auto& presenter : downloads->list().presenters()) listed.insert(presenter->presentation.source->GetKey());
    EXPECT_EQ(1u, listed.count(L"Программа обновлений"));
    EXPECT_EQ(1u, listed.count(L"Офисный пакет"));
    SendMessageW(downloads->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_START_DOWNLOAD, BN_CLICKED),
                 reinterpret_cast<LPARAM>(downloads->GetItem(IDC_START_DOWNLOAD)));
    ASSERT_EQ(1u, service.download_requests.size());
    EXPECT_EQ((std::vector<std::wstring>{L"office-2.0", L"tannix-3.0"}), service.download_requests[0]);
}

struct RunnerLog {
    static std::vector<std::pair<HWND, std::wstring>>& runs() {
        static std::vector<std::pair<HWND, std::wstring>> r;
        return r;
    }
    static void Record(HWND owner, const std::wstring& msi) { runs().push_back(std::make_pair(owner, msi)); }
};

TEST_F(DownloadsScreenTest, TheReinstallLinkOfAFailedRowRunsTheInstallerAndAsksTheService) {
    Open();
    ShowDownloads();
    MainScreenDownloads::ManualInstallRunner previous = MainScreenDownloads::SetManualInstallRunner(&RunnerLog::Record);
    RunnerLog::runs().clear();
    Status({{"office-2.0", "install_error", -1, TempInstaller("office-2.0.msi")}});
    Tick();
    ASSERT_EQ(3, downloads->screen_state());
    // Click the link where the row shows it.
    PacketsListMaster& list = downloads->list();
    HWND lb = list.list_box()->hwnd();
    UpdateWindow(lb);
    PacketsListMaster::PresenterInfo* row = nullptr;
    for (int i = 0; i < list.list_box()->Count(); ++i)
        if (dynamic_cast<client_downloading_packet_info*>(list.list_box()->ItemData(i)->presentation.source.get()))
            row = list.list_box()->ItemData(i);
    ASSERT_TRUE(row && row->presentation.element);
    RECT link = {};
    row->presentation.element->GetRoot().Visit([&](const htmlkit::Element& e) {
        if (e.GetTagName() != L"a") return false;
        link = e.GetLocation();
        return true;
    });
    ASSERT_LT(link.left, link.right);
    RECT page = {};
    ASSERT_TRUE(list.list_box()->PageRect(row->index, page));
    POINT at = {page.left + (link.left + link.right) / 2, page.top + (link.top + link.bottom) / 2};
    service.packet_installed = true;
    SendMessageW(lb, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(at.x, at.y));
    SendMessageW(lb, WM_LBUTTONUP, 0, MAKELPARAM(at.x, at.y));
    PumpMessages();
    MainScreenDownloads::SetManualInstallRunner(previous);
    ASSERT_EQ(1u, RunnerLog::runs().size());
    EXPECT_EQ(testsupport::Wide(TempInstaller("office-2.0.msi")), RunnerLog::runs()[0].second);
    EXPECT_EQ(host->frame(), RunnerLog::runs()[0].first);
    EXPECT_EQ((std::vector<std::wstring>{L"office-2.0"}), service.installed_questions);
    auto* d = dynamic_cast<client_downloading_packet_info*>(row->presentation.source.get());
    EXPECT_TRUE(d->installed);
    EXPECT_FALSE(list.selected());  // the link took the click
}

// While the wait dialog runs its loop, a status refresh that no longer lists the packet drops
// the row from the list; the row's own link handling must still end safely.
struct RefreshingRunner {
    static FakeService* service;
    static MainScreenDownloads* screen;
    static boost::weak_ptr<IHtmlInfoSource> row;
    static bool row_alive_after_refresh;
    static void Run(HWND, const std::wstring&) {
        service->status = L"<download_state>\n</download_state>\n";
        SendMessageW(screen->hwnd(), WM_TIMER, IDT_DOWNLOADS_REFRESH, 0);
        row_alive_after_refresh = !row.expired();
    }
};
FakeService* RefreshingRunner::service = nullptr;
MainScreenDownloads* RefreshingRunner::screen = nullptr;
boost::weak_ptr<IHtmlInfoSource> RefreshingRunner::row;
bool RefreshingRunner::row_alive_after_refresh = false;

TEST_F(DownloadsScreenTest, ARowDroppedWhileItsInstallerRunsEndsItsLinkSafely) {
    Open();
    ShowDownloads();
    RefreshingRunner::service = &service;
    RefreshingRunner::screen = downloads;
    MainScreenDownloads::ManualInstallRunner previous = MainScreenDownloads::SetManualInstallRunner(&RefreshingRunner::Run);
    Status({{"office-2.0", "install_error", -1, TempInstaller("o.msi")}});
    Tick();
    PacketsListMaster& list = downloads->list();
    PacketsListMaster::PresenterInfo* row = nullptr;
    for (const auto& p : list.presenters())
        if (dynamic_cast<client_downloading_packet_info*>(p->presentation.source.get())) row = p.get();
    ASSERT_TRUE(row);
    boost::weak_ptr<IHtmlInfoSource> watch = row->presentation.source;
    RefreshingRunner::row = watch;
    row->presentation.OnLink(L"reinstall");
    MainScreenDownloads::SetManualInstallRunner(previous);
    EXPECT_TRUE(list.presenters().empty());
    EXPECT_TRUE(RefreshingRunner::row_alive_after_refresh);  // the list let go, the call did not
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ((std::vector<std::wstring>{L"office-2.0"}), service.installed_questions);
}

TEST_F(DownloadsScreenTest, TicksOfAHiddenScreenAreIgnored) {
    Open();
    Status({{"office-2.0", "download", 50}});
    Tick();
    EXPECT_TRUE(downloads->downloading_rows().empty());
    EXPECT_EQ(0, downloads->screen_state());
    EXPECT_NE(0u, downloads->timer_id());
}

TEST_F(DownloadsScreenTest, SelfUpdateHandsOverWhenTheUpdatersPacketIsInstalled) {
    Open();
    ShowDownloads();
    Status({{"tannix-3.0", "download", 30}});
    downloads->SetSelfUpdatePacket(L"tannix-3.0");
    EXPECT_TRUE(UpdateLocker::GetService());
    EXPECT_NE(0u, downloads->timer_id());
    EXPECT_TRUE(IsWindowVisible(host->frame()));
    // The hidden meta-category is listed on this screen.
    EXPECT_EQ(1u, downloads->list().presenters().size());

    Status({{"tannix-3.0", "install"}});
    Tick();
    EXPECT_FALSE(UpdateLocker::GetService());
    EXPECT_EQ(0u, downloads->timer_id());
    EXPECT_FALSE(IsWindowVisible(host->frame()));
    EXPECT_EQ(1u, downloads->downloading_rows().size());
    // Later calls fail inside their wrappers and are dropped.
    downloads->RefreshStatus();
    EXPECT_TRUE(downloads->downloading_rows().empty());
    ShowWindow(host->frame(), SW_SHOW);
}

// The service's copy never closes the hidden window: after the bound it shows again on this
// screen, says that the installation failed, and connects to the service as soon as it is back.
FakeService* g_returning_service = nullptr;
int g_reconnects = 0;
bool ReconnectToReturningService() {
    ++g_reconnects;
    if (!g_returning_service) return false;
    UpdateLocker::SetService(VeskClientUpdaterPtr(MakeFakeUpdater(g_returning_service)));
    return true;
}

TEST_F(DownloadsScreenTest, AHandOverNobodyEndsShowsTheWindowAgainWithTheFailureAndReconnects) {
    const UINT previous_wait = MainScreenDownloads::SetHandOverWait(300);
    const MainScreenDownloads::Reconnector previous_reconnect =
        MainScreenDownloads::SetReconnector(&ReconnectToReturningService);
    g_returning_service = nullptr;
    g_reconnects = 0;
    Open();
    ShowDownloads();
    Status({{"tannix-3.0", "install"}});
    downloads->SetSelfUpdatePacket(L"tannix-3.0");
    ASSERT_FALSE(IsWindowVisible(host->frame()));
    EXPECT_TRUE(downloads->waiting_for_handover());

    // The bound passes while the service is away.
    const DWORD start = GetTickCount();
    while (!IsWindowVisible(host->frame()) && GetTickCount() - start < 10000) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        PumpMessages();
    }
    EXPECT_TRUE(IsWindowVisible(host->frame()));
    EXPECT_GE(GetTickCount() - start, 250u);
    EXPECT_FALSE(downloads->waiting_for_handover());
    EXPECT_EQ(CMainView::kScreenDownloads, host->view().GetCurrentScreenNumber());
    EXPECT_EQ(MainScreenDownloads::kFinishedWithErrors, downloads->screen_state());
    EXPECT_EQ(L"Установка выбранных пакетов завершена с ошибками.", Text(IDC_DOWNLOAD_CAPTION));
    EXPECT_EQ(1, g_reconnects);
    EXPECT_FALSE(UpdateLocker::GetService());
    EXPECT_NE(0u, downloads->timer_id());

    // The next tick finds the service back: the old one, which still reports its packet complete.
    // The caption stays with the failure, and the packet no longer hands anything over.
    g_returning_service = &service;
    Status({{"tannix-3.0", "complete"}});
    Tick();
    EXPECT_EQ(2, g_reconnects);
    EXPECT_TRUE(UpdateLocker::GetService());
    EXPECT_EQ(1u, downloads->downloading_rows().size());
    EXPECT_EQ(L"Установка выбранных пакетов завершена с ошибками.", Text(IDC_DOWNLOAD_CAPTION));
    Status({{"tannix-3.0", "install"}});
    Tick();
    EXPECT_TRUE(IsWindowVisible(host->frame()));
    EXPECT_TRUE(UpdateLocker::GetService());
    Tick();
    EXPECT_EQ(2, g_reconnects);  // connected: no further attempt

    MainScreenDownloads::SetReconnector(previous_reconnect);
    MainScreenDownloads::SetHandOverWait(previous_wait);
    g_returning_service = nullptr;
}

}  // namespace
