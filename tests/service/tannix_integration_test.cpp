// Tannix.exe under Wine, driven as its clients drive it: registration switches, COM activation of
// the local server and of the service, the lock across processes through the registered type
// library (by vtable and by DISPID), and the end of the server. Every test leaves no Tannix
// process and no registration behind.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <chrono>
#include <thread>

#include "TannixLib.h"
#include "platform/com/com_owners.h"
#include "registry_script.h"
#include "tannix_ids.h"
#include "tannix_process.h"
#include "testsupport.h"

using platform::ComPtr;
using base::UniqueBstr;
using base::UniqueHandle;
using base::UniqueHkey;
using base::UniqueScHandle;
using namespace tannixtest;

namespace {

class TannixTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(com_.ok());
        ASSERT_TRUE(TannixProcesses().empty()) << "a Tannix process runs before the test";
        ASSERT_EQ(0u, RunTannix(L"/UnregServer"));
    }
    void TearDown() override { EndTannix(); }

    ComPtr<IVeskClientUpdaterLock> CreateLock() {
        ComPtr<IVeskClientUpdaterLock> lock;
        HRESULT hr = CoCreateInstance(CLSID_VeskClientUpdaterLock, nullptr, CLSCTX_ALL, IID_IVeskClientUpdaterLock,
                                      lock.put_void());
        EXPECT_EQ(S_OK, hr);
        return lock;
    }

    platform::ScopedComInit com_;
    const std::wstring clsidKey_ = L"CLSID\\" + platform::GuidText(CLSID_VeskClientUpdaterLock);
    const std::wstring appIdKey_ = L"AppID\\" + platform::GuidText(APPID_Tannix);
};

TEST_F(TannixTest, RegServerRegistersTheLocalServerAndUnregServerRemovesIt) {
    ASSERT_EQ(0u, RunTannix(L"/RegServer"));
    EXPECT_TRUE(TannixProcesses().empty());  // a registration run enters no message loop

    const std::wstring appId = platform::GuidText(APPID_Tannix);
    const std::wstring clsid = platform::GuidText(CLSID_VeskClientUpdaterLock);
    EXPECT_EQ(L"Tannix", RegText(appIdKey_, L""));
    EXPECT_EQ(L"<missing>", RegText(appIdKey_, L"LocalService"));
    EXPECT_EQ(appId, RegText(L"AppID\\Tannix.EXE", L"AppID"));
    EXPECT_EQ(L"VeskClientUpdater Class", RegText(L"Tannix.VeskClientUpdater.1", L""));
    EXPECT_EQ(clsid, RegText(L"Tannix.VeskClientUpdater.1\\CLSID", L""));
    EXPECT_EQ(L"VeskClientUpdater Class", RegText(L"Tannix.VeskClientUpdater", L""));
    EXPECT_EQ(clsid, RegText(L"Tannix.VeskClientUpdater\\CLSID", L""));
    EXPECT_EQ(L"Tannix.VeskClientUpdater.1", RegText(L"Tannix.VeskClientUpdater\\CurVer", L""));
    EXPECT_EQ(L"VeskClientUpdater Class", RegText(clsidKey_, L""));
    EXPECT_EQ(appId, RegText(clsidKey_, L"AppID"));
    EXPECT_EQ(L"Tannix.VeskClientUpdater.1", RegText(clsidKey_ + L"\\ProgID", L""));
    EXPECT_EQ(L"Tannix.VeskClientUpdater", RegText(clsidKey_ + L"\\VersionIndependentProgID", L""));
    EXPECT_TRUE(RegKeyExists(clsidKey_ + L"\\Programmable"));
    EXPECT_EQ(L"\"" + TannixPath() + L"\"", RegText(clsidKey_ + L"\\LocalServer32", L""));
    EXPECT_EQ(platform::GuidText(LIBID_TannixLib), RegText(clsidKey_ + L"\\TypeLib", L""));
    CLSID fromProgId = {};
    EXPECT_EQ(S_OK, CLSIDFromProgID(L"Tannix.VeskClientUpdater", &fromProgId));
    EXPECT_TRUE(IsEqualCLSID(CLSID_VeskClientUpdaterLock, fromProgId));
    ComPtr<ITypeLib> registered;
    EXPECT_EQ(S_OK, LoadRegTypeLib(LIBID_TannixLib, 1, 0, LOCALE_NEUTRAL, registered.put()));
    registered.reset();
    EXPECT_FALSE(QueryTannixService().exists);

    ASSERT_EQ(0u, RunTannix(L"-unregserver"));
    for (const std::wstring& key : {appIdKey_, std::wstring(L"AppID\\Tannix.EXE"), clsidKey_,
                                    std::wstring(L"Tannix.VeskClientUpdater.1"), std::wstring(L"Tannix.VeskClientUpdater")})
        EXPECT_FALSE(RegKeyExists(key)) << std::string(key.begin(), key.end());
    EXPECT_TRUE(RegKeyExists(L"CLSID"));
    EXPECT_TRUE(RegKeyExists(L"AppID"));
    EXPECT_NE(S_OK, LoadRegTypeLib(LIBID_TannixLib, 1, 0, LOCALE_NEUTRAL, registered.put()));
}

