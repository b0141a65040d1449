// Tannix.exe as the Windows service with its real engine, against the test update server on
// 127.0.0.1: a synchronisation through COM, the cursors over its lists, the questions that answer
// false instead of failing, the settings object with the file it saves, and the stop of the
// service saving the configuration.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>
#include <aclapi.h>
#include <msi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <boost/thread/thread.hpp>

#include "base/owners.h"
#include "base/strings.h"
#include "TannixLib.h"
#include "bstr_array.h"
#include "updater_lock.h"
#include "engine_test_support.h"
#include "platform/com/com_owners.h"
#include "settings_checks.h"
#include "tannix_process.h"
#include "testsupport.h"

using platform::ComPtr;
using base::UniqueBstr;
using base::UniqueHandle;
using base::UniqueSafeArray;
using base::UniqueScHandle;
using namespace tannixtest;

namespace {

// Takes the service's updater under its lock as the client "Иван Петров"; creating the lock starts
// the service when it does not run.
void TakeUpdater(ComPtr<IVeskClientUpdaterLock>& lock, ComPtr<IVeskClientUpdater>& updater) {
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_VeskClientUpdaterLock, nullptr, CLSCTX_ALL, IID_IVeskClientUpdaterLock,
                                     lock.put_void()));
    UniqueBstr me(SysAllocString(L"Иван Петров")), existing;
    ASSERT_EQ(S_OK, lock->GetVeskClientUpdater(me.get(), existing.put(), updater.put()));
}

std::wstring DataBase() {
    wchar_t buf[MAX_PATH + 1] = {};
    SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf);
    return std::wstring(buf) + L"\\Orvan\\OrvanUpdate";
}

std::wstring ConfigPath() { return testsupport::BinaryPath("service/OrvanUpdate.config"); }

// The packets are real MSI packages that install into the machine's common application-data
// folder: every product of the fixtures goes again, and the whole "Orvan" folder with it.
std::wstring ServiceFixture(const std::wstring& relative) {
    const char* dir = std::getenv("ORVAN_SERVICE_FIXTURES");
    return testsupport::UnixToWindowsPath(dir ? dir : "") + L"\\" + relative;
}
std::wstring SelfUpdateFixture(const std::wstring& name) { return ServiceFixture(L"selfupdate\\" + name); }

void CleanMachine() {
    std::istringstream products(testsupport::ReadFileBytes(enginetest::Fixture("products.txt")) +
                                testsupport::ReadFileBytes(SelfUpdateFixture(L"products.txt")) +
                                testsupport::ReadFileBytes(ServiceFixture(L"faults\\products.txt")));
    std::string fullName, code;
    while (products >> fullName >> code) {
        if (MsiQueryProductStateW(testsupport::Wide(code).c_str()) != INSTALLSTATE_DEFAULT) continue;
        PROCESS_INFORMATION info = {};
        if (testsupport::StartProcess(L"msiexec /quiet /x " + testsupport::Wide(code), info)) {
            const base::UniqueThread thread(info.hThread);
            const base::UniqueProcess process(info.hProcess);
            WaitForSingleObject(process.get(), 60000);
        }
    }
    const std::wstring base = DataBase();
    testsupport::RemoveTree(base.substr(0, base.rfind(L'\\')));
}

// The state of one packet in the download status text ("" when it is not listed).
std::wstring PacketState(const std::wstring& status, const std::wstring& fullName) {
    const size_t name = status.find(L"<name>" + fullName + L"</name>");
    if (name == std::wstring::npos) return L"";
    const size_t open = status.find(L"<state>", name);
    const size_t close = status.find(L"</state>", open);
    if (open == std::wstring::npos || close == std::wstring::npos) return L"?";
    return status.substr(open + 7, close - open - 7);
}

// The folder carries the service's access list (Wine keeps its entries, though it enforces none
// and drops the protected flag): three entries, the last one letting everyone read.
void ExpectServiceAccessList(const std::wstring& folder) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring path = folder;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetNamedSecurityInfoW(&path[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd));
    base::UniqueLocalMem owner(sd);
    ASSERT_NE(nullptr, dacl) << testsupport::Ansi(folder);
    ASSERT_EQ(3u, dacl->AceCount) << testsupport::Ansi(folder);
    void* everyone = nullptr;
    ASSERT_TRUE(GetAce(dacl, 2, &everyone));
    EXPECT_EQ(static_cast<ACCESS_MASK>(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE),
              static_cast<ACCESS_ALLOWED_ACE*>(everyone)->Mask);
}

class TannixEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(com_.ok());
        ASSERT_TRUE(TannixProcesses().empty()) << "a Tannix process runs before the test";
        ASSERT_EQ(0u, RunTannix(L"/UnregServer"));
        // The service's data folders and configuration start empty, and are removed again.
        CleanMachine();
        server_.reset(new enginetest::TestServer(RepositoryFolder()));
        testsupport::WriteFileBytes(ConfigPath(),
                                    "<update_config><server><use_default>false</use_default><custom_servers>"
                                    "<custom_server>" + testsupport::Ansi(server_->url()) +
                                        "</custom_server></custom_servers></server>"
                                        "<proxy sel_type=\"none\"/></update_config>");
        ASSERT_EQ(0u, RunTannix(L"/Service"));
    }
    void TearDown() override {
        // The clean-up deletes the service log: a failure shows it first, for whoever reads
        // the run's output.
        if (HasFailure()) PrintServiceLog();
        EndTannix();
        server_.reset();
        DeleteFileW(ConfigPath().c_str());
        CleanMachine();
    }

    static void PrintServiceLog() {
        const std::wstring text = testsupport::ReadUtf16Text(DataBase() + L"\\Log\\update_service_log.txt");
        if (text.empty()) {
            std::printf("no service log\n");
            return;
        }
        std::string utf8(text.size() * 3, '\0');
        int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &utf8[0],
                                    static_cast<int>(utf8.size()), nullptr, nullptr);
        std::printf("service log:\n%s\n", utf8.substr(0, n > 0 ? n : 0).c_str());
        std::fflush(stdout);
    }

    // The repository the test server offers (Windows path): the engine's pipeline fixtures.
    virtual std::wstring RepositoryFolder() const { return enginetest::Fixture("repo"); }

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

    // The data folders carry the service's access list.
    for (const std::wstring& folder : {DataBase().substr(0, DataBase().size() - 12), DataBase()})
        ExpectServiceAccessList(folder);

    // The worker's first line is in the service log (UTF-16LE, CR LF).
    const std::wstring log = testsupport::ReadUtf16Text(DataBase() + L"\\Log\\update_service_log.txt");
    EXPECT_NE(std::wstring::npos, log.find(L"Запущен поток авто-обновления\r\n"));
}

}  // namespace

