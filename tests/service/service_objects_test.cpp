// The service's COM objects hosted in the test process over an engine that the test controls: the
// lock, the updater's rules, the cursors and the settings object, called through their vtables and
// by DISPID through IDispatch.
#include <gtest/gtest.h>

#include <windows.h>

#include "base/failure_report.h"
#include "base/owners.h"
#include "base/strings.h"
#include "TannixLib.h"
#include "bstr_array.h"
#include "com_object.h"
#include "cursors.h"
#include "platform/com/com_owners.h"
#include "scripted_engine.h"
#include "settings_checks.h"
#include "testsupport.h"
#include "update_config.h"
#include "updater_lock.h"

using platform::ComPtr;
using base::UniqueBstr;
using base::UniqueSafeArray;

namespace {

// Names in two rows of two: a list must have one dimension.
UniqueSafeArray TwoByTwoNames() {
    // Two dimensions of two elements each, both starting at index 0, so the table has four BSTR
    // slots and a rank that the list-taking methods must reject.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    UniqueSafeArray table(SafeArrayCreate(VT_BSTR, 2, bounds));
    for (LONG row = 0; row < 2; ++row)
        for (LONG column = 0; column < 2; ++column) {
            LONG at[2] = {row, column};
            // SafeArrayPutElement stores its own copy of a BSTR in a VT_BSTR array, so freeing the
            // local name at the end of each pass leaves the table's copy intact.
            UniqueBstr name(SysAllocString(L"Orvan.Map_2.0"));
            SafeArrayPutElement(table.get(), at, name.get());
        }
    // Callers pass TwoByTwoNames().get() straight into a call, so the temporary owner keeps the
    // table alive until that full expression ends.
    return table;
}

// Each test gets COM started, a fresh temporary directory, an UpdateConfig over a file in it, and
// a ScriptedEngine that the service objects reach through ServiceCoreAccess.
class ServiceObjectsTest : public ::testing::Test {
protected:
    // Runs once for the suite so that the IDispatch calls below have the built type library to
    // load.
    static void SetUpTestSuite() {
        platform::TypeLibrary::SetSource(testsupport::BinaryPath("service/tannixlib/TannixLib.tlb"));
    }
    void SetUp() override {
        ASSERT_TRUE(com_.ok());
        // The second argument is the default server address; the file lives in the per-test
        // directory, so tests never share a config file.
        config_.reset(new UpdateConfig(temp_.file(L"OrvanUpdate.config"), L"http://default.example/"));
        engine_.config = config_.get();
        ServiceCoreAccess::UseStandIn(&engine_);
        UpdaterLock::Reset();
        objectsBefore_ = platform::ModuleLock::Count();
    }
    void TearDown() override {
        // Every object made by a test is gone again: nothing keeps the server alive.
        EXPECT_EQ(objectsBefore_, platform::ModuleLock::Count());
        // A test that ends with the lock still held has kept an updater, cursor or settings object
        // alive.
        EXPECT_FALSE(UpdaterLock::IsTaken());
        ServiceCoreAccess::UseStandIn(nullptr);
        config_.reset();
    }

    // Every call makes a separate lock object, yet the lock's state lives in UpdaterLock, so a
    // refusal shows up from any lock object.
    ComPtr<IVeskClientUpdaterLock> NewLock() { return CVeskClientUpdaterLock::Create(); }

    // Takes the lock under the given description and expects success with no holder reported;
    // EXPECT rather than ASSERT lets a failure hand back an empty pointer and the test goes on.
    ComPtr<IVeskClientUpdater> Acquire(const wchar_t* who = L"Иван") {
        ComPtr<IVeskClientUpdaterLock> lock = NewLock();
        UniqueBstr descr(SysAllocString(who));
        UniqueBstr existing;
        ComPtr<IVeskClientUpdater> updater;
        // On success the existing-holder output stays NULL.
        EXPECT_EQ(S_OK, lock->GetVeskClientUpdater(descr.get(), existing.put(), updater.put()));
        EXPECT_EQ(nullptr, existing.get());
        return updater;
    }

    platform::ScopedComInit com_;
    testsupport::TempDir temp_;
    std::unique_ptr<UpdateConfig> config_;
    ScriptedEngine engine_;
    LONG objectsBefore_ = 0;
};

// ---- lock --------------------------------------------------------------------------------------

TEST_F(ServiceObjectsTest, SecondClientIsRefusedWithTheHoldersDescriptionUntilEverythingIsReleased) {
    // Each successful acquisition makes the engine purge once.
    ComPtr<IVeskClientUpdater> first = Acquire(L"Иван Петров");
    ASSERT_TRUE(first);
    EXPECT_EQ(1, engine_.purges);

    ComPtr<IVeskUpdatesInfoCursor> cursor;
    ASSERT_EQ(S_OK, first->GetInstalledPacketsAndUpdates(cursor.put()));
    ComPtr<IVeskUpdateConfig> settings;
    ASSERT_EQ(S_OK, first->GetConfig(settings.put()));
    // Releasing the updater alone frees nothing, because the objects it handed out keep it alive
    // and the lock stays taken.
    first.reset();  // the cursor and the settings object still hold the updater

    // Two refusals: the first while both the cursor and the settings object are alive, the second
    // after the cursor is dropped, which shows that the settings object alone still holds the
    // lock.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ComPtr<IVeskClientUpdaterLock> lock = NewLock();
        UniqueBstr descr(SysAllocString(L"Программа авто-обновления"));
        UniqueBstr existing;
        // A non-NULL value in the output proves that a refusal writes NULL rather than leaving it
        // untouched.
        IVeskClientUpdater* refused = reinterpret_cast<IVeskClientUpdater*>(0x1);
        // A refusal is S_FALSE, not an error, and hands back a copy of the holder's description.
        EXPECT_EQ(S_FALSE, lock->GetVeskClientUpdater(descr.get(), existing.put(), &refused));
        EXPECT_EQ(nullptr, refused);
        EXPECT_STREQ(L"Иван Петров", existing.get());
        if (attempt == 0) cursor.reset();
    }
    // Dropping the last object that holds the updater frees the lock and clears the stored
    // description.
    settings.reset();
    EXPECT_FALSE(UpdaterLock::IsTaken());
    EXPECT_TRUE(UpdaterLock::HolderDescription().empty());