TEST_F(TannixTest, ServiceSwitchCreatesTheServiceAndOnlyABareSwitchMakesItAutomatic) {
    ASSERT_EQ(0u, RunTannix(L"/Service"));
    ServiceInfo service = QueryTannixService();
    ASSERT_TRUE(service.exists);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), service.startType);
    EXPECT_TRUE(service.serviceType & SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(L"\"" + TannixPath() + L"\"", service.path);
    // The dependency on RPCSS is not checked: Wine's services.exe does not keep dependencies.
    EXPECT_EQ(kServiceName, RegText(appIdKey_, L"LocalService"));
    EXPECT_EQ(L"\"" + TannixPath() + L"\"", RegText(clsidKey_ + L"\\LocalServer32", L""));
    EXPECT_TRUE(TannixProcesses().empty());
    // Started by hand while registered as a service: the dispatcher cannot be reached, and the
    // run ends with that error.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), RunTannix(L""));
    EXPECT_NE(static_cast<DWORD>(SERVICE_RUNNING), QueryTannixService().state);

    // Registering again with a second switch creates the service anew, on demand start.
    ASSERT_EQ(0u, RunTannix(L"-service /x"));
    service = QueryTannixService();
    ASSERT_TRUE(service.exists);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_DEMAND_START), service.startType);

    // Back to a plain local server: the service goes, LocalService goes.
    ASSERT_EQ(0u, RunTannix(L"/RegServer"));
    EXPECT_FALSE(QueryTannixService().exists);
    EXPECT_EQ(L"<missing>", RegText(appIdKey_, L"LocalService"));

    ASSERT_EQ(0u, RunTannix(L"/Service"));
    ASSERT_EQ(0u, RunTannix(L"/UnregServer"));
    EXPECT_FALSE(QueryTannixService().exists);
    EXPECT_FALSE(RegKeyExists(appIdKey_));
}

TEST_F(TannixTest, NotRegisteredTheProgramEndsAtOnceWithTheRegistryError) {
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), RunTannix(L""));
    EXPECT_TRUE(TannixProcesses().empty());
}

std::wstring CommonAppData() {
    wchar_t common[MAX_PATH + 1] = {};
    EXPECT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common));
    return common;
}

// One run of the registered service ("/Service /x") from its start until it has stopped: with data
// folders it cannot use it stops by itself, otherwise once it runs it is told to stop.
void RunTheServiceOnce() {
    const DWORD started = StartTannixService();
    EXPECT_TRUE(started == 0 || started == ERROR_SERVICE_REQUEST_TIMEOUT) << started;
    ASSERT_TRUE(WaitUntil(
        [] {
            const DWORD state = QueryTannixService().state;
            return state == SERVICE_RUNNING || state == SERVICE_STOPPED;
        },
        std::chrono::seconds(30)));
    if (QueryTannixService().state == SERVICE_RUNNING) EXPECT_TRUE(StopTannixService());
    EXPECT_TRUE(WaitUntil([] { return QueryTannixService().state == SERVICE_STOPPED && TannixProcesses().empty(); },
                          std::chrono::seconds(30)));
}

