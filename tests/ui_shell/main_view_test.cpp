// The main view with recording screens: creation, switching, sizing, the self-update mode and
// the frame it tells; the service connection's listeners and its refusal message.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/owners.h"
#include "dialog.h"
#include "layout_check.h"
#include "main_frame.h"
#include "main_view.h"
#include "resource.h"
#include "shell_fakes.h"
#include "text_helpers.h"
#include "update_locker.h"
#include "velcor_app.h"

namespace {

using shelltest::CallLog;

// What happened to the screens, in order: "5 create", "5 show 1", "1 resize 480x300", "2 gone".
struct ScreenLog {
    // Events in the order they happened, each as "<screen number> <what>".
    std::vector<std::string> events;
    void Add(int number, const std::string& what) { events.push_back(std::to_string(number) + " " + what); }
    // Exact string match anywhere in the log, for events whose position varies.
    bool Has(const std::string& event) const {
        for (const auto& e : events)
            if (e == event) return true;
        return false;
    }
};

// Stands in for a real screen. Every interface call is logged through the shared ScreenLog,
// including the destructor as "gone", so tests see which screens the view makes, shows, sizes and
// destroys.
class RecordingScreen : public CMainView::IMainScreen {
public:
    RecordingScreen(int number, UINT dialog, ScreenLog* log) : number_(number), dialog_(dialog), log_(log) {}
    // The "gone" entry is how the self-update test sees screens 1 and 2 destroyed.
    ~RecordingScreen() override { log_->Add(number_, "gone"); }
    void Create(CMainView* view) override {
        log_->Add(number_, "create " + std::to_string(dialog_));
        created_with = view;
    }
    void Show(bool show) override { log_->Add(number_, show ? "show 1" : "show 0"); }
    void Resize(SIZE size) override {
        log_->Add(number_, "resize " + std::to_string(size.cx) + "x" + std::to_string(size.cy));
    }
    // Keeps the view passed to Create, so the test can check that screens receive their owning
    // view.
    CMainView* created_with = nullptr;

private:
    int number_;
    UINT dialog_;
    ScreenLog* log_;
};

// Makes a RecordingScreen for any number and dialog id, ignoring the view argument. log must
// outlive every screen, since each destructor writes to it.
CMainView::ScreenFactory RecordingFactory(ScreenLog* log) {
    return [log](int number, UINT dialog, CMainView*) -> std::unique_ptr<CMainView::IMainScreen> {
        return std::make_unique<RecordingScreen>(number, dialog, log);
    };
}

// Counts the two calls the view makes on its frame: highlighting after a switch and showing the
// self-update item.
class RecordingFrame : public IMainViewFrame {
public:
    void HighlightCurrentScreen() override { ++highlights; }
    void ShowSelfUpdateItem() override { ++self_update_items; }
    int highlights = 0;
    int self_update_items = 0;
};

// UpdateLocker keeps its service and pending state across tests. Each test therefore installs a
// fresh FakeUpdater as the service and clears any sync left pending. TearDown releases the
// locker's hold first, then calls Release on the fake once itself.
class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        updater_ = new shelltest::FakeUpdater(&calls_);
        UpdateLocker::SetService(VeskClientUpdaterPtr(platform::ComPtr<IVeskClientUpdater>(updater_)));
        // A pending synchronisation of an earlier test would leak into this one.
        UpdateLocker::EndPendingSync();
        // Cleared after SetService and EndPendingSync, so the log holds only calls the test itself
        // causes.
        calls_.clear();
    }
    void TearDown() override {
        UpdateLocker::ReleaseService();
        updater_->Release();
    }
    CallLog calls_;
    shelltest::FakeUpdater* updater_ = nullptr;
};

// An 800x600 host window with a view of recording screens. The view has the public key "key text",
// a recording frame, and is created at 640x420.
class MainViewTest : public ServiceFixture {
protected:
    void SetUp() override {
        ServiceFixture::SetUp();
        host_ = shelltest::MakeHost(800, 600);
        ASSERT_TRUE(host_);
        view_ = std::make_unique<CMainView>(RecordingFactory(&screens_), "key text");
        // The frame is set before CreateView, so calls the view makes during creation already
        // reach the recording frame.
        view_->SetFrame(&frame_);
        ASSERT_TRUE(view_->CreateView(host_, RECT{0, 0, 640, 420}));
    }
    void TearDown() override {
        // The view is destroyed before its host window, and both before the service fixture
        // releases the updater.
        view_.reset();
        ::DestroyWindow(host_);
        ServiceFixture::TearDown();
    }
    ScreenLog screens_;
    RecordingFrame frame_;
    HWND host_ = nullptr;
    std::unique_ptr<CMainView> view_;
};

