// The automatic-update worker on a short schedule against the service's objects hosted on this
// test's thread: the worker is a COM client in an apartment of its own, as in the service.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <ctime>

#include "TannixLib.h"
#include "auto_update_thread.h"
#include "class_factory.h"
#include "com_object.h"
#include "registry_script.h"
#include "scripted_engine.h"
#include "testsupport.h"
#include "update_config.h"
#include "updater_lock.h"

using platform::ComPtr;
using base::UniqueBstr;

namespace {

// The rows pin each period code to an interval: 1 is due from exactly 86400 s after the last pass,
// 2 from seven days, 3 from thirty, and 7 behaves like 1. Each threshold is checked one step below
// and at the value, so day-1 is not due and day is. A negative elapsed time counts as due.
TEST(AutoUpdateDueTest, PeriodsAgainstTheLastPass) {
    const int64_t day = 86400;
    const int64_t last = 1700000000;
    const struct {
        int period;
        int64_t elapsed;
        bool due;
    } cases[] = {
        {1, 0, false},           {1, day - 1, false},      {1, day, true},          {2, 6 * day, false},
        {2, 7 * day, true},      {3, 29 * day, false},     {3, 30 * day, true},     {7, day, true},
        {7, day - 1, false},     {1, -60, true},  // the clock went back: due rather than never
    };
    for (const auto& c : cases) {
        // Tags any failure with the row's period and elapsed seconds, since every row otherwise
        // reports from the same line.
        SCOPED_TRACE(testing::Message() << "period " << c.period << " elapsed " << c.elapsed);
        // The current time passed in is last plus elapsed. For example, period 2 with 7*86400
        // gives 1700604800, which must be due.
        EXPECT_EQ(c.due, IsAutoUpdateDue(c.period, last, last + c.elapsed));
    }
}

// Builds a Windows path to a fixture under the directory named by the environment variable. When
// it is unset the directory part is empty, so the path starts with a backslash.
std::wstring Fixture(const wchar_t* name) {
    const char* dir = std::getenv("ORVAN_SERVICE_FIXTURES");
    return testsupport::UnixToWindowsPath(dir ? dir : "") + L"\\" + name;
}

class AutoUpdateTest : public ::testing::Test {
protected:
    // The worker's calls cross apartments, which the registered type library marshals; it is
    // registered for this test program and removed again.
    static void SetUpTestSuite() {
        // The library file is set as the type library source before it is registered.
        const std::wstring tlb = testsupport::BinaryPath("service/tannixlib/TannixLib.tlb");
        platform::TypeLibrary::SetSource(tlb);
        // COM is initialised only for the registration call and ends with this function.
        platform::ScopedComInit com;
        ASSERT_EQ(S_OK, platform::RegisterTypeLibraryOf(tlb));
    }
    static void TearDownTestSuite() {
        platform::ScopedComInit com;
        // Undoes the registration made in SetUpTestSuite, by LIBID and version 1.0.
        EXPECT_EQ(S_OK, platform::UnregisterTypeLibrary(LIBID_TannixLib, 1, 0));
    }
    void SetUp() override {
        // The fixture's own COM initialisation on this thread must succeed before anything is
        // registered here.
        ASSERT_TRUE(com_.ok());
        // Each test gets a fresh config in its temp directory. The file only appears once
        // something saves it, which the tests check.
        config_.reset(new UpdateConfig(temp_.file(L"OrvanUpdate.config"), L"http://default.example/"));
        // Both switches start on; the table test shows that either one off prevents any pass.
        config_->SetAutoUpdateEnabled(true);
        config_->SetAutoInstallEnabled(true);
        engine_.config = config_.get();
        engine_.publicKey = testsupport::ReadFileBytes(testsupport::FixturePath("keys/rsa_public_key"));
        // Pointing ServiceCoreAccess at the scripted engine makes the worker's log lines,
        // synchronisations and requested packets visible here.
        ServiceCoreAccess::UseStandIn(&engine_);
        // Clears any lock state left by an earlier test, so it cannot refuse this test's pass.
        UpdaterLock::Reset();
        // Registering the lock class as a local server lets the worker obtain the lock through COM
        // from its own apartment. Those calls are served on this thread, so the test must pump
        // while it waits.
        ASSERT_EQ(S_OK, lockClass_.Register<CVeskClientUpdaterLock>(CLSID_VeskClientUpdaterLock, CLSCTX_LOCAL_SERVER,
                                                                    REGCLS_MULTIPLEUSE));
    }
    void TearDown() override {
        // The worker is stopped first so it makes no further calls into the class being revoked or
        // the engine being detached.
        worker_.Stop();
        lockClass_.Revoke();
        // Whatever a pass did, it must have given the updater lock back by now.
        EXPECT_FALSE(UpdaterLock::IsTaken());
        // Detached before the config is destroyed, since engine_.config points at it.
        ServiceCoreAccess::UseStandIn(nullptr);
        config_.reset();
    }