    // A fresh acquisition replaces the stored description with its own.
    ComPtr<IVeskClientUpdater> next = Acquire(L"Другой");
    EXPECT_TRUE(next);
    EXPECT_EQ(L"Другой", UpdaterLock::HolderDescription());
}

TEST_F(ServiceObjectsTest, GetVeskClientUpdaterArgumentRules) {
    ComPtr<IVeskClientUpdaterLock> lock = NewLock();
    UniqueBstr descr(SysAllocString(L"x"));
    UniqueBstr existing;
    ComPtr<IVeskClientUpdater> updater;
    // Either output pointer being NULL is E_POINTER, even with a valid description.
    EXPECT_EQ(E_POINTER, lock->GetVeskClientUpdater(descr.get(), nullptr, updater.put()));
    EXPECT_EQ(E_POINTER, lock->GetVeskClientUpdater(descr.get(), existing.put(), nullptr));
    // Both outputs NULL and no description: the outputs are tested first.
    EXPECT_EQ(E_POINTER, lock->GetVeskClientUpdater(nullptr, nullptr, nullptr));
    // A NULL description is rejected, whereas an empty BSTR (below) is accepted.
    EXPECT_EQ(E_INVALIDARG, lock->GetVeskClientUpdater(nullptr, existing.put(), updater.put()));
    // None of the rejected calls took the lock or reached the engine: purges is still 0, so
    // arguments are checked before any engine work.
    EXPECT_FALSE(UpdaterLock::IsTaken());
    EXPECT_EQ(0, engine_.purges);

    // An empty description is a description: the lock is taken and a refusal hands back "".
    UniqueBstr empty(SysAllocString(L""));
    // This updater stays in scope until the test ends, so the lock is still taken for the next
    // call.
    ASSERT_EQ(S_OK, lock->GetVeskClientUpdater(empty.get(), existing.put(), updater.put()));
    ComPtr<IVeskClientUpdater> second;
    EXPECT_EQ(S_FALSE, lock->GetVeskClientUpdater(descr.get(), existing.put(), second.put()));
    ASSERT_NE(nullptr, existing.get());
    // The refusal hands back an allocated zero-length BSTR rather than NULL, so a caller can tell
    // it apart from a success.
    EXPECT_EQ(0u, SysStringLen(existing.get()));
}

TEST_F(ServiceObjectsTest, FailureWhileMakingTheUpdaterLeavesTheLockFree) {
    // Makes the purge done while building the updater fail.
    engine_.purgeFails = true;
    ComPtr<IVeskClientUpdaterLock> lock = NewLock();
    UniqueBstr descr(SysAllocString(L"x"));
    UniqueBstr existing;
    // A non-NULL value shows that the failure path clears the output.
    IVeskClientUpdater* updater = reinterpret_cast<IVeskClientUpdater*>(0x1);
    // The engine failure becomes E_FAIL with both outputs cleared.
    EXPECT_EQ(E_FAIL, lock->GetVeskClientUpdater(descr.get(), existing.put(), &updater));
    EXPECT_EQ(nullptr, updater);
    EXPECT_EQ(nullptr, existing.get());
    // The lock is not left taken by the failed attempt, so once purging works again the next
    // Acquire succeeds.
    EXPECT_FALSE(UpdaterLock::IsTaken());
    engine_.purgeFails = false;
    EXPECT_TRUE(Acquire());
}

TEST_F(ServiceObjectsTest, LockObjectAnswersItsInterfacesAndErrorInfoOnlyForItsOwn) {
    ComPtr<IVeskClientUpdaterLock> lock = NewLock();
    ComPtr<ISupportErrorInfo> errorInfo;
    // As performs a QueryInterface on the lock object.
    ASSERT_EQ(S_OK, lock.As(errorInfo));
    EXPECT_EQ(S_OK, errorInfo->InterfaceSupportsErrorInfo(IID_IVeskClientUpdaterLock));
    // ISupportErrorInfo answers S_OK only for the lock's own interface; the updater's interface
    // gets S_FALSE.
    EXPECT_EQ(S_FALSE, errorInfo->InterfaceSupportsErrorInfo(IID_IVeskClientUpdater));
    ComPtr<IDispatch> dispatch;
    EXPECT_EQ(S_OK, lock.As(dispatch));
    ComPtr<IVeskClientUpdater> wrong;
    // The lock object does not expose the updater interface; an updater comes only from
    // GetVeskClientUpdater.
    EXPECT_EQ(E_NOINTERFACE, lock.As(wrong));
}

// ---- updater -----------------------------------------------------------------------------------