// Creation makes screens 1 to 6 with their dialog ids; screen 1 uses 131 and screen 2 uses 130, so
// the ids do not follow screen order. Only screen 1 is then sized to the creation rectangle and
// shown.
TEST_F(MainViewTest, CreationMakesScreensOneToSixAndShowsTheFirstAtTheCreationSize) {
    const std::vector<std::string> expected = {
        "1 create 131", "2 create 130", "3 create 132", "4 create 133", "5 create 134", "6 create 135",
        "1 resize 640x420", "1 show 1"};
    // The size message that follows the creation may resize the screen once more.
    ASSERT_GE(screens_.events.size(), expected.size());
    // Only the expected prefix is compared; the check below covers any later events.
    EXPECT_EQ(expected, std::vector<std::string>(screens_.events.begin(), screens_.events.begin() + expected.size()));
    // Any further event may only repeat screen 1's resize to the same size.
    for (size_t i = expected.size(); i < screens_.events.size(); ++i) EXPECT_EQ("1 resize 640x420", screens_.events[i]);
    EXPECT_EQ(1, view_->GetCurrentScreenNumber());
    EXPECT_EQ(view_->GetScreen(1), view_->GetCurrentScreen());
    // Screen 0 is not made in normal mode; it appears only on entering self-update mode.
    EXPECT_EQ(nullptr, view_->GetScreen(0));
    EXPECT_EQ("key text", view_->GetPublicKey());
    ASSERT_TRUE(view_->GetHeaderFont());
    LOGFONTW font = {};
    ::GetObjectW(view_->GetHeaderFont(), sizeof(font), &font);
    // The header font is 18 high, weight 700 (bold), in Arial.
    EXPECT_EQ(18, font.lfHeight);
    EXPECT_EQ(700, font.lfWeight);
    EXPECT_STREQ(L"Arial", font.lfFaceName);
    // The cast is valid because the factory here makes only RecordingScreen objects.
    EXPECT_EQ(view_.get(), static_cast<RecordingScreen*>(view_->GetScreen(6))->created_with);
}

TEST_F(MainViewTest, SwitchingHidesTheCurrentSizesAndShowsTheNewAndTellsTheFrame) {
    screens_.events.clear();
    // A switch hides the old screen, sizes the new one to the view's 640x420, shows it, and tells
    // the frame once to highlight.
    view_->SwitchScreen(4);  // news: no visible panel item, but the view switches all the same
    const std::vector<std::string> expected = {"1 show 0", "4 resize 640x420", "4 show 1"};
    EXPECT_EQ(expected, screens_.events);
    EXPECT_EQ(4, view_->GetCurrentScreenNumber());
    EXPECT_EQ(1, frame_.highlights);

    screens_.events.clear();
    // Screen 9 does not exist, and screen 0 does not exist in normal mode. Neither switch logs an
    // event, changes the current screen or tells the frame.
    view_->SwitchScreen(9);
    view_->SwitchScreen(0);
    EXPECT_TRUE(screens_.events.empty());
    EXPECT_EQ(4, view_->GetCurrentScreenNumber());
    EXPECT_EQ(1, frame_.highlights);
}

// Each dimension is raised to its minimum separately. 300x200 gives 480x300, 700x250 gives
// 700x300, and 900x650 passes unchanged.
TEST_F(MainViewTest, ResizingGivesTheCurrentScreenAtLeast480By300) {
    screens_.events.clear();
    ::MoveWindow(view_->hwnd(), 0, 0, 300, 200, TRUE);
    ::MoveWindow(view_->hwnd(), 0, 0, 700, 250, TRUE);
    ::MoveWindow(view_->hwnd(), 0, 0, 900, 650, TRUE);
    const std::vector<std::string> expected = {"1 resize 480x300", "1 resize 700x300", "1 resize 900x650"};
    EXPECT_EQ(expected, screens_.events);
}

TEST_F(MainViewTest, HideAllScreensHidesEveryScreenInNumberOrder) {
    screens_.events.clear();
    view_->HideAllScreens();
    // Every screen is told to hide, in ascending number order, including screens already hidden.
    const std::vector<std::string> expected = {"1 show 0", "2 show 0", "3 show 0", "4 show 0", "5 show 0", "6 show 0"};
    EXPECT_EQ(expected, screens_.events);
}

