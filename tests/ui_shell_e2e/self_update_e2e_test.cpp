// The self-update as a user lives it, with the real programs installed from the updater's own
// packet: Velcor opens on its self-update screen, "Обновить!" hands over, the service replaces its
// own programs with the newer packet from the test update server and comes back, and Velcor comes
// back with it. And the same with a Velcor that never answers WM_CLOSE: the service still comes
// back, within the second stage's bounds, and no second Velcor is started beside the first.
#include <gtest/gtest.h>

#include <windows.h>
#include <msi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dialog.h"
#include "engine_test_support.h"
#include "install_queue.h"
#include "platform/com/com_owners.h"
#include "tannix_process.h"
#include "testsupport.h"
#include "velcor_window.h"

namespace {

using namespace tannixtest;
using namespace velcortest;
using base::UniqueHandle;

std::wstring KnownFolder(int csidl) {
    wchar_t path[MAX_PATH + 1] = {};
    SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
    return path;
}
std::wstring ProgramFolder() { return KnownFolder(CSIDL_PROGRAM_FILES) + L"\\Orvan\\OrvanUpdate"; }
std::wstring DataBase() { return KnownFolder(CSIDL_COMMON_APPDATA) + L"\\Orvan\\OrvanUpdate"; }
std::wstring SelfUpdateFixture(const std::string& relative) {
    const char* dir = std::getenv("ORVAN_SELFUPDATE_FIXTURES");
    return testsupport::UnixToWindowsPath(dir ? dir : "") + L"\\" + testsupport::Wide(relative);
}

// "<full name> {<product code>}" lines of the fixture.
std::vector<std::pair<std::wstring, std::wstring>> Products() {
    std::istringstream in(testsupport::ReadFileBytes(SelfUpdateFixture("products.txt")));
    std::vector<std::pair<std::wstring, std::wstring>> products;
    std::string name, code;
    while (in >> name >> code) products.emplace_back(testsupport::Wide(name), testsupport::Wide(code));
    return products;
}
bool ProductInstalled(const std::wstring& fullName) {
    for (const auto& product : Products())
        if (product.first == fullName) return MsiQueryProductStateW(product.second.c_str()) == INSTALLSTATE_DEFAULT;
    return false;
}

std::wstring ServiceLog() { return testsupport::ReadUtf16Text(DataBase() + L"\\Log\\update_service_log.txt"); }

// The self-update's copy writes its last lines after it has started the service and Velcor, so a
// service or a window seen says nothing of them yet; once the copy has ended, its log is whole.
bool CopyEnded() {
    return WaitUntil([] { return ProcessesNamed(L"Tannix.exe.copy.exe").empty(); }, std::chrono::seconds(60));
}

// Visible top-level windows of the main-frame class, with their processes.
std::vector<std::pair<HWND, DWORD>> VelcorWindows() {
    std::vector<std::pair<HWND, DWORD>> found;
    EnumWindows(
        [](HWND hwnd, LPARAM lp) -> BOOL {
            wchar_t name[64] = {};
            GetClassNameW(hwnd, name, 64);
            if (IsWindowVisible(hwnd) && wcscmp(name, L"XTPMainFrame") == 0) {
                DWORD pid = 0;
                GetWindowThreadProcessId(hwnd, &pid);
                reinterpret_cast<std::vector<std::pair<HWND, DWORD>>*>(lp)->emplace_back(hwnd, pid);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// A visible, enabled push button of that text inside the window, or NULL.
HWND FindButton(HWND window, const std::wstring& text) {
    struct Search {
        const std::wstring* text;
        HWND found;
    } search = {&text, nullptr};
    EnumChildWindows(
        window,
        [](HWND child, LPARAM lp) -> BOOL {
            auto* s = reinterpret_cast<Search*>(lp);
            wchar_t name[32] = {};
            GetClassNameW(child, name, 32);
            if (_wcsicmp(name, L"Button") == 0 && *s->text == platform::WindowText(child) && IsWindowVisible(child) &&
                IsWindowEnabled(child)) {
                s->found = child;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::wstring ImagePath(DWORD pid) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    wchar_t name[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (!process || !QueryFullProcessImageNameW(process.get(), 0, name, &size)) return std::wstring();
    return name;
}

std::vector<DWORD> VelcorProcesses() { return ProcessesNamed(L"Velcor.exe"); }

// Every thread of the process stops: a program that answers nothing, not even WM_CLOSE.
void SuspendProcess(DWORD pid) {
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Thread32First(snapshot.get(), &entry); ok; ok = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != pid) continue;
        UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
        if (thread) SuspendThread(thread.get());
    }
}

class SelfUpdateE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TannixProcesses().empty()) << "a Tannix process runs before the test";
        ASSERT_TRUE(VelcorProcesses().empty()) << "a Velcor runs before the test";
        CleanMachine();
        ASSERT_TRUE(RunMsiexec(L"/quiet /i \"" + SelfUpdateFixture("ZephelWin32-1.0.msi") + L"\""));
        ASSERT_TRUE(testsupport::PathExists(ProgramFolder() + L"\\Velcor.exe"));
        ASSERT_TRUE(ProductInstalled(L"ZephelWin32-1.0"));
        // ORVAN_ENGINE_FIXTURES is build/tests/engine/pipeline/fixtures; ours lie in
        // build/tests/ui_shell_e2e/fixtures.
        server_.reset(new enginetest::TestServer(SelfUpdateFixture("repo")));
        testsupport::WriteFileBytes(ProgramFolder() + L"\\OrvanUpdate.config",
                                    "<update_config><server><use_default>false</use_default><custom_servers>"
                                    "<custom_server>" + testsupport::Ansi(server_->url()) +
                                        "</custom_server></custom_servers></server>"
                                        "<proxy sel_type=\"none\"/></update_config>");
        ASSERT_EQ(0u, RunProgram(Tannix(), L"/Service"));
    }
    void TearDown() override {
        // Velcor first, so that it lets go of the service. One that does not close (or that
        // opened its window where nobody sees it) is ended by its pid.
        for (const auto& window : VelcorWindows()) PostMessageW(window.first, WM_CLOSE, 0, 0);
        for (DWORD pid : VelcorProcesses()) {
            UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
            if (process && WaitForSingleObject(process.get(), 20000) == WAIT_TIMEOUT) {
                TerminateProcess(process.get(), 1);
                WaitForSingleObject(process.get(), 10000);
            }
        }
        StopTannixService();
        EXPECT_TRUE(WaitUntil([] { return TannixProcesses().empty(); }, std::chrono::seconds(30)));
        if (testsupport::PathExists(Tannix())) RunProgram(Tannix(), L"/UnregServer");
        server_.reset();
        CleanMachine();
    }
    // Every updater packet goes, also one that another test left: a newer one would make the
    // installation of ours a refused downgrade.
    static void CleanMachine() {
        std::wstring upgrade = testsupport::Wide(testsupport::ReadFileBytes(SelfUpdateFixture("upgrade_code.txt")));
        upgrade = upgrade.substr(0, upgrade.find(L'}') + 1);
        std::vector<std::wstring> related;
        wchar_t code[39] = {};
        for (DWORD i = 0; MsiEnumRelatedProductsW(upgrade.c_str(), 0, i, code) == ERROR_SUCCESS; ++i) related.push_back(code);
        for (const std::wstring& product : related) RunMsiexec(L"/quiet /x " + product);
        testsupport::RemoveTree(KnownFolder(CSIDL_PROGRAM_FILES) + L"\\Orvan");
        testsupport::RemoveTree(KnownFolder(CSIDL_COMMON_APPDATA) + L"\\Orvan");
    }
    static std::wstring Tannix() { return ProgramFolder() + L"\\Tannix.exe"; }

    // Starts the installed Velcor and waits for its self-update screen; returns its window.
    HWND StartVelcorOnItsSelfUpdateScreen(DWORD& pid) {
        PROCESS_INFORMATION info = {};
        if (!testsupport::StartProcess(L"\"" + ProgramFolder() + L"\\Velcor.exe\"", info)) {
            ADD_FAILURE() << "Velcor not started: error " << GetLastError();
            return nullptr;
        }
        UniqueHandle process(info.hProcess), thread(info.hThread);
        pid = info.dwProcessId;
        HWND frame = nullptr;
        WaitUntil(
            [&] {
                for (const auto& window : VelcorWindows())
                    if (window.second == pid && FindButton(window.first, L"Обновить!")) frame = window.first;
                return frame != nullptr;
            },
            std::chrono::seconds(90));
        return frame;
    }

    // Starts Velcor, waits for its self-update screen and presses "Обновить!" as a user clicks it;
    // returns once Velcor has handled the click. Sets first_ and old_service_.
    void StartVelcorAndPressUpdate() {
        HWND frame = StartVelcorOnItsSelfUpdateScreen(first_);
        ASSERT_NE(nullptr, frame) << "no self-update screen";
        old_service_ = QueryTannixService().processId;
        ASSERT_NE(0u, old_service_);
        HWND button = FindButton(frame, L"Обновить!");
        ASSERT_NE(nullptr, button);
        DWORD_PTR result = 0;
        ASSERT_NE(0, SendMessageTimeoutW(button, BM_CLICK, 0, 0, SMTO_NORMAL, 30000, &result));
    }

    // Presses "Обновить!" and stops Velcor before the hand-over can reach it. The copy closes
    // Velcor as soon as the old service has ended, and Velcor may take that WM_CLOSE inside any
    // call to the service, the click's own included; so the packet's preparation, which every
    // later step of the self-update waits for, is held by the test server until Velcor is
    // stopped.
    void StartVelcorAndStopItBeforeTheHandOver() {
        server_->Control("{\"routes\": {\"/prepare\": {\"hold\": true}}}");
        const int before = server_->CountRequests("POST", "/prepare");
        ASSERT_NO_FATAL_FAILURE(StartVelcorAndPressUpdate());
        const bool asked = WaitUntil([&] { return server_->CountRequests("POST", "/prepare") > before; },
                                     std::chrono::seconds(60));
        if (asked) SuspendProcess(first_);
        server_->Control("{}");
        ASSERT_TRUE(asked) << "the service never asked for the packet's preparation";
    }

    // The service runs again in another process than before.
    static bool ServiceBackAfter(DWORD oldService) {
        const ServiceInfo service = QueryTannixService();
        return service.state == SERVICE_RUNNING && service.processId != 0 && service.processId != oldService;
    }

    // After the press that hands over: the first Velcor ends, the service comes back in a new
    // process with the newer packet installed, and the installed Velcor shows its window.
    void ExpectTheNewVersionAndANewVelcor() {
        const DWORD first = first_, oldService = old_service_;
        UniqueHandle firstProcess(OpenProcess(SYNCHRONIZE, FALSE, first));
        ASSERT_TRUE(firstProcess);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(firstProcess.get(), 120000)) << "the first Velcor still runs";
        ASSERT_TRUE(WaitUntil([&] { return ServiceBackAfter(oldService); }, std::chrono::seconds(120)));

        // The service's version changed: the newer packet replaced the older one, programs included.
        EXPECT_TRUE(ProductInstalled(L"ZephelWin32-1.1"));
        EXPECT_FALSE(ProductInstalled(L"ZephelWin32-1.0"));
        EXPECT_TRUE(testsupport::PathExists(DataBase() + L"\\Installed\\ZephelWin32-1.1.mark"));
        EXPECT_FALSE(testsupport::PathExists(DataBase() + L"\\Installed\\ZephelWin32-1.0.mark"));
        EXPECT_TRUE(testsupport::PathExists(Tannix()));

        // A new Velcor, the installed one, shows its window on this display.
        std::pair<HWND, DWORD> second = {nullptr, 0};
        EXPECT_TRUE(WaitUntil(
            [&] {
                for (const auto& window : VelcorWindows())
                    if (window.second != first) second = window;
                return second.first != nullptr;
            },
            std::chrono::seconds(90)))
            << testsupport::Ansi(ServiceLog());
        EXPECT_EQ(0, _wcsicmp((ProgramFolder() + L"\\Velcor.exe").c_str(), ImagePath(second.second).c_str()));
        ASSERT_TRUE(CopyEnded()) << "the self-update's copy still runs a minute after the new Velcor's window\n"
                                 << testsupport::Ansi(ServiceLog());
        const std::wstring log = ServiceLog();
        EXPECT_NE(std::wstring::npos, log.find(L"!!!Интерфейс закрыт\r\n")) << testsupport::Ansi(log);
        EXPECT_NE(std::wstring::npos, log.find(L"!!!Интерфейс запущен снова: " + ProgramFolder() + L"\\Velcor.exe на "))
            << "the copy has ended without this line in the log:\n" << testsupport::Ansi(log);
    }

    // The frame of the Velcor that the test started.
    HWND FirstFrame() const {
        for (const auto& window : VelcorWindows())
            if (window.second == first_) return window.first;
        return nullptr;
    }

    std::unique_ptr<enginetest::TestServer> server_;
    DWORD first_ = 0;        // the Velcor that the test started
    DWORD old_service_ = 0;  // the service's process before the self-update
};

TEST_F(SelfUpdateE2ETest, VelcorClosesTheNewVersionInstallsAndANewVelcorShowsItsWindow) {
    ASSERT_NO_FATAL_FAILURE(StartVelcorAndPressUpdate());
    ExpectTheNewVersionAndANewVelcor();
}

// The updater's download fails once: the service takes the self-update back and stays as it was,
// Velcor says so on its downloads screen, its self-update screen offers "Обновить!" again, and the
// second press goes the whole road. Neither the service nor Velcor is restarted by the test.
TEST_F(SelfUpdateE2ETest, AFailedDownloadOfTheUpdaterIsTriedAgainFromTheWindow) {
    server_->Control("{\"routes\": {\"/download/ZephelWin32-1.1.msiz\": {\"status\": 500}}}");
    ASSERT_NO_FATAL_FAILURE(StartVelcorAndPressUpdate());
    HWND frame = FirstFrame();
    ASSERT_NE(nullptr, frame);
    HWND summary = GetDlgItem(FindScreen(frame, kDownloadsScreen), kSummaryLine);
    ASSERT_TRUE(summary);
    const wchar_t failed[] = L"Установка выбранных пакетов завершена с ошибками.";
    ASSERT_TRUE(WaitUntil([&] { return platform::WindowText(summary) == failed; }, std::chrono::seconds(90)))
        << testsupport::Ansi(ServiceLog());
    EXPECT_EQ(old_service_, QueryTannixService().processId);
    EXPECT_TRUE(ProductInstalled(L"ZephelWin32-1.0"));
    const std::wstring log = ServiceLog();
    EXPECT_NE(std::wstring::npos,
              log.find(L"!!!Самообновление не начато: пакет ZephelWin32-1.1 не получен: download_error\r\n"))
        << testsupport::Ansi(log);
    EXPECT_EQ(std::wstring::npos, log.find(L"!!!Начинается самообновление")) << testsupport::Ansi(log);

    // The server mended, the user turns to the self-update screen by its task-panel item and
    // presses "Обновить!" once more.
    server_->Control("{}");
    PostMessageW(frame, kPanelClick, 1, kPanelUpdateSelf);
    HWND button = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (button = FindButton(frame, L"Обновить!")) != nullptr; }, std::chrono::seconds(30)))
        << "\"Обновить!\" is not offered again";
    DWORD_PTR result = 0;
    ASSERT_NE(0, SendMessageTimeoutW(button, BM_CLICK, 0, 0, SMTO_NORMAL, 30000, &result));
    ExpectTheNewVersionAndANewVelcor();
    EXPECT_EQ(2, server_->CountRequests("GET", "/download/ZephelWin32-1.1.msiz"));
}

