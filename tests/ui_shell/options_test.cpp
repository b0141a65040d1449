// The settings screen over a fake settings object: what a load shows, the order and values of an
// apply, a failed apply, the question on leaving, the control states, and the custom-server rows
// with their test of a server.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>

#include <memory>

#include "base/owners.h"
#include "dialog.h"
#include "layout_check.h"
#include "main_frame.h"
#include "main_view.h"
#include "resource.h"
#include "screen_options.h"
#include "shell_fakes.h"
#include "text_helpers.h"
#include "update_locker.h"

namespace {

using shelltest::CallLog;

int g_questions = 0;
int g_answer = IDNO;
std::wstring g_question;
std::wstring g_caption;
int Answer(HWND, const std::wstring& text, const std::wstring& caption) {
    ++g_questions;
    g_question = text;
    g_caption = caption;
    return g_answer;
}

// The settings screen as the view's only screen, shown at once.
class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        updater_ = new shelltest::FakeUpdater(&calls_);
        config_ = updater_->config;
        config_->use_default = VARIANT_FALSE;
        config_->servers = {L"http://127.0.0.1:8080/", L"http://127.0.0.1:9090/x"};
        config_->proxy = ProxyTypeCustom;
        config_->proxy_host = L"proxy.local";
        config_->proxy_port = 3128;
        config_->auto_update = VARIANT_TRUE;
        config_->period = PeriodTypeMonth;
        config_->auto_install = VARIANT_TRUE;
        UpdateLocker::SetService(VeskClientUpdaterPtr(platform::ComPtr<IVeskClientUpdater>(updater_)));
        previous_ask_ = MainScreenOptions::SetAskFunction(&Answer);
        g_questions = 0;
        g_answer = IDNO;
        host_ = shelltest::MakeHost(800, 600);
        ASSERT_TRUE(host_);
    }
    void TearDown() override {
        view_.reset();
        ::DestroyWindow(host_);
        MainScreenOptions::SetAskFunction(previous_ask_);
        UpdateLocker::ReleaseService();
        updater_->Release();
    }
    // Creates the view with the settings screen (and a second, empty screen to switch to).
    void MakeView() {
        view_ = std::make_unique<CMainView>(
            [this](int number, UINT dialog, CMainView* view) -> std::unique_ptr<CMainView::IMainScreen> {
                if (number != CMainView::kScreenOptions) return nullptr;
                auto made = std::make_unique<MainScreenOptions>(dialog, view);
                screen_ = made.get();
                return made;
            },
            "");
        ASSERT_TRUE(view_->CreateView(host_, RECT{0, 0, 620, 560}));
        ASSERT_NE(nullptr, screen_);
        ASSERT_TRUE(screen_->hwnd());
    }
    HWND Item(int id) const { return ::GetDlgItem(screen_->hwnd(), id); }
    bool Checked(int id) const { return ::IsDlgButtonChecked(screen_->hwnd(), id) == BST_CHECKED; }
    static bool Visible(HWND window) { return (::GetWindowLongW(window, GWL_STYLE) & WS_VISIBLE) != 0; }
    bool Enabled(int id) const { return ::IsWindowEnabled(Item(id)) != FALSE; }
    std::wstring Text(int id) const { return platform::WindowText(Item(id)); }
    std::wstring PeriodShown() const {
        HWND combo = Item(IDC_OPTIONS_PERIOD);
        const LRESULT sel = ::SendMessageW(combo, CB_GETCURSEL, 0, 0);
        if (sel == CB_ERR) return L"<none>";
        wchar_t text[100] = {};
        ::SendMessageW(combo, CB_GETLBTEXT, sel, reinterpret_cast<LPARAM>(text));
        return text;
    }
    void Click(int id) {
        ::SendMessageW(Item(id), BM_CLICK, 0, 0);
    }
    void SetText(int id, const std::wstring& text) { ::SetWindowTextW(Item(id), text.c_str()); }
    std::vector<CustomServerDlg*> Rows() const { return screen_->GetServerList()->GetRows(); }
    // Presses a row's "Проверить" and runs the messages until its answer shows.
    std::wstring Check(CustomServerDlg* row) {
        ::SendMessageW(row->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_SERVER_CHECK, BN_CLICKED),
                       reinterpret_cast<LPARAM>(::GetDlgItem(row->hwnd(), IDC_SERVER_CHECK)));
        for (int i = 0; i < 1000 && row->checking(); ++i) {
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
            shelltest::Pump();
        }
        wchar_t shown[100] = {};
        ::GetDlgItemTextW(row->hwnd(), IDC_SERVER_RESULT, shown, 100);
        return shown;
    }
    CallLog Puts() const {
        CallLog puts;
        for (const auto& call : calls_)
            if (call.rfind(L"put ", 0) == 0 || call == L"save") puts.push_back(call);
        return puts;
    }

    CallLog calls_;
    shelltest::FakeUpdater* updater_ = nullptr;
    shelltest::FakeConfig* config_ = nullptr;
    MainScreenOptions::AskFunction previous_ask_ = nullptr;
    HWND host_ = nullptr;
    std::unique_ptr<CMainView> view_;
    MainScreenOptions* screen_ = nullptr;
};