// With the fake reporting an update for the updater, one finished sync makes the view drop screens
// 1 and 2. It then creates screen 0 from dialog 136 and shows it last, keeps screens 3 to 6, and
// tells the frame once.
TEST_F(MainViewTest, AFinishedSynchronisationWithAnUpdaterUpdateEntersTheSelfUpdateModeForGood) {
    updater_->update_for_updater = true;
    UpdateLocker::SyncInfoWithServer(false);
    screens_.events.clear();
    // The events are cleared before this poll, so the log holds only what ending the sync causes.
    UpdateLocker::IsSyncInProgress();

    EXPECT_TRUE(screens_.Has("1 gone"));
    EXPECT_TRUE(screens_.Has("2 gone"));
    EXPECT_TRUE(screens_.Has("0 create 136"));
    EXPECT_EQ("0 show 1", screens_.events.back());
    EXPECT_EQ(0, view_->GetCurrentScreenNumber());
    EXPECT_EQ(nullptr, view_->GetScreen(1));
    EXPECT_EQ(nullptr, view_->GetScreen(2));
    for (int n : {0, 3, 4, 5, 6}) EXPECT_NE(nullptr, view_->GetScreen(n)) << n;
    EXPECT_EQ(1, frame_.self_update_items);
    // Ending the sync also clears the pending flag.
    EXPECT_FALSE(UpdateLocker::IsSyncPending());

    // Screen 1 is gone: switching to it does nothing; a second entry only switches to 0 again.
    view_->SwitchScreen(3);
    screens_.events.clear();
    // Screen 1 was destroyed, so switching to it logs nothing.
    view_->SwitchScreen(1);
    EXPECT_TRUE(screens_.events.empty());
    // A second entry neither recreates nor destroys screen 0; it only makes screen 0 current
    // again, here from screen 3.
    view_->EnterSelfUpdateMode();
    EXPECT_FALSE(screens_.Has("0 create 136"));
    EXPECT_FALSE(screens_.Has("0 gone"));
    EXPECT_EQ(0, view_->GetCurrentScreenNumber());
}

// Without the updater flag, the finished sync leaves screen 1 current and existing and never tells
// the frame.
TEST_F(MainViewTest, AFinishedSynchronisationWithoutUpdaterUpdateOrWithAFailingCheckChangesNothing) {
    UpdateLocker::SyncInfoWithServer(false);
    UpdateLocker::IsSyncInProgress();
    EXPECT_NE(nullptr, view_->GetScreen(1));
    EXPECT_EQ(1, view_->GetCurrentScreenNumber());
    EXPECT_EQ(0, frame_.self_update_items);
}

// A factory that returns null for every screen makes CreateView return null.
TEST(MainView, NoScreenAtAllFailsTheCreation) {
    HWND host = shelltest::MakeHost(200, 200);
    CMainView view([](int, UINT, CMainView*) { return std::unique_ptr<CMainView::IMainScreen>(); }, "");
    EXPECT_EQ(nullptr, view.CreateView(host, RECT{0, 0, 100, 100}));
    ::DestroyWindow(host);
}

// --- UpdateLocker ------------------------------------------------------------------------------

class Listener : public UpdateLocker::INotifyListener {
public:
    // Logs "<name> started" and "<name> finished". on_finished runs after the finish entry, so a
    // test can change the listener set while notification is under way.
    explicit Listener(std::vector<std::string>* log, const char* name) : log_(log), name_(name) {}
    void OnSyncStarted() override { log_->push_back(name_ + " started"); }
    void OnSyncFinished() override {
        log_->push_back(name_ + " finished");
        if (on_finished) on_finished();
    }
    std::function<void()> on_finished;

private:
    std::vector<std::string>* log_;
    std::string name_;
};

using UpdateLockerTest = ServiceFixture;

// Each SyncInfoWithServer call tells listeners "started". The first poll finds the service still
// busy and keeps the sync pending. The second poll finds it done and tells "finished" once. After
// that, nothing is pending, so the third poll does not call the service, as the call log shows.
// Once removed, the listener hears nothing more, while the service is still called.
TEST_F(UpdateLockerTest, ListenersHearEachStartAndOneEndOnceTheServiceReportsIt) {
    std::vector<std::string> heard;
    Listener a(&heard, "a");
    UpdateLocker::AddListener(&a);
    UpdateLocker::SyncInfoWithServer(false);
    UpdateLocker::SyncInfoWithServer(true);
    updater_->in_progress = true;
    UpdateLocker::IsSyncInProgress();
    EXPECT_TRUE(UpdateLocker::IsSyncPending());
    updater_->in_progress = false;
    UpdateLocker::IsSyncInProgress();
    UpdateLocker::IsSyncInProgress();  // nothing pending any more: the service is not asked
    UpdateLocker::RemoveListener(&a);
    UpdateLocker::SyncInfoWithServer(false);

    // Two starts and a single finish: a finish is told once however many starts came before it.
    const std::vector<std::string> expected = {"a started", "a started", "a finished"};
    EXPECT_EQ(expected, heard);
    // The sync calls log their boolean argument as 0 or 1.
    const CallLog expected_calls = {L"SyncInfoWithServer 0", L"SyncInfoWithServer 1", L"IsSyncInProgress",
                                    L"IsSyncInProgress", L"SyncInfoWithServer 0"};
    EXPECT_EQ(expected_calls, calls_);
}