namespace {

class TannixInstallTest : public TannixEngineTest {
protected:
    void Synchronise(IVeskClientUpdater* updater) {
        ASSERT_EQ(S_OK, updater->SyncInfoWithServer(VARIANT_TRUE));
        VARIANT_BOOL syncing = VARIANT_TRUE;
        ASSERT_TRUE(WaitUntil([&] { return updater->IsSyncInProgress(&syncing) == S_OK && syncing == VARIANT_FALSE; },
                              std::chrono::seconds(60)));
    }
    // Requests the packets and follows the status text until each has ended; returns the states.
    std::vector<std::wstring> Install(IVeskClientUpdater* updater, const std::vector<std::wstring>& names) {
        base::UniqueSafeArray list = platform::MakeBstrArray(names);
        EXPECT_EQ(S_OK, updater->DownloadAndInstallPackets(list.get()));
        std::vector<std::wstring> states(names.size());
        auto ended = [](const std::wstring& state) {
            return state == L"complete" || state == L"download_error" || state == L"install_error";
        };
        WaitUntil(
            [&] {
                UniqueBstr status;
                if (updater->GetDownloadingStatus(status.put()) != S_OK) return false;
                bool all = true;
                for (size_t i = 0; i < names.size(); ++i) {
                    states[i] = PacketState(status.get(), names[i]);
                    all = all && ended(states[i]);
                }
                return all;
            },
            std::chrono::seconds(120));
        return states;
    }
};

TEST_F(TannixInstallTest, NewPacketAndAnUpdateInstalledWithMsiexecThroughTheService) {
    ComPtr<IVeskClientUpdaterLock> lock;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_VeskClientUpdaterLock, nullptr, CLSCTX_ALL, IID_IVeskClientUpdaterLock,
                                     lock.put_void()));
    UniqueBstr me(SysAllocString(L"Иван Петров"));
    UniqueBstr existing;
    ComPtr<IVeskClientUpdater> updater;
    ASSERT_EQ(S_OK, lock->GetVeskClientUpdater(me.get(), existing.put(), updater.put()));
    Synchronise(updater.get());

    // Two new packets at once; the status text follows them to complete.
    EXPECT_EQ((std::vector<std::wstring>{L"complete", L"complete"}), Install(updater.get(), {L"alpha-1.0", L"gamma-1"}));
    VARIANT_BOOL installed = VARIANT_FALSE;
    EXPECT_EQ(S_OK, updater->IsPacketInstalled(UniqueBstr(SysAllocString(L"alpha-1.0")).get(), &installed));
    EXPECT_EQ(VARIANT_TRUE, installed);
    EXPECT_EQ(S_OK, updater->IsPacketInstalled(UniqueBstr(SysAllocString(L"gamma-1")).get(), &installed));
    EXPECT_EQ(VARIANT_TRUE, installed);

    // After a new synchronisation alpha shows as an installed packet with an update.
    Synchronise(updater.get());
    ComPtr<IVeskUpdatesInfoCursor> updates;
    ASSERT_EQ(S_OK, updater->GetInstalledPacketsAndUpdates(updates.put()));
    ASSERT_TRUE(updates);
    int entries = 0, withUpdate = 0;
    for (;;) {
        UniqueBstr path;
        VARIANT_BOOL isUpdate = VARIANT_FALSE, more = VARIANT_FALSE;
        LONG delta = -1;
        if (updates->GetNextPacketInfo(path.put(), &isUpdate, &delta, &more) != S_OK) break;
        ++entries;
        const std::wstring file = path.get();
        if (file.find(L"alpha-1.1") != std::wstring::npos) {
            EXPECT_EQ(VARIANT_TRUE, isUpdate);
            ++withUpdate;
        } else {
            EXPECT_EQ(VARIANT_FALSE, isUpdate) << testsupport::Ansi(file);
        }
    }
    EXPECT_EQ(2, entries);
    EXPECT_EQ(1, withUpdate);
    updates.reset();

    // The update itself.
    EXPECT_EQ(std::vector<std::wstring>{L"complete"}, Install(updater.get(), {L"alpha-1.1"}));
    EXPECT_EQ(S_OK, updater->IsPacketInstalled(UniqueBstr(SysAllocString(L"alpha-1.1")).get(), &installed));
    EXPECT_EQ(VARIANT_TRUE, installed);

    // A name that could leave its folder is refused, and nothing is requested for it.
    base::UniqueSafeArray bad = platform::MakeBstrArray({L"..\\..\\evil-1"});
    EXPECT_EQ(E_FAIL, updater->DownloadAndInstallPackets(bad.get()));

    // The next holder starts without the finished packets.
    updater.reset();
    ASSERT_EQ(S_OK, lock->GetVeskClientUpdater(me.get(), existing.put(), updater.put()));
    UniqueBstr status;
    ASSERT_EQ(S_OK, updater->GetDownloadingStatus(status.put()));
    EXPECT_EQ(L"", PacketState(status.get(), L"alpha-1.1"));
    EXPECT_EQ(L"", PacketState(status.get(), L"gamma-1"));
}

// A packet that failed, asked for again once the server has it right, shows its new road at once
// (preparation or download, then installation) and never its old error while the new work runs,
// with a percentage that stays within the whole.
TEST_F(TannixInstallTest, ARetriedPacketShowsItsNewRoadAtOnceAndNeverItsOldError) {
    ComPtr<IVeskClientUpdaterLock> lock;
    ComPtr<IVeskClientUpdater> updater;
    ASSERT_NO_FATAL_FAILURE(TakeUpdater(lock, updater));
    Synchronise(updater.get());  // the percentage needs the packet's size from its description

    server_->Control("{\"routes\": {\"/download/beta-2.msiz\": {\"corrupt\": true}}}");
    ASSERT_EQ(std::vector<std::wstring>{L"download_error"}, Install(updater.get(), {L"beta-2"}));

    // Right again, and slow: the file comes in about 40 pieces, 150 ms apart.
    const size_t size = testsupport::ReadFileBytes(enginetest::Fixture("repo/download/beta-2.msiz")).size();
    ASSERT_GT(size, 400u);
    server_->Control("{\"routes\": {\"/download/beta-2.msiz\": {\"throttle_ms\": 150, \"chunk_size\": " +
                     std::to_string(size / 40) + "}}}");
    base::UniqueSafeArray list = platform::MakeBstrArray({L"beta-2"});
    ASSERT_EQ(S_OK, updater->DownloadAndInstallPackets(list.get()));
    std::vector<std::wstring> seen;
    int highest = -1;
    auto ended = [&] {
        return !seen.empty() && (seen.back() == L"complete" || seen.back() == L"download_error" ||
                                 seen.back() == L"install_error" || seen.back() == L"apply_delta_error" || seen.back().empty());
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            UniqueBstr status;
            if (updater->GetDownloadingStatus(status.put()) != S_OK) return false;
            const std::wstring text = status.get();
            const std::wstring state = PacketState(text, L"beta-2");
            if (seen.empty() || seen.back() != state) seen.push_back(state);
            const size_t percent = text.find(L"<cur_percent>");
            if (percent != std::wstring::npos) highest = std::max(highest, std::stoi(text.substr(percent + 13)));
            return ended();
        },
        std::chrono::seconds(120)));
    std::wstring road;
    for (const std::wstring& state : seen) road += state + L" ";
    EXPECT_TRUE(seen.front() == L"prepare" || seen.front() == L"download") << testsupport::Ansi(road);
    EXPECT_EQ(L"complete", seen.back()) << testsupport::Ansi(road);
    for (size_t i = 0; i + 1 < seen.size(); ++i)
        EXPECT_TRUE(seen[i] == L"prepare" || seen[i] == L"download" || seen[i] == L"install") << testsupport::Ansi(road);
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), L"download")) << testsupport::Ansi(road);
    EXPECT_GE(highest, 0);
    EXPECT_LE(highest, 100);
    VARIANT_BOOL installed = VARIANT_FALSE;
    EXPECT_EQ(S_OK, updater->IsPacketInstalled(UniqueBstr(SysAllocString(L"beta-2")).get(), &installed));
    EXPECT_EQ(VARIANT_TRUE, installed);
}