TEST_F(OptionsTest, ShowingLoadsEverySettingAndLeavesNothingToApply) {
    MakeView();
    EXPECT_TRUE(Visible(screen_->hwnd()));
    EXPECT_FALSE(Checked(IDC_OPTIONS_DEFAULT_SERVER));
    EXPECT_TRUE(Checked(IDC_OPTIONS_CUSTOM_SERVERS));
    ASSERT_EQ(2u, Rows().size());
    EXPECT_EQ(L"http://127.0.0.1:8080/", Rows()[0]->GetUrl());
    EXPECT_EQ(L"http://127.0.0.1:9090/x", Rows()[1]->GetUrl());
    EXPECT_TRUE(Checked(IDC_OPTIONS_PROXY_CUSTOM));
    EXPECT_FALSE(Checked(IDC_OPTIONS_PROXY_NONE));
    EXPECT_EQ(L"proxy.local", Text(IDC_OPTIONS_PROXY_HOST));
    EXPECT_EQ(L"3128", Text(IDC_OPTIONS_PROXY_PORT));
    EXPECT_TRUE(Checked(IDC_OPTIONS_AUTO));
    EXPECT_FALSE(Checked(IDC_OPTIONS_MANUAL));
    EXPECT_EQ(L"раз в месяц", PeriodShown());
    EXPECT_FALSE(Checked(IDC_OPTIONS_NOTIFY));  // the service says on; the form never shows it
    EXPECT_FALSE(Enabled(IDC_OPTIONS_NOTIFY));
    EXPECT_TRUE(Checked(IDC_OPTIONS_AUTO_INSTALL));
    EXPECT_EQ(L"", Text(IDC_OPTIONS_HINT));
    // Filling the fields changed them, but a load leaves nothing to apply.
    EXPECT_FALSE(screen_->IsChanged());
    EXPECT_FALSE(Enabled(IDC_OPTIONS_APPLY));
    for (const auto& call : calls_) EXPECT_NE(L"get NotificationsEnabled", call);
    // The heading wears the view's font; the periods are listed sorted.
    EXPECT_EQ(reinterpret_cast<LRESULT>(view_->GetHeaderFont()),
              ::SendMessageW(Item(IDC_SCREEN_HEADER), WM_GETFONT, 0, 0));
    wchar_t first[50] = {};
    ::SendMessageW(Item(IDC_OPTIONS_PERIOD), CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(first));
    EXPECT_STREQ(L"раз в день", first);
}

TEST_F(OptionsTest, UnknownStoredValuesShowTheirDefaults) {
    config_->period = static_cast<PeriodType>(4);
    config_->proxy = static_cast<ProxyType>(7);
    config_->use_default = VARIANT_TRUE;
    config_->auto_update = VARIANT_FALSE;
    config_->servers.clear();
    MakeView();
    EXPECT_EQ(L"раз в день", PeriodShown());
    EXPECT_TRUE(Checked(IDC_OPTIONS_PROXY_NONE));
    EXPECT_TRUE(Checked(IDC_OPTIONS_DEFAULT_SERVER));
    EXPECT_TRUE(Checked(IDC_OPTIONS_MANUAL));
    EXPECT_TRUE(Rows().empty());
}