TEST_F(ServiceObjectsTest, UpdaterMethodsReachTheEngineWithConvertedArguments) {
    ComPtr<IVeskClientUpdater> updater = Acquire();

    EXPECT_EQ(S_OK, updater->SyncInfoWithServer(VARIANT_FALSE));
    EXPECT_EQ(S_OK, updater->SyncInfoWithServer(VARIANT_TRUE));
    // Each VARIANT_BOOL reaches the engine as a bool, in call order.
    EXPECT_EQ((std::vector<bool>{false, true}), engine_.syncs);

    // 5 is neither VARIANT_TRUE nor VARIANT_FALSE, so each check below proves the method wrote the
    // flag.
    VARIANT_BOOL flag = 5;
    engine_.syncing = true;
    EXPECT_EQ(S_OK, updater->IsSyncInProgress(&flag));
    EXPECT_EQ(VARIANT_TRUE, flag);
    // The engine's false comes back as VARIANT_FALSE.
    engine_.updaterUpdate = false;
    EXPECT_EQ(S_OK, updater->IsUpdateForUpdaterExists(&flag));
    EXPECT_EQ(VARIANT_FALSE, flag);

    // The second name has non-ASCII letters; the engine gets narrow strings, and the expected
    // value is built with the same conversion as testsupport::Ansi.
    UniqueSafeArray names = platform::MakeBstrArray({L"Orvan.Map_1.0", L"Orvan.Город_2.1"});
    EXPECT_EQ(S_OK, updater->DownloadAndInstallPackets(names.get()));
    // An empty list still reaches the engine as an empty request rather than being skipped.
    UniqueSafeArray none = platform::MakeBstrArray({});
    EXPECT_EQ(S_OK, updater->DownloadAndInstallPackets(none.get()));
    ASSERT_EQ(2u, engine_.requested.size());
    EXPECT_EQ((std::vector<std::string>{"Orvan.Map_1.0", testsupport::Ansi(L"Orvan.Город_2.1")}), engine_.requested[0]);
    EXPECT_TRUE(engine_.requested[1].empty());

    UniqueBstr status;
    EXPECT_EQ(S_OK, updater->GetDownloadingStatus(status.put()));
    // The status text is the engine's string, passed through unchanged.
    EXPECT_STREQ(L"<download_state/>", status.get());

    // The scripted engine reports Map_1.0 as installed and Map_2.0 as not; each temporary BSTR
    // lives until the end of its statement.
    EXPECT_EQ(S_OK, updater->IsPacketInstalled(UniqueBstr(SysAllocString(L"Orvan.Map_1.0")).get(), &flag));
    EXPECT_EQ(VARIANT_TRUE, flag);
    EXPECT_EQ(S_OK, updater->IsPacketInstalled(UniqueBstr(SysAllocString(L"Orvan.Map_2.0")).get(), &flag));
    EXPECT_EQ(VARIANT_FALSE, flag);
}

TEST_F(ServiceObjectsTest, UpdaterArgumentRules) {
    ComPtr<IVeskClientUpdater> updater = Acquire();
    EXPECT_EQ(E_POINTER, updater->IsSyncInProgress(nullptr));
    EXPECT_EQ(E_POINTER, updater->GetInstalledPacketsAndUpdates(nullptr));
    EXPECT_EQ(E_POINTER, updater->GetNewInstalls(nullptr));
    EXPECT_EQ(E_POINTER, updater->GetDownloadingStatus(nullptr));
    EXPECT_EQ(E_POINTER, updater->IsUpdateForUpdaterExists(nullptr));
    // A NULL packet output is E_POINTER even though zero process, NULL station and zero window are
    // otherwise accepted.
    EXPECT_EQ(E_POINTER, updater->DoSelfUpdate(0, nullptr, 0, nullptr));
    EXPECT_EQ(E_POINTER, updater->GetConfig(nullptr));
    VARIANT_BOOL flag = VARIANT_FALSE;
    UniqueBstr name;
    // For TestUpdateServer both outputs are checked before the address, and a NULL address is
    // E_INVALIDARG.
    EXPECT_EQ(E_POINTER, updater->TestUpdateServer(nullptr, nullptr, &flag));
    EXPECT_EQ(E_POINTER, updater->TestUpdateServer(nullptr, name.put(), nullptr));
    EXPECT_EQ(E_INVALIDARG, updater->TestUpdateServer(nullptr, name.put(), &flag));
    EXPECT_EQ(E_POINTER, updater->IsPacketInstalled(nullptr, nullptr));
    EXPECT_EQ(E_INVALIDARG, updater->IsPacketInstalled(nullptr, &flag));
    EXPECT_EQ(E_INVALIDARG, updater->DownloadAndInstallPackets(nullptr));
    // None of the rejected calls reached the engine.
    EXPECT_TRUE(engine_.testedUrls.empty());

    // Failures inside the engine are E_FAIL with the outputs cleared.
    flag = VARIANT_TRUE;
    // A packet name the engine cannot handle makes it fail; the service turns that into E_FAIL
    // with the flag reset to VARIANT_FALSE.
    EXPECT_EQ(E_FAIL, updater->IsPacketInstalled(UniqueBstr(SysAllocString(L"no-version")).get(), &flag));
    EXPECT_EQ(VARIANT_FALSE, flag);
    // A one-element VT_I4 vector has the wrong element type and is rejected like the
    // two-dimensional table.
    UniqueSafeArray integers(SafeArrayCreateVector(VT_I4, 0, 1));
    EXPECT_EQ(E_FAIL, updater->DownloadAndInstallPackets(integers.get()));
    EXPECT_EQ(E_FAIL, updater->DownloadAndInstallPackets(TwoByTwoNames().get()));
    // Neither rejected list was passed on to the engine.
    EXPECT_TRUE(engine_.requested.empty());
}

TEST_F(ServiceObjectsTest, TestUpdateServerNamesOnlyAnAnsweringServer) {
    ComPtr<IVeskClientUpdater> updater = Acquire();
    VARIANT_BOOL answered = VARIANT_FALSE;
    UniqueBstr name;
    // The address ends at its first NUL character.
    UniqueBstr url(SysAllocStringLen(L"http://127.0.0.1:1/\0tail", 24));
    EXPECT_EQ(S_OK, updater->TestUpdateServer(url.get(), name.put(), &answered));
    EXPECT_EQ(VARIANT_TRUE, answered);
    // The scripted engine answers on port 1 and supplies this server name.
    EXPECT_STREQ(L"Тестовый сервер", name.get());
    EXPECT_EQ(L"http://127.0.0.1:1/", engine_.testedUrls.back());

    // Port 2 stays silent: the call still returns S_OK, but answered is VARIANT_FALSE and no name
    // is handed back.
    UniqueBstr silent(SysAllocString(L"http://127.0.0.1:2/"));
    EXPECT_EQ(S_OK, updater->TestUpdateServer(silent.get(), name.put(), &answered));
    EXPECT_EQ(VARIANT_FALSE, answered);
    EXPECT_EQ(nullptr, name.get());
}