// A server that sends an interim reply ahead of every reply, and objects planted at the names the
// downloads write: the synchronisation and the downloads go on, nothing is followed to a file
// outside, a packet whose name is taken fails with the reason in the log and is fetched once the
// name is free, and one service process does all of it.
TEST_F(TannixInstallTest, InterimRepliesAndPlantedObjectsLeaveOneServiceDoingItsWork) {
    std::string interim;
    for (unsigned char ch : std::string("HTTP/1.1 100 Continue\r\n\r\n")) {
        static const char digits[] = "0123456789abcdef";
        interim += digits[ch >> 4];
        interim += digits[ch & 15];
    }
    server_->Control("{\"interim_hex\": \"" + interim + "\"}");
    ComPtr<IVeskClientUpdaterLock> lock;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_VeskClientUpdaterLock, nullptr, CLSCTX_ALL, IID_IVeskClientUpdaterLock,
                                     lock.put_void()));
    const DWORD pid = QueryTannixService().processId;
    ASSERT_NE(0u, pid);
    UniqueBstr me(SysAllocString(L"Иван Петров"));
    UniqueBstr existing;
    ComPtr<IVeskClientUpdater> updater;
    ASSERT_EQ(S_OK, lock->GetVeskClientUpdater(me.get(), existing.put(), updater.put()));
    Synchronise(updater.get());
    ComPtr<IVeskNewInstallsInfoCursor> installs;
    ASSERT_EQ(S_OK, updater->GetNewInstalls(installs.put()));
    EXPECT_FALSE(ReadPaths<IVeskNewInstallsInfoCursor>(installs.get()).empty());
    installs.reset();

    // At the names the downloads take when whole: a link to a file outside, which the download
    // replaces as a rename replaces it; a link to a folder outside and a folder with entries,
    // which fail their packets.
    testsupport::TempDir outside;
    const std::wstring target = outside.file(L"target");
    testsupport::WriteFileBytes(target, "outside");
    ASSERT_TRUE(CreateDirectoryW(outside.file(L"folder").c_str(), nullptr));
    const std::wstring fileLink = DataBase() + L"\\Temp\\alpha-1.0.msiz";
    const std::wstring folderLink = DataBase() + L"\\Repository\\Sign\\gamma-1.sign";
    ASSERT_EQ(0u, testsupport::RunUnix("ln -s '" + testsupport::UnixPathOf(target) + "' '" +
                                       testsupport::UnixPathOf(fileLink) + "'"));
    ASSERT_EQ(0u, testsupport::RunUnix("ln -s '" + testsupport::UnixPathOf(outside.file(L"folder")) + "' '" +
                                       testsupport::UnixPathOf(folderLink) + "'"));
    const std::wstring full = DataBase() + L"\\Temp\\beta-2.msiz";
    ASSERT_TRUE(CreateDirectoryW(full.c_str(), nullptr));
    testsupport::WriteFileBytes(full + L"\\entry", "entry");

    EXPECT_EQ((std::vector<std::wstring>{L"complete", L"download_error", L"download_error"}),
              Install(updater.get(), {L"alpha-1.0", L"beta-2", L"gamma-1"}));
    EXPECT_EQ("outside", testsupport::ReadFileBytes(target));
    EXPECT_TRUE(testsupport::ListFolder(outside.file(L"folder")).empty());
    EXPECT_NE(0u, testsupport::RunUnix("test -L '" + testsupport::UnixPathOf(fileLink) + "'"));
    EXPECT_EQ(std::vector<std::wstring>{L"entry"}, testsupport::FileNames(full));
    const std::wstring log = testsupport::ReadUtf16Text(DataBase() + L"\\Log\\update_service_log.txt");
    EXPECT_NE(std::wstring::npos, log.find(L"завершена с ошибками: На месте файла " + folderLink + L" стоит ссылка\r\n"));
    EXPECT_NE(std::wstring::npos,
              log.find(L"завершена с ошибками: На месте файла " + full + L" стоит папка, которую не удаётся удалить\r\n"));

    ASSERT_EQ(0u, testsupport::RunUnix("test -L '" + testsupport::UnixPathOf(folderLink) + "' && rm '" +
                                       testsupport::UnixPathOf(folderLink) + "'"));
    testsupport::RemoveTree(full);
    // A new holder starts without the failed packets.
    updater.reset();
    ASSERT_EQ(S_OK, lock->GetVeskClientUpdater(me.get(), existing.put(), updater.put()));
    EXPECT_EQ((std::vector<std::wstring>{L"complete", L"complete"}), Install(updater.get(), {L"beta-2", L"gamma-1"}));
    EXPECT_EQ("outside", testsupport::ReadFileBytes(target));
    EXPECT_TRUE(testsupport::ListFolder(outside.file(L"folder")).empty());
    EXPECT_EQ(pid, QueryTannixService().processId);
}

}  // namespace