TEST_F(OptionsTest, ControlStatesFollowTheRadioButtons) {
    MakeView();
    EXPECT_TRUE(Enabled(IDC_SERVER_LIST));
    EXPECT_TRUE(Enabled(IDC_OPTIONS_ADD_SERVER));
    for (int id : {IDC_OPTIONS_PROXY_HOST_LABEL, IDC_OPTIONS_PROXY_HOST, IDC_OPTIONS_PROXY_PORT_LABEL,
                   IDC_OPTIONS_PROXY_PORT, IDC_OPTIONS_PERIOD_LABEL, IDC_OPTIONS_PERIOD, IDC_OPTIONS_AUTO_INSTALL})
        EXPECT_TRUE(Enabled(id)) << id;

    Click(IDC_OPTIONS_DEFAULT_SERVER);
    Click(IDC_OPTIONS_PROXY_IE);
    Click(IDC_OPTIONS_MANUAL);
    EXPECT_FALSE(Enabled(IDC_SERVER_LIST));
    EXPECT_FALSE(Enabled(IDC_OPTIONS_ADD_SERVER));
    for (int id : {IDC_OPTIONS_PROXY_HOST_LABEL, IDC_OPTIONS_PROXY_HOST, IDC_OPTIONS_PROXY_PORT_LABEL,
                   IDC_OPTIONS_PROXY_PORT, IDC_OPTIONS_PERIOD_LABEL, IDC_OPTIONS_PERIOD, IDC_OPTIONS_AUTO_INSTALL})
        EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_FALSE(Enabled(IDC_OPTIONS_NOTIFY));
    EXPECT_TRUE(Enabled(IDC_OPTIONS_APPLY));
    EXPECT_EQ(LoadResourceString(IDS_HINT_MANUAL), Text(IDC_OPTIONS_HINT));
    Click(IDC_OPTIONS_CUSTOM_SERVERS);
    EXPECT_EQ(L"Для обновления будет использоваться один из серверов из списка", Text(IDC_OPTIONS_HINT));
}

// The server rows are greyed and inert with the list: each row's own address, button and link,
// also for rows that a load makes while the default server is chosen.
TEST_F(OptionsTest, ServerRowsAreDisabledWithTheirList) {
    auto rows_enabled = [this](bool expected) {
        ASSERT_FALSE(Rows().empty());
        for (CustomServerDlg* row : Rows())
            for (int id : {IDC_SERVER_URL, IDC_SERVER_CHECK, IDC_SERVER_DELETE})
                EXPECT_EQ(expected, ::IsWindowEnabled(::GetDlgItem(row->hwnd(), id)) != FALSE) << id;
    };
    MakeView();
    rows_enabled(true);
    Click(IDC_OPTIONS_DEFAULT_SERVER);
    rows_enabled(false);
    Click(IDC_OPTIONS_CUSTOM_SERVERS);
    rows_enabled(true);
    config_->use_default = VARIANT_TRUE;
    screen_->Show(false);
    screen_->Show(true);
    rows_enabled(false);
}

TEST_F(OptionsTest, ApplyPutsAllNinePropertiesInOrderThenSaves) {
    MakeView();
    Click(IDC_OPTIONS_DEFAULT_SERVER);  // the rows are still sent
    Click(IDC_OPTIONS_PROXY_IE);
    SetText(IDC_OPTIONS_PROXY_HOST, L"other.host");
    SetText(IDC_OPTIONS_PROXY_PORT, L"8081");
    ::SendMessageW(Item(IDC_OPTIONS_PERIOD), CB_SELECTSTRING, static_cast<WPARAM>(-1),
                   reinterpret_cast<LPARAM>(L"раз в неделю"));
    Click(IDC_OPTIONS_AUTO_INSTALL);
    screen_->OnAddServer();
    calls_.clear();
    Click(IDC_OPTIONS_APPLY);

    const CallLog expected = {
        L"put UseDefaultServer=1",
        L"put CustomServers=http://127.0.0.1:8080/|http://127.0.0.1:9090/x|http://",
        L"put SelProxyType=2",
        L"put CustomProxyServer=other.host",
        L"put CustomProxyPort=8081",
        L"put AutoUpdateEnabled=1",
        L"put AutoUpdatePeriod=2",
        L"put NotificationsEnabled=0",
        L"put AutoInstallEnabled=0",
        L"save",
    };
    EXPECT_EQ(expected, Puts());
    EXPECT_EQ(L"GetConfig", calls_.front());
    EXPECT_FALSE(screen_->IsChanged());
    EXPECT_FALSE(Enabled(IDC_OPTIONS_APPLY));
}

