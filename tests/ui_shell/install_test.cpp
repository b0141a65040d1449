// The manual installation: the parameters msiexec gets, the wait dialog that only the end of the
// installer closes, and a second request refused while one runs.
#include <gtest/gtest.h>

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

}  // namespace