namespace {

class TannixSelfUpdateTest : public TannixInstallTest {
protected:
    std::wstring RepositoryFolder() const override { return SelfUpdateFixture(L"repo"); }
};

TEST_F(TannixSelfUpdateTest, TheServiceReplacesItselfAndComesBackWithTheNewVersion) {
    ComPtr<IVeskClientUpdaterLock> lock;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_VeskClientUpdaterLock, nullptr, CLSCTX_ALL, IID_IVeskClientUpdaterLock,
                                     lock.put_void()));
    const DWORD oldService = QueryTannixService().processId;
    ASSERT_NE(0u, oldService);
    UniqueBstr me(SysAllocString(L"Иван Петров"));
    UniqueBstr existing;
    ComPtr<IVeskClientUpdater> updater;
    ASSERT_EQ(S_OK, lock->GetVeskClientUpdater(me.get(), existing.put(), updater.put()));
    Synchronise(updater.get());

    VARIANT_BOOL exists = VARIANT_FALSE;
    ASSERT_EQ(S_OK, updater->IsUpdateForUpdaterExists(&exists));
    ASSERT_EQ(VARIANT_TRUE, exists);

    UniqueBstr packet;
    // Through the real service, a user interface that is not the caller's own is refused while the
    // call is made: the client's user is read through impersonation, then the window is checked.
    wchar_t station[256] = {};
    DWORD needed = 0;
    GetUserObjectInformationW(GetProcessWindowStation(), UOI_NAME, station, sizeof(station) - sizeof(wchar_t), &needed);
    const LONG notOurs = static_cast<LONG>(reinterpret_cast<LONG_PTR>(GetDesktopWindow()));
    EXPECT_EQ(E_INVALIDARG, updater->DoSelfUpdate(static_cast<LONG>(GetCurrentProcessId()),
                                                  UniqueBstr(SysAllocString(station)).get(), notOurs, packet.put()));
    EXPECT_EQ(E_INVALIDARG, updater->DoSelfUpdate(static_cast<LONG>(GetCurrentProcessId()),
                                                  UniqueBstr(SysAllocString(L"Win Sta0")).get(), notOurs, packet.put()));
    EXPECT_EQ(nullptr, packet.get());
    const std::wstring refusals = testsupport::ReadUtf16Text(DataBase() + L"\\Log\\update_service_log.txt");
    for (const std::wstring& reason : {L"!!!Самообновление отклонено: окно " + std::to_wstring(notOurs) +
                                           L" не принадлежит процессу " + std::to_wstring(GetCurrentProcessId()),
                                       std::wstring(L"!!!Самообновление отклонено: недопустимое имя станции окон"
                                                    L" \"Win Sta0\"")})
        EXPECT_NE(std::wstring::npos, refusals.find(reason));
    ASSERT_EQ(S_OK, updater->DoSelfUpdate(0, UniqueBstr(SysAllocString(L"")).get(), 0, packet.put()));
    EXPECT_STREQ(L"ZephelWin32-2", packet.get());
    // Armed: a second self-update and the lists are refused.
    EXPECT_EQ(E_FAIL, updater->DoSelfUpdate(0, nullptr, 0, packet.put()));
    EXPECT_EQ(nullptr, packet.get());
    ComPtr<IVeskNewInstallsInfoCursor> installs;
    EXPECT_EQ(E_FAIL, updater->GetNewInstalls(installs.put()));
    updater.reset();
    lock.reset();

    // The old service ends, its copy installs the packet and starts the service again.
    ASSERT_TRUE(WaitUntil(
        [&] {
            const ServiceInfo service = QueryTannixService();
            return service.state == SERVICE_RUNNING && service.processId != 0 && service.processId != oldService;
        },
        std::chrono::seconds(120)));
    UniqueHandle old(OpenProcess(SYNCHRONIZE, FALSE, oldService));
    EXPECT_TRUE(!old || WaitForSingleObject(old.get(), 0) == WAIT_OBJECT_0);
    EXPECT_TRUE(testsupport::PathExists(DataBase() + L"\\Installed\\ZephelWin32-2.mark"));

    // The copy ends by itself, and the service it started removes its file.
    auto copyRuns = [] {
        for (DWORD pid : TannixProcesses()) {
            UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
            wchar_t name[MAX_PATH] = {};
            DWORD size = MAX_PATH;
            if (process && QueryFullProcessImageNameW(process.get(), 0, name, &size) &&
                std::wstring(name).find(L".copy.exe") != std::wstring::npos)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(WaitUntil([&] { return !copyRuns(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(WaitUntil([] { return !testsupport::PathExists(TannixPath() + L".copy.exe"); }, std::chrono::seconds(10)));

    // And it serves again, with the new version installed and nothing more to update.
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_VeskClientUpdaterLock, nullptr, CLSCTX_ALL, IID_IVeskClientUpdaterLock,
                                     lock.put_void()));
    ASSERT_EQ(S_OK, lock->GetVeskClientUpdater(me.get(), existing.put(), updater.put()));
    VARIANT_BOOL installed = VARIANT_FALSE;
    EXPECT_EQ(S_OK, updater->IsPacketInstalled(UniqueBstr(SysAllocString(L"ZephelWin32-2")).get(), &installed));
    EXPECT_EQ(VARIANT_TRUE, installed);
    Synchronise(updater.get());
    EXPECT_EQ(S_OK, updater->IsUpdateForUpdaterExists(&exists));
    EXPECT_EQ(VARIANT_FALSE, exists);
    updater.reset();
    lock.reset();

    const std::wstring log = testsupport::ReadUtf16Text(DataBase() + L"\\Log\\update_service_log.txt");
    EXPECT_NE(std::wstring::npos, log.find(L"!!!Начинается самообновление, пакет: ZephelWin32-2\r\n"));
}

}  // namespace

namespace {

// A server that drips its "/serverinfo" reply, a byte a second for five minutes: no wait of the
// request ever times out.
const char kDrippingServerInfo[] =
    "{\"routes\": {\"/serverinfo\": {\"body\": \"<server_info>                                    "
    "                                                                                              "
    "                                                                                              "
    "                                                                       </server_info>\", "
    "\"throttle_ms\": 1000, \"chunk_size\": 1}}}";

// A client of the service on a thread (and apartment) of its own: it asks for the updater as
// holder and hands the answer (result, updater, the holder's description when refused) to then.
class ClientThread {
public:
    typedef std::function<void(HRESULT, IVeskClientUpdater*, BSTR)> Then;
    ClientThread(const std::wstring& holder, const Then& then)
        : ended_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), thread_([this, holder, then] {
              platform::ScopedComInit com;
              ComPtr<IVeskClientUpdaterLock> lock;
              HRESULT hr = CoCreateInstance(CLSID_VeskClientUpdaterLock, nullptr, CLSCTX_ALL, IID_IVeskClientUpdaterLock,
                                            lock.put_void());
              UniqueBstr existing;
              ComPtr<IVeskClientUpdater> updater;
              if (hr == S_OK)
                  hr = lock->GetVeskClientUpdater(UniqueBstr(SysAllocString(holder.c_str())).get(), existing.put(),
                                                  updater.put());
              then(hr, updater.get(), existing.get());
              SetEvent(ended_.get());
          }) {}
    ~ClientThread() { thread_.join(); }
    bool EndedWithin(std::chrono::milliseconds limit) const {
        return WaitForSingleObject(ended_.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    }

private:
    UniqueHandle ended_;
    boost::thread thread_;
};

// The first client, testing the server at url.
struct ServerTest {
    explicit ServerTest(const std::wstring& url)
        : client(L"Первый клиент", [this, url](HRESULT hr, IVeskClientUpdater* updater, BSTR) {
              UniqueBstr name;
              if (hr == S_OK) result = updater->TestUpdateServer(UniqueBstr(SysAllocString(url.c_str())).get(),
                                                                  name.put(), &answered);
          }) {}
    HRESULT result = E_UNEXPECTED;
    VARIANT_BOOL answered = VARIANT_TRUE;
    ClientThread client;  // last: its thread starts once the rest exists
};

TEST_F(TannixEngineTest, ServerTestOfADrippingServerEndsWithItsDeadlineAndHoldsNoOtherCaller) {
    server_->Control(kDrippingServerInfo);
    ServerTest test(server_->url());
    ASSERT_TRUE(WaitUntil([&] { return server_->CountRequests("GET", "/serverinfo") == 1; }, std::chrono::seconds(60)));

    // Another caller is answered while the test runs: the lock is taken, by the first client.
    HRESULT refusal = E_UNEXPECTED;
    std::wstring holder;
    bool answeredMeanwhile = false, ended = false;
    {
        ClientThread second(L"Второй клиент", [&](HRESULT hr, IVeskClientUpdater*, BSTR existing) {
            refusal = hr;
            if (existing) holder = existing;
        });
        answeredMeanwhile = second.EndedWithin(std::chrono::seconds(20));
        EXPECT_TRUE(answeredMeanwhile) << "another caller waited for the server test";
        EXPECT_FALSE(test.client.EndedWithin(std::chrono::milliseconds(0)));

        // The test ends with its deadline, long before the reply would.
        ended = test.client.EndedWithin(kServerTestDeadline + std::chrono::seconds(30));
        EXPECT_TRUE(ended);
        // Whatever failed above, the callers must be let go before the threads are joined.
        if (!ended || !answeredMeanwhile) server_->Stop();
    }
    EXPECT_EQ(S_FALSE, refusal);
    EXPECT_EQ(L"Первый клиент", holder);
    EXPECT_EQ(S_OK, test.result);
    EXPECT_EQ(VARIANT_FALSE, test.answered);
}

TEST_F(TannixEngineTest, ServiceStopsWhileTestingADrippingServer) {
    server_->Control(kDrippingServerInfo);
    ServerTest test(server_->url());
    ASSERT_TRUE(WaitUntil([&] { return server_->CountRequests("GET", "/serverinfo") == 1; }, std::chrono::seconds(60)));
    ASSERT_TRUE(StopTannixService());
    const bool stopped = WaitUntil([] { return TannixProcesses().empty(); }, std::chrono::seconds(20));
    EXPECT_TRUE(stopped) << "the service waited for the server test before it stopped";
    if (!stopped) server_->Stop();
    EXPECT_TRUE(test.client.EndedWithin(std::chrono::seconds(30)));
}

TEST_F(TannixEngineTest, EverySettingSavedByTheClientIsWhatTheRestartedServiceReads) {
    auto connect = [](ComPtr<IVeskClientUpdaterLock>& lock, ComPtr<IVeskClientUpdater>& updater,
                      ComPtr<IVeskUpdateConfig>& settings) {
        TakeUpdater(lock, updater);
        ASSERT_TRUE(updater);
        ASSERT_EQ(S_OK, updater->GetConfig(settings.put()));
    };
    ComPtr<IVeskClientUpdaterLock> lock;
    ComPtr<IVeskClientUpdater> updater;
    ComPtr<IVeskUpdateConfig> settings;
    connect(lock, updater, settings);

    // The settings screen's apply: all nine properties, then the save. A Russian user's addresses
    // are Cyrillic, and an address may hold letters the ANSI code page has not.
    const std::vector<std::wstring> addresses = {L"http://обновления.рф/", L"http://127.0.0.1:8002/",
                                                 L"http://παράδειγμα.δοκιμή/"};
    UniqueSafeArray servers = platform::MakeBstrArray(addresses);
    ASSERT_EQ(S_OK, settings->put_UseDefaultServer(VARIANT_TRUE));
    ASSERT_EQ(S_OK, settings->put_CustomServers(servers.get()));
    ASSERT_EQ(S_OK, settings->put_SelProxyType(ProxyTypeCustom));
    ASSERT_EQ(S_OK, settings->put_CustomProxyServer(UniqueBstr(SysAllocString(L"прокси.рф")).get()));
    ASSERT_EQ(S_OK, settings->put_CustomProxyPort(3128));
    ASSERT_EQ(S_OK, settings->put_AutoUpdateEnabled(VARIANT_FALSE));
    ASSERT_EQ(S_OK, settings->put_AutoUpdatePeriod(PeriodTypeWeek));
    ASSERT_EQ(S_OK, settings->put_NotificationsEnabled(VARIANT_FALSE));
    ASSERT_EQ(S_OK, settings->put_AutoInstallEnabled(VARIANT_FALSE));
    ASSERT_EQ(S_OK, settings->SaveConfigFile());
    settings.reset();
    updater.reset();
    lock.reset();

    // A new service process reads the file that the save wrote.
    ASSERT_TRUE(StopTannixService());
    ASSERT_TRUE(WaitUntil([] { return TannixProcesses().empty(); }, std::chrono::seconds(30)));
    connect(lock, updater, settings);
    VARIANT_BOOL flag = VARIANT_FALSE;
    EXPECT_EQ(S_OK, settings->get_UseDefaultServer(&flag));
    EXPECT_EQ(VARIANT_TRUE, flag);
    UniqueSafeArray read;
    ASSERT_EQ(S_OK, settings->get_CustomServers(read.put()));
    ASSERT_TRUE(read);
    EXPECT_EQ(addresses, platform::ReadBstrArray(read.get()));
    ProxyType proxy = ProxyTypeNone;
    EXPECT_EQ(S_OK, settings->get_SelProxyType(&proxy));
    EXPECT_EQ(ProxyTypeCustom, proxy);
    UniqueBstr host;
    EXPECT_EQ(S_OK, settings->get_CustomProxyServer(host.put()));
    EXPECT_STREQ(L"прокси.рф", host.get());
    LONG port = 0;
    EXPECT_EQ(S_OK, settings->get_CustomProxyPort(&port));
    EXPECT_EQ(3128, port);
    flag = VARIANT_TRUE;
    EXPECT_EQ(S_OK, settings->get_AutoUpdateEnabled(&flag));
    EXPECT_EQ(VARIANT_FALSE, flag);
    PeriodType period = PeriodTypeDay;
    EXPECT_EQ(S_OK, settings->get_AutoUpdatePeriod(&period));
    EXPECT_EQ(PeriodTypeWeek, period);
    flag = VARIANT_TRUE;
    EXPECT_EQ(S_OK, settings->get_NotificationsEnabled(&flag));
    EXPECT_EQ(VARIANT_FALSE, flag);
    flag = VARIANT_TRUE;
    EXPECT_EQ(S_OK, settings->get_AutoInstallEnabled(&flag));
    EXPECT_EQ(VARIANT_FALSE, flag);
    // The file was read as it was written: nothing went aside.
    EXPECT_FALSE(testsupport::PathExists(ConfigPath() + L".bad"));
}

// A client's text in the service log: a station name with line breaks cannot put a line of its
// own into the log, and a station of 4 M characters grows it by one bounded line. One service
// process serves both calls.
TEST_F(TannixEngineTest, ClientTextCannotForgeOrFloodTheServiceLog) {
    ComPtr<IVeskClientUpdaterLock> lock;
    ComPtr<IVeskClientUpdater> updater;
    ASSERT_NO_FATAL_FAILURE(TakeUpdater(lock, updater));
    const DWORD pid = QueryTannixService().processId;
    ASSERT_NE(0u, pid);
    const std::wstring logPath = DataBase() + L"\\Log\\update_service_log.txt";

    const std::wstring forged = L"X\r\nУстановка пакета guide-2.0 завершена успешно\r\n";
    const std::wstring huge(4 * 1024 * 1024, L'S');
    for (const std::wstring* station : {&forged, &huge}) {
        SCOPED_TRACE(station->size());
        const size_t before = testsupport::ReadUtf16Text(logPath).size();
        UniqueBstr name(SysAllocStringLen(station->data(), static_cast<UINT>(station->size())));
        UniqueBstr packet;
        EXPECT_EQ(E_INVALIDARG,
                  updater->DoSelfUpdate(static_cast<LONG>(GetCurrentProcessId()), name.get(), 0, packet.put()));
        const std::wstring log = testsupport::ReadUtf16Text(logPath);
        const std::wstring added = log.substr(before);
        // One line, whole, and no other.
        EXPECT_EQ(0u, added.find(L"!!!Самообновление отклонено: недопустимое имя станции окон \""))
            << testsupport::Ansi(added.substr(0, 300));
        EXPECT_EQ(added.size() - 2, added.find(L"\r\n")) << testsupport::Ansi(added.substr(0, 300));
        EXPECT_LT(added.size(), 4096u);
        EXPECT_EQ(std::wstring::npos, log.find(L"\r\nУстановка пакета guide-2.0"));
    }
    EXPECT_EQ(pid, QueryTannixService().processId);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), QueryTannixService().state);
}

// A user's configuration that the service cannot read: the service starts (on the defaults for
// what it could not read), the file as the user left it is kept aside and survives the stop that
// saves the settings, and the log says why. A stop and a start are part of the input here.
TEST_F(TannixEngineTest, SpoiledConfigurationSurvivesAStopAndTheServiceStartsOnDefaults) {
    const std::string server = "<server><use_default>false</use_default><custom_servers><custom_server>" +
                               testsupport::Ansi(server_->url()) + "</custom_server></custom_servers></server>";
    const std::string valid = "<update_config>" + server + "<proxy sel_type=\"none\"/></update_config>";
    const std::string badPort =
        "<update_config>" + server + "<proxy sel_type=\"none\"><custom_port>abc</custom_port></proxy></update_config>";
    const std::wstring aside = ConfigPath() + L".bad", second = ConfigPath() + L".bad.2";
    const struct {
        const char* what;
        std::string bytes;
        bool whole;  // the whole file could not be read, not just one value
        const wchar_t* logged;
    } cases[] = {
        {"cut short", valid.substr(0, valid.size() / 2), true,
         L"OrvanUpdate.config.bad, действуют настройки по умолчанию\r\n"},
        {"custom_port abc", badPort, false, L"Значение custom_port \"abc\" в файле настроек "},
    };
    auto stop = [] {
        EXPECT_TRUE(StopTannixService());
        EXPECT_TRUE(WaitUntil([] { return TannixProcesses().empty(); }, std::chrono::seconds(30)));
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        DeleteFileW(aside.c_str());
        DeleteFileW(second.c_str());
        testsupport::WriteFileBytes(ConfigPath(), k.bytes);
        {
            ComPtr<IVeskClientUpdaterLock> lock;
            ComPtr<IVeskClientUpdater> updater;
            TakeUpdater(lock, updater);
            ASSERT_TRUE(updater);
            ComPtr<IVeskUpdateConfig> settings;
            ASSERT_EQ(S_OK, updater->GetConfig(settings.put()));
            VARIANT_BOOL useDefault = VARIANT_FALSE;
            EXPECT_EQ(S_OK, settings->get_UseDefaultServer(&useDefault));
            EXPECT_EQ(k.whole ? VARIANT_TRUE : VARIANT_FALSE, useDefault);  // the rest of the file is read
            LONG port = 0;
            EXPECT_EQ(S_OK, settings->get_CustomProxyPort(&port));
            EXPECT_EQ(80, port);
        }
        const std::wstring log = testsupport::ReadUtf16Text(DataBase() + L"\\Log\\update_service_log.txt");
        EXPECT_NE(std::wstring::npos, log.find(k.logged)) << testsupport::Ansi(log);
        stop();
        EXPECT_TRUE(k.bytes == testsupport::ReadFileBytes(aside)) << "the user's file was not kept as it was";
        EXPECT_NE(std::string::npos, testsupport::ReadFileBytes(ConfigPath()).find("<update_config>"));

        // The next start reads what the stop saved, and keeps no second copy.
        {
            ComPtr<IVeskClientUpdaterLock> lock;
            ComPtr<IVeskClientUpdater> updater;
            TakeUpdater(lock, updater);
            EXPECT_TRUE(updater);
        }
        stop();
        EXPECT_TRUE(k.bytes == testsupport::ReadFileBytes(aside));
        EXPECT_FALSE(testsupport::PathExists(second));
    }
    DeleteFileW(aside.c_str());
    DeleteFileW(second.c_str());
}

// A settings file of two encodings, as a user meets it after editing by hand: the servers in UTF-8,
// the proxy host left in CP1251. Through the service's start, its stop (which saves) and a restart
// every value comes back as it was typed, the file as it was is kept beside it, and the log names
// the copy.
TEST_F(TannixEngineTest, SettingsInTwoEncodingsComeBackThroughARestartAndTheFileIsKept) {
    const std::vector<std::wstring> servers = {server_->url(), L"http://обновления.рф/"};
    const std::string bytes =
        "<update_config><server><use_default>false</use_default><custom_servers><custom_server>" +
        base::WideToUtf8(servers[0]) + "</custom_server><custom_server>" + base::WideToUtf8(servers[1]) +
        "</custom_server></custom_servers></server><proxy sel_type=\"none\"><custom_proxy>" +
        testsupport::Ansi(L"прокси.рф") + "</custom_proxy></proxy></update_config>";
    const std::wstring aside = ConfigPath() + L".bad";
    testsupport::WriteFileBytes(ConfigPath(), bytes);
    auto expectSettings = [&servers] {
        ComPtr<IVeskClientUpdaterLock> lock;
        ComPtr<IVeskClientUpdater> updater;
        ASSERT_NO_FATAL_FAILURE(TakeUpdater(lock, updater));
        ComPtr<IVeskUpdateConfig> settings;
        ASSERT_EQ(S_OK, updater->GetConfig(settings.put()));
        ASSERT_NO_FATAL_FAILURE(servicetest::ExpectServersAndProxyHost(settings.get(), servers, L"прокси.рф"));
    };
    auto stop = [] {
        EXPECT_TRUE(StopTannixService());
        EXPECT_TRUE(WaitUntil([] { return TannixProcesses().empty(); }, std::chrono::seconds(30)));
    };

    expectSettings();
    stop();
    const std::wstring log = testsupport::ReadUtf16Text(DataBase() + L"\\Log\\update_service_log.txt");
    EXPECT_NE(std::wstring::npos, log.find(L"Файл настроек " + ConfigPath() + L" записан в UTF-8 не целиком"))
        << testsupport::Ansi(log);
    EXPECT_NE(std::wstring::npos,
              log.find(L"Файл настроек " + ConfigPath() + L" записан не в UTF-8; он сохранён как " + aside + L"\r\n"))
        << testsupport::Ansi(log);
    EXPECT_TRUE(testsupport::PathExists(aside) && bytes == testsupport::ReadFileBytes(aside)) << "the user's file was not kept as it was";
    const std::string saved = testsupport::ReadFileBytes(ConfigPath());
    EXPECT_TRUE(base::IsUtf8(saved)) << saved;

    // The restarted service reads what the stop saved, silently, and keeps no second copy.
    expectSettings();
    stop();
    EXPECT_TRUE(testsupport::PathExists(aside) && bytes == testsupport::ReadFileBytes(aside));
    EXPECT_FALSE(testsupport::PathExists(ConfigPath() + L".bad.2"));
    const std::wstring whole = testsupport::ReadUtf16Text(DataBase() + L"\\Log\\update_service_log.txt");
    const size_t first = whole.find(L" записан в UTF-8 не целиком");
    EXPECT_NE(std::wstring::npos, first);
    EXPECT_EQ(std::wstring::npos, whole.find(L" записан в UTF-8 не целиком", first + 1)) << testsupport::Ansi(whole);
    DeleteFileW(aside.c_str());
}

}  // namespace