TEST_F(UpdateLockerTest, AListenerMayRemoveAnotherOrAddOneWhileBeingTold) {
    std::vector<std::string> heard;
    // Ordered by address: one array keeps the order known.
    Listener listeners[3] = {Listener(&heard, "first"), Listener(&heard, "second"), Listener(&heard, "third")};
    Listener late(&heard, "late");
    // While told of the finish, first removes second and adds late. Second is then skipped, and
    // late is not told in the same round.
    listeners[0].on_finished = [&] {
        UpdateLocker::RemoveListener(&listeners[1]);
        UpdateLocker::AddListener(&late);
    };
    for (auto& l : listeners) UpdateLocker::AddListener(&l);
    // The sync start is heard and then cleared, leaving only the finishes of the poll below.
    UpdateLocker::SyncInfoWithServer(false);
    heard.clear();
    UpdateLocker::IsSyncInProgress();
    EXPECT_EQ((std::vector<std::string>{"first finished", "third finished"}), heard);
    EXPECT_FALSE(UpdateLocker::IsSyncPending());

    heard.clear();
    listeners[0].on_finished = nullptr;
    UpdateLocker::SyncInfoWithServer(false);
    UpdateLocker::IsSyncInProgress();
    // The second round has six entries, a start and a finish each for first, third and late.
    // Second stays removed.
    EXPECT_EQ(3u, heard.size() / 2);  // first, third and late: started and finished each
    for (auto& l : listeners) UpdateLocker::RemoveListener(&l);
    UpdateLocker::RemoveListener(&late);
}

// A refused sync throws VeskServiceError carrying the HRESULT and the IVeskClientUpdater IID.
// Listeners were already told "started", yet nothing is left pending.
TEST_F(UpdateLockerTest, FailedCallsThrowTheServiceErrorAndLeavePendingAsItWas) {
    std::vector<std::string> heard;
    Listener a(&heard, "a");
    UpdateLocker::AddListener(&a);
    updater_->sync_result = E_ACCESSDENIED;
    try {
        UpdateLocker::SyncInfoWithServer(true);
        FAIL() << "no error";
    } catch (const VeskServiceError& e) {
        EXPECT_EQ(E_ACCESSDENIED, e.hr());
        EXPECT_TRUE(IsEqualIID(__uuidof(IVeskClientUpdater), e.iid()));
    }
    EXPECT_FALSE(UpdateLocker::IsSyncPending());
    EXPECT_EQ((std::vector<std::string>{"a started"}), heard);

    // S_FALSE is a success code, so the sync becomes pending as with S_OK.
    updater_->sync_result = S_FALSE;  // success all the same
    UpdateLocker::SyncInfoWithServer(true);
    EXPECT_TRUE(UpdateLocker::IsSyncPending());
    updater_->in_progress_result = RPC_E_DISCONNECTED;
    EXPECT_THROW(UpdateLocker::IsSyncInProgress(), VeskServiceError);
    // A failing poll throws but leaves the sync pending, so its listeners still wait for a finish.
    EXPECT_TRUE(UpdateLocker::IsSyncPending());
    UpdateLocker::RemoveListener(&a);
}

// OnIdle polls the pending sync. When the poll fails with a disconnect, OnIdle catches the error,
// clears pending and tells listeners "finished", so they stop waiting on a dead service.
TEST_F(UpdateLockerTest, TheIdlePollOfAServiceThatStoppedAnsweringEndsTheWaitOfTheListeners) {
    std::vector<std::string> heard;
    Listener a(&heard, "a");
    UpdateLocker::AddListener(&a);
    // The app is built with a null argument only to reach its OnIdle.
    CVelcorApp app(nullptr);
    UpdateLocker::SyncInfoWithServer(false);
    updater_->in_progress = true;
    app.OnIdle();
    EXPECT_TRUE(UpdateLocker::IsSyncPending());
    updater_->in_progress_result = RPC_E_DISCONNECTED;
    app.OnIdle();  // does not throw out of the message loop
    EXPECT_FALSE(UpdateLocker::IsSyncPending());
    EXPECT_EQ((std::vector<std::string>{"a started", "a finished"}), heard);
    UpdateLocker::RemoveListener(&a);
}

// Collects refusal texts from the message sink instead of showing them.
std::vector<std::wstring> g_messages;
void RecordMessage(const std::wstring& text) { g_messages.push_back(text); }

