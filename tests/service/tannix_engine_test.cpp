// Tannix.exe as the Windows service with its real engine, against the test update server on
// 127.0.0.1: a synchronisation through COM, the cursors over its lists, the questions that answer
// false instead of failing, the settings object with the file it saves, and the stop of the
// service saving the configuration.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>
#include <aclapi.h>

#include <chrono>
#include <thread>

#include "TannixLib.h"
#include "bstr_array.h"
#include "engine_test_support.h"
#include "owners.h"
#include "tannix_process.h"
#include "testsupport.h"

using platform::ComPtr;
using platform::UniqueBstr;
using platform::UniqueSafeArray;
using namespace tannixtest;

namespace {

std::wstring DataBase() {
    wchar_t buf[MAX_PATH + 1] = {};
    SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf);
    return std::wstring(buf) + L"\\Orvan\\OrvanUpdate";
}

std::wstring ConfigPath() { return testsupport::BinaryPath("service/OrvanUpdate.config"); }

class TannixEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(com_.ok());
        ASSERT_TRUE(TannixProcesses().empty()) << "a Tannix process runs before the test";
        ASSERT_EQ(0u, RunTannix(L"/UnregServer"));
        // The service's data folders and configuration start empty, and are removed again.
        testsupport::RemoveTree(DataBase());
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
        DeleteFileW(ConfigPath().c_str());
        testsupport::RemoveTree(DataBase());
    }

    platform::ScopedComInit com_;
    std::unique_ptr<enginetest::TestServer> server_;
};

template <typename Cursor, typename... Outs>
std::vector<std::wstring> ReadPaths(Cursor* cursor) {
    std::vector<std::wstring> paths;
    for (;;) {
        UniqueBstr path;
        VARIANT_BOOL more = VARIANT_FALSE;
        HRESULT hr;
        if constexpr (sizeof...(Outs) == 0) {
            hr = cursor->GetNextPacketInfo(path.put(), &more);
        } else {
            VARIANT_BOOL isUpdate = VARIANT_FALSE;
            LONG delta = 0;
            hr = cursor->GetNextPacketInfo(path.put(), &isUpdate, &delta, &more);
        }
        if (hr != S_OK) {
            EXPECT_EQ(S_FALSE, hr);
            EXPECT_EQ(nullptr, path.get());
            EXPECT_EQ(VARIANT_FALSE, more);
            return paths;
        }
        EXPECT_EQ(VARIANT_TRUE, more);
        paths.push_back(path.get());
    }
}