    // Serves this thread's COM calls (the worker's, marshalled here) until the condition holds.
    bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            // The condition is tested before the clock, so a condition that already holds returns
            // true without pumping.
            if (std::chrono::steady_clock::now() > end) return false;
            // Waits up to 20 ms for any input, then drains the queue. Dispatching is what runs the
            // worker's marshalled calls; without it those calls would block and the condition
            // would never hold.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        return true;
    }
    bool LoggedLine(const std::wstring& line) {
        for (const std::wstring& l : engine_.LogLines())
            if (l == line + L"\r\n") return true;
        return false;
    }
    size_t Count(const std::wstring& line) {
        size_t n = 0;
        // Each exact match adds one through the bool-to-integer conversion.
        for (const std::wstring& l : engine_.LogLines()) n += l == line + L"\r\n";
        return n;
    }
    std::vector<std::wstring> Lines() {
        std::vector<std::wstring> lines;
        // Drops the last two characters, the CRLF every logged line ends with.
        for (const std::wstring& l : engine_.LogLines()) lines.push_back(l.substr(0, l.size() - 2));
        return lines;
    }
    std::string Dump() {
        std::string text = "log:\n";
        // Lines keep their CRLF, so each one ends a line of the failure message.
        for (const std::wstring& l : engine_.LogLines()) text += testsupport::Ansi(l);
        return text;
    }
    // Lets the worker make several checks; pumps meanwhile.
    void LetItCheck() { PumpUntil([] { return false; }, std::chrono::milliseconds(600)); }

    platform::ScopedComInit com_;
    testsupport::TempDir temp_;
    std::unique_ptr<UpdateConfig> config_;
    ScriptedEngine engine_;
    platform::ClassRegistration lockClass_;
    // The second argument is the start delay in milliseconds, as the table test shows; zero lets
    // the first check run at once. With 50, LetItCheck's 600 ms of pumping covers about a dozen
    // checks.
    CAutoUpdateThread worker_{50, 0};
};

TEST_F(AutoUpdateTest, DuePassHandsEveryUpdateOverInCursorOrderAndRecordsTheTime) {
    // The middle entry's false flag keeps it out of the pass, and its path is never read. The
    // other two must be requested in the listed order.
    engine_.updates = {{Fixture(L"citymap-2.info"), true, 100},
                       {L"C:\\not-read\\installed-1.mark", false, 0},
                       {Fixture(L"addons-3.info"), true, 0}};
    // Lower bound for the time the pass records.
    const int64_t before = _time64(nullptr);
    worker_.Start();
    ASSERT_TRUE(PumpUntil([&] { return LoggedLine(L">>>Обновление прошло успешно"); }, std::chrono::seconds(20))) << Dump();
    // Switching off stops a second pass, so requested keeps exactly one entry.
    config_->SetAutoUpdateEnabled(false);  // no second pass
    // The recorded time is waited for separately from the success line.
    PumpUntil([&] { return config_->HasLastUpdateTime(); }, std::chrono::seconds(5));

    const std::vector<std::wstring> expected = {
        L"Запущен поток авто-обновления", L"---Запущено авто-обновление",   L"*COM-интерфейс получен",
        L"*Пакет для обновления: citymap-2", L"*Пакет для обновления: addons-3", L"*Обновляю 2 пакетов",
        L">>>Обновление прошло успешно"};
    EXPECT_EQ(expected, Lines());
    // Exactly one synchronisation, and it is forced.
    EXPECT_EQ(std::vector<bool>{true}, engine_.syncs);  // a forced synchronisation
    ASSERT_EQ(1u, engine_.requested.size());
    EXPECT_EQ((std::vector<std::string>{"citymap-2", "addons-3"}), engine_.requested[0]);
    ASSERT_TRUE(config_->HasLastUpdateTime());
    EXPECT_GE(config_->GetLastUpdateTime(), before);
    EXPECT_TRUE(testsupport::PathExists(temp_.file(L"OrvanUpdate.config")));  // saved by the pass
    worker_.Stop();
    EXPECT_FALSE(UpdaterLock::IsTaken());
}

