// Velcor.exe with the real service: it connects under the lock, opens its window at 750 by 500
// with its title, refuses a second copy with the holder's name, and "Выйти и остановить сервис"
// releases the lock, stops the service and closes the window.
#include <gtest/gtest.h>

#include <windows.h>
#include <lmcons.h>
#include <shlobj.h>

#include <memory>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "base/owners.h"
#include "tannix_process.h"
#include "testsupport.h"

namespace {

using namespace tannixtest;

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
        std::wstring command = L"\"" + testsupport::BinaryPath("ui/Velcor.exe") + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info = {};
        if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            return;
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
};

std::wstring WindowText(HWND hwnd) {
    wchar_t text[512] = {};
    ::GetWindowTextW(hwnd, text, 512);
    return text;
}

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

// The window's picture, saved as a 24-bit BMP for a person to look at.
void SaveWindowPicture(HWND hwnd, const std::wstring& path) {
    RECT rect;
    ::GetWindowRect(hwnd, &rect);
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    base::WindowDc screen(nullptr);
    base::UniqueDc memory(::CreateCompatibleDC(screen.get()));
    BITMAPINFO bmi = {};
    bmi.bmiHeader.biSize = sizeof(bmi.bmiHeader);
    bmi.bmiHeader.biWidth = w;
    bmi.bmiHeader.biHeight = h;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    base::UniqueBitmap bitmap(::CreateDIBSection(screen.get(), &bmi, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!memory || !bitmap) return;
    {
        base::SelectGuard target(memory.get(), bitmap.get());
        ::BitBlt(memory.get(), 0, 0, w, h, screen.get(), rect.left, rect.top, SRCCOPY);
    }
    ::GdiFlush();
    const int stride = ((w * 3 + 3) / 4) * 4;
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof(file) + sizeof(bmi.bmiHeader);
    file.bfSize = file.bfOffBits + stride * h;
    std::string bytes(reinterpret_cast<const char*>(&file), sizeof(file));
    bytes.append(reinterpret_cast<const char*>(&bmi.bmiHeader), sizeof(bmi.bmiHeader));
    bytes.append(static_cast<const char*>(bits), static_cast<size_t>(stride) * h);
    ::CreateDirectoryW(path.substr(0, path.rfind(L'\\')).c_str(), nullptr);
    testsupport::WriteFileBytes(path, bytes);
}

class VelcorE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TannixProcesses().empty()) << "a Tannix process runs before the test";
        ASSERT_EQ(0u, RunTannix(L"/UnregServer"));
        testsupport::RemoveTree(DataRoot());
        server_.reset(new enginetest::TestServer("repo"));
        testsupport::WriteFileBytes(ConfigPath(),
                                    "<update_config><server><use_default>false</use_default><custom_servers>"
                                    "<custom_server>" + testsupport::Ansi(server_->url()) +
                                        "</custom_server></custom_servers></server>"
                                        "<proxy sel_type=\"none\"/></update_config>");
        ASSERT_EQ(0u, RunTannix(L"/Service"));
    }
    void TearDown() override {
        EndTannix();
        server_.reset();
        ::DeleteFileW(ConfigPath().c_str());
        testsupport::RemoveTree(DataRoot());
    }
    std::unique_ptr<enginetest::TestServer> server_;
};

TEST_F(VelcorE2ETest, TheWindowOpensASecondCopyIsRefusedClosingFreesTheLockAndExitStopsTheService) {
    VelcorProcess velcor;
    ASSERT_TRUE(velcor.started());
    HWND frame = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (frame = velcor.FindWindowOfClass(L"XTPMainFrame")) != nullptr; },
                          std::chrono::seconds(60)))
        << "no window";
    EXPECT_EQ(L"Центр обновлений Марвольт", WindowText(frame));
    RECT rect;
    ::GetWindowRect(frame, &rect);
    EXPECT_EQ(750, rect.right - rect.left);
    EXPECT_EQ(500, rect.bottom - rect.top);
    EXPECT_EQ(SERVICE_RUNNING, QueryTannixService().state);
    // The start-up synchronisation runs against the test server.
    EXPECT_TRUE(WaitUntil([&] { return server_->CountRequests("GET", "/info") > 0 ||
                                       server_->Requests().find("GET") != std::string::npos; },
                          std::chrono::seconds(30)));
    ::Sleep(3000);
    SaveWindowPicture(frame, testsupport::BinaryPath("ui_screenshots/velcor_e2e.bmp"));

    {
        // The lock is Velcor's: a second copy says who holds it and opens no window.
        VelcorProcess second;
        ASSERT_TRUE(second.started());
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

    // "Выйти и остановить сервис", as the task panel reports its click.
    ::PostMessageW(frame, 10220, 1, 140);
    EXPECT_TRUE(velcor.WaitExit(30000));
    EXPECT_TRUE(WaitUntil([] { return QueryTannixService().state == SERVICE_STOPPED; }, std::chrono::seconds(30)));
}

}  // namespace