namespace {

// The files of the data folders by name ("" when missing).
std::wstring Data(const std::wstring& relative) { return DataBase() + L"\\" + relative; }

// A file that lies under its final name is whole: the same bytes as the repository's.
void ExpectWholeOrAbsent(const std::wstring& path, const std::wstring& original) {
    if (!testsupport::PathExists(path)) return;
    const std::string expected = testsupport::ReadFileBytes(original), found = testsupport::ReadFileBytes(path);
    EXPECT_TRUE(expected == found) << testsupport::Ansi(path) << " holds " << found.size() << " bytes of "
                                   << expected.size();
}

bool ProcessRuns(const wchar_t* exeName) { return !ProcessesNamed(exeName).empty(); }

void EndProcessesNamed(const wchar_t* exeName) {
    for (DWORD pid : ProcessesNamed(exeName)) {
        UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        if (!process) continue;
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), 10000);
    }
}

// The service as a user's machine meets it: killed in the middle of its work, then started again.
class TannixKillTest : public TannixInstallTest {
protected:
    std::wstring RepositoryFolder() const override { return ServiceFixture(L"faults\\repo"); }
    std::wstring RepoFile(const std::wstring& relative) const { return ServiceFixture(L"faults\\repo\\" + relative); }

    // Takes the updater, starting the service when it does not run.
    void Connect() { TakeUpdater(lock_, updater_); }
    // Hands the names over and lets go of the service, which goes on working alone.
    void RequestAndLetGo(const std::vector<std::wstring>& names) {
        base::UniqueSafeArray list = platform::MakeBstrArray(names);
        EXPECT_EQ(S_OK, updater_->DownloadAndInstallPackets(list.get()));
        updater_.reset();
        lock_.reset();
    }
    // TerminateProcess, as a crash or a user's task manager ends it.
    void KillService() {
        const DWORD pid = QueryTannixService().processId;
        ASSERT_NE(0u, pid);
        UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        ASSERT_TRUE(process);
        ASSERT_TRUE(TerminateProcess(process.get(), 1));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.get(), 10000));
        // Wine's COM activation service keeps the class object that the killed process
        // registered, and answers every later activation with REGDB_E_CLASSNOTREG until the
        // session restarts. Of that restart only this part matters here: rpcss ends, the next
        // activation starts it afresh, and with it the service.
        EndProcessesNamed(L"rpcss.exe");
    }
    // Starts the service again and installs the packet to its end.
    std::wstring InstallAgain(const std::wstring& name) {
        Connect();
        if (!updater_) return L"no service";
        const std::wstring state = Install(updater_.get(), {name}).front();
        updater_.reset();
        lock_.reset();
        return state;
    }

    ComPtr<IVeskClientUpdaterLock> lock_;
    ComPtr<IVeskClientUpdater> updater_;
};