// A user interface of this test process as DoSelfUpdate names one: its process, its station and a
// top-level window of its own.
struct OwnUi {
    // A WS_POPUP window with no parent is top-level and owned by this process; without WS_VISIBLE
    // it is never shown.
    OwnUi() : window(CreateWindowExW(0, L"STATIC", L"ui", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr)) {
        DWORD needed = 0;
        // The byte size passed leaves out the last character, and the array starts zeroed, so the
        // name stays NUL-terminated; a failed query leaves it empty.
        GetUserObjectInformationW(GetProcessWindowStation(), UOI_NAME, name, sizeof(name) - sizeof(wchar_t), &needed);
    }
    ~OwnUi() { DestroyWindow(window); }
    LONG pid() const { return static_cast<LONG>(GetCurrentProcessId()); }
    // DoSelfUpdate takes the window handle as a LONG, so the pointer-sized handle is narrowed to
    // fit.
    LONG hwnd() const { return static_cast<LONG>(reinterpret_cast<LONG_PTR>(window)); }
    HWND window;
    wchar_t name[256] = {};
};

TEST_F(ServiceObjectsTest, DoSelfUpdateCopiesItsArgumentsAndRefusesASecondTime) {
    ComPtr<IVeskClientUpdater> updater = Acquire();
    OwnUi ui;
    ASSERT_NE(nullptr, ui.window);
    UniqueBstr station(SysAllocString(ui.name));
    UniqueBstr packet;
    // This process, its own station and its own window form a valid triple: the self-update is
    // armed and the engine's packet name comes back.
    ASSERT_EQ(S_OK, updater->DoSelfUpdate(ui.pid(), station.get(), ui.hwnd(), packet.put()));
    EXPECT_STREQ(L"Orvan.Updater.Самообновление_2.0", packet.get());
    // The engine receives the process id, station name and window exactly as passed.
    EXPECT_EQ(ui.pid(), engine_.selfUpdateArgs.pid);
    EXPECT_EQ(std::wstring(ui.name), engine_.selfUpdateArgs.station);
    EXPECT_EQ(ui.hwnd(), engine_.selfUpdateArgs.hwnd);

    // A second call while the self-update is armed is E_FAIL and clears the packet output.
    EXPECT_EQ(E_FAIL, updater->DoSelfUpdate(ui.pid(), station.get(), ui.hwnd(), packet.put()));
    EXPECT_EQ(nullptr, packet.get());
    // While the self-update is armed the download list is refused.
    UniqueSafeArray names = platform::MakeBstrArray({L"Orvan.Map_1.0"});
    EXPECT_EQ(E_FAIL, updater->DownloadAndInstallPackets(names.get()));
}

TEST_F(ServiceObjectsTest, DoSelfUpdateWithoutAUserInterfaceNamesNothingElse) {
    ComPtr<IVeskClientUpdater> updater = Acquire();
    UniqueBstr packet;
    // As the automatic update calls it: no process, no station, no window.
    ASSERT_EQ(S_OK, updater->DoSelfUpdate(0, nullptr, 0, packet.put()));
    EXPECT_EQ(0, engine_.selfUpdateArgs.pid);
    EXPECT_EQ(L"", engine_.selfUpdateArgs.station);
}

// Every user interface that is not the caller's own, as far as one user's processes can show it
// (under Wine every process runs as the same user, so the user comparison itself always holds).
TEST_F(ServiceObjectsTest, DoSelfUpdateRefusesAUserInterfaceThatIsNotTheCallersOwn) {
    OwnUi ui;
    ASSERT_NE(nullptr, ui.window);
    // Another process of this session: the desktop window belongs to one.
    DWORD otherPid = 0;
    // The desktop window belongs to another process of the session, which gives a real process id
    // that is not ours.
    GetWindowThreadProcessId(GetDesktopWindow(), &otherPid);
    ASSERT_NE(0u, otherPid);
    ASSERT_NE(GetCurrentProcessId(), otherPid);
    const LONG desktopWindow = static_cast<LONG>(reinterpret_cast<LONG_PTR>(GetDesktopWindow()));
    // Each case changes one part of an otherwise valid triple, or drops parts, and names the piece
    // of text the log line must contain.
    struct Case {
        const char* what;
        LONG pid;
        std::wstring station;
        LONG hwnd;
        const wchar_t* reason;  // a piece of the log line
    };
    const std::wstring own = ui.name;
    // The station cases with a blank, a tab, a backslash, quotes or no text are refused as
    // malformed names; a well-formed name that does not exist fails later, when opening.
    const Case cases[] = {
        {"no process but a station", 0, own, 0, L"без процесса интерфейса"},
        {"no process but a window", 0, L"", ui.hwnd(), L"без процесса интерфейса"},
        {"a process that does not exist", 0x7FFFFFF0, own, ui.hwnd(), L"не открывается"},
        {"another process with our window", static_cast<LONG>(otherPid), own, ui.hwnd(), L"не принадлежит процессу"},
        {"our process with another's window", ui.pid(), own, desktopWindow, L"не принадлежит процессу"},
        {"our process with no window", ui.pid(), own, 0, L"не принадлежит процессу"},
        {"an empty station", ui.pid(), L"", ui.hwnd(), L"недопустимое имя станции окон"},
        {"a blank in the station", ui.pid(), L"Win Sta0", ui.hwnd(), L"недопустимое имя станции окон"},
        {"a tab in the station", ui.pid(), L"WinSta0\t1", ui.hwnd(), L"недопустимое имя станции окон"},
        {"a desktop path", ui.pid(), own + L"\\Default", ui.hwnd(), L"недопустимое имя станции окон"},
        {"a quote", ui.pid(), L"\"" + own + L"\"", ui.hwnd(), L"недопустимое имя станции окон"},
        {"a station that does not exist", ui.pid(), L"NoSuchStation", ui.hwnd(), L"не открывается"},
    };
    // Each pass takes a fresh updater (the previous one is released at the end of the pass) and
    // clears the log, so exactly that case's line is checked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComPtr<IVeskClientUpdater> updater = Acquire();
        engine_.log.clear();
        // Built with an explicit length so that the empty station becomes a zero-length BSTR, not
        // NULL.
        UniqueBstr station(SysAllocStringLen(c.station.data(), static_cast<UINT>(c.station.size())));
        UniqueBstr packet;
        // Every refusal is E_INVALIDARG, leaves the packet output NULL and never arms the
        // self-update.
        EXPECT_EQ(E_INVALIDARG, updater->DoSelfUpdate(c.pid, station.get(), c.hwnd, packet.put()));
        EXPECT_EQ(nullptr, packet.get());
        EXPECT_FALSE(engine_.selfUpdateArmed);
        const std::vector<std::wstring> log = engine_.LogLines();
        // Exactly one log line per refusal, which starts with the fixed prefix, contains the
        // case's reason and ends with CRLF.
        ASSERT_EQ(1u, log.size());
        EXPECT_EQ(0u, log[0].find(L"!!!Самообновление отклонено: ")) << testsupport::Ansi(log[0]);
        EXPECT_NE(std::wstring::npos, log[0].find(c.reason)) << testsupport::Ansi(log[0]);
        EXPECT_EQ(L"\r\n", log[0].substr(log[0].size() - 2));
    }
}