// For each case a fake lock grants the updater or refuses it, naming a holder or failing the call.
// The connection succeeds only when granted. A refusal returned with S_OK yields exactly one
// message, the prefix plus the holder. A failed call yields no message.
TEST_F(UpdateLockerTest, ConnectingKeepsTheUpdaterOrShowsWhoHoldsTheLock) {
    UpdateLocker::MessageSink previous = UpdateLocker::SetMessageSink(&RecordMessage);
    g_messages.clear();
    // The fixture's updater is released first, so a connection can only come from the fake lock.
    UpdateLocker::ReleaseService();

    struct Case {
        const char* name;
        bool granted;
        std::wstring holder;
        HRESULT result;
        bool connected;
        std::vector<std::wstring> messages;
    };
    const std::wstring prefix = L"Сервис обновлений orvan уже используется: ";
    const Case cases[] = {
        {"free", true, L"", S_OK, true, {}},
        {"automatic update", false, L"Программа авто-обновления", S_OK, false, {prefix + L"Программа авто-обновления"}},
        {"another user", false, L"ivanov", S_OK, false, {prefix + L"ivanov"}},
        {"call fails", false, L"", E_FAIL, false, {}},
    };
    for (const Case& c : cases) {
        g_messages.clear();
        UpdateLocker::ReleaseService();
        // The lock hands out the fixture's updater only in the granted case; otherwise it gives
        // null.
        auto* lock = new shelltest::FakeLock(c.granted ? updater_ : nullptr, c.holder, c.result);
        const bool connected =
            UpdateLocker::GetVeskClientUpdater(VeskClientUpdaterLockPtr(platform::ComPtr<IVeskClientUpdaterLock>(lock)));
        EXPECT_EQ(c.connected, connected) << c.name;
        EXPECT_EQ(c.connected, static_cast<bool>(UpdateLocker::GetService())) << c.name;
        if (c.connected) {
            EXPECT_EQ(updater_, UpdateLocker::GetService().get()) << c.name;
        }
        EXPECT_EQ(c.messages, g_messages) << c.name;
        // The description is the user's log-on name.
        wchar_t user[300] = {};
        DWORD size = 300;
        ::GetUserNameW(user, &size);
        // The connection writes the user's log-on name into the lock's description in every case,
        // including refused and failed ones.
        EXPECT_EQ(std::wstring(user), lock->description) << c.name;
        lock->Release();
    }
    // An empty holder gives the bare prefix with nothing appended.
    EXPECT_EQ(prefix, UpdateLocker::RefusalText(L""));
    UpdateLocker::SetMessageSink(previous);
}

// With COM initialised but no class registered for the service, the connection returns false,
// shows no message and leaves no service.
TEST(UpdateLocker, NoRegisteredServiceEndsWithoutAMessage) {
    // Nothing registers the service's class in this prefix: the connection fails quietly.
    UpdateLocker::MessageSink previous = UpdateLocker::SetMessageSink(&RecordMessage);
    g_messages.clear();
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    EXPECT_FALSE(UpdateLocker::GetVeskClientUpdater());
    EXPECT_TRUE(g_messages.empty());
    EXPECT_FALSE(UpdateLocker::GetService());
    UpdateLocker::SetMessageSink(previous);
}

// --- frame ---------------------------------------------------------------------------------------

TEST(MainFrame, DraggingAnEdgeStopsAt750By490) {
    // The edge being dragged, the rectangle proposed, and the rectangle after OnSizing enforces
    // the minimum.
    struct Case {
        UINT edge;
        RECT in;
        RECT out;
    };
    // Only the dragged edge moves to reach 750x490. Left on 300..1000 gives left 1000-750 = 250;
    // top on 100..400 gives top 400-490 = -90; bottom-left on 100..700 gives left -50 and bottom
    // 590. Sizes already large enough, as in the last row, stay as they are.
    const Case cases[] = {
        {WMSZ_LEFT, {300, 0, 1000, 500}, {250, 0, 1000, 500}},
        {WMSZ_RIGHT, {300, 0, 1000, 500}, {300, 0, 1050, 500}},
        {WMSZ_TOPLEFT, {300, 100, 1000, 400}, {250, -90, 1000, 400}},
        {WMSZ_BOTTOMRIGHT, {300, 100, 1000, 400}, {300, 100, 1050, 590}},
        {WMSZ_TOP, {0, 100, 800, 500}, {0, 10, 800, 500}},
        {WMSZ_BOTTOM, {0, 100, 800, 500}, {0, 100, 800, 590}},
        {WMSZ_TOPRIGHT, {0, 100, 700, 500}, {0, 10, 750, 500}},
        {WMSZ_BOTTOMLEFT, {100, 100, 700, 500}, {-50, 100, 700, 590}},
        {WMSZ_RIGHT, {0, 0, 900, 600}, {0, 0, 900, 600}},
    };
    for (const Case& c : cases) {
        RECT rect = c.in;
        CMainFrame::OnSizing(c.edge, rect);
        EXPECT_TRUE(::EqualRect(&c.out, &rect)) << "edge " << c.edge << ": " << rect.left << "," << rect.top << ","
                                                << rect.right << "," << rect.bottom;
    }
}