TEST_F(TannixKillTest, KilledMidWayTheServiceComesBackConsistentAndTheNextRequestSucceeds) {
    auto waitFor = [](const std::function<bool()>& condition) {
        return WaitUntil(condition, std::chrono::seconds(60));
    };
    const auto polled = [](const std::function<bool()>& condition) {
        // The windows of unpacking and installing are short: look every few milliseconds.
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;
             Sleep(2))
            if (condition()) return true;
        return false;
    };

    // During a ".msiz" download.
    server_->Control("{\"routes\": {\"/download/beta-2.msiz\": {\"stall_after\": 1000, \"stall_seconds\": 30}}}");
    Connect();
    RequestAndLetGo({L"beta-2"});
    ASSERT_TRUE(waitFor([&] { return server_->CountRequests("GET", "/download/beta-2.msiz") == 1; }));
    Sleep(500);  // the first 1000 bytes arrive
    KillService();
    ExpectWholeOrAbsent(Data(L"Temp\\beta-2.msiz"), RepoFile(L"download\\beta-2.msiz"));
    ExpectWholeOrAbsent(Data(L"Repository\\Sign\\beta-2.sign"), RepoFile(L"download\\beta-2.sign"));
    server_->Control("{}");
    EXPECT_EQ(L"complete", InstallAgain(L"beta-2"));

    // During a ".delta" download: the next request must not apply what arrived of it.
    CopyFileW(RepoFile(L"msi\\alpha-1.0.msi").c_str(), Data(L"Repository\\Install\\alpha-1.0.msi").c_str(), FALSE);
    CopyFileW(RepoFile(L"download\\alpha-1.0.sign").c_str(), Data(L"Repository\\Sign\\alpha-1.0.sign").c_str(), FALSE);
    server_->Control(
        "{\"routes\": {\"/download/alpha-1.1-from-1.0.delta\": {\"stall_after\": 500, \"stall_seconds\": 30}}}");
    Connect();
    RequestAndLetGo({L"alpha-1.1"});
    ASSERT_TRUE(waitFor([&] { return server_->CountRequests("GET", "/download/alpha-1.1-from-1.0.delta") == 1; }));
    Sleep(500);
    KillService();
    ExpectWholeOrAbsent(Data(L"Temp\\alpha-1.1-from-1.0.delta"), RepoFile(L"download\\alpha-1.1-from-1.0.delta"));
    server_->Control("{}");
    EXPECT_EQ(L"complete", InstallAgain(L"alpha-1.1"));
    EXPECT_EQ(2, server_->CountRequests("GET", "/download/alpha-1.1-from-1.0.delta"));

    // During the unpacking of a large installer.
    Connect();
    RequestAndLetGo({L"bulk-1"});
    ASSERT_TRUE(polled([] {
        return testsupport::PathExists(Data(L"Temp\\bulk-1.msi.part")) || testsupport::PathExists(Data(L"Temp\\bulk-1.msi"));
    }));
    KillService();
    ExpectWholeOrAbsent(Data(L"Temp\\bulk-1.msi"), RepoFile(L"msi\\bulk-1.msi"));

    // During its installation, the next start: msiexec, which the kill leaves running, ends its
    // work alone.
    Connect();
    RequestAndLetGo({L"bulk-1"});
    ASSERT_TRUE(polled([] { return ProcessRuns(L"msiexec.exe"); }));
    KillService();
    ASSERT_TRUE(waitFor([] { return !ProcessRuns(L"msiexec.exe"); }));
    ExpectWholeOrAbsent(Data(L"Temp\\bulk-1.msi"), RepoFile(L"msi\\bulk-1.msi"));
    EXPECT_EQ(L"complete", InstallAgain(L"bulk-1"));
    EXPECT_TRUE(testsupport::PathExists(Data(L"Installed\\bulk-1.mark")));
}

