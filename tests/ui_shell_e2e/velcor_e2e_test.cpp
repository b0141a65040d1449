// Velcor.exe with the real service: it connects under the lock, opens its window at 750 by 500
// with its title, refuses a second copy with the holder's name; closing the window leaves the
// service running and frees the lock for the next Velcor, and "Выйти и остановить сервис" releases
// the lock, stops the service and closes the window. And the run command's demo as a user meets
// it: a new packet and an update through a delta, both real MSI packages, picked, downloaded and
// installed, and a packet whose download failed picked again and started from the downloads
// screen, shown on its new way until it is installed. Rows are clicked only once the packet screens
// have taken the end of the start-up synchronisation (StartupFillDone), and a screen is read only
// once it is shown and done with its fill (WaitForScreen).
#include <gtest/gtest.h>

#include <windows.h>
#include <lmcons.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dialog.h"
#include "dib.h"
#include "engine_test_support.h"
#include "install_queue.h"
#include "base/owners.h"
#include "tannix_process.h"
#include "testsupport.h"
#include "velcor_window.h"

namespace {

using namespace tannixtest;
using namespace velcortest;
using platform::WindowText;

std::wstring ConfigPath() { return testsupport::BinaryPath("service/OrvanUpdate.config"); }

std::wstring DataRoot() {
    wchar_t buf[MAX_PATH + 1] = {};
    SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf);
    return std::wstring(buf) + L"\\Orvan";
}

// One started Velcor.exe; the destructor ends it by its handle when it is still there.
class VelcorProcess {
public:
    VelcorProcess() {
        PROCESS_INFORMATION info = {};
        if (!testsupport::StartProcess(L"\"" + testsupport::BinaryPath("ui/Velcor.exe") + L"\"", info)) {
            start_error_ = ::GetLastError();
            return;
        }
        base::UniqueThread thread(info.hThread);
        process_.reset(info.hProcess);
        pid_ = info.dwProcessId;
    }
    ~VelcorProcess() {
        if (!process_) return;
        if (::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            ADD_FAILURE() << "Velcor " << pid_ << " was still running";
            ::TerminateProcess(process_.get(), 1);
            ::WaitForSingleObject(process_.get(), 10000);
        }
    }
    bool started() const { return process_.valid(); }
    // The Windows error of a start that failed.
    DWORD start_error() const { return start_error_; }
    DWORD pid() const { return pid_; }
    bool WaitExit(DWORD ms) const { return ::WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0; }