// A refusal whose log line cannot be written is still the caller's fault, not the service's.
TEST_F(ServiceObjectsTest, DoSelfUpdateRefusalStaysInvalidArgWhenTheLogCannotBeWritten) {
    ComPtr<IVeskClientUpdater> updater = Acquire();
    engine_.log.clear();
    // Makes the next log line fail to be written; the counter drops back to 0 once it has been
    // used.
    engine_.failingLogLines = 1;
    UniqueBstr station(SysAllocString(L"WinSta0"));
    UniqueBstr packet;
    // Process 0 with a station is refused, exactly as in the case table, even though its log line
    // cannot be written.
    EXPECT_EQ(E_INVALIDARG, updater->DoSelfUpdate(0, station.get(), 0, packet.put()));
    EXPECT_EQ(nullptr, packet.get());
    EXPECT_FALSE(engine_.selfUpdateArmed);
    EXPECT_EQ(0, engine_.failingLogLines);
    EXPECT_TRUE(engine_.LogLines().empty());
}

// ---- cursors -----------------------------------------------------------------------------------

TEST_F(ServiceObjectsTest, UpdatesCursorReturnsEachEntryOnceThenSFalseWithClearedOutputs) {
    // Entries give the info path, whether it is an update, and the delta size; the second entry
    // has a non-ASCII path and a nonzero delta.
    engine_.updates = {{L"C:\\R\\a_1.info", false, 0}, {L"C:\\R\\Пакет_2.info", true, 4096}, {L"C:\\R\\c_3.info", true, 0}};
    ComPtr<IVeskClientUpdater> updater = Acquire();
    ComPtr<IVeskUpdatesInfoCursor> cursor;
    ASSERT_EQ(S_OK, updater->GetInstalledPacketsAndUpdates(cursor.put()));
    ASSERT_TRUE(cursor);
    // The cursor already holds its own copy, so emptying the engine's list afterwards changes
    // nothing it returns.
    engine_.updates.clear();  // a snapshot: later changes of the engine's list do not show

    for (const UpdatesInfoEntry& expected : std::vector<UpdatesInfoEntry>{
             {L"C:\\R\\a_1.info", false, 0}, {L"C:\\R\\Пакет_2.info", true, 4096}, {L"C:\\R\\c_3.info", true, 0}}) {
        UniqueBstr path;
        VARIANT_BOOL isUpdate = 7, more = 7;
        LONG delta = -1;
        // more is VARIANT_TRUE even with the third and last entry; the end is signalled only by
        // the S_FALSE of the next call.
        ASSERT_EQ(S_OK, cursor->GetNextPacketInfo(path.put(), &isUpdate, &delta, &more));
        EXPECT_EQ(expected.packet_info_path, path.get());
        EXPECT_EQ(expected.isUpdate ? VARIANT_TRUE : VARIANT_FALSE, isUpdate);
        EXPECT_EQ(expected.delta_size, delta);
        EXPECT_EQ(VARIANT_TRUE, more);
    }
    // Past the end, every call stays S_FALSE and clears all outputs; the preset values 0x1, 7 and
    // -1 prove that each one is written.
    for (int i = 0; i < 2; ++i) {
        BSTR path = reinterpret_cast<BSTR>(0x1);
        VARIANT_BOOL isUpdate = 7, more = 7;
        LONG delta = -1;
        EXPECT_EQ(S_FALSE, cursor->GetNextPacketInfo(&path, &isUpdate, &delta, &more));
        EXPECT_EQ(nullptr, path);
        EXPECT_EQ(VARIANT_FALSE, isUpdate);
        EXPECT_EQ(0, delta);
        EXPECT_EQ(VARIANT_FALSE, more);
    }
    VARIANT_BOOL flag;
    LONG delta;
    UniqueBstr path;
    // A NULL delta or path output is E_POINTER.
    EXPECT_EQ(E_POINTER, cursor->GetNextPacketInfo(path.put(), &flag, nullptr, &flag));
    EXPECT_EQ(E_POINTER, cursor->GetNextPacketInfo(nullptr, &flag, &delta, &flag));
}

TEST_F(ServiceObjectsTest, NewInstallsCursorAndAFailedSynchronisation) {
    engine_.newInstalls = {L"C:\\R\\n_1.info"};
    ComPtr<IVeskClientUpdater> updater = Acquire();
    ComPtr<IVeskNewInstallsInfoCursor> cursor;
    ASSERT_EQ(S_OK, updater->GetNewInstalls(cursor.put()));
    UniqueBstr path;
    VARIANT_BOOL more = VARIANT_FALSE;
    EXPECT_EQ(S_OK, cursor->GetNextPacketInfo(path.put(), &more));
    EXPECT_STREQ(L"C:\\R\\n_1.info", path.get());
    // At the end the path output is cleared to NULL and more is VARIANT_FALSE.
    EXPECT_EQ(S_FALSE, cursor->GetNextPacketInfo(path.put(), &more));
    EXPECT_EQ(nullptr, path.get());
    EXPECT_EQ(VARIANT_FALSE, more);
    EXPECT_EQ(E_POINTER, cursor->GetNextPacketInfo(nullptr, &more));

    // After a failed synchronisation there is no cursor at all, and that is no error.
    engine_.lastSyncFailed = true;
    ComPtr<IVeskUpdatesInfoCursor> updates;
    EXPECT_EQ(S_OK, updater->GetInstalledPacketsAndUpdates(updates.put()));
    EXPECT_FALSE(updates);
    cursor.reset();
    EXPECT_EQ(S_OK, updater->GetNewInstalls(cursor.put()));
    EXPECT_FALSE(cursor);
}