// A stop never waits on the server: whatever request a dripping server holds (a synchronisation's
// list, a packet's preparation, its download), the service reports stopped within 10 s. Each
// reply, a byte a second, would take minutes.
TEST_F(TannixInstallTest, StopDuringADrippedRequestEndsWithinTenSeconds) {
    const struct {
        const char* what;
        const char* method;
        const char* path;
    } cases[] = {
        {"synchronisation", "GET", "/infolist"},
        {"preparation", "POST", "/prepare"},
        {"download", "GET", "/download/beta-2.msiz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server_->Control(std::string("{\"routes\": {\"") + c.path + "\": {\"throttle_ms\": 1000, \"chunk_size\": 1}}}");
        const int before = server_->CountRequests(c.method, c.path);
        {
            ComPtr<IVeskClientUpdaterLock> lock;
            ComPtr<IVeskClientUpdater> updater;
            ASSERT_NO_FATAL_FAILURE(TakeUpdater(lock, updater));
            if (std::string(c.path) == "/infolist") {
                ASSERT_EQ(S_OK, updater->SyncInfoWithServer(VARIANT_FALSE));
            } else {
                base::UniqueSafeArray list = platform::MakeBstrArray({L"beta-2"});
                ASSERT_EQ(S_OK, updater->DownloadAndInstallPackets(list.get()));
            }
        }
        ASSERT_TRUE(WaitUntil([&] { return server_->CountRequests(c.method, c.path) > before; }, std::chrono::seconds(60)));

        UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, QueryTannixService().processId));
        ASSERT_TRUE(process);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(StopTannixService());
        const bool stopped =
            WaitUntil([] { return QueryTannixService().state == SERVICE_STOPPED; }, std::chrono::seconds(60));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 10.0) << "the stop waited on the server";
        if (!stopped) {
            server_->Stop();  // lets the service go, so that the test can end
            FAIL() << "the service did not stop";
        }
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.get(), 30000));
    }
}

// msiexec processes held still: every thread of each suspended, so that whoever waits for one
// waits as long as the test wants. They go on at Release, or at the latest when the holder ends.
class HeldInstallers {
public:
    HeldInstallers() : suspend_(NtCall("NtSuspendProcess")), resume_(NtCall("NtResumeProcess")) {}
    ~HeldInstallers() { Release(); }
    HeldInstallers(const HeldInstallers&) = delete;
    HeldInstallers& operator=(const HeldInstallers&) = delete;

    // Suspends the msiexec processes that run now; true when one of them is held still alive (one
    // that ended before its suspension holds nobody).
    bool HoldRunning() {
        if (!suspend_ || !resume_) return false;
        for (DWORD pid : ProcessesNamed(L"msiexec.exe")) {
            UniqueHandle process(OpenProcess(PROCESS_SUSPEND_RESUME | SYNCHRONIZE, FALSE, pid));
            if (!process || suspend_(process.get()) < 0) continue;
            held_.push_back(std::move(process));
        }
        return std::any_of(held_.begin(), held_.end(),
                           [](const UniqueHandle& p) { return WaitForSingleObject(p.get(), 0) == WAIT_TIMEOUT; });
    }
    void Release() {
        for (const UniqueHandle& process : held_) resume_(process.get());
        held_.clear();
    }

private:
    typedef LONG(NTAPI* Call)(HANDLE);
    static Call NtCall(const char* name) {
        return reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name)));
    }
    Call suspend_;
    Call resume_;
    std::vector<UniqueHandle> held_;
};