TEST_F(OptionsTest, NoRowsAreSentAsNoArrayAndEmptyAddressesAreKept) {
    config_->servers.clear();
    MakeView();
    calls_.clear();
    screen_->ApplySettings();
    ASSERT_GE(Puts().size(), 2u);
    EXPECT_EQ(L"put CustomServers=NULL", Puts()[1]);

    screen_->OnAddServer();
    ::SetWindowTextW(::GetDlgItem(Rows()[0]->hwnd(), IDC_SERVER_URL), L"");
    calls_.clear();
    screen_->ApplySettings();
    EXPECT_EQ(L"put CustomServers=", Puts()[1]);
}

// A port that is no whole number puts nothing: the service keeps what it had, so after "Нет" to
// the question on leaving, the next visit shows the saved settings, not half of the refused form.
TEST_F(OptionsTest, APortThatIsNoWholeNumberPutsNothingAndNoShowsWhatIsSaved) {
    MakeView();
    ::ShowWindow(host_, SW_SHOWNOACTIVATE);  // the question comes only where a user sees it
    Click(IDC_OPTIONS_PROXY_NONE);
    SetText(IDC_OPTIONS_PROXY_HOST, L"127.0.0.1");
    for (const std::wstring port : {L"", L"80a", L"99999999999", L"-"}) {
        SetText(IDC_OPTIONS_PROXY_PORT, port);
        calls_.clear();
        Click(IDC_OPTIONS_APPLY);
        EXPECT_TRUE(Puts().empty()) << std::string(port.begin(), port.end());
        EXPECT_TRUE(screen_->IsChanged());
        EXPECT_TRUE(Enabled(IDC_OPTIONS_APPLY));
    }
    g_answer = IDNO;
    screen_->Show(false);
    EXPECT_EQ(1, g_questions);
    screen_->Show(true);
    EXPECT_TRUE(Checked(IDC_OPTIONS_PROXY_CUSTOM));
    EXPECT_FALSE(Checked(IDC_OPTIONS_PROXY_NONE));
    EXPECT_EQ(L"proxy.local", Text(IDC_OPTIONS_PROXY_HOST));
    EXPECT_EQ(L"3128", Text(IDC_OPTIONS_PROXY_PORT));

    // Corrected, the same button applies everything.
    SetText(IDC_OPTIONS_PROXY_PORT, L"2147483647");
    calls_.clear();
    Click(IDC_OPTIONS_APPLY);
    EXPECT_EQ(10u, Puts().size());
    EXPECT_EQ(L"put CustomProxyPort=2147483647", Puts()[4]);
    EXPECT_EQ(L"save", Puts().back());
}

TEST_F(OptionsTest, LeavingWithEditsAsksAndYesAppliesNoDropsThem) {
    MakeView();
    ::ShowWindow(host_, SW_SHOWNOACTIVATE);  // the question comes only where a user sees it
    // Without edits nothing is asked.
    screen_->Show(false);
    EXPECT_EQ(0, g_questions);
    screen_->Show(true);

    SetText(IDC_OPTIONS_PROXY_HOST, L"edited");
    calls_.clear();
    g_answer = IDNO;
    screen_->Show(false);
    EXPECT_EQ(1, g_questions);
    EXPECT_EQ(L"Применить настройки?", g_question);
    EXPECT_EQ(L"Центр обновлений Марвольт", g_caption);
    EXPECT_TRUE(Puts().empty());
    EXPECT_FALSE(Visible(screen_->hwnd()));
    screen_->Show(true);
    EXPECT_EQ(L"proxy.local", Text(IDC_OPTIONS_PROXY_HOST));

    SetText(IDC_OPTIONS_PROXY_HOST, L"edited");
    calls_.clear();
    g_answer = IDYES;
    view_->HideAllScreens();
    EXPECT_EQ(2, g_questions);
    ASSERT_EQ(10u, Puts().size());
    EXPECT_EQ(L"put CustomProxyServer=edited", Puts()[3]);
}