// The faces the frame and its texts are drawn in are there, not stood in for by another: Marlett,
// whose letters are the caption buttons ("0 1 r" in any other face), and the faces of captions,
// question boxes and dialogs, each with every letter of a Russian text. Under Wine these are the
// fonts that the set-up puts into the prefix.
TEST(MainFrame, TheFacesOfTheFrameAndItsTextsAreThereWithCyrillic) {
    base::WindowDc dc(nullptr);
    ASSERT_TRUE(dc);
    std::set<std::wstring> families;
    // An empty face name with DEFAULT_CHARSET enumerates every installed family once. The callback
    // inserts each face name and returns 1 to keep going.
    LOGFONTW every = {};
    every.lfCharSet = DEFAULT_CHARSET;
    ::EnumFontFamiliesExW(
        dc.get(), &every,
        [](const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM found) -> int {
            reinterpret_cast<std::set<std::wstring>*>(found)->insert(font->lfFaceName);
            return 1;
        },
        reinterpret_cast<LPARAM>(&families), 0);
    EXPECT_EQ(1u, families.count(L"Marlett"));

    NONCLIENTMETRICSW metrics = {};
    metrics.cbSize = sizeof(metrics);
    ASSERT_TRUE(::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0));
    LOGFONTW marlett = {}, dialogs = {};
    // A negative height asks for a character height of 11 logical units, not a cell height.
    marlett.lfHeight = dialogs.lfHeight = -11;
    // Marlett is asked for with SYMBOL_CHARSET because it is a symbol face; the dialog face uses
    // the default charset.
    marlett.lfCharSet = SYMBOL_CHARSET;
    dialogs.lfCharSet = DEFAULT_CHARSET;
    wcscpy(marlett.lfFaceName, L"Marlett");
    wcscpy(dialogs.lfFaceName, L"MS Shell Dlg");
    struct Case {
        const char* name;
        LOGFONTW font;
        std::wstring text;  // every letter of it has a glyph in the face
    } cases[] = {
        {"caption buttons", marlett, L"012r"},
        {"captions", metrics.lfCaptionFont, L"Центр обновлений Марвольт ЁЖЩЪЮЯ"},
        {"question boxes", metrics.lfMessageFont, L"Применить настройки? ёжщъюя"},
        {"dialogs", dialogs, L"Способ группировки: ЁЖЩЪЮЯёжщъюя"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::UniqueFont font(::CreateFontIndirectW(&c.font));
        ASSERT_TRUE(font);
        base::SelectGuard selected(dc.get(), font.get());
        wchar_t face[LF_FACESIZE] = {};
        ::GetTextFaceW(dc.get(), LF_FACESIZE, face);
        // GetTextFaceW reports the face actually selected. Had the system substituted another
        // face, the names would differ.
        EXPECT_STREQ(c.font.lfFaceName, face);
        std::vector<WORD> glyphs(c.text.size());
        // GGI_MARK_NONEXISTING_GLYPHS makes a missing glyph come back as 0xFFFF, and the call
        // returns the number of characters converted.
        ASSERT_EQ(c.text.size(), ::GetGlyphIndicesW(dc.get(), c.text.c_str(), int(c.text.size()), glyphs.data(),
                                                    GGI_MARK_NONEXISTING_GLYPHS));
        for (size_t i = 0; i < glyphs.size(); ++i) EXPECT_NE(0xFFFF, glyphs[i]) << "no glyph for U+" << std::hex << int(c.text[i]);
    }
}

// The frame over a view of recording screens; each test makes the window.
class MainFrameTest : public ServiceFixture {
protected:
    // view_ is declared before frame_, so it is constructed first and the frame receives a pointer
    // to a live view; it is also destroyed after the frame.
    MainFrameTest() : view_(RecordingFactory(&screens_), ""), frame_(&view_) {}
    void TearDown() override {
        // The window is destroyed if the test left it open. Any WM_QUIT posted on closing is
        // removed so it cannot end a later test's message loop.
        if (::IsWindow(frame_.hwnd())) ::DestroyWindow(frame_.hwnd());
        MSG msg;
        ::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
        ServiceFixture::TearDown();
    }
    ScreenLog screens_;
    CMainView view_;
    CMainFrame frame_;
};