// ---- settings ----------------------------------------------------------------------------------

TEST_F(ServiceObjectsTest, SettingsPropertiesReadAndWriteTheEnginesConfiguration) {
    ComPtr<IVeskClientUpdater> updater = Acquire();
    ComPtr<IVeskUpdateConfig> settings;
    ASSERT_EQ(S_OK, updater->GetConfig(settings.put()));

    // Booleans: anything but VARIANT_FALSE is true, and they come back as VARIANT_TRUE.
    EXPECT_EQ(S_OK, settings->put_UseDefaultServer(1));
    EXPECT_EQ(S_OK, settings->put_AutoUpdateEnabled(VARIANT_FALSE));
    EXPECT_EQ(S_OK, settings->put_NotificationsEnabled(VARIANT_TRUE));
    EXPECT_EQ(S_OK, settings->put_AutoInstallEnabled(VARIANT_FALSE));
    // 3 is not a valid VARIANT_BOOL, so each read below is seen to overwrite it.
    VARIANT_BOOL flag = 3;
    EXPECT_EQ(S_OK, settings->get_UseDefaultServer(&flag));
    EXPECT_EQ(VARIANT_TRUE, flag);
    EXPECT_EQ(S_OK, settings->get_AutoUpdateEnabled(&flag));
    EXPECT_EQ(VARIANT_FALSE, flag);
    EXPECT_EQ(S_OK, settings->get_NotificationsEnabled(&flag));
    EXPECT_EQ(VARIANT_TRUE, flag);
    EXPECT_EQ(S_OK, settings->get_AutoInstallEnabled(&flag));
    EXPECT_EQ(VARIANT_FALSE, flag);
    // The settings object writes straight into the engine's UpdateConfig, which shows the change
    // directly.
    EXPECT_FALSE(config_->GetAutoInstallEnabled());

    // Numbers are stored as given, out of range too.
    EXPECT_EQ(S_OK, settings->put_SelProxyType(static_cast<ProxyType>(7)));
    EXPECT_EQ(S_OK, settings->put_CustomProxyPort(3128));
    EXPECT_EQ(S_OK, settings->put_AutoUpdatePeriod(PeriodTypeMonth));
    ProxyType proxy = ProxyTypeNone;
    LONG port = 0;
    PeriodType period = PeriodTypeDay;
    EXPECT_EQ(S_OK, settings->get_SelProxyType(&proxy));
    // The out-of-range 7 comes back unchanged from the getter.
    EXPECT_EQ(7, proxy);
    EXPECT_EQ(S_OK, settings->get_CustomProxyPort(&port));
    EXPECT_EQ(3128, port);
    EXPECT_EQ(S_OK, settings->get_AutoUpdatePeriod(&period));
    EXPECT_EQ(PeriodTypeMonth, period);

    // 17 characters: the 12-character host, a NUL, then "junk". Only the part before the NUL is
    // stored, as UTF-8.
    UniqueBstr host(SysAllocStringLen(L"прокси.local\0junk", 17));
    EXPECT_EQ(S_OK, settings->put_CustomProxyServer(host.get()));
    EXPECT_EQ(base::WideToUtf8(L"прокси.local"), config_->CustomProxyServer());
    UniqueBstr readHost;
    EXPECT_EQ(S_OK, settings->get_CustomProxyServer(readHost.put()));
    EXPECT_STREQ(L"прокси.local", readHost.get());
    // A NULL host is E_INVALIDARG and leaves the previous host, while an empty BSTR clears it.
    EXPECT_EQ(E_INVALIDARG, settings->put_CustomProxyServer(nullptr));
    EXPECT_EQ(base::WideToUtf8(L"прокси.local"), config_->CustomProxyServer());
    UniqueBstr empty(SysAllocString(L""));
    EXPECT_EQ(S_OK, settings->put_CustomProxyServer(empty.get()));
    EXPECT_EQ("", config_->CustomProxyServer());

    using BoolGetter = HRESULT (STDMETHODCALLTYPE IVeskUpdateConfig::*)(VARIANT_BOOL*);
    for (BoolGetter getter : {&IVeskUpdateConfig::get_UseDefaultServer, &IVeskUpdateConfig::get_AutoUpdateEnabled,
                         &IVeskUpdateConfig::get_NotificationsEnabled,
                              &IVeskUpdateConfig::get_AutoInstallEnabled})
        EXPECT_EQ(E_POINTER, (settings.get()->*getter)(nullptr));
    EXPECT_EQ(E_POINTER, settings->get_CustomServers(nullptr));
    EXPECT_EQ(E_POINTER, settings->get_CustomProxyServer(nullptr));
    EXPECT_EQ(E_POINTER, settings->get_CustomProxyPort(nullptr));
    EXPECT_EQ(E_POINTER, settings->get_SelProxyType(nullptr));
    EXPECT_EQ(E_POINTER, settings->get_AutoUpdatePeriod(nullptr));
}