// An apply that failed keeps the edits; when the self-update has hidden the main window, the
// WM_CLOSE that follows must not wait for an answer nobody can give.
TEST_F(OptionsTest, AHiddenMainWindowNeverAsksAndDropsTheEdits) {
    MakeView();
    ::ShowWindow(host_, SW_SHOWNOACTIVATE);
    SetText(IDC_OPTIONS_PROXY_PORT, L"12x");
    g_answer = IDYES;
    screen_->Show(false);
    EXPECT_EQ(1, g_questions);
    EXPECT_TRUE(screen_->IsChanged());  // the port is no number: nothing was saved

    ::ShowWindow(host_, SW_HIDE);
    calls_.clear();
    view_->HideAllScreens();
    EXPECT_EQ(1, g_questions);
    EXPECT_FALSE(screen_->IsChanged());
    EXPECT_TRUE(Puts().empty());
}

TEST_F(OptionsTest, AFailingServiceLeavesTheFormFilledSoFarAndSilent) {
    config_->failing_get = L"CustomProxyServer";
    MakeView();
    EXPECT_TRUE(Checked(IDC_OPTIONS_PROXY_CUSTOM));  // filled before the failure
    EXPECT_EQ(L"", Text(IDC_OPTIONS_PROXY_HOST));
    EXPECT_FALSE(Checked(IDC_OPTIONS_AUTO));  // never reached
    EXPECT_EQ(0, g_questions);
}

TEST_F(OptionsTest, RowsFlagTheSettingsWhenAddedEditedOrRemoved) {
    MakeView();
    ASSERT_EQ(2u, Rows().size());
    ::SendMessageW(Item(IDC_OPTIONS_ADD_SERVER), WM_LBUTTONDOWN, MK_LBUTTON, 0);
    ::SendMessageW(Item(IDC_OPTIONS_ADD_SERVER), WM_LBUTTONUP, 0, 0);
    shelltest::Pump();
    ASSERT_EQ(3u, Rows().size());
    EXPECT_EQ(L"http://", Rows()[2]->GetUrl());
    EXPECT_TRUE(Enabled(IDC_OPTIONS_APPLY));

    screen_->ApplySettings();
    EXPECT_FALSE(Enabled(IDC_OPTIONS_APPLY));
    ::SetWindowTextW(::GetDlgItem(Rows()[0]->hwnd(), IDC_SERVER_URL), L"http://127.0.0.1:1/");
    EXPECT_TRUE(Enabled(IDC_OPTIONS_APPLY));

    screen_->ApplySettings();
    // The remove link of the middle row: the row goes, the others move up.
    CustomServerDlg* last = Rows()[2];
    HWND link = ::GetDlgItem(Rows()[1]->hwnd(), IDC_SERVER_DELETE);
    ::SendMessageW(::GetParent(link), WM_COMMAND, MAKEWPARAM(IDC_SERVER_DELETE, STN_CLICKED),
                   reinterpret_cast<LPARAM>(link));
    ASSERT_EQ(2u, Rows().size());
    EXPECT_EQ(last, Rows()[1]);
    EXPECT_TRUE(Enabled(IDC_OPTIONS_APPLY));
    RECT first, second;
    ::GetWindowRect(Rows()[0]->hwnd(), &first);
    ::GetWindowRect(Rows()[1]->hwnd(), &second);
    EXPECT_EQ(first.bottom, second.top);
    EXPECT_GE(first.bottom - first.top, 50);

    // A row that is not in the list still flags the settings.
    screen_->ApplySettings();
    screen_->GetServerList()->RemoveRow(nullptr);
    EXPECT_TRUE(screen_->IsChanged());
    EXPECT_EQ(2u, Rows().size());
}