TEST_F(TannixEngineTest, SynchronisationCursorsQuestionsAndSettingsThroughTheService) {
    ComPtr<IVeskClientUpdaterLock> lock;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_VeskClientUpdaterLock, nullptr, CLSCTX_ALL, IID_IVeskClientUpdaterLock,
                                     lock.put_void()));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), QueryTannixService().state);
    UniqueBstr me(SysAllocString(L"Иван Петров"));
    UniqueBstr existing;
    ComPtr<IVeskClientUpdater> updater;
    ASSERT_EQ(S_OK, lock->GetVeskClientUpdater(me.get(), existing.put(), updater.put()));

    // Synchronisation: started, runs on an engine thread, ends.
    ASSERT_EQ(S_OK, updater->SyncInfoWithServer(VARIANT_FALSE));
    VARIANT_BOOL syncing = VARIANT_TRUE;
    ASSERT_TRUE(WaitUntil(
        [&] { return updater->IsSyncInProgress(&syncing) == S_OK && syncing == VARIANT_FALSE; },
        std::chrono::seconds(60)));
    EXPECT_GE(server_->CountRequests("GET", "/infolist"), 1);

    // Nothing is installed: the updates cursor is empty; every listed packet is a new install,
    // each a description in the service's Info folder.
    ComPtr<IVeskUpdatesInfoCursor> updates;
    ASSERT_EQ(S_OK, updater->GetInstalledPacketsAndUpdates(updates.put()));
    ASSERT_TRUE(updates);
    EXPECT_TRUE((ReadPaths<IVeskUpdatesInfoCursor, int>(updates.get()).empty()));
    ComPtr<IVeskNewInstallsInfoCursor> installs;
    ASSERT_EQ(S_OK, updater->GetNewInstalls(installs.put()));
    ASSERT_TRUE(installs);
    const std::vector<std::wstring> paths = ReadPaths<IVeskNewInstallsInfoCursor>(installs.get());
    ASSERT_FALSE(paths.empty());
    for (const std::wstring& path : paths) {
        EXPECT_EQ(0u, path.find(DataBase() + L"\\Repository\\Info\\")) << testsupport::Ansi(path);
        EXPECT_TRUE(testsupport::PathExists(path)) << testsupport::Ansi(path);
    }

    // Questions answer false rather than fail, except for a name that is no full name.
    VARIANT_BOOL answer = VARIANT_TRUE;
    const std::wstring first = paths.front().substr(paths.front().find_last_of(L'\\') + 1);
    const std::wstring fullName = first.substr(0, first.size() - 5);  // without ".info"
    EXPECT_EQ(S_OK, updater->IsPacketInstalled(UniqueBstr(SysAllocString(fullName.c_str())).get(), &answer));
    EXPECT_EQ(VARIANT_FALSE, answer);
    EXPECT_EQ(E_FAIL, updater->IsPacketInstalled(UniqueBstr(SysAllocString(L"")).get(), &answer));

    UniqueBstr name;
    answer = VARIANT_FALSE;
    EXPECT_EQ(S_OK, updater->TestUpdateServer(UniqueBstr(SysAllocString(server_->url().c_str())).get(), name.put(),
                                              &answer));
    EXPECT_EQ(VARIANT_TRUE, answer);
    EXPECT_NE(nullptr, name.get());
    for (const wchar_t* refused : {L"ftp://127.0.0.1/", L"file:///C:/Windows/win.ini", L"\\\\127.0.0.1\\share",
                                   L"http://127.0.0.1:1/"}) {
        answer = VARIANT_TRUE;
        EXPECT_EQ(S_OK, updater->TestUpdateServer(UniqueBstr(SysAllocString(refused)).get(), name.put(), &answer));
        EXPECT_EQ(VARIANT_FALSE, answer);
        EXPECT_EQ(nullptr, name.get());
    }

    // Settings: a put changes the service's copy, SaveConfigFile writes the file.
    ComPtr<IVeskUpdateConfig> settings;
    ASSERT_EQ(S_OK, updater->GetConfig(settings.put()));
    UniqueSafeArray servers;
    ASSERT_EQ(S_OK, settings->get_CustomServers(servers.put()));
    ASSERT_TRUE(servers);
    EXPECT_EQ(std::vector<std::wstring>{server_->url()}, platform::ReadBstrArray(servers.get()));
    ASSERT_EQ(S_OK, settings->put_CustomProxyPort(3128));
    ASSERT_EQ(S_OK, settings->SaveConfigFile());
    EXPECT_NE(std::string::npos, testsupport::ReadFileBytes(ConfigPath()).find("3128"));
    // Not saved by the client: the service saves it when it stops.
    ASSERT_EQ(S_OK, settings->put_CustomProxyPort(4242));
    EXPECT_EQ(std::string::npos, testsupport::ReadFileBytes(ConfigPath()).find("4242"));

    // The lock lasts while anything made from the updater lives, here the settings object.
    installs.reset();
    updates.reset();
    updater.reset();
    ComPtr<IVeskClientUpdaterLock> other;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_VeskClientUpdaterLock, nullptr, CLSCTX_ALL, IID_IVeskClientUpdaterLock,
                                     other.put_void()));
    UniqueBstr them(SysAllocString(L"Программа авто-обновления"));
    ComPtr<IVeskClientUpdater> refused;
    EXPECT_EQ(S_FALSE, other->GetVeskClientUpdater(them.get(), existing.put(), refused.put()));
    EXPECT_STREQ(L"Иван Петров", existing.get());
    settings.reset();
    ASSERT_EQ(S_OK, other->GetVeskClientUpdater(them.get(), existing.put(), refused.put()));
    refused.reset();
    other.reset();
    lock.reset();

    ASSERT_TRUE(StopTannixService());
    ASSERT_TRUE(WaitUntil([] { return TannixProcesses().empty(); }, std::chrono::seconds(30)));
    EXPECT_NE(std::string::npos, testsupport::ReadFileBytes(ConfigPath()).find("4242"));

    // The data folders carry the service's access list (Wine keeps its entries, though it enforces
    // none and drops the protected flag).
    for (const std::wstring& folder : {DataBase().substr(0, DataBase().size() - 12), DataBase()}) {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        std::wstring path = folder;
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  GetNamedSecurityInfoW(&path[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                        nullptr, &sd));
        platform::UniqueLocalMem owner(sd);
        ASSERT_NE(nullptr, dacl) << testsupport::Ansi(folder);
        ASSERT_EQ(3u, dacl->AceCount) << testsupport::Ansi(folder);
        void* everyone = nullptr;
        ASSERT_TRUE(GetAce(dacl, 2, &everyone));
        EXPECT_EQ(static_cast<ACCESS_MASK>(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE),
                  static_cast<ACCESS_ALLOWED_ACE*>(everyone)->Mask);
    }

    // The worker's first line is in the service log (UTF-16LE, CR LF).
    const std::string log = testsupport::ReadFileBytes(DataBase() + L"\\Log\\update_service_log.txt");
    const std::wstring line = L"Запущен поток авто-обновления\r\n";
    const std::string bytes(reinterpret_cast<const char*>(line.data()), line.size() * sizeof(wchar_t));
    EXPECT_NE(std::string::npos, log.find(bytes));
}

}  // namespace