    // A visible top-level window of this process with that class, or NULL.
    HWND FindWindowOfClass(const wchar_t* class_name) const {
        struct Search {
            DWORD pid;
            const wchar_t* class_name;
            HWND found;
        } search = {pid_, class_name, nullptr};
        ::EnumWindows(
            [](HWND hwnd, LPARAM lp) -> BOOL {
                auto* s = reinterpret_cast<Search*>(lp);
                DWORD pid = 0;
                ::GetWindowThreadProcessId(hwnd, &pid);
                wchar_t name[64] = {};
                ::GetClassNameW(hwnd, name, 64);
                if (pid == s->pid && ::IsWindowVisible(hwnd) && wcscmp(name, s->class_name) == 0) {
                    s->found = hwnd;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        return search.found;
    }

private:
    base::UniqueProcess process_;
    DWORD pid_ = 0;
    DWORD start_error_ = 0;
};

// The text of a message box: its static control with the message.
std::wstring MessageBoxText(HWND box) {
    std::wstring found;
    ::EnumChildWindows(
        box,
        [](HWND child, LPARAM lp) -> BOOL {
            wchar_t name[32] = {};
            ::GetClassNameW(child, name, 32);
            if (_wcsicmp(name, L"Static") == 0 && ::GetWindowTextLengthW(child) > 0) {
                *reinterpret_cast<std::wstring*>(lp) = WindowText(child);
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// The window's picture, saved as a BMP for a person to look at.
void SaveWindowPicture(HWND hwnd, const std::wstring& path) {
    RECT rect;
    ::GetWindowRect(hwnd, &rect);
    testsupport::Dib picture(rect.right - rect.left, rect.bottom - rect.top, RGB(0, 0, 0));
    ::BitBlt(picture.dc(), 0, 0, picture.width(), picture.height(), base::WindowDc(nullptr).get(), rect.left, rect.top,
             SRCCOPY);
    ::CreateDirectoryW(path.substr(0, path.rfind(L'\\')).c_str(), nullptr);
    picture.SaveBmp(path);
}

// ORVAN_E2E_SLOW_UI_MS=N: Velcor takes its time over the user's clicks, as on a machine under
// load. Its window thread is held for N ms from the moment a panel click is posted, so that what
// the test reads next meets the window before the click has been taken, and the window then
// answers that read and takes the click in whichever order it comes to them.
class WindowThreadHold {
public:
    static void Start(HWND frame) {
        const char* ms = std::getenv("ORVAN_E2E_SLOW_UI_MS");
        if (!ms || std::atoi(ms) <= 0) return;
        End();
        base::UniqueHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, ::GetWindowThreadProcessId(frame, nullptr)));
        if (!thread || ::SuspendThread(thread.get()) == DWORD(-1)) return;
        held_ = std::thread([h = std::make_shared<base::UniqueHandle>(std::move(thread)), ms = std::atoi(ms)] {
            ::Sleep(DWORD(ms));
            ::ResumeThread(h->get());
        });
    }
    // Waits for the window thread to run again; every test ends with it running.
    static void End() {
        if (held_.joinable()) held_.join();
    }

private:
    static std::thread held_;
};
std::thread WindowThreadHold::held_;

// What a user does arrives as posted messages, in order, and never inside a call that the program
// waits for (a message sent from here would run there, where the program may not call out).
// A task-panel item's click, as the panel reports it to the window.
void ClickPanelItem(HWND frame, int item) {
    WindowThreadHold::Start(frame);
    ::PostMessageW(frame, kPanelClick, 1, item);
}

// A screen as the test reads it and clicks in it; empty when it was not found.
class Screen {
public:
    Screen() = default;
    explicit Screen(HWND dialog) : dialog_(dialog) {}
    explicit operator bool() const { return dialog_ != nullptr; }
    HWND Item(int id) const { return ::GetDlgItem(dialog_, id); }
    std::wstring Text(int id) const { return WindowText(Item(id)); }
    LRESULT Rows() const { return ::SendMessageW(Item(kPacketList), LB_GETCOUNT, 0, 0); }

private:
    HWND dialog_ = nullptr;
};

// Waits until the screen with that title is shown and done with its fill, and `ready` holds for
// it; returns it then, or an empty one at the limit. Every read of a screen goes through here:
//  - its visibility is read first, without a message: a screen turns visible only inside the
//    handler of the click that shows it (ShowScreen makes sure it was hidden before);
//  - the downloads screen builds its list before it shows itself; a packet screen shows itself
//    and then empties its list before its first call to the service. Velcor answers the messages
//    sent from here only between its handlers or inside such calls, so a list of a visible screen
//    that holds its rows was filled after the screen was shown, and stays so until the next fill
//    (the next click that shows it, or the end of a synchronisation);
//  - `ready` reads what the fill leaves: a count of rows first, then texts or buttons, which the
//    screen sets after its list.
Screen WaitForScreen(HWND frame, const wchar_t* title, const std::function<bool(const Screen&)>& ready,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
    Screen screen;
    const bool shown = WaitUntil(
        [&] {
            HWND dialog = FindScreen(frame, title);
            if (!dialog || !::IsWindowVisible(dialog)) return false;
            screen = Screen(dialog);
            return ready(screen);
        },
        limit);
    return shown ? screen : Screen();
}

// Clicks the panel item of a screen that is hidden and waits for it as WaitForScreen does.
Screen ShowScreen(HWND frame, int item, const wchar_t* title, const std::function<bool(const Screen&)>& ready,
                  std::chrono::seconds limit = std::chrono::seconds(30)) {
    HWND dialog = FindScreen(frame, title);
    EXPECT_TRUE(dialog && !::IsWindowVisible(dialog)) << testsupport::Ansi(title) << ": shown before its click";
    ClickPanelItem(frame, item);
    return WaitForScreen(frame, title, ready, limit);
}

// Ready when the screen's list holds that many rows.
std::function<bool(const Screen&)> Rows(LRESULT rows) {
    return [rows](const Screen& screen) { return screen.Rows() == rows; };
}

// Ready when the downloads screen can start the packets picked.
bool CanStart(const Screen& downloads) { return ::IsWindowEnabled(downloads.Item(kStartDownload)) != FALSE; }

// Whether both packet screens have finished the fill that follows the start-up synchronisation
// and the installed-packets screen lists that many rows. The order of the start-up events:
//  1. Velcor asks the service for a synchronisation before its window exists; no screen listens
//     yet, so only "a synchronisation is pending" is noted.
//  2. The window is made. Both packet screens are created with their refresh button disabled and
//     "Выполняется синхронизация с сервером" in their lists; the installed-packets screen is shown
//     and fills its list at once from what the service holds then: against the local server the
//     synchronisation has mostly ended by then, and the list shows its rows already.
//  3. The message loop's idle poll asks the service after each burst of messages (and every
//     500 ms while nothing comes) whether the synchronisation still runs. The first "no" tells the
//     listeners in the order of their addresses: the view (which asks whether the updater has an
//     update) and each packet screen, which only posts WM_TASK_DONE to itself.
//  4. Each screen's WM_TASK_DONE enables its refresh button and fills its list again: it empties
//     it, asks the service and builds new row objects, whose pages are new.
// A click on a row's box is taken by the row's page and reaches the row later, from a message
// queued behind the click; a page destroyed meanwhile drops it. So a click taken in step 2's list
// whose WM_TASK_DONE was already queued is lost in step 4, as a user's would be: the test clicks
// after step 4. Both buttons are read before the list: a count read first could be that of
// step 2. A button is enabled in the same handler, before the refill, and the count is read
// through a message that the window answers outside that handler or inside its calls to the
// service, where the list is still empty.
bool StartupFillDone(HWND frame, const Screen& installed, LRESULT rows) {
    for (const wchar_t* title : {kInstalledScreen, kNewInstallsScreen}) {
        HWND screen = FindScreen(frame, title);
        if (!screen || !::IsWindowEnabled(::GetDlgItem(screen, kRefreshButton))) return false;
    }
    return installed.Rows() == rows;
}
Screen WaitForStartupFill(HWND frame, LRESULT rows) {
    return WaitForScreen(
        frame, kInstalledScreen, [&](const Screen& installed) { return StartupFillDone(frame, installed, rows); },
        std::chrono::seconds(60));
}

// A click on the checkbox of the screen's row at index, where the row draws it. The screen is
// one that WaitForScreen found filled; the list stays as it was while the test sends nothing but
// this click.
void ClickRowCheckbox(const Screen& screen, int index) {
    HWND list = screen.Item(kPacketList);
    RECT row = {};
    ASSERT_NE(LB_ERR, ::SendMessageW(list, LB_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&row)));
    const LPARAM at = MAKELPARAM(row.left + 12, row.top + 8);
    ::PostMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
    ::PostMessageW(list, WM_LBUTTONUP, 0, at);
}

// Every text that a control shows, in order, read on a thread of its own (no message reaches
// Velcor for it), so that the test may click elsewhere meanwhile; it ends at one of the last texts
// given, or with the object.
class TextRecording {
public:
    TextRecording(HWND control, std::vector<std::wstring> last)
        : control_(control), last_(std::move(last)), thread_([this] { Record(); }) {}
    ~TextRecording() {
        ended_ = true;
        thread_.join();
    }
    // Whether one of the last texts came within the limit.
    bool WaitForLast(std::chrono::seconds limit) {
        return WaitUntil([this] { return finished_.load(); }, limit);
    }
    std::vector<std::wstring> Texts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

private:
    void Record() {
        while (!ended_) {
            const std::wstring text = WindowText(control_);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (texts_.empty() || texts_.back() != text) texts_.push_back(text);
            }
            if (std::find(last_.begin(), last_.end(), text) != last_.end()) {
                finished_ = true;
                return;
            }
            ::Sleep(10);
        }
    }
    const HWND control_;
    const std::vector<std::wstring> last_;
    std::mutex mutex_;
    std::vector<std::wstring> texts_;
    std::atomic<bool> ended_{false}, finished_{false};
    std::thread thread_;
};

std::wstring DemoFixture(const std::string& relative) {
    const char* dir = std::getenv("ORVAN_DEMO_FIXTURES");
    return testsupport::UnixToWindowsPath(dir ? dir : "") + L"\\" + testsupport::Wide(relative);
}

// The service from the build tree over the run command's demo packets, with the city map's first
// version installed, as the run command leaves the machine.
class VelcorE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TannixProcesses().empty()) << "a Tannix process runs before the test";
        ASSERT_EQ(0u, RunTannix(L"/UnregServer"));
        UninstallDemoPackets();
        testsupport::RemoveTree(DataRoot());
        // The package copies itself into the service's store by its file name, its full name.
        ASSERT_TRUE(RunMsiexec(L"/quiet /i \"" + DemoFixture("citymap-24.1.msi") + L"\""));
        ASSERT_TRUE(testsupport::PathExists(DataRoot() + L"\\OrvanUpdate\\Installed\\citymap-24.1.mark"));
        // ORVAN_ENGINE_FIXTURES is build/tests/engine/pipeline/fixtures; ours lie in
        // build/tests/ui_shell_e2e/demo.
        server_.reset(new enginetest::TestServer(DemoFixture("repo")));
        testsupport::WriteFileBytes(ConfigPath(),
                                    "<update_config><server><use_default>false</use_default><custom_servers>"
                                    "<custom_server>" + testsupport::Ansi(server_->url()) +
                                        "</custom_server></custom_servers></server>"
                                        "<proxy sel_type=\"none\"/></update_config>");
        ASSERT_EQ(0u, RunTannix(L"/Service"));
    }
    void TearDown() override {
        WindowThreadHold::End();
        EndTannix();
        server_.reset();
        ::DeleteFileW(ConfigPath().c_str());
        UninstallDemoPackets();
        testsupport::RemoveTree(DataRoot());
    }
    // Whichever of the demo's packets a test installed.
    static void UninstallDemoPackets() {
        std::istringstream codes(testsupport::ReadFileBytes(DemoFixture("products.txt")));
        std::string code;
        while (codes >> code) RunMsiexec(L"/quiet /x {" + testsupport::Wide(code) + L"}");
    }
    // The service's log, for the message of a failure.
    static std::string ServiceLog() {
        const std::wstring text =
            testsupport::ReadUtf16Text(DataRoot() + L"\\OrvanUpdate\\Log\\update_service_log.txt");
        return text.empty() ? "(no service log)" : testsupport::Ansi(text);
    }
    static bool Installed(const std::wstring& full_name) {
        return testsupport::PathExists(DataRoot() + L"\\OrvanUpdate\\Installed\\" + full_name + L".mark");
    }
    // Starts Velcor and waits for its window.
    HWND OpenWindow(VelcorProcess& velcor) {
        EXPECT_TRUE(velcor.started()) << "CreateProcess error " << velcor.start_error();
        HWND frame = nullptr;
        EXPECT_TRUE(WaitUntil([&] { return (frame = velcor.FindWindowOfClass(L"XTPMainFrame")) != nullptr; },
                              std::chrono::seconds(60)))
            << "no window";
        return frame;
    }
    std::unique_ptr<enginetest::TestServer> server_;
};