TEST_F(OptionsTest, RowsStretchWithTheListAndScrollWhenTaller) {
    config_->servers.assign(12, L"http://127.0.0.1/");
    MakeView();
    HWND list = Item(IDC_SERVER_LIST);
    ASSERT_TRUE(list);
    RECT client;
    ::GetClientRect(list, &client);
    ASSERT_EQ(12u, Rows().size());
    HWND row = Rows()[0]->hwnd();
    RECT edit, button, remove;
    auto place = [](HWND control, HWND parent, RECT& r) {
        ::GetWindowRect(control, &r);
        ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    };
    place(::GetDlgItem(row, IDC_SERVER_URL), row, edit);
    place(::GetDlgItem(row, IDC_SERVER_CHECK), row, button);
    place(::GetDlgItem(row, IDC_SERVER_DELETE), row, remove);
    EXPECT_EQ(client.right - 5, remove.right);
    EXPECT_EQ(remove.left - 5, button.right);
    EXPECT_EQ(button.left - 3, edit.right);

    SCROLLINFO info = {};
    info.cbSize = sizeof(info);
    info.fMask = SIF_ALL;
    ASSERT_TRUE(::GetScrollInfo(list, SB_VERT, &info));
    EXPECT_GE(info.nMax + 1, 12 * 50);
    // Scrolled down, removing a row keeps the position inside the new extent.
    ::SendMessageW(list, WM_VSCROLL, MAKEWPARAM(SB_PAGEDOWN, 0), 0);
    ::GetScrollInfo(list, SB_VERT, &info);
    const int position = info.nPos;
    EXPECT_GT(position, 0);
    screen_->GetServerList()->RemoveRow(Rows()[11]);
    ::GetScrollInfo(list, SB_VERT, &info);
    EXPECT_EQ(position, info.nPos);

    // Wider: the address field grows by as much.
    const int before = edit.right - edit.left;
    RECT list_rect;
    ::GetWindowRect(list, &list_rect);
    ::SetWindowPos(list, nullptr, 0, 0, list_rect.right - list_rect.left + 60, list_rect.bottom - list_rect.top,
                   SWP_NOMOVE | SWP_NOZORDER);
    place(::GetDlgItem(row, IDC_SERVER_URL), row, edit);
    EXPECT_EQ(before + 60, edit.right - edit.left);

    screen_->GetServerList()->Clear();
    EXPECT_TRUE(Rows().empty());
    static_cast<ListOfCustomServers*>(screen_->GetServerList())->Relayout();
    ::GetScrollInfo(list, SB_VERT, &info);
    EXPECT_EQ(1, info.nMax);  // an extent of 2
}

TEST_F(OptionsTest, TestingAServerShowsItsOwnNameOrTheErrorTextAndChangesNothing) {
    MakeView();
    CustomServerDlg* row = Rows()[0];
    // The service widens the server's UTF-8 name with the ANSI code page.
    const std::string utf8 = "\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80 Orvan";  // "Сервер Orvan"
    wchar_t widened[64] = {};
    ::MultiByteToWideChar(CP_ACP, 0, utf8.c_str(), -1, widened, 64);
    updater_->server_name = widened;
    calls_.clear();
    EXPECT_EQ(L"Сервер Orvan", Check(row));
    EXPECT_EQ(L"TestUpdateServer http://127.0.0.1:8080/", calls_.front());
    EXPECT_FALSE(screen_->IsChanged());

    struct Case {
        bool answers;
        HRESULT result;
    };
    for (const Case c : {Case{false, S_OK}, Case{true, E_FAIL}}) {
        updater_->server_answers = c.answers;
        updater_->test_result = c.result;
        EXPECT_EQ(L"<Ошибка подключения к серверу>", Check(row));
    }
    EXPECT_FALSE(screen_->IsChanged());
}