TEST_F(SelfUpdateE2ETest, AVelcorThatNeverAnswersLeavesTheServiceComingBackWithinTheBound) {
    ASSERT_NO_FATAL_FAILURE(StartVelcorAndStopItBeforeTheHandOver());
    const DWORD first = first_, oldService = old_service_;
    const DWORD pressed = GetTickCount();
    ASSERT_TRUE(WaitUntil([&] { return ServiceBackAfter(oldService); }, std::chrono::seconds(150)))
        << testsupport::Ansi(ServiceLog());
    // The copy gives the answer its 30 seconds and goes on: back well before the old service's
    // 2 minutes and the answer's 30 seconds would add up.
    const DWORD back = GetTickCount() - pressed;
    std::printf("the service was back %lu ms after the press\n", static_cast<unsigned long>(back));
    EXPECT_LT(back, 120000u);
    EXPECT_TRUE(ProductInstalled(L"ZephelWin32-1.1"));

    // The stopped Velcor is still there, and no second one was started beside it.
    UniqueHandle firstProcess(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, first));
    ASSERT_TRUE(firstProcess);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(firstProcess.get(), 0));
    TerminateProcess(firstProcess.get(), 1);  // stopped, it would never close by itself
    WaitForSingleObject(firstProcess.get(), 10000);
    // The copy says whether it started Velcor only after the service is back.
    ASSERT_TRUE(CopyEnded()) << "the self-update's copy still runs a minute after the service came back\n"
                             << testsupport::Ansi(ServiceLog());
    const std::wstring log = ServiceLog();
    EXPECT_NE(std::wstring::npos, log.find(L"!!!Интерфейс не ответил на WM_CLOSE за ")) << testsupport::Ansi(log);
    // At the first try or a later one: a refused start is tried again.
    EXPECT_NE(std::wstring::npos, log.find(L"!!!Сервис запущен снова")) << testsupport::Ansi(log);
    EXPECT_NE(std::wstring::npos, log.find(L"!!!Интерфейс не завершился, новый не запускается\r\n"))
        << testsupport::Ansi(log);
    for (const auto& window : VelcorWindows()) EXPECT_EQ(first, window.second);
}

}  // namespace