TEST_F(VelcorE2ETest, TheWindowOpensASecondCopyIsRefusedClosingFreesTheLockAndExitStopsTheService) {
    {
        VelcorProcess velcor;
        HWND frame = OpenWindow(velcor);
        ASSERT_TRUE(frame);
        EXPECT_EQ(L"Центр обновлений Марвольт", WindowText(frame));
        RECT rect;
        ::GetWindowRect(frame, &rect);
        EXPECT_EQ(750, rect.right - rect.left);
        EXPECT_EQ(500, rect.bottom - rect.top);
        EXPECT_EQ(SERVICE_RUNNING, QueryTannixService().state);
        // The start-up synchronisation runs against the test server.
        EXPECT_TRUE(WaitUntil([&] { return server_->CountRequests("GET", "/infolist") > 0; }, std::chrono::seconds(30)));
        // The picture shows the update listed once the screens have taken the synchronisation's end.
        EXPECT_TRUE(WaitForStartupFill(frame, 2));
        SaveWindowPicture(frame, testsupport::BinaryPath("ui_screenshots/velcor_e2e.bmp"));

        {
            // The lock is Velcor's: a second copy says who holds it and opens no window.
            VelcorProcess second;
            ASSERT_TRUE(second.started()) << "CreateProcess error " << second.start_error();
            HWND box = nullptr;
            ASSERT_TRUE(WaitUntil([&] { return (box = second.FindWindowOfClass(L"#32770")) != nullptr; },
                                  std::chrono::seconds(60)))
                << "no message";
            wchar_t user[UNLEN + 1] = {};
            DWORD size = UNLEN + 1;
            ::GetUserNameW(user, &size);
            EXPECT_EQ(L"Сервис обновлений orvan уже используется: " + std::wstring(user), MessageBoxText(box));
            EXPECT_EQ(nullptr, second.FindWindowOfClass(L"XTPMainFrame"));
            ::PostMessageW(box, WM_COMMAND, IDOK, 0);
            EXPECT_TRUE(second.WaitExit(30000));
        }

        // "Закрыть окно": the program ends, the service keeps running.
        ClickPanelItem(frame, kPanelClose);
        EXPECT_TRUE(velcor.WaitExit(30000));
        ::Sleep(2000);
        EXPECT_EQ(SERVICE_RUNNING, QueryTannixService().state);
    }

    // The next Velcor gets the lock: its window opens, no refusal.
    VelcorProcess next;
    HWND frame = OpenWindow(next);
    ASSERT_TRUE(frame);
    EXPECT_EQ(nullptr, next.FindWindowOfClass(L"#32770"));

    // "Выйти и остановить сервис": the lock goes, the service stops, the window closes.
    ::PostMessageW(frame, 10220, 1, kPanelExitAndStop);
    EXPECT_TRUE(next.WaitExit(30000));
    EXPECT_TRUE(WaitUntil([] { return QueryTannixService().state == SERVICE_STOPPED; }, std::chrono::seconds(30)));
}