// A server that is slow to answer holds the test's own thread, not the window: the press returns
// at once with the button off, other controls work meanwhile, and the answer shows when it comes.
// A row removed before its answer comes takes nothing down with it.
TEST_F(OptionsTest, AServerTestLeavesTheWindowAnswering) {
    MakeView();
    base::UniqueEvent gate(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    base::UniqueEvent entered(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    base::UniqueEvent left(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    updater_->test_gate = gate.get();
    updater_->test_entered = entered.get();
    updater_->test_left = left.get();
    updater_->server_name = L"Orvan";
    CustomServerDlg* row = Rows()[0];
    HWND check = ::GetDlgItem(row->hwnd(), IDC_SERVER_CHECK);
    ::SendMessageW(row->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_SERVER_CHECK, BN_CLICKED), reinterpret_cast<LPARAM>(check));
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(entered.get(), 10000)) << "the test did not reach the service";
    EXPECT_TRUE(row->checking());
    EXPECT_FALSE(::IsWindowEnabled(check));
    // Meanwhile the user adds a server: it is there at once.
    ::SendMessageW(screen_->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_OPTIONS_ADD_SERVER, STN_CLICKED),
                   reinterpret_cast<LPARAM>(Item(IDC_OPTIONS_ADD_SERVER)));
    EXPECT_EQ(3u, Rows().size());
    wchar_t shown[100] = {};
    ::GetDlgItemTextW(row->hwnd(), IDC_SERVER_RESULT, shown, 100);
    EXPECT_STREQ(L"", shown);
    ::SetEvent(gate.get());
    for (int i = 0; i < 1000 && row->checking(); ++i) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
        shelltest::Pump();
    }
    ::GetDlgItemTextW(row->hwnd(), IDC_SERVER_RESULT, shown, 100);
    EXPECT_STREQ(L"Orvan", shown);
    EXPECT_TRUE(::IsWindowEnabled(check));

    // The second row's answer comes after the row is gone.
    ::ResetEvent(gate.get());
    ::ResetEvent(entered.get());
    CustomServerDlg* doomed = Rows()[1];
    ::SendMessageW(doomed->hwnd(), WM_COMMAND, MAKEWPARAM(IDC_SERVER_CHECK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(doomed->hwnd(), IDC_SERVER_CHECK)));
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(entered.get(), 10000));
    screen_->GetServerList()->RemoveRow(doomed);
    EXPECT_EQ(2u, Rows().size());
    ::ResetEvent(left.get());
    ::SetEvent(gate.get());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(left.get(), 10000));
    shelltest::Pump();
    EXPECT_EQ(2u, Rows().size());
    updater_->test_gate = nullptr;
    updater_->test_entered = nullptr;
    updater_->test_left = nullptr;
}

TEST_F(OptionsTest, EnterAndEscapeInsideARowLeaveItAlone) {
    MakeView();
    CustomServerDlg* row = Rows()[0];
    ::SendMessageW(row->hwnd(), WM_COMMAND, IDOK, 0);
    ::SendMessageW(row->hwnd(), WM_COMMAND, IDCANCEL, 0);
    ASSERT_EQ(2u, Rows().size());
    EXPECT_TRUE(Visible(row->hwnd()));
}

}  // namespace