TEST_F(AutoUpdateTest, NoUpdatesMeansNoHandOverButTheTimeIsRecorded) {
    engine_.updates = {{L"C:\\not-read\\installed-1.mark", false, 0}};
    worker_.Start();
    ASSERT_TRUE(PumpUntil([&] { return config_->HasLastUpdateTime(); }, std::chrono::seconds(20))) << Dump();
    config_->SetAutoUpdateEnabled(false);
    EXPECT_TRUE(engine_.requested.empty());
    EXPECT_TRUE(LoggedLine(L">>>Обновление прошло успешно"));
    EXPECT_EQ(0u, Count(L"*Обновляю 0 пакетов"));
}

// Another client takes the lock under a name before the worker starts. Keeping `held` alive keeps
// the lock taken.
TEST_F(AutoUpdateTest, RefusedWhileAnotherClientHoldsTheLockAndRetriedAtTheNextCheck) {
    ComPtr<IVeskClientUpdaterLock> lock = CVeskClientUpdaterLock::Create();
    UniqueBstr me(SysAllocString(L"Иван Петров"));
    UniqueBstr existing;
    ComPtr<IVeskClientUpdater> held;
    ASSERT_EQ(S_OK, lock->GetVeskClientUpdater(me.get(), existing.put(), held.put()));

    worker_.Start();
    // Two refusal lines show the refusal is retried at the next check instead of ending the
    // worker.
    ASSERT_TRUE(PumpUntil([&] { return Count(L"*Интерфейс обновления заблокирован: Иван Петров") >= 2; },
                          std::chrono::seconds(20))) << Dump();
    // A refused pass never gets the interface, never synchronises and records no time.
    EXPECT_EQ(0u, Count(L"*COM-интерфейс получен"));
    EXPECT_TRUE(engine_.syncs.empty());
    EXPECT_FALSE(config_->HasLastUpdateTime());

    // Once the client lets go, the next check runs the pass.
    held.reset();
    ASSERT_TRUE(PumpUntil([&] { return config_->HasLastUpdateTime(); }, std::chrono::seconds(20))) << Dump();
    config_->SetAutoUpdateEnabled(false);
}