// Only a run that serves clients secures the data folders, builds the engine and starts the
// automatic-update worker. The registration runs and the second stage of a self-update run beside
// a service (the copy while it installs and starts the new one): a second engine there would work
// on the same folders.
TEST_F(TannixTest, RegistrationRunsAndTheSelfUpdateCopyBuildNoEngine) {
    const std::wstring orvan = CommonAppData() + L"\\Orvan";
    testsupport::RemoveTree(orvan);
    for (const wchar_t* run : {L"/RegServer", L"/Service /x", L"/UnregServer"}) {
        SCOPED_TRACE(testsupport::Ansi(run));
        EXPECT_EQ(0u, RunTannix(run));
        EXPECT_FALSE(testsupport::PathExists(orvan));
    }

    // The copy writes its own lines and installs with an engine object of its own, which also says
    // why the installation failed; no worker and no engine of the process run beside them. The
    // service is not registered, so its start is given up at once.
    EXPECT_EQ(0u, RunTannix(L"self_update nosuch-1 0 0  0"));
    EXPECT_TRUE(TannixProcesses().empty());
    const std::wstring log = testsupport::ReadUtf16Text(orvan + L"\\OrvanUpdate\\Log\\update_service_log.txt");
    size_t from = 0;
    for (const wchar_t* line : {L"!!!Копия сервиса начинает установку, параметры: nosuch-1 0 0  0\r\n",
                                L"Установка пакета nosuch-1 завершена с ошибками: Не найден MSI: nosuch-1.msi\r\n",
                                L"!!!Не могу открыть сервис Orvan Tannix: ошибка 1060, попытка 1\r\n",
                                L"!!!Сервис Orvan Tannix не запущен (попыток: 1), он остаётся остановленным\r\n"}) {
        const size_t at = log.find(line, from);
        EXPECT_NE(std::wstring::npos, at) << testsupport::Ansi(line) << "\nlog:\n" << testsupport::Ansi(log);
        if (at != std::wstring::npos) from = at;
    }
    EXPECT_EQ(std::wstring::npos, log.find(L"Запущен поток авто-обновления")) << testsupport::Ansi(log);
}