TEST_F(ServiceObjectsTest, CustomServersListRules) {
    ComPtr<IVeskClientUpdater> updater = Acquire();
    ComPtr<IVeskUpdateConfig> settings;
    ASSERT_EQ(S_OK, updater->GetConfig(settings.put()));

    // Two addresses, one with Cyrillic letters, must read back as the same wide strings in the
    // same order.
    UniqueSafeArray servers = platform::MakeBstrArray({L"http://a.example/", L"http://сервер.example/"});
    ASSERT_EQ(S_OK, settings->put_CustomServers(servers.get()));
    UniqueSafeArray read;
    ASSERT_EQ(S_OK, settings->get_CustomServers(read.put()));
    ASSERT_TRUE(read);
    EXPECT_EQ((std::vector<std::wstring>{L"http://a.example/", L"http://сервер.example/"}),
              platform::ReadBstrArray(read.get()));

    // A one-based array fails and leaves the stored list as it was.
    SAFEARRAYBOUND oneBased = {2, 1};
    UniqueSafeArray shifted(SafeArrayCreate(VT_BSTR, 1, &oneBased));
    EXPECT_EQ(E_FAIL, settings->put_CustomServers(shifted.get()));
    UniqueSafeArray integers(SafeArrayCreateVector(VT_I4, 0, 1));
    EXPECT_EQ(E_FAIL, settings->put_CustomServers(integers.get()));
    EXPECT_EQ(E_FAIL, settings->put_CustomServers(TwoByTwoNames().get()));
    // None of the three rejected arrays touched the stored list, which still has the two earlier
    // entries.
    EXPECT_EQ(2u, config_->CustomServers().size());

    // NULL empties the list, and an empty list reads back as a NULL array.
    EXPECT_EQ(S_OK, settings->put_CustomServers(nullptr));
    EXPECT_TRUE(config_->CustomServers().empty());
    // A non-NULL value shows that an empty list really writes NULL to the output.
    SAFEARRAY* none = reinterpret_cast<SAFEARRAY*>(0x1);
    EXPECT_EQ(S_OK, settings->get_CustomServers(&none));
    EXPECT_EQ(nullptr, none);
}

TEST_F(ServiceObjectsTest, SaveConfigFileWritesTheFile) {
    ComPtr<IVeskClientUpdater> updater = Acquire();
    ComPtr<IVeskUpdateConfig> settings;
    ASSERT_EQ(S_OK, updater->GetConfig(settings.put()));
    EXPECT_EQ(S_OK, settings->put_CustomProxyPort(8123));
    ASSERT_EQ(S_OK, settings->SaveConfigFile());
    const std::string saved = testsupport::ReadFileBytes(temp_.file(L"OrvanUpdate.config"));
    // Finding the port number in the saved bytes shows that SaveConfigFile wrote the pending
    // change to this file.
    EXPECT_NE(std::string::npos, saved.find("8123")) << saved;
}

// A user's addresses in Cyrillic, or in a script the ANSI code page cannot hold, come back from the
// saved file as they were put: the engine built again over that file reads every one of them, and
// nothing is put aside.
TEST_F(ServiceObjectsTest, ServersAndProxyHostInAnyScriptComeBackFromTheSavedFile) {
    const std::vector<std::wstring> servers = {L"http://обновления.рф/", L"http://127.0.0.1:8001/",
                                               L"http://παράδειγμα.δοκιμή/"};
    const std::wstring proxy = L"прокси.рф";
    {
        ComPtr<IVeskClientUpdater> updater = Acquire();
        ComPtr<IVeskUpdateConfig> settings;
        ASSERT_EQ(S_OK, updater->GetConfig(settings.put()));
        UniqueSafeArray list = platform::MakeBstrArray(servers);
        ASSERT_EQ(S_OK, settings->put_UseDefaultServer(VARIANT_FALSE));
        ASSERT_EQ(S_OK, settings->put_CustomServers(list.get()));
        ASSERT_EQ(S_OK, settings->put_SelProxyType(ProxyTypeCustom));
        ASSERT_EQ(S_OK, settings->put_CustomProxyServer(UniqueBstr(SysAllocString(proxy.c_str())).get()));
        ASSERT_EQ(S_OK, settings->put_CustomProxyPort(3128));
        ASSERT_EQ(S_OK, settings->SaveConfigFile());
    }
    // The engine ends (saving once more) and the one of the next start reads the file.
    engine_.config = nullptr;
    config_.reset();
    config_.reset(new UpdateConfig(temp_.file(L"OrvanUpdate.config"), L"http://default.example/"));
    engine_.config = config_.get();
    // With the default server switched off, the first custom address becomes the connection's
    // server address.
    EXPECT_EQ(servers[0], config_->GetConnectionSettings().server_url);
    EXPECT_EQ(proxy, config_->GetConnectionSettings().proxy.host);

    ComPtr<IVeskClientUpdater> updater = Acquire();
    ComPtr<IVeskUpdateConfig> settings;
    ASSERT_EQ(S_OK, updater->GetConfig(settings.put()));
    VARIANT_BOOL useDefault = VARIANT_TRUE;
    EXPECT_EQ(S_OK, settings->get_UseDefaultServer(&useDefault));
    EXPECT_EQ(VARIANT_FALSE, useDefault);
    ASSERT_NO_FATAL_FAILURE(servicetest::ExpectServersAndProxyHost(settings.get(), servers, proxy));
    // Only the config file is left in the directory: the saves leave no second file behind.
    EXPECT_EQ(std::vector<std::wstring>{L"OrvanUpdate.config"}, testsupport::FileNames(temp_.path()));
}

// A save that writes nothing is an error for the client, and the service's log gets the method
// and the cause (the client has only E_FAIL).
TEST_F(ServiceObjectsTest, SaveConfigFileThatWritesNothingFailsWithItsCauseLogged) {
    const std::wstring file = temp_.file(L"OrvanUpdate.config");
    testsupport::WriteFileBytes(file, "<update_config/>");
    // A directory at the path of the new file, with an entry in it, blocks making that file.
    ASSERT_TRUE(CreateDirectoryW((file + L".new").c_str(), nullptr));  // the new file cannot be made
    testsupport::WriteFileBytes(file + L".new\\entry", "entry");
    std::vector<std::string> reported;
    // The sink collects each reported failure as "what: cause" so the test can check the single
    // report.
    base::SetFailureSink([&reported](const std::string& what, const std::string& cause) {
        reported.push_back(what + ": " + cause);
    });
    ComPtr<IVeskClientUpdater> updater = Acquire();
    ComPtr<IVeskUpdateConfig> settings;
    ASSERT_EQ(S_OK, updater->GetConfig(settings.put()));
    EXPECT_EQ(S_OK, settings->put_CustomProxyPort(8123));
    // The client sees only E_FAIL; the cause goes to the failure sink.
    EXPECT_EQ(E_FAIL, settings->SaveConfigFile());
    // The sink is reset before any ASSERT can leave the test, so it never keeps a reference to the
    // destroyed vector.
    base::SetFailureSink(nullptr);
    ASSERT_EQ(1u, reported.size());
    EXPECT_NE(std::string::npos, reported[0].find("VeskUpdateConfig::SaveConfigFile()")) << reported[0];
    EXPECT_NE(std::string::npos, reported[0].find(testsupport::Ansi(L"не записан: не создаётся " + file + L".new")))
        << reported[0];
    // The failed save left the existing file unchanged.
    EXPECT_EQ("<update_config/>", testsupport::ReadFileBytes(file));

    // Once the blocking directory is gone, the same settings object saves the still-pending port.
    DeleteFileW((file + L".new\\entry").c_str());
    RemoveDirectoryW((file + L".new").c_str());
    EXPECT_EQ(S_OK, settings->SaveConfigFile());
    EXPECT_NE(std::string::npos, testsupport::ReadFileBytes(file).find("8123"));
}