// The run command's demo, as a user meets it: the new packet and the city map's update (through
// its delta) checked on their screens, started on the downloads screen, downloaded, installed by
// the service and shown as installed.
TEST_F(VelcorE2ETest, TheDemoInstallsANewPacketAndAnUpdateThroughItsDelta) {
    VelcorProcess velcor;
    HWND frame = OpenWindow(velcor);
    ASSERT_TRUE(frame);
    // The start-up synchronisation ends and the lists fill: each has a header and one packet.
    const Screen installed = WaitForStartupFill(frame, 2);
    ASSERT_TRUE(installed) << "no update listed";
    // The click reaches the row from the message loop; the caption tells when it has.
    auto checked_one = [](const Screen& screen) {
        return WaitUntil([&] { return screen.Text(kSelectionCaption) == L"Выбрано: 1 из 1"; }, std::chrono::seconds(10));
    };
    ClickRowCheckbox(installed, 1);  // "Карта города 2024.2", the update of 24.1
    ASSERT_TRUE(checked_one(installed));
    const Screen fresh = ShowScreen(frame, kPanelNewInstalls, kNewInstallsScreen, Rows(2));
    ASSERT_TRUE(fresh) << "no new packet listed";
    ClickRowCheckbox(fresh, 1);  // "Атлас области"
    ASSERT_TRUE(checked_one(fresh));

    const Screen downloads = ShowScreen(frame, kPanelDownloads, kDownloadsScreen, CanStart);
    ASSERT_TRUE(downloads) << "the checks did not reach the downloads screen\n" << ServiceLog();
    ::PostMessageW(downloads.Item(kStartDownload), BM_CLICK, 0, 0);
    HWND summary = downloads.Item(kSummaryLine);
    EXPECT_TRUE(WaitUntil([&] { return WindowText(summary) == L"Установка выбранных пакетов завершена."; },
                          std::chrono::seconds(120)))
        << WindowText(summary) << "\n" << ServiceLog();
    EXPECT_TRUE(Installed(L"atlas-1.0"));
    EXPECT_TRUE(Installed(L"citymap-24.2"));
    EXPECT_FALSE(Installed(L"citymap-24.1"));
    EXPECT_EQ(1, server_->CountRequests("GET", "/download/citymap-24.2-from-24.1.delta"));
    EXPECT_EQ(0, server_->CountRequests("GET", "/download/citymap-24.2.msiz"));
    SaveWindowPicture(frame, testsupport::BinaryPath("ui_screenshots/velcor_e2e_installed.bmp"));

    ClickPanelItem(frame, kPanelClose);
    EXPECT_TRUE(velcor.WaitExit(30000));
}

