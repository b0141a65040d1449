// The manual installation: the parameters msiexec gets, the wait dialog that only the end of the
// installer closes, and a second request refused while one runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/owners.h"
#include "dlg_install.h"
#include "shell_fakes.h"

namespace {

std::mutex g_mutex;
std::vector<std::wstring> g_runs;
base::UniqueEvent g_release;  // the fake installer waits for this
base::UniqueEvent g_started;  // set when it starts

bool FakeRunner(const std::wstring& parameters) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_runs.push_back(parameters);
    }
    ::SetEvent(g_started.get());
    ::WaitForSingleObject(g_release.get(), 10000);
    return true;
}

bool ThrowingRunner(const std::wstring& parameters) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_runs.push_back(parameters);
    }
    throw std::runtime_error("cannot start");
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_runs.clear();
        g_release.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        g_started.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        previous_ = Velcor_InstallMaster::SetRunner(&FakeRunner);
    }
    void TearDown() override {
        ::SetEvent(g_release.get());
        // The install thread clears busy right after posting its message.
        for (int i = 0; i < 200 && Velcor_InstallMaster::Instance().IsBusy(); ++i) ::Sleep(10);
        shelltest::Pump();
        Velcor_InstallMaster::SetRunner(previous_);
        g_release.reset();
        g_started.reset();
    }
    Velcor_InstallMaster::Runner previous_ = nullptr;
};

// Keys and close requests while the installer runs, then the end of the installer.
VOID CALLBACK Poke(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    HWND dialog = ::FindWindowW(L"#32770", L"Выполняется установка...");
    if (dialog) {
        ::SendMessageW(dialog, WM_COMMAND, IDOK, 0);
        ::SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
        ::SendMessageW(dialog, WM_CLOSE, 0, 0);
        ::SendMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
    }
    // Still open after all of that?
    std::lock_guard<std::mutex> lock(g_mutex);
    g_runs.push_back(dialog && ::IsWindow(dialog) ? L"open after keys" : L"closed by keys");
    ::SetEvent(g_release.get());
}

TEST_F(InstallTest, TheDialogRunsTheInstallerWithTheQuotedPathAndClosesOnlyWhenItEnds) {
    DlgW8Install dialog(L"C:\\Program Files\\Orvan Temp\\packet 1.msi");
    ::SetTimer(nullptr, 0, 300, &Poke);
    EXPECT_EQ(0, dialog.DoModal(nullptr));
    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_EQ(2u, g_runs.size());
    EXPECT_EQ(L"/i \"C:\\Program Files\\Orvan Temp\\packet 1.msi\"", g_runs[0]);
    EXPECT_EQ(L"open after keys", g_runs[1]);
}

VOID CALLBACK SecondRequest(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    // The first installer runs: a second dialog opens and closes at once, starting nothing.
    DlgW8Install second(L"C:\\b.msi");
    const INT_PTR result = second.DoModal(nullptr);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_runs.push_back(L"second ended " + std::to_wstring(result));
    ::SetEvent(g_release.get());
}

TEST_F(InstallTest, ASecondRequestWhileOneRunsIsRefused) {
    DlgW8Install first(L"C:\\a.msi");
    ::SetTimer(nullptr, 0, 300, &SecondRequest);
    EXPECT_EQ(0, first.DoModal(nullptr));
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ((std::vector<std::wstring>{L"/i \"C:\\a.msi\"", L"second ended 0"}), g_runs);
}

TEST_F(InstallTest, AnInstallerThatCannotStartEndsTheDialogLikeAFinishedOne) {
    Velcor_InstallMaster::SetRunner(&ThrowingRunner);
    DlgW8Install dialog(L"C:\\missing.msi");
    EXPECT_EQ(0, dialog.DoModal(nullptr));
    for (int i = 0; i < 200 && Velcor_InstallMaster::Instance().IsBusy(); ++i) ::Sleep(10);
    EXPECT_FALSE(Velcor_InstallMaster::Instance().IsBusy());
    // And the next request runs again.
    DlgW8Install next(L"C:\\again.msi");
    EXPECT_EQ(0, next.DoModal(nullptr));
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ((std::vector<std::wstring>{L"/i \"C:\\missing.msi\"", L"/i \"C:\\again.msi\""}), g_runs);
}

// Where the wait dialog stands, found while it is open.
RECT g_dialog_rect;

VOID CALLBACK Measure(HWND, UINT, UINT_PTR id, DWORD) {
    ::KillTimer(nullptr, id);
    HWND dialog = ::FindWindowW(L"#32770", L"Выполняется установка...");
    if (dialog) ::GetWindowRect(dialog, &g_dialog_rect);
    ::SetEvent(g_release.get());
}

// The dialog stands over the main window that asked for it, wherever that is, and never leaves
// the screen with a main window that is partly off it.
TEST_F(InstallTest, TheDialogIsCentredOnItsOwnerWithinTheScreen) {
    RECT work = {};
    ASSERT_TRUE(::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
    const struct {
        int left, top;
    } places[] = {{work.left, work.top}, {work.right - 750, work.bottom - 500}, {work.left - 600, work.top + 40}};
    for (const auto& place : places) {
        struct Owner {
            HWND hwnd;
            ~Owner() { ::DestroyWindow(hwnd); }
            HWND get() const { return hwnd; }
        } owner = {::CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP | WS_VISIBLE, place.left, place.top, 750, 500,
                                     nullptr, nullptr, nullptr, nullptr)};
        ASSERT_TRUE(owner.get());
        g_dialog_rect = RECT{0, 0, 0, 0};
        ::ResetEvent(g_release.get());
        ::SetTimer(nullptr, 0, 200, &Measure);
        DlgW8Install dialog(L"C:\\a.msi");
        EXPECT_EQ(0, dialog.DoModal(owner.get()));
        RECT around = {};
        ::GetWindowRect(owner.get(), &around);
        const RECT& d = g_dialog_rect;
        ASSERT_LT(d.left, d.right) << "no dialog found";
        EXPECT_GE(d.left, work.left);
        EXPECT_GE(d.top, work.top);
        EXPECT_LE(d.right, work.right);
        EXPECT_LE(d.bottom, work.bottom);
        EXPECT_NEAR((around.top + around.bottom) / 2, (d.top + d.bottom) / 2, 1);
        // A main window partly left of the screen: the dialog as close to its centre as the
        // screen lets it be.
        if (around.left >= work.left) EXPECT_NEAR((around.left + around.right) / 2, (d.left + d.right) / 2, 1);
        else EXPECT_EQ(work.left, d.left);
        for (int i = 0; i < 200 && Velcor_InstallMaster::Instance().IsBusy(); ++i) ::Sleep(10);
        shelltest::Pump();
    }
}

}  // namespace