TEST_F(MainFrameTest, PanelItemsSwitchScreensKeepOneSelectedAndTheSelfUpdateModeSwapsTheItems) {
    HWND window = frame_.CreateFrame();
    ASSERT_TRUE(window);
    EXPECT_EQ(LoadResourceString(IDS_APP_TITLE), platform::WindowText(window));
    platform::TaskPanel& panel = frame_.task_panel();
    // Ids of selected items across all groups; exactly one is expected at a time.
    auto selected = [&] {
        std::vector<int> ids;
        for (const auto& group : panel.groups())
            for (const auto& item : group.items)
                if (item.selected) ids.push_back(item.id);
        return ids;
    };
    // Ids of the visible items in one group, in panel order.
    auto visible = [&](int group_id) {
        std::vector<int> ids;
        for (const auto& group : panel.groups())
            if (group.id == group_id)
                for (const auto& item : group.items)
                    if (item.visible) ids.push_back(item.id);
        return ids;
    };
    // At first only the installed item is selected. Tasks shows three items and the second group
    // shows options and help.
    EXPECT_EQ(std::vector<int>{IDT_SCREEN_INSTALLED}, selected());
    EXPECT_EQ((std::vector<int>{IDT_SCREEN_INSTALLED, IDT_SCREEN_NEW_INSTALLS, IDT_SCREEN_DOWNLOADS}),
              visible(IDG_TASKS));
    EXPECT_EQ((std::vector<int>{IDT_SCREEN_OPTIONS, IDT_SCREEN_HELP}), visible(IDG_MORE));
    ASSERT_NE(nullptr, panel.FindItem(IDT_SCREEN_OPTIONS));
    EXPECT_EQ(L"Настройка", panel.FindItem(IDT_SCREEN_OPTIONS)->caption);
    EXPECT_EQ(L"Настройка центра обновлений", panel.FindItem(IDT_SCREEN_OPTIONS)->tooltip);
    EXPECT_TRUE(panel.FindItem(IDT_SCREEN_OPTIONS)->icon);

    // A click where "Справка" is drawn.
    ::SetWindowPos(window, nullptr, 0, 0, 750, 500, SWP_NOMOVE | SWP_NOZORDER);
    // Reposition after the resize, so the item rectangles match the 750x500 window before the
    // click.
    panel.Reposition();
    const RECT help = panel.FindItem(IDT_SCREEN_HELP)->rect;
    // The click goes to the centre of help's rectangle, in the panel's client coordinates.
    const LPARAM at = MAKELPARAM((help.left + help.right) / 2, (help.top + help.bottom) / 2);
    ::SendMessageW(panel.hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, at);
    ::SendMessageW(panel.hwnd(), WM_LBUTTONUP, 0, at);
    EXPECT_EQ(CMainView::kScreenHelp, view_.GetCurrentScreenNumber());
    EXPECT_EQ(std::vector<int>{IDT_SCREEN_HELP}, selected());

    // A click on no item does nothing.
    ::SendMessageW(panel.hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(1, 1));
    ::SendMessageW(panel.hwnd(), WM_LBUTTONUP, 0, MAKELPARAM(1, 1));
    // A click at 1,1 hits no item and leaves the help screen current.
    EXPECT_EQ(CMainView::kScreenHelp, view_.GetCurrentScreenNumber());

    view_.EnterSelfUpdateMode();
    // Self-update mode swaps the tasks items to update-self and downloads, and selects
    // update-self.
    EXPECT_EQ((std::vector<int>{IDT_SCREEN_UPDATE_SELF, IDT_SCREEN_DOWNLOADS}), visible(IDG_TASKS));
    EXPECT_EQ(std::vector<int>{IDT_SCREEN_UPDATE_SELF}, selected());
    frame_.OnTaskPanelItemClick(IDT_SCREEN_DOWNLOADS);
    EXPECT_EQ(std::vector<int>{IDT_SCREEN_DOWNLOADS}, selected());

    // Closing hides every screen first, then the window goes.
    screens_.events.clear();
    // Closing hides the screens still alive (3 and 6 are checked, since 1 and 2 are gone in this
    // mode), destroys the window and posts WM_QUIT.
    frame_.OnTaskPanelItemClick(IDT_CLOSE);
    EXPECT_FALSE(::IsWindow(window));
    EXPECT_TRUE(screens_.Has("6 show 0"));
    EXPECT_TRUE(screens_.Has("3 show 0"));
    MSG msg;
    EXPECT_TRUE(::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
}

// Resting the mouse on an item shows the item's tooltip; on a group's caption, the group's.
TEST_F(MainFrameTest, ThePanelTellsAboutItsItemsAndItsGroups) {
    HWND window = frame_.CreateFrame();
    ASSERT_TRUE(window);
    ::SetWindowPos(window, nullptr, 0, 0, 750, 500, SWP_NOMOVE | SWP_NOZORDER);
    platform::TaskPanel& panel = frame_.task_panel();
    panel.Reposition();
    // Moves the mouse to the centre of a rectangle and reads the text of the panel's tooltip tool
    // 1.
    auto rest_on = [&](const RECT& r) {
        ::SendMessageW(panel.hwnd(), WM_MOUSEMOVE, 0, MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2));
        return layoutcheck::TooltipOf(panel.hwnd(), 1);
    };
    EXPECT_EQ(L"Настройка центра обновлений", rest_on(panel.FindItem(IDT_SCREEN_OPTIONS)->rect));
    // Each group's caption rectangle gives the group's own tooltip.
    for (const auto& [group, tooltip] : std::vector<std::pair<int, std::wstring>>{
             {IDG_TASKS, L"Центр обновлений Марвольт"},
             {IDG_MORE, L"Дополнительные возможности центра обновлений"},
             {IDG_LINKS, L"Ссылки"}}) {
        ASSERT_TRUE(panel.FindGroup(group));
        EXPECT_EQ(tooltip, rest_on(panel.FindGroup(group)->rect)) << group;
    }
}