namespace {

// At the smallest size the window allows and at a large one: nothing out of the screen or over
// another control (the radio buttons and the period list inside their boxes), every text whole,
// the boxes' insides painted like the rest of the screen, with rows in the server list.
TEST_F(OptionsTest, NothingIsCutCoveredOrLeftUnpaintedAtAnySize) {
    MakeView();
    ::ShowWindow(host_, SW_SHOW);
    for (const SIZE size : {CMainFrame::SmallestViewSize(), SIZE{1100, 760}}) {
        ::SetWindowPos(host_, nullptr, 0, 0, size.cx, size.cy, SWP_NOZORDER | SWP_NOMOVE);
        ::MoveWindow(view_->hwnd(), 0, 0, size.cx, size.cy, TRUE);
        shelltest::Pump();
        const std::vector<std::wstring> faults = layoutcheck::LayoutFaults(screen_->hwnd());
        EXPECT_TRUE(faults.empty()) << size.cx << "x" << size.cy << ":\n" << layoutcheck::Describe(faults);
        const std::vector<std::wstring> spots = layoutcheck::UnpaintedSpots(screen_->hwnd());
        EXPECT_TRUE(spots.empty()) << size.cx << "x" << size.cy << " unpainted:\n" << layoutcheck::Describe(spots);
        for (CustomServerDlg* row : Rows()) {
            const std::vector<std::wstring> row_faults = layoutcheck::LayoutFaults(row->hwnd());
            EXPECT_TRUE(row_faults.empty()) << "row at " << size.cx << ":\n" << layoutcheck::Describe(row_faults);
        }
    }
    ::ShowWindow(host_, SW_HIDE);
}

TEST_F(OptionsTest, TheLayoutHangsTheGroupsFromTheBottomAndGivesTheListTheRoomBetween) {
    MakeView();
    RECT client;
    ::GetClientRect(screen_->hwnd(), &client);
    auto at = [this](int id) {
        RECT r;
        ::GetWindowRect(Item(id), &r);
        ::MapWindowPoints(nullptr, screen_->hwnd(), reinterpret_cast<POINT*>(&r), 2);
        return r;
    };
    const RECT apply = at(IDC_OPTIONS_APPLY), hint = at(IDC_OPTIONS_HINT), proxy = at(IDC_OPTIONS_PROXY_GROUP),
               program = at(IDC_OPTIONS_PROGRAM_GROUP), add = at(IDC_OPTIONS_ADD_SERVER),
               custom = at(IDC_OPTIONS_CUSTOM_SERVERS), list = at(IDC_SERVER_LIST), heading = at(IDC_SCREEN_HEADER),
               none = at(IDC_OPTIONS_PROXY_NONE), host_label = at(IDC_OPTIONS_PROXY_HOST_LABEL),
               host = at(IDC_OPTIONS_PROXY_HOST), port = at(IDC_OPTIONS_PROXY_PORT),
               port_label = at(IDC_OPTIONS_PROXY_PORT_LABEL), manual = at(IDC_OPTIONS_MANUAL),
               auto_install = at(IDC_OPTIONS_AUTO_INSTALL);
    EXPECT_EQ(5, heading.left);
    EXPECT_EQ(5, heading.top);
    EXPECT_EQ(client.right - 5, apply.right);
    EXPECT_EQ(client.bottom - 3, apply.bottom);
    EXPECT_EQ(apply.top - 3, hint.bottom);
    EXPECT_EQ(hint.top - 3, proxy.bottom);
    EXPECT_EQ(5, proxy.left);
    EXPECT_EQ(hint.top - 3, program.bottom);
    EXPECT_EQ(client.right - 5, program.right);
    EXPECT_EQ(proxy.top - 3, add.bottom);
    EXPECT_EQ(custom.bottom + 3, list.top);
    EXPECT_EQ(add.top - 3, list.bottom);
    EXPECT_EQ(5, list.left);
    EXPECT_EQ(client.right - 5, list.right);
    EXPECT_EQ(proxy.left + 10, none.left);
    EXPECT_EQ(proxy.top + 20, none.top);
    // The choices take the room up to their box's inner edge, whatever their captions need of it.
    EXPECT_EQ(proxy.right - 6, none.right);
    EXPECT_EQ(program.right - 6, auto_install.right);
    EXPECT_EQ(host_label.right, host.left);
    EXPECT_EQ(host.left, port.left);
    EXPECT_EQ(host.bottom + 3, port.top);
    EXPECT_EQ(port.left, port_label.right);
    EXPECT_EQ(auto_install.bottom + 9, manual.top);
}

}  // namespace

namespace {

int CountTooltips() {
    int count = 0;
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND hwnd, LPARAM lp) -> BOOL {
            wchar_t name[64] = {};
            ::GetClassNameW(hwnd, name, 64);
            if (wcscmp(name, TOOLTIPS_CLASSW) == 0) ++*reinterpret_cast<int*>(lp);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&count));
    return count;
}

TEST_F(OptionsTest, LinksCarryATooltipWithTheirTextThatGoesWithThem) {
    MakeView();
    EXPECT_EQ(L"Добавить сервер", layoutcheck::TooltipOf(Item(IDC_OPTIONS_ADD_SERVER)));
    EXPECT_EQ(L"удалить", layoutcheck::TooltipOf(::GetDlgItem(Rows()[0]->hwnd(), IDC_SERVER_DELETE)));
    // Reloading rebuilds the rows; their links' tooltips do not pile up.
    const int before = CountTooltips();
    screen_->Show(false);
    screen_->Show(true);
    screen_->Show(false);
    screen_->Show(true);
    EXPECT_EQ(before, CountTooltips());
}

}  // namespace