// ---- IDispatch ---------------------------------------------------------------------------------

HRESULT InvokeMethod(IDispatch* target, DISPID id, std::vector<VARIANT> argsLastFirst, VARIANT* result,
                     WORD flags = DISPATCH_METHOD) {
    // IDispatch takes arguments in reverse order, so callers list them last parameter first. The
    // VARIANTs are copied bit for bit, and their BSTRs stay owned by the caller.
    DISPPARAMS params = {argsLastFirst.data(), nullptr, static_cast<UINT>(argsLastFirst.size()), 0};
    // A property put must name its one argument DISPID_PROPERTYPUT.
    DISPID named = DISPID_PROPERTYPUT;
    if (flags == DISPATCH_PROPERTYPUT) {
        params.rgdispidNamedArgs = &named;
        params.cNamedArgs = 1;
    }
    EXCEPINFO info = {};
    UINT argErr = 0;
    HRESULT hr = target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &info, &argErr);
    // Owning the three EXCEPINFO strings frees whatever an error filled in, so a failing Invoke
    // leaks nothing.
    const base::UniqueBstr source(info.bstrSource), description(info.bstrDescription), helpFile(info.bstrHelpFile);
    return hr;
}

TEST_F(ServiceObjectsTest, CallsByDispidReachTheSameMethods) {
    ComPtr<IVeskClientUpdaterLock> lock = NewLock();
    ComPtr<IDispatch> lockDispatch;
    ASSERT_EQ(S_OK, lock.As(lockDispatch));

    UINT count = 0;
    EXPECT_EQ(S_OK, lockDispatch->GetTypeInfoCount(&count));
    // The lock's IDispatch offers exactly one type info.
    EXPECT_EQ(1u, count);
    OLECHAR* name = const_cast<OLECHAR*>(L"GetVeskClientUpdater");
    DISPID id = 0;
    ASSERT_EQ(S_OK, lockDispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id));
    EXPECT_EQ(0x60020000, id);

    // GetVeskClientUpdater(lock_descr, [out] existing) -> updater
    UniqueBstr existing;
    // args[1] is the first parameter, the description, and args[0] is the by-reference output for
    // the holder; they are passed as {args[0], args[1]}.
    VARIANT args[2];
    const base::UniqueBstr description(SysAllocString(L"По DISPID"));
    args[1].vt = VT_BSTR;
    args[1].bstrVal = description.get();
    args[0].vt = VT_BSTR | VT_BYREF;
    // The method writes any refused holder's description straight into the UniqueBstr.
    args[0].pbstrVal = existing.put();
    platform::UniqueVariant result;
    // The updater comes back as the call's result, a VT_DISPATCH.
    ASSERT_EQ(S_OK, InvokeMethod(lockDispatch.get(), 0x60020000, {args[0], args[1]}, result.put()));
    ASSERT_EQ(VT_DISPATCH, (*result).vt);
    ASSERT_NE(nullptr, (*result).pdispVal);
    EXPECT_EQ(L"По DISPID", UpdaterLock::HolderDescription());
    // The next put() empties result for reuse; from here on the test reaches the updater through
    // the ComPtr.
    ComPtr<IDispatch> updater((*result).pdispVal);
    result.put();

    // IsSyncInProgress by DISPID 0x60020001.
    engine_.syncing = true;
    // A method with no arguments, whose [out, retval] flag comes back as VT_BOOL in result.
    ASSERT_EQ(S_OK, InvokeMethod(updater.get(), 0x60020001, {}, result.put()));
    EXPECT_EQ(VT_BOOL, (*result).vt);
    EXPECT_EQ(VARIANT_TRUE, (*result).boolVal);

    // The settings object: put and get CustomProxyPort by DISPID 0x60020004.
    ASSERT_EQ(S_OK, InvokeMethod(updater.get(), 0x60020008, {}, result.put()));
    ASSERT_EQ(VT_DISPATCH, (*result).vt);
    ComPtr<IDispatch> settings((*result).pdispVal);
    result.put();
    VARIANT port;
    port.vt = VT_I4;
    port.lVal = 4321;
    // The put has no result; the port is seen in the engine's config.
    ASSERT_EQ(S_OK, InvokeMethod(settings.get(), 0x60020004, {port}, nullptr, DISPATCH_PROPERTYPUT));
    EXPECT_EQ(4321, config_->GetCustomProxyPort());
    // The get at the same DISPID reads back the value just put.
    ASSERT_EQ(S_OK, InvokeMethod(settings.get(), 0x60020004, {}, result.put(), DISPATCH_PROPERTYGET));
    EXPECT_EQ(4321, (*result).lVal);
    // SaveConfigFile by its DISPID 0x60020012.
    ASSERT_EQ(S_OK, InvokeMethod(settings.get(), 0x60020012, {}, nullptr));
    // After the save by DISPID the config file exists in the temporary directory.
    EXPECT_TRUE(testsupport::PathExists(temp_.file(L"OrvanUpdate.config")));
}

}  // namespace