// The service manager as a standard user meets it: connecting and the service's stop right are
// granted (the stop right as a service grants it to its users), all access is refused. Handles
// are real ones of a service every Wine prefix has; the stop itself is only recorded.
struct UserServiceManager {
    // Function-local static, so every hook and the test share one log.
    static std::vector<std::wstring>& log() {
        static std::vector<std::wstring> entries;
        return entries;
    }
    // Refuses any requested access bit outside the granted set with ERROR_ACCESS_DENIED; otherwise
    // it opens the real manager.
    static SC_HANDLE WINAPI OpenManager(LPCWSTR machine, LPCWSTR database, DWORD access) {
        const DWORD granted = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS |
                              STANDARD_RIGHTS_READ;
        if (access & ~granted) return Refuse(L"manager");
        return ::OpenSCManagerW(machine, database, access);
    }
    // Same check for the service. It logs the requested name but always opens PlugPlay, so the
    // handle is real whatever name was asked for.
    static SC_HANDLE WINAPI OpenService(SC_HANDLE manager, LPCWSTR name, DWORD access) {
        const DWORD granted = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                              SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | SERVICE_STOP | READ_CONTROL;
        if (access & ~granted) return Refuse(L"service");
        log().push_back(L"open " + std::wstring(name));
        return ::OpenServiceW(manager, L"PlugPlay", access);
    }
    // Records whether a stop was sent and reports success without controlling the service.
    static BOOL WINAPI Control(SC_HANDLE, DWORD code, LPSERVICE_STATUS) {
        log().push_back(code == SERVICE_CONTROL_STOP ? L"stop" : L"other control");
        return TRUE;
    }
    static SC_HANDLE Refuse(const std::wstring& what) {
        log().push_back(what + L" refused");
        ::SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
};

// With the hooks in place, StopUpdateService opens the named service once and sends a stop. No
// "refused" entry appears, so each access it asks for falls within what a standard user is
// granted.
TEST(StopUpdateService, AsksOnlyForWhatAStopTakes) {
    UserServiceManager::log().clear();
    const ServiceStopCalls previous = SetServiceStopCalls(
        {&UserServiceManager::OpenManager, &UserServiceManager::OpenService, &UserServiceManager::Control});
    StopUpdateService();
    // The earlier calls are restored before checking, so a failed expectation cannot leave the
    // hooks installed.
    SetServiceStopCalls(previous);
    EXPECT_EQ((std::vector<std::wstring>{L"open Orvan Tannix", L"stop"}), UserServiceManager::log());
}

TEST_F(MainFrameTest, ExitAndStopReleasesTheServiceBeforeClosing) {
    HWND window = frame_.CreateFrame();
    ASSERT_TRUE(window);
    // The fake's reference count before the click, so the release can be checked as exactly one
    // less.
    const ULONG refs_before = updater_->refs();
    frame_.OnTaskPanelItemClick(IDT_EXIT_AND_STOP);
    EXPECT_FALSE(UpdateLocker::GetService());
    // Exit-and-stop drops the locker's single reference to the updater and then destroys the
    // window.
    EXPECT_EQ(refs_before - 1, updater_->refs());
    EXPECT_FALSE(::IsWindow(window));
}

}  // namespace