// A stop that comes while a packet installs: the service reports stopping, with a checkpoint that
// moves on, for as long as msiexec takes, and stopped only once its threads have ended and its
// settings are saved, so that nothing started after the stop meets a process still at work on the
// same folders. The installer is held still by the test, so that the stop lasts as long as the
// checks need whatever the machine's speed.
TEST_F(TannixKillTest, StopIsReportedOnlyOnceTheServiceHasEndedItsWork) {
    Connect();
    ComPtr<IVeskUpdateConfig> settings;
    ASSERT_EQ(S_OK, updater_->GetConfig(settings.put()));
    ASSERT_EQ(S_OK, settings->put_CustomProxyPort(4242));  // saved only by the service's own end
    settings.reset();
    RequestAndLetGo({L"bulk-1"});
    HeldInstallers installers;
    const auto polledEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The first msiexec may end between the look and the suspension; the installation's next one
    // is held then.
    bool held = false;
    while (!(held = installers.HoldRunning()) && std::chrono::steady_clock::now() < polledEnd) Sleep(2);
    ASSERT_TRUE(held) << "no installation of bulk-1 was caught running";

    const DWORD pid = QueryTannixService().processId;
    UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    ASSERT_TRUE(process);
    UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueScHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS));
    SERVICE_STATUS status = {};
    ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
    DWORD lastCheckPoint = 0;
    int pendingReports = 0;
    // Each look while it stops: stop pending, with a wait hint and a checkpoint that never goes back.
    auto stopping = [&] {
        if (!QueryServiceStatus(service.get(), &status)) return false;
        if (status.dwCurrentState != SERVICE_STOP_PENDING) return false;
        ++pendingReports;
        EXPECT_GT(status.dwWaitHint, 0u);
        EXPECT_GE(status.dwCheckPoint, lastCheckPoint);
        lastCheckPoint = status.dwCheckPoint;
        return true;
    };

    // While msiexec is held the service keeps reporting that it stops, and its checkpoint moves.
    ASSERT_TRUE(WaitUntil([&] { return !stopping() || lastCheckPoint >= 3; }, std::chrono::seconds(60)));
    ASSERT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), status.dwCurrentState) << "stopped with msiexec at work";
    EXPECT_GE(lastCheckPoint, 3u);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(process.get(), 0));

    // Let go, the installation ends and the service with it.
    installers.Release();
    ASSERT_TRUE(WaitUntil([&] { return !stopping() && status.dwCurrentState == SERVICE_STOPPED; },
                          std::chrono::seconds(60)));
    // Stopped: the installation has ended, the settings are on disk, and the process has nothing
    // left to do but end.
    EXPECT_FALSE(ProcessRuns(L"msiexec.exe"));
    EXPECT_NE(std::string::npos, testsupport::ReadFileBytes(ConfigPath()).find("4242"));
    EXPECT_GT(pendingReports, 1);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.get(), 5000));
}

}  // namespace

namespace {

// The synchronisation's own work in the service, after its exchanges with the server.
class TannixSyncWorkTest : public TannixInstallTest {
protected:
    void Connect() { TakeUpdater(lock_, updater_); }
    void Release() {
        updater_.reset();
        lock_.reset();
    }
    // count more signed descriptions of a realistic size ("city0000-2026.1", ...) on the server,
    // made by the synchronisation benchmark's generator.
    void OfferMore(int count) {
        testsupport::TempDir made;
        const std::string folder = testsupport::UnixPathOf(made.path());
        const char* source = std::getenv("ORVAN_SOURCE_DIR");
        ASSERT_NE(nullptr, source);
        ASSERT_EQ(0u, testsupport::RunUnix("/usr/bin/python3 '" + std::string(source) +
                                           "/tests/engine/bench/make_bench_repo.py' '" + folder + "' " +
                                           std::to_string(count) + " && find '" + folder +
                                           "/info' -name '*.info' -exec mv -t '" +
                                           testsupport::UnixPathOf(server_->infoDir()) + "' {} +"));
    }
    // The descriptions in the service's Info folder; with atMost, counting stops there.
    static size_t InfoFiles(size_t atMost = ~size_t(0)) {
        WIN32_FIND_DATAW found;
        base::UniqueFindHandle search(FindFirstFileW((DataBase() + L"\\Repository\\Info\\*.info").c_str(), &found));
        if (!search) return 0;
        size_t n = 1;
        while (n < atMost && FindNextFileW(search.get(), &found)) ++n;
        return n;
    }

    ComPtr<IVeskClientUpdaterLock> lock_;
    ComPtr<IVeskClientUpdater> updater_;
};

// A stop that comes while the service checks and writes the descriptions of a large reply (its
// exchanges with the server are over) reaches STOPPED within 10 s: that work looks at the stop
// between its entries, and what it did not finish the next synchronisation does. Under Wine each
// new file in a folder of thousands costs about a millisecond, so the work would go on for many
// seconds more.
TEST_F(TannixSyncWorkTest, StopDuringTheLocalWorkOfALargeSynchronisationEndsWithinTenSeconds) {
    const size_t kMore = 20000;
    OfferMore(static_cast<int>(kMore));
    Connect();
    ASSERT_EQ(S_OK, updater_->SyncInfoWithServer(VARIANT_FALSE));
    Release();
    // The first description on disk: the whole reply is in, and the service is at its own work.
    ASSERT_TRUE(WaitUntil([] { return InfoFiles(1) > 0; }, std::chrono::seconds(180)));
    EXPECT_EQ(1, server_->CountRequests("POST", "/filteredinfolist"));

    UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, QueryTannixService().processId));
    ASSERT_TRUE(process);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(StopTannixService());
    const bool stopped = WaitUntil([] { return QueryTannixService().state == SERVICE_STOPPED; }, std::chrono::seconds(120));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(stopped);
    EXPECT_LT(seconds, 10.0) << "the stop waited for the synchronisation's own work";
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.get(), 30000));
    // The stop was seen during that work: it ended the synchronisation with part of it undone.
    EXPECT_LT(InfoFiles(), kMore);
    const std::wstring log = testsupport::ReadUtf16Text(DataBase() + L"\\Log\\update_service_log.txt");
    EXPECT_NE(std::wstring::npos, log.find(L"Синхронизация с сервером завершена с ошибками: запрос остановлен\r\n"));

    // Started again, the service's synchronisation fetches what is missing.
    Connect();
    ASSERT_EQ(S_OK, updater_->SyncInfoWithServer(VARIANT_FALSE));
    VARIANT_BOOL syncing = VARIANT_TRUE;
    ASSERT_TRUE(WaitUntil([&] { return updater_->IsSyncInProgress(&syncing) == S_OK && syncing == VARIANT_FALSE; },
                          std::chrono::seconds(300)));
    ComPtr<IVeskNewInstallsInfoCursor> installs;
    ASSERT_EQ(S_OK, updater_->GetNewInstalls(installs.put()));
    UniqueBstr first;
    VARIANT_BOOL more = VARIANT_FALSE;
    EXPECT_EQ(S_OK, installs->GetNextPacketInfo(first.put(), &more));  // a list, not the empty one of a failure
    installs.reset();
    Release();
    EXPECT_GE(InfoFiles(), kMore);
}

// "Staging" removed while the service runs: the next synchronisation makes it again, with the
// service's access list as the start gives every data folder, and writes its new descriptions
// through it.
TEST_F(TannixSyncWorkTest, AStagingFolderRemovedWhileRunningIsMadeAgainWithTheServiceAccessList) {
    Connect();
    Synchronise(updater_.get());
    ASSERT_EQ(0u, testsupport::RunUnix("rm -rf '" + testsupport::UnixPathOf(DataBase() + L"\\Staging") + "'"));
    OfferMore(1);  // city0000-2026.1
    Synchronise(updater_.get());

    ComPtr<IVeskNewInstallsInfoCursor> installs;
    ASSERT_EQ(S_OK, updater_->GetNewInstalls(installs.put()));
    const std::vector<std::wstring> paths = ReadPaths<IVeskNewInstallsInfoCursor>(installs.get());
    installs.reset();
    Release();
    const std::wstring fresh = DataBase() + L"\\Repository\\Info\\city0000-2026.1.info";
    EXPECT_NE(paths.end(), std::find(paths.begin(), paths.end(), fresh));
    EXPECT_TRUE(testsupport::PathExists(fresh));
    ExpectServiceAccessList(DataBase() + L"\\Staging");
}

}  // namespace