// The config is shared across rows. The last row inherits the time recorded three days ago, and
// with period 1 that is due, so only the 60000 ms start delay, longer than LetItCheck's 600 ms,
// stops it.
TEST_F(AutoUpdateTest, NoPassWhenSwitchedOffNotDueOrTooSoonAfterStart) {
    const struct {
        const char* name;
        bool autoUpdate;
        bool autoInstall;
        int64_t lastAgo;  // < 0: no recorded time
        int period;
        DWORD startDelayMs;
    } cases[] = {
        {"automatic update off", false, true, -1, 1, 0},
        {"automatic install off", true, false, -1, 1, 0},
        {"daily, last pass an hour ago", true, true, 3600, 1, 0},
        {"weekly, last pass three days ago", true, true, 3 * 86400, 2, 0},
        {"within the first minutes of the worker", true, true, -1, 1, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine_.log.clear();
        config_->SetAutoUpdateEnabled(c.autoUpdate);
        config_->SetAutoInstallEnabled(c.autoInstall);
        config_->SetAutoUpdatePeriod(c.period);
        // Computed for every row but only stored when lastAgo is not negative. The first two rows
        // see no recorded time, so they would be due if switched on.
        const int64_t recorded = _time64(nullptr) - c.lastAgo;
        if (c.lastAgo >= 0) config_->SetLastUpdateTime(recorded);
        CAutoUpdateThread worker(50, c.startDelayMs);
        worker.Start();
        LetItCheck();
        worker.Stop();
        // Only the worker's start line, so no pass began.
        EXPECT_EQ(std::vector<std::wstring>{L"Запущен поток авто-обновления"}, Lines());
        EXPECT_TRUE(engine_.syncs.empty());
        if (c.lastAgo >= 0) {
            // A pass that does not run leaves the stored time exactly as set.
            EXPECT_EQ(recorded, config_->GetLastUpdateTime());
        }
    }
    // Due by its period: a daily update last run two days ago.
    engine_.log.clear();
    config_->SetAutoUpdateEnabled(true);
    config_->SetAutoInstallEnabled(true);
    config_->SetAutoUpdatePeriod(1);
    // 2 * 86400 s ago is past the one-day period, so the fixture worker's pass runs.
    config_->SetLastUpdateTime(_time64(nullptr) - 2 * 86400);
    worker_.Start();
    ASSERT_TRUE(PumpUntil([&] { return LoggedLine(L">>>Обновление прошло успешно"); }, std::chrono::seconds(20))) << Dump();
    config_->SetAutoUpdateEnabled(false);
}

TEST_F(AutoUpdateTest, FailedSynchronisationOrBadDescriptionRecordsNothing) {
    engine_.lastSyncFailed = true;
    worker_.Start();
    // A second start line shows the failed pass is retried.
    ASSERT_TRUE(PumpUntil([&] { return Count(L"---Запущено авто-обновление") >= 2; }, std::chrono::seconds(20))) << Dump();
    EXPECT_FALSE(config_->HasLastUpdateTime());
    EXPECT_FALSE(LoggedLine(L">>>Обновление прошло успешно"));
    // The interface was obtained, so the failure lies in the synchronisation.
    EXPECT_TRUE(LoggedLine(L"*COM-интерфейс получен"));
    // A failed pass saves no config.
    EXPECT_FALSE(testsupport::PathExists(temp_.file(L"OrvanUpdate.config")));
    worker_.Stop();

    // A description whose signature fails ends the pass; the lock is given back all the same.
    engine_.log.clear();
    engine_.lastSyncFailed = false;
    engine_.updates = {{Fixture(L"broken-1.info"), true, 0}};
    // A fresh worker runs this half.
    CAutoUpdateThread worker(50, 0);
    worker.Start();
    ASSERT_TRUE(PumpUntil([&] { return Count(L"---Запущено авто-обновление") >= 2; }, std::chrono::seconds(20))) << Dump();
    config_->SetAutoUpdateEnabled(false);
    worker.Stop();
    EXPECT_FALSE(config_->HasLastUpdateTime());
    EXPECT_TRUE(engine_.requested.empty());
    EXPECT_FALSE(LoggedLine(L">>>Обновление прошло успешно"));
}

// A log that cannot be written (another program holds the file) costs its lines, never a pass nor
// the worker: the first line, the one that would have ended the worker, fails too.
TEST_F(AutoUpdateTest, LogLinesThatCannotBeWrittenCostNoPass) {
    engine_.updates = {{Fixture(L"citymap-2.info"), true, 0}};
    {
        // The worker thread writes the log concurrently, so the failure count is set under the
        // engine's log mutex.
        std::lock_guard<std::mutex> lock(engine_.logMutex);
        engine_.failingLogLines = 1000;
    }
    worker_.Start();
    ASSERT_TRUE(PumpUntil([&] { return config_->HasLastUpdateTime(); }, std::chrono::seconds(20)));
    config_->SetAutoUpdateEnabled(false);
    ASSERT_EQ(1u, engine_.requested.size());
    EXPECT_EQ(std::vector<std::string>{"citymap-2"}, engine_.requested[0]);
    // No line reached the log, yet the packet was still handed over and the time recorded.
    EXPECT_TRUE(engine_.LogLines().empty());
}

TEST_F(AutoUpdateTest, RefusedHandOverRecordsNothing) {
    engine_.updates = {{Fixture(L"citymap-2.info"), true, 0}};
    engine_.downloadsRefused = true;
    worker_.Start();
    // Two hand-over lines show the refused hand-over is retried at a later check.
    ASSERT_TRUE(PumpUntil([&] { return Count(L"*Обновляю 1 пакетов") >= 2; }, std::chrono::seconds(20))) << Dump();
    config_->SetAutoUpdateEnabled(false);
    EXPECT_FALSE(LoggedLine(L">>>Обновление прошло успешно"));
    EXPECT_FALSE(config_->HasLastUpdateTime());
}

TEST_F(AutoUpdateTest, NoPassRunsWhileASelfUpdateIsUnderWayAndTheNextOneTriesAgainAfterItFailed) {
    engine_.updaterUpdate = true;
    engine_.updates = {{Fixture(L"citymap-2.info"), true, 0}};
    worker_.Start();
    ASSERT_TRUE(PumpUntil([&] { return LoggedLine(L"*Обнаружено самообновление, выполняю"); }, std::chrono::seconds(20))) << Dump();
    LetItCheck();  // a dozen checks while the self-update is under way
    // A dozen checks started only one pass: while the self-update is armed, no new pass begins.
    EXPECT_EQ(1u, Count(L"---Запущено авто-обновление"));
    EXPECT_TRUE(engine_.selfUpdateArmed);
    // The worker starts the self-update with no process, station or window.
    EXPECT_EQ(0, engine_.selfUpdateArgs.pid);
    EXPECT_EQ(L"", engine_.selfUpdateArgs.station);
    EXPECT_EQ(0, engine_.selfUpdateArgs.hwnd);
    EXPECT_TRUE(engine_.requested.empty());
    EXPECT_FALSE(config_->HasLastUpdateTime());

    // The updater's packet ended in an error and the service took the self-update back: the next
    // due check finds the updater's update again and starts it anew.
    engine_.selfUpdateArmed = false;
    ASSERT_TRUE(PumpUntil([&] { return engine_.selfUpdateCalls == 2; }, std::chrono::seconds(20))) << Dump();
    EXPECT_TRUE(engine_.selfUpdateArmed);
    EXPECT_EQ(2u, Count(L"---Запущено авто-обновление"));
    EXPECT_TRUE(engine_.requested.empty());
    EXPECT_FALSE(config_->HasLastUpdateTime());
}

// A refused DoSelfUpdate (its own line could not be written) is a failed pass like any other.
TEST_F(AutoUpdateTest, ARefusedSelfUpdateIsTriedAgainAtTheNextDueCheck) {
    engine_.updaterUpdate = true;
    engine_.selfUpdateRefused = true;
    worker_.Start();
    // Three calls show each refusal is treated as a failed pass and retried.
    ASSERT_TRUE(PumpUntil([&] { return engine_.selfUpdateCalls >= 3; }, std::chrono::seconds(20))) << Dump();
    EXPECT_FALSE(engine_.selfUpdateArmed);
    EXPECT_GE(Count(L"*Обнаружено самообновление, выполняю"), 3u);
    EXPECT_FALSE(config_->HasLastUpdateTime());

    // Once the service takes it, the passes wait while it is under way.
    engine_.selfUpdateRefused = false;
    // Once the self-update is armed, further checks must make no more calls, as the count compared
    // after LetItCheck shows.
    ASSERT_TRUE(PumpUntil([&] { return engine_.selfUpdateArmed.load(); }, std::chrono::seconds(20))) << Dump();
    const int calls = engine_.selfUpdateCalls.load();
    LetItCheck();
    EXPECT_EQ(calls, engine_.selfUpdateCalls.load());
}

}  // namespace