// A packet whose download failed, picked again once the server has it right: while its new road
// runs (slowly), the downloads screen tells of the work, never of the old failure; on its packet
// screen the packet stays picked and its box takes no click; then it is installed.
TEST_F(VelcorE2ETest, ARetriedPacketIsShownOnItsWayUntilItIsInstalled) {
    server_->Control("{\"routes\": {\"/download/atlas-1.0.msiz\": {\"corrupt\": true}}}");
    VelcorProcess velcor;
    HWND frame = OpenWindow(velcor);
    ASSERT_TRUE(frame);
    ASSERT_TRUE(WaitForStartupFill(frame, 2)) << "no update listed";
    // Picks "Атлас области" on its screen; returns that screen.
    auto pick_atlas = [&](const wchar_t* before, const wchar_t* after) -> Screen {
        const Screen screen = ShowScreen(frame, kPanelNewInstalls, kNewInstallsScreen, [&](const Screen& s) {
            return s.Rows() == 2 && s.Text(kSelectionCaption) == before;
        });
        EXPECT_TRUE(screen) << testsupport::Ansi(WindowText(::GetDlgItem(FindScreen(frame, kNewInstallsScreen),
                                                                         kSelectionCaption)));
        if (!screen) return screen;
        ClickRowCheckbox(screen, 1);
        EXPECT_TRUE(WaitUntil([&] { return screen.Text(kSelectionCaption) == after; }, std::chrono::seconds(10)))
            << testsupport::Ansi(screen.Text(kSelectionCaption));
        return screen;
    };
    auto start = [&] {
        const Screen downloads = ShowScreen(frame, kPanelDownloads, kDownloadsScreen, CanStart);
        EXPECT_TRUE(downloads) << "the check did not reach the downloads screen\n" << ServiceLog();
        if (downloads) ::PostMessageW(downloads.Item(kStartDownload), BM_CLICK, 0, 0);
    };
    const std::wstring active = L"Происходит скачка и установка пакетов. Вы можете загрузить новые пакеты.",
                       failed = L"Установка выбранных пакетов завершена с ошибками.",
                       done = L"Установка выбранных пакетов завершена.";

    pick_atlas(L"Выбрано: 0 из 1", L"Выбрано: 1 из 1");
    start();
    HWND summary = ::GetDlgItem(FindScreen(frame, kDownloadsScreen), kSummaryLine);
    ASSERT_TRUE(summary);
    ASSERT_TRUE(WaitUntil([&] { return WindowText(summary) == failed; }, std::chrono::seconds(120)))
        << testsupport::Ansi(WindowText(summary)) << "\n" << ServiceLog();

    // The server has it right again, and slow: the file comes in about 60 pieces, 250 ms apart.
    const size_t size = testsupport::ReadFileBytes(DemoFixture("repo\\download\\atlas-1.0.msiz")).size();
    ASSERT_GT(size, 600u);
    server_->Control("{\"routes\": {\"/download/atlas-1.0.msiz\": {\"throttle_ms\": 250, \"chunk_size\": " +
                     std::to_string(size / 60) + "}}}");
    // The failure unticked it, so it can be picked again.
    ASSERT_TRUE(pick_atlas(L"Выбрано: 0 из 1", L"Выбрано: 1 из 1"));
    // From the start to the end, the summary tells of the work and then of its success, never of
    // the old failure: every text it shows from here on is recorded, while the test goes on below.
    TextRecording summaries(summary, {done});
    auto since_active = [&] {
        const std::vector<std::wstring> texts = summaries.Texts();
        return std::vector<std::wstring>(std::find(texts.begin(), texts.end(), active), texts.end());
    };
    start();
    ASSERT_TRUE(WaitUntil([&] { return !since_active().empty(); }, std::chrono::seconds(10)))
        << testsupport::Ansi(WindowText(summary)) << "\n" << ServiceLog();

    // Meanwhile the packet screen keeps it picked, and its box takes no click. The row would hear
    // of the click from a message that its page queues behind it, maybe behind the next click too:
    // the screen is left and shown again before its caption is read, and by then that message
    // has been taken.
    Screen fresh = ShowScreen(frame, kPanelNewInstalls, kNewInstallsScreen, Rows(2));
    ASSERT_TRUE(fresh);
    ClickRowCheckbox(fresh, 1);
    ASSERT_TRUE(ShowScreen(frame, kPanelDownloads, kDownloadsScreen, [](const Screen&) { return true; }));
    fresh = ShowScreen(frame, kPanelNewInstalls, kNewInstallsScreen, Rows(2));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(L"Выбрано: 1 из 1", fresh.Text(kSelectionCaption));
    ASSERT_TRUE(ShowScreen(frame, kPanelDownloads, kDownloadsScreen, [](const Screen&) { return true; }));

    EXPECT_TRUE(summaries.WaitForLast(std::chrono::seconds(120)))
        << testsupport::Ansi(WindowText(summary)) << "\n" << ServiceLog();
    EXPECT_EQ((std::vector<std::wstring>{active, done}), since_active()) << ServiceLog();
    EXPECT_TRUE(Installed(L"atlas-1.0"));
    EXPECT_EQ(2, server_->CountRequests("GET", "/download/atlas-1.0.msiz"));
    SaveWindowPicture(frame, testsupport::BinaryPath("ui_screenshots/velcor_e2e_retried.bmp"));

    ClickPanelItem(frame, kPanelClose);
    EXPECT_TRUE(velcor.WaitExit(30000));
}

}  // namespace