// What another user may plant where the service keeps its data before its first run, made on the
// Unix side as Wine shows it: a symbolic link (a reparse point) and a folder that another Unix
// user owns (a foreign owner).
TEST_F(TannixTest, DataFoldersPlantedBeforehandAreNeitherFollowedNorKept) {
    const std::wstring common = CommonAppData();
    const std::wstring orvan = common + L"\\Orvan";
    ASSERT_EQ(0u, RunTannix(L"/Service /x"));
    testsupport::RemoveTree(orvan);
    ASSERT_FALSE(testsupport::PathExists(orvan));

    // A link at "Orvan": nothing is created or secured through it, and no engine is built on it.
    testsupport::TempDir elsewhere;
    const std::wstring target = elsewhere.file(L"target");
    ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
    ASSERT_EQ(0u, testsupport::RunUnix("chmod 700 '" + testsupport::UnixPathOf(target) + "' && ln -s '" +
                                       testsupport::UnixPathOf(target) + "' '" + testsupport::UnixPathOf(common) +
                                       "/Orvan'"));
    RunTheServiceOnce();
    EXPECT_TRUE(GetFileAttributesW(orvan.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_TRUE(testsupport::ListFolder(target).empty());
    ASSERT_EQ(0u, testsupport::RunUnix("rm '" + testsupport::UnixPathOf(common) + "/Orvan'"));

    // A "Temp" that someone else made, with an installer in it: replaced by one of the service's
    // own, the planted one moved aside whole.
    const std::wstring update = orvan + L"\\OrvanUpdate";
    ASSERT_TRUE(CreateDirectoryW(orvan.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(update.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((update + L"\\Temp").c_str(), nullptr));
    testsupport::WriteFileBytes(update + L"\\Temp\\viewer-2.0.msi", "swapped");
    ASSERT_EQ(0u, testsupport::RunUnix("chown -R 65534:65534 '" + testsupport::UnixPathOf(update + L"\\Temp") + "'"));
    RunTheServiceOnce();
    EXPECT_TRUE(testsupport::ListFolder(update + L"\\Temp").empty());
    std::vector<std::wstring> aside;
    for (const testsupport::FolderEntry& entry : testsupport::ListFolder(update))
        if (entry.name.find(L"Temp.foreign-") == 0) aside.push_back(entry.name);
    ASSERT_EQ(1u, aside.size());
    EXPECT_EQ(std::vector<std::wstring>{L"viewer-2.0.msi"}, testsupport::FileNames(update + L"\\" + aside[0]));
}

// The service registered on demand start, and of its data folders only those down to
// "Repository" (update: "...\\Orvan\\OrvanUpdate"), made by the test rather than by a start.
void RegisterWithFoldersUpToRepository(const std::wstring& update) {
    ASSERT_EQ(0u, RunTannix(L"/Service /x"));
    testsupport::RemoveTree(CommonAppData() + L"\\Orvan");
    ASSERT_TRUE(CreateDirectoryW((CommonAppData() + L"\\Orvan").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(update.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((update + L"\\Repository").c_str(), nullptr));
}

SERVICE_STATUS TannixServiceStatus() {
    SERVICE_STATUS status = {};
    UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueScHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
    EXPECT_TRUE(service && QueryServiceStatus(service.get(), &status));
    return status;
}

// A start that fails says why: in the service log when neither its folder nor one above it was
// refused, and in any case as the service's own exit code. Under Wine another volume's mount point
// shows as a link does (a reparse point by its path), so a link stands in for one here.
TEST_F(TannixTest, AStartThatFailsWritesItsCauseOrLeavesItsCodeAndTheNextStartRecovers) {
    const std::wstring update = CommonAppData() + L"\\Orvan\\OrvanUpdate";
    const std::wstring log = update + L"\\Log\\update_service_log.txt";
    ASSERT_NO_FATAL_FAILURE(RegisterWithFoldersUpToRepository(update));
    testsupport::TempDir elsewhere;
    const auto link = [&](const std::wstring& at) {
        ASSERT_EQ(0u, testsupport::RunUnix("ln -s '" + testsupport::UnixPathOf(elsewhere.path()) + "' '" +
                                           testsupport::UnixPathOf(at) + "'"));
    };
    const auto unlink = [&](const std::wstring& at) {
        ASSERT_EQ(0u, testsupport::RunUnix("rm '" + testsupport::UnixPathOf(at) + "'"));
    };
    const struct {
        const char* what;
        std::wstring at;
        bool logged;
    } cases[] = {
        {"Repository\\Info", update + L"\\Repository\\Info", true},
        {"Log", update + L"\\Log", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::RemoveTree(c.at);  // made by the start before
        link(c.at);
        RunTheServiceOnce();
        const SERVICE_STATUS status = TannixServiceStatus();
        EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), status.dwCurrentState);
        EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR), status.dwWin32ExitCode);
        EXPECT_EQ(2u, status.dwServiceSpecificExitCode);  // a link, junction or mount point at a data folder
        if (c.logged) {
            const std::wstring text = testsupport::ReadUtf16Text(log);
            EXPECT_NE(std::wstring::npos, text.find(L"Не могу запустить ядро сервиса обновлений: на месте папки " + c.at +
                                                    L" стоит ссылка, точка соединения или другой том"))
                << testsupport::Ansi(text);
        }
        EXPECT_TRUE(testsupport::ListFolder(elsewhere.path()).empty());
        unlink(c.at);
    }

    // Nothing in the way: the service starts, and its exit code is an ordinary one again.
    ASSERT_EQ(0u, StartTannixService());
    EXPECT_TRUE(WaitUntil([] { return QueryTannixService().state == SERVICE_RUNNING; }, std::chrono::seconds(30)));
    ASSERT_TRUE(StopTannixService());
    EXPECT_TRUE(WaitUntil([] { return QueryTannixService().state == SERVICE_STOPPED && TannixProcesses().empty(); },
                          std::chrono::seconds(30)));
    EXPECT_EQ(0u, TannixServiceStatus().dwWin32ExitCode);
    EXPECT_EQ(0u, TannixServiceStatus().dwServiceSpecificExitCode);
}

// A data folder that cannot be made the service's own (here "Repository", made by another user and
// held open without sharing, so that it can neither be secured nor moved aside) fails the start;
// the service log still gets the cause, and nothing is made below the refused folder.
TEST_F(TannixTest, AStartRefusedAtAFolderItCannotSecureMakesNothingBelowIt) {
    const std::wstring update = CommonAppData() + L"\\Orvan\\OrvanUpdate";
    const std::wstring repository = update + L"\\Repository";
    ASSERT_NO_FATAL_FAILURE(RegisterWithFoldersUpToRepository(update));
    ASSERT_EQ(0u, testsupport::RunUnix("chown 65534:65534 '" + testsupport::UnixPathOf(repository) + "'"));
    {
        base::UniqueFileHandle held(CreateFileW(repository.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        ASSERT_TRUE(held) << GetLastError();
        RunTheServiceOnce();
    }
    const SERVICE_STATUS status = TannixServiceStatus();
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR), status.dwWin32ExitCode);
    EXPECT_EQ(3u, status.dwServiceSpecificExitCode);  // a data folder could not be made or given its access list
    EXPECT_TRUE(testsupport::ListFolder(repository).empty());
    const std::wstring text = testsupport::ReadUtf16Text(update + L"\\Log\\update_service_log.txt");
    EXPECT_NE(std::wstring::npos, text.find(L"Не могу запустить ядро сервиса обновлений: не могу установить права "
                                            L"доступа на папку " + repository))
        << testsupport::Ansi(text);
    testsupport::RemoveTree(CommonAppData() + L"\\Orvan");
}

// The lock across processes: the second client is refused with the holder's text until the
// holder has released its updater.
void ExpectLockRoundTrip(const std::function<ComPtr<IVeskClientUpdaterLock>()>& createLock) {
    ComPtr<IVeskClientUpdaterLock> lock = createLock();
    ASSERT_TRUE(lock);
    UniqueBstr holder(SysAllocString(L"Иван Петров"));
    UniqueBstr existing;
    ComPtr<IVeskClientUpdater> updater;
    ASSERT_EQ(S_OK, lock->GetVeskClientUpdater(holder.get(), existing.put(), updater.put()));
    ASSERT_TRUE(updater);
    EXPECT_EQ(nullptr, existing.get());

    ComPtr<IVeskClientUpdaterLock> second = createLock();
    ASSERT_TRUE(second);
    UniqueBstr other(SysAllocString(L"Программа авто-обновления"));
    ComPtr<IVeskClientUpdater> refused;
    EXPECT_EQ(S_FALSE, second->GetVeskClientUpdater(other.get(), existing.put(), refused.put()));
    EXPECT_FALSE(refused);
    EXPECT_STREQ(L"Иван Петров", existing.get());

    // The argument rules hold across the process boundary.
    EXPECT_EQ(E_INVALIDARG, second->GetVeskClientUpdater(nullptr, existing.put(), refused.put()));
    VARIANT_BOOL flag = VARIANT_TRUE;
    UniqueBstr name;
    EXPECT_EQ(E_INVALIDARG, updater->TestUpdateServer(nullptr, name.put(), &flag));
    EXPECT_EQ(VARIANT_FALSE, flag);
    EXPECT_EQ(E_INVALIDARG, updater->IsPacketInstalled(nullptr, &flag));
    EXPECT_EQ(E_INVALIDARG, updater->DownloadAndInstallPackets(nullptr));

    updater.reset();
    ASSERT_EQ(S_OK, second->GetVeskClientUpdater(other.get(), existing.put(), refused.put()));
    EXPECT_TRUE(refused);
    EXPECT_EQ(nullptr, existing.get());
}

TEST_F(TannixTest, LocalServerStartedByComServesTheLockAndEndsFiveSecondsAfterTheLastRelease) {
    ASSERT_EQ(0u, RunTannix(L"/RegServer"));
    ExpectLockRoundTrip([this] { return CreateLock(); });
    ASSERT_EQ(1u, TannixProcesses().size());

    // Everything is released now: the server lingers for its idle time, then ends.
    const auto released = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(1u, TannixProcesses().size()) << "the local server ended before its idle time";
    ASSERT_TRUE(WaitUntil([] { return TannixProcesses().empty(); }, std::chrono::seconds(20)));
    const auto lingered = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
    std::printf("local server ended %lld ms after the last release\n", static_cast<long long>(lingered.count()));
    EXPECT_GE(lingered.count(), 5000);
}

TEST_F(TannixTest, CallsByDispidThroughTheRegisteredTypeLibrary) {
    ASSERT_EQ(0u, RunTannix(L"/RegServer"));
    ComPtr<IDispatch> lock;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_VeskClientUpdaterLock, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                     lock.put_void()));
    OLECHAR* name = const_cast<OLECHAR*>(L"GetVeskClientUpdater");
    DISPID id = 0;
    ASSERT_EQ(S_OK, lock->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id));
    EXPECT_EQ(0x60020000, id);

    auto call = [&](const wchar_t* who, UniqueBstr& existing, platform::UniqueVariant& result) {
        UniqueBstr descr(SysAllocString(who));
        VARIANT args[2];
        args[0].vt = VT_BSTR | VT_BYREF;  // [out] existing_lock_descr, last argument first
        args[0].pbstrVal = existing.put();
        args[1].vt = VT_BSTR;
        args[1].bstrVal = descr.get();
        DISPPARAMS params = {args, nullptr, 2, 0};
        return lock->Invoke(0x60020000, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result.put(),
                            nullptr, nullptr);
    };
    UniqueBstr existing;
    platform::UniqueVariant first;
    ASSERT_EQ(S_OK, call(L"По DISPID", existing, first));
    ASSERT_EQ(VT_DISPATCH, (*first).vt);
    ASSERT_NE(nullptr, (*first).pdispVal);

    // Refused: through Invoke the S_FALSE arrives as S_OK, so the NULL updater is what tells.
    platform::UniqueVariant second;
    EXPECT_TRUE(SUCCEEDED(call(L"второй", existing, second)));
    EXPECT_TRUE((*second).vt == VT_EMPTY || ((*second).vt == VT_DISPATCH && (*second).pdispVal == nullptr));
    EXPECT_STREQ(L"По DISPID", existing.get());

    // The updater handed out by DISPID is the same object as through the vtable.
    ComPtr<IVeskClientUpdater> typed;
    EXPECT_EQ(S_OK, (*first).pdispVal->QueryInterface(IID_IVeskClientUpdater, typed.put_void()));
}

TEST_F(TannixTest, ComActivationStartsTheServiceWhichRunsUntilStopped) {
    ASSERT_EQ(0u, RunTannix(L"/Service"));
    ASSERT_TRUE(QueryTannixService().exists);
    EXPECT_NE(static_cast<DWORD>(SERVICE_RUNNING), QueryTannixService().state);

    ExpectLockRoundTrip([this] { return CreateLock(); });
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), QueryTannixService().state);
    ASSERT_EQ(1u, TannixProcesses().size());

    // A service does not end when its objects go, nor at a control it does not know.
    {
        UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        UniqueScHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_USER_DEFINED_CONTROL));
        SERVICE_STATUS status = {};
        ControlService(service.get(), 200, &status);
    }
    std::this_thread::sleep_for(std::chrono::seconds(7));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), QueryTannixService().state);

    ASSERT_TRUE(StopTannixService());
    EXPECT_TRUE(WaitUntil([] { return QueryTannixService().state == SERVICE_STOPPED; }, std::chrono::seconds(20)));
    EXPECT_TRUE(WaitUntil([] { return TannixProcesses().empty(); }, std::chrono::seconds(20)));
}

}  // namespace
