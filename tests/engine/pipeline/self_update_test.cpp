// The self-update: its first stage in the running service up to the stop request, the second
// stage's command line and installation, and the removal of the leftover copy.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <boost/thread/thread.hpp>

#include "base/owners.h"
#include "base/exception.h"
#include "downloads_master.h"
#include "pipeline_test_support.h"
#include "self_updater.h"
#include "service_core.h"
#include "update_central.h"

using testsupport::PathExists;
using testsupport::ReadFileBytes;

namespace {

std::wstring SandboxLog(const enginetest::Sandbox& sandbox) {
    return testsupport::ReadUtf16Text(sandbox.base() + L"\\Log\\update_service_log.txt");
}

std::wstring ProbePath() { return testsupport::UnixToWindowsPath(std::getenv("ORVAN_PIPELINE_PROBE")); }

TEST(SelfUpdateTest, FirstStageStartsTheCopyWithTheSecondStageCommandLine) {
    enginetest::Sandbox sandbox;
    const std::wstring program = sandbox.roots().program_path;  // ...\Tannix.exe
    enginetest::CopyFileOrThrow(ProbePath(), program);
    ServiceCore core(sandbox.roots());
    SelfUpdater* updater = core.GetSelfUpdater();
    // A name with a blank would shift the second stage's fields.
    EXPECT_THROW(updater->Arm(PacketId("Zephel Win32", "5"), 0, L"", 0), basalt::exception);
    EXPECT_FALSE(updater->IsArmed());
    updater->Arm(PacketId("ZephelWin32-5"), 4321, L"WinSta0", 66000);
    EXPECT_TRUE(updater->IsArmed());
    EXPECT_THROW(updater->Arm(PacketId("ZephelWin32-6"), 0, L"", 0), basalt::exception);

    // Another packet is installed as usual while armed.
    EXPECT_FALSE(updater->TryInstall("ZephelWin32-4"));
    EXPECT_FALSE(updater->TryInstall("viewer-1.0"));
    EXPECT_TRUE(updater->TryInstall("ZephelWin32-5"));
    // The copy runs: nothing takes the self-update back any more (nor says so in the log).
    updater->Requested("a request that failed");
    updater->OnPacketFailed("ZephelWin32-5");
    EXPECT_TRUE(updater->IsArmed());

    const std::wstring copy = program + L".copy.exe";
    EXPECT_EQ(ReadFileBytes(program), ReadFileBytes(copy));
    const std::wstring args = copy + L".args";
    const std::wstring expected =
        L"self_update ZephelWin32-5 " + std::to_wstring(GetCurrentProcessId()) + L" 4321 WinSta0 66000";
    // The copy writes its arguments once it runs: wait for the whole line to be there.
    auto endsWithExpected = [&expected](const std::wstring& text) {
        return text.size() >= expected.size() && text.compare(text.size() - expected.size(), expected.size(), expected) == 0;
    };
    std::wstring commandLine;
    for (int i = 0; i < 400; ++i, Sleep(50)) {
        commandLine = PathExists(args) ? testsupport::ReadUtf16Text(args) : std::wstring();
        if (endsWithExpected(commandLine)) break;
    }
    EXPECT_TRUE(endsWithExpected(commandLine)) << testsupport::Ansi(commandLine);

    // Every refusal to arm is a line; this test program has no service name: the stage ends
    // before the stop request, and says so.
    EXPECT_EQ(L"!!!Самообновление не начато: Недопустимое полное имя пакета: Zephel Win32-5\r\n"
              L"!!!Самообновление не начато: самообновление уже запущено\r\n"
              L"!!!Начинается самообновление, пакет: ZephelWin32-5\r\n"
              L"!!!Сервис скопировал себя по пути: " + copy + L"\r\n"
              L"!!!Запускаем копию сервиса с параметрами: " + expected + L"\r\n"
              L"!!!Ошибка при самообновлении: не могу открыть сервис\r\n",
              SandboxLog(sandbox));
}

// A log that cannot be written changes nothing on the road: once the copy is started, a failed
// line would skip the stop request and the copy would install over the running service.
TEST(SelfUpdateTest, FirstStageStartsTheCopyEvenWhenTheLogCannotBeWritten) {
    enginetest::Sandbox sandbox;
    const std::wstring program = sandbox.roots().program_path;
    enginetest::CopyFileOrThrow(ProbePath(), program);
    ServiceCore core(sandbox.roots());
    // Held without sharing, the log refuses every append.
    const std::wstring logPath = core.GetLayout()->GetLogFilePath();
    base::UniqueFileHandle heldLog(
        CreateFileW(logPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(heldLog) << GetLastError();
    SelfUpdater* updater = core.GetSelfUpdater();
    updater->Arm(PacketId("ZephelWin32-5"), 4321, L"WinSta0", 66000);

    EXPECT_TRUE(updater->TryInstall("ZephelWin32-5"));

    const std::wstring args = program + L".copy.exe.args";
    for (int i = 0; i < 200 && !PathExists(args); ++i) Sleep(50);
    EXPECT_TRUE(PathExists(args)) << "the copy was not started";
    Sleep(100);
    heldLog.reset();
    EXPECT_EQ(L"", SandboxLog(sandbox));
}

// The process-wide engine in a sandbox, for the facade operations.
class SelfUpdateFacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceCoreAccess::Destroy();
        sandbox_.UseServer(server_.url());
        ServiceCoreAccess::UseLayoutRoots(sandbox_.roots());
        access_ = ServiceCoreAccess::Instance();
        access_->GetCore()->GetDownloadsMaster()->SetPollInterval(100);
    }
    void TearDown() override { ServiceCoreAccess::Destroy(); }

    void Sync() {
        access_->SyncInfoWithServer(false);
        access_->GetCore()->GetUpdateCentral()->WaitForSync();
    }

    // A self-update asked for and its packet followed until complete (or 20 s).
    void SelfUpdateUntilComplete() {
        EXPECT_EQ("ZephelWin32-5", access_->DoSelfUpdate(0, L"", 0));
        std::wstring status;
        for (int i = 0; i < 400; ++i, Sleep(50)) {
            status = access_->GetDownloadingStatus();
            if (pipelinetest::StateOf(status, "ZephelWin32-5") == L"complete") break;
        }
        EXPECT_EQ(L"complete", pipelinetest::StateOf(status, "ZephelWin32-5")) << testsupport::Ansi(status);
    }

    enginetest::TestServer server_;
    enginetest::Sandbox sandbox_;
    ServiceCoreAccess* access_ = nullptr;
};

// DoSelfUpdate requests the server's updater packet; when the installer thread takes it, the first
// stage runs instead of an installation. A copy that cannot be made (no program file, a link at the
// copy's name) is logged, the packet is complete, and nothing is under way: the lists are served
// again and the next DoSelfUpdate tries again, until the copy runs and everything is refused.
TEST_F(SelfUpdateFacadeTest, ACopyThatCouldNotBeMadeIsTriedAgainAtTheNextRequest) {
    Sync();
    ASSERT_TRUE(access_->IsUpdateForUpdaterExists());
    const std::wstring program = sandbox_.roots().program_path;
    const std::wstring copy = program + L".copy.exe";
    testsupport::TempDir outside;
    const std::wstring target = outside.file(L"target");
    testsupport::WriteFileBytes(target, "outside");
    const std::wstring refusedLine = L"!!!Ошибка при самообновлении: не могу сделать копию файла сервиса обновлений: ";
    auto count = [](const std::wstring& text, const std::wstring& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    auto selfUpdate = [&](int round) {
        SCOPED_TRACE(round);
        SelfUpdateUntilComplete();
        EXPECT_EQ(round, server_.CountRequests("GET", "/download/ZephelWin32-5.msiz"));
    };

    selfUpdate(1);  // no program file
    selfUpdate(2);  // a link at the copy's name
    ASSERT_EQ(0u, testsupport::RunUnix("ln -s '" + testsupport::UnixPathOf(target) + "' '" +
                                       testsupport::UnixPathOf(copy) + "'"));
    enginetest::CopyFileOrThrow(ProbePath(), program);
    selfUpdate(3);
    EXPECT_EQ("outside", ReadFileBytes(target));
    std::wstring log = SandboxLog(sandbox_);
    EXPECT_EQ(3u, count(log, refusedLine)) << testsupport::Ansi(log);
    EXPECT_NE(std::wstring::npos, log.find(L"На месте файла " + copy + L" стоит ссылка")) << testsupport::Ansi(log);
    EXPECT_EQ(std::wstring::npos, log.find(L"Устанавливается пакет"));

    // Nothing is under way: the lists are served.
    std::vector<UpdatesInfoEntry> updates;
    std::vector<std::wstring> installs;
    bool failed = true;
    EXPECT_NO_THROW(access_->GetNewInstalls(installs, failed));
    EXPECT_FALSE(failed);
    EXPECT_FALSE(installs.empty());

    // The link gone, the copy is made and started; from then on everything is refused, and the
    // refusal of a second self-update is logged.
    ASSERT_EQ(0u, testsupport::RunUnix("rm '" + testsupport::UnixPathOf(copy) + "'"));
    selfUpdate(4);
    EXPECT_EQ(ReadFileBytes(program), ReadFileBytes(copy));
    const std::wstring args = copy + L".args";
    for (int i = 0; i < 200 && !PathExists(args); ++i) Sleep(50);
    EXPECT_TRUE(PathExists(args)) << "the copy was not started";
    EXPECT_THROW(access_->DownloadAndInstallPackets({"beta-2"}), basalt::exception);
    EXPECT_THROW(access_->GetInstalledPacketsAndUpdates(updates, failed), basalt::exception);
    EXPECT_THROW(access_->GetNewInstalls(installs, failed), basalt::exception);
    EXPECT_THROW(access_->DoSelfUpdate(0, L"", 0), basalt::exception);
    EXPECT_EQ(std::wstring::npos, access_->GetDownloadingStatus().find(L"beta-2"));
    log = SandboxLog(sandbox_);
    EXPECT_NE(std::wstring::npos, log.find(L"!!!Сервис скопировал себя по пути: " + copy)) << testsupport::Ansi(log);
    EXPECT_NE(std::wstring::npos, log.find(L"!!!Самообновление не начато: самообновление уже запущено"));
    EXPECT_EQ("outside", ReadFileBytes(target));
}

// A request of the updater's packet that fails (an older installer is stored, and it cannot be
// read for the digest that a delta's request carries) sets nothing on its way: the self-update is
// taken back with a line saying why, the lists are served, and the next
// DoSelfUpdate starts again.
TEST_F(SelfUpdateFacadeTest, ASelfUpdateWhosePacketCannotBeRequestedIsTakenBack) {
    Sync();
    ASSERT_TRUE(access_->IsUpdateForUpdaterExists());
    const std::wstring stored = sandbox_.base() + L"\\Repository\\Install\\ZephelWin32-4.msi";
    testsupport::WriteFileBytes(stored, "an older installer");
    {
        base::UniqueFileHandle held(
            CreateFileW(stored.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(held) << GetLastError();
        EXPECT_ANY_THROW(access_->DoSelfUpdate(0, L"", 0));
        EXPECT_FALSE(access_->GetCore()->GetSelfUpdater()->IsArmed());
        std::vector<UpdatesInfoEntry> updates;
        std::vector<std::wstring> installs;
        bool failed = true;
        EXPECT_NO_THROW(access_->GetNewInstalls(installs, failed));
        EXPECT_FALSE(installs.empty());
        EXPECT_NO_THROW(access_->GetInstalledPacketsAndUpdates(updates, failed));
        EXPECT_FALSE(failed);
        const std::wstring log = SandboxLog(sandbox_);
        EXPECT_NE(std::wstring::npos, log.find(L"!!!Самообновление не начато: ")) << testsupport::Ansi(log);
        EXPECT_NE(std::wstring::npos, log.find(stored)) << testsupport::Ansi(log);
    }
    // The installer readable again, the next self-update is armed and its packet requested.
    SelfUpdateUntilComplete();
}

// The updater's packet whose road ends in an error never comes to the first stage: the
// self-update is taken back with a line saying why, the lists and downloads are served, and the
// next DoSelfUpdate goes the whole road to the first stage.
TEST_F(SelfUpdateFacadeTest, APacketWhoseRoadEndsInAnErrorTakesTheSelfUpdateBack) {
    Sync();
    ASSERT_TRUE(access_->IsUpdateForUpdaterExists());
    const std::wstring stored = sandbox_.base() + L"\\Repository\\Install\\ZephelWin32-4.msi";
    const std::wstring delta = sandbox_.base() + L"\\Temp\\ZephelWin32-5-from-4.delta";
    const std::string otherSign = testsupport::Hex(ReadFileBytes(pipelinetest::FixtureDownload("alpha-1.0.sign")));
    struct Case {
        const char* what;
        std::string control;
        bool brokenDelta;  // an older installer stored and a delta from it in Temp that does not apply
        std::wstring state;
    };
    const Case cases[] = {
        {"the transfer fails", R"({"routes": {"/download/ZephelWin32-5.msiz": {"status": 500}}})", false,
         L"download_error"},
        {"the signature is another packet's",
         R"({"routes": {"/download/ZephelWin32-5.sign": {"body_hex": ")" + otherSign + R"("}}})", false,
         L"download_error"},
        {"the signature is malformed", R"({"routes": {"/download/ZephelWin32-5.sign": {"corrupt": true}}})", false,
         L"download_error"},
        {"the packet file is damaged", R"({"routes": {"/download/ZephelWin32-5.msiz": {"corrupt": true}}})", false,
         L"download_error"},
        {"the preparation is refused", R"({"fault": ["ZephelWin32-5"]})", false, L"download_error"},
        {"a delta in Temp that does not apply", "{}", true, L"apply_delta_error"},
    };
    const std::wstring takenBack = L"!!!Самообновление не начато: пакет ZephelWin32-5 не получен: ";
    size_t round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        server_.Control(c.control);
        if (c.brokenDelta) {
            testsupport::WriteFileBytes(stored, "an older installer");
            testsupport::WriteFileBytes(delta, "not a delta");
        }
        EXPECT_EQ("ZephelWin32-5", access_->DoSelfUpdate(0, L"", 0));
        std::wstring status;
        for (int i = 0; i < 400; ++i, Sleep(50)) {
            status = access_->GetDownloadingStatus();
            if (pipelinetest::StateOf(status, "ZephelWin32-5") == c.state) break;
        }
        EXPECT_EQ(c.state, pipelinetest::StateOf(status, "ZephelWin32-5")) << testsupport::Ansi(status);
        // A road the book shows ended is over for the self-update at once, whether or not the
        // thread that ended it has told the self-update yet.
        EXPECT_FALSE(access_->GetCore()->GetSelfUpdater()->IsArmed());

        std::vector<UpdatesInfoEntry> updates;
        std::vector<std::wstring> installs;
        bool failed = true;
        EXPECT_NO_THROW(access_->GetInstalledPacketsAndUpdates(updates, failed));
        EXPECT_FALSE(failed);
        EXPECT_NO_THROW(access_->GetNewInstalls(installs, failed));
        EXPECT_FALSE(installs.empty());
        EXPECT_NO_THROW(access_->DownloadAndInstallPackets({}));
        // Whoever took it back (that thread, or a question that came first) writes the line once it
        // has let go of the self-update's lock.
        std::wstring log;
        size_t lines = 0;
        for (int i = 0; i < 200 && lines < round; ++i, Sleep(50)) {
            log = SandboxLog(sandbox_);
            lines = 0;
            for (size_t at = log.find(takenBack); at != std::wstring::npos; at = log.find(takenBack, at + 1)) ++lines;
        }
        EXPECT_EQ(round, lines) << testsupport::Ansi(log);
        EXPECT_NE(std::wstring::npos, log.find(takenBack + c.state + L"\r\n")) << testsupport::Ansi(log);
        EXPECT_EQ(std::wstring::npos, log.find(L"!!!Начинается самообновление")) << testsupport::Ansi(log);
    }
    EXPECT_FALSE(PathExists(delta));
    ASSERT_TRUE(DeleteFileW(stored.c_str())) << GetLastError();

    // The server mended, the next self-update reaches its first stage and starts the copy; from
    // then on it is under way for good.
    server_.Control("{}");
    const std::wstring program = sandbox_.roots().program_path;
    enginetest::CopyFileOrThrow(ProbePath(), program);
    SelfUpdateUntilComplete();
    const std::wstring args = program + L".copy.exe.args";
    for (int i = 0; i < 200 && !PathExists(args); ++i) Sleep(50);
    EXPECT_TRUE(PathExists(args)) << "the copy was not started";
    EXPECT_NE(std::wstring::npos, SandboxLog(sandbox_).find(L"!!!Начинается самообновление, пакет: ZephelWin32-5\r\n"));
    EXPECT_TRUE(access_->GetCore()->GetSelfUpdater()->IsArmed());
    std::vector<std::wstring> installs;
    bool failed = true;
    EXPECT_THROW(access_->GetNewInstalls(installs, failed), basalt::exception);
}

TEST_F(SelfUpdateFacadeTest, ListsDuringASynchronisationAreEmptyAndLeaveTheFailureFlag) {
    Sync();
    server_.Control("{\"routes\": {\"/infolist\": {\"stall_after\": 0, \"stall_seconds\": 2}}}");
    access_->SyncInfoWithServer(true);
    ASSERT_TRUE(access_->IsSyncInProgress());
    for (bool preset : {true, false}) {
        std::vector<UpdatesInfoEntry> updates(1);
        std::vector<std::wstring> installs(1, L"stale");
        bool failed = preset;
        access_->GetInstalledPacketsAndUpdates(updates, failed);
        EXPECT_TRUE(updates.empty());
        EXPECT_EQ(preset, failed);
        access_->GetNewInstalls(installs, failed);
        EXPECT_TRUE(installs.empty());
        EXPECT_EQ(preset, failed);
    }
    // The stalled synchronisation fails: empty lists with the flag set.
    access_->GetCore()->GetUpdateCentral()->WaitForSync();
    std::vector<std::wstring> installs(1, L"stale");
    bool failed = false;
    access_->GetNewInstalls(installs, failed);
    EXPECT_TRUE(installs.empty());
    EXPECT_TRUE(failed);
}

TEST(SelfUpdateTest, OrdinaryStartDeletesTheLeftoverCopyRetryingWhileItIsHeld) {
    enginetest::Sandbox sandbox;
    const std::wstring copy = sandbox.roots().program_path + L".copy.exe";
    // Nothing to delete: an ordinary start goes on at once.
    EXPECT_FALSE(HandleSelfUpdateCommandLine(L"-Service", sandbox.roots()));
    EXPECT_TRUE(PathExists(sandbox.base() + L"\\Repository\\Install"));  // the layout made the folders

    // The ending copy still holds its file for 1.5 s: the attempts at 0 and 1 s fail, the one
    // 3 s after that succeeds.
    testsupport::WriteFileBytes(copy, "MZ");
    base::UniqueFileHandle held(CreateFileW(copy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.valid());
    boost::thread release([&held] {
        Sleep(1500);
        held.reset();
    });
    const DWORD start = GetTickCount();
    const bool stage = HandleSelfUpdateCommandLine(L"", sandbox.roots());
    const DWORD elapsed = GetTickCount() - start;
    release.join();
    EXPECT_FALSE(stage);
    EXPECT_FALSE(PathExists(copy));
    EXPECT_GE(elapsed, 3900u);
    EXPECT_LT(elapsed, 6000u);
}

// Deleting a link by its name would delete what it leads to: whatever is not a plain file at the
// copy's name stays, and the log says so.
TEST(SelfUpdateTest, OrdinaryStartLeavesALinkAtTheCopysNameAndWhatItLeadsTo) {
    enginetest::Sandbox sandbox;
    const std::wstring copy = sandbox.roots().program_path + L".copy.exe";
    testsupport::TempDir outside;
    const std::wstring target = outside.file(L"target");
    testsupport::WriteFileBytes(target, "outside");
    ASSERT_EQ(0u, testsupport::RunUnix("ln -s '" + testsupport::UnixPathOf(target) + "' '" +
                                       testsupport::UnixPathOf(copy) + "'"));
    EXPECT_FALSE(HandleSelfUpdateCommandLine(L"", sandbox.roots()));
    EXPECT_EQ("outside", ReadFileBytes(target));
    EXPECT_EQ(0u, testsupport::RunUnix("test -L '" + testsupport::UnixPathOf(copy) + "'"));
    EXPECT_NE(std::wstring::npos, SandboxLog(sandbox).find(L"!!!Не удаляю " + copy)) << testsupport::Ansi(SandboxLog(sandbox));
    ASSERT_EQ(0u, testsupport::RunUnix("rm '" + testsupport::UnixPathOf(copy) + "'"));
}

// The second stage's start of the service gives up on no error that a later try could mend: each
// failed try leaves its code in the log, the state seen between tries decides (here: the try's
// answer), and the end is said in so many words when the service stays stopped.
TEST(SelfUpdateTest, ServiceStartIsTriedAgainAfterAnyFailureWithinItsBound) {
    struct Case {
        const char* what;
        std::vector<unsigned long> answers;  // of the tries in turn; the last one repeats
        bool started;
        std::vector<std::wstring> lines;  // the whole log, for the cases that end by themselves
    };
    const std::wstring cannot = L"!!!Не могу запустить сервис Orvan Tannix: ошибка ";
    const Case cases[] = {
        {"started at once", {ERROR_SUCCESS}, true, {L"!!!Сервис запущен снова\r\n"}},
        {"refused with an internal error twice", {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_SUCCESS}, true,
         {cannot + L"1359, попытка 1\r\n", cannot + L"1359, попытка 2\r\n", L"!!!Сервис запущен снова, попытка 3\r\n"}},
        {"the old process still stopping", {ERROR_SERVICE_ALREADY_RUNNING, ERROR_SUCCESS}, true,
         {cannot + L"1056, попытка 1\r\n", L"!!!Сервис запущен снова, попытка 2\r\n"}},
        {"no such service", {ERROR_SERVICE_DOES_NOT_EXIST}, false,
         {cannot + L"1060, попытка 1\r\n", L"!!!Сервис Orvan Tannix не запущен (попыток: 1), он остаётся остановленным\r\n"}},
        {"refused until the bound", {ERROR_INTERNAL_ERROR}, false, {}},
    };
    SecondStageBounds bounds;
    bounds.service_start_ms = 500;
    bounds.service_retry_ms = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const std::wstring log = dir.file(L"update_service_log.txt");
        size_t tries = 0;
        const DWORD start = GetTickCount();
        const bool started = StartServiceWithRetries(log, L"Orvan Tannix", bounds, [&](std::wstring& failure) {
            const unsigned long answer = c.answers[std::min(tries, c.answers.size() - 1)];
            ++tries;
            if (answer != ERROR_SUCCESS) failure = L"Не могу запустить сервис Orvan Tannix";
            return answer;
        });
        const DWORD elapsed = GetTickCount() - start;
        EXPECT_EQ(c.started, started);
        const std::wstring text = testsupport::ReadUtf16Text(log);
        if (!c.lines.empty()) {
            std::wstring expected;
            for (const std::wstring& line : c.lines) expected += line;
            EXPECT_EQ(expected, text);
            EXPECT_EQ(c.lines.size() - (c.started ? 0 : 1), tries);
            continue;
        }
        // Tried again and again, every failure logged, until the bound.
        EXPECT_GE(elapsed, bounds.service_start_ms);
        EXPECT_LT(elapsed, 10000u);
        EXPECT_GE(tries, 3u);
        for (size_t i = 1; i <= tries; ++i)
            EXPECT_NE(std::wstring::npos, text.find(cannot + L"1359, попытка " + std::to_wstring(i) + L"\r\n")) << i;
        EXPECT_NE(std::wstring::npos, text.find(L"!!!Сервис Orvan Tannix не запущен (попыток: " + std::to_wstring(tries) +
                                                L"), он остаётся остановленным\r\n"))
            << testsupport::Ansi(text);
    }
}

class SecondStageTest : public ::testing::Test {
protected:
    void SetUp() override { pipelinetest::CleanMachine(); }
    void TearDown() override { pipelinetest::CleanMachine(); }
};

// The second stage with no old process and no user interface to wait for (an automatic update):
// the word in any case, the packet installed by msiexec, and the process told to end.
TEST_F(SecondStageTest, InstallsThePacketNamedOnTheCommandLine) {
    enginetest::Sandbox sandbox;
    const LayoutRoots roots{sandbox.roots().program_path, std::wstring()};
    { ServiceCore prepare(roots); }  // the data folders
    enginetest::CopyFileOrThrow(pipelinetest::FixtureMsi("alpha-1.0"), pipelinetest::Temp(L"alpha-1.0.msi"));
    enginetest::CopyFileOrThrow(pipelinetest::FixtureDownload("alpha-1.0.sign"), pipelinetest::Sign(L"alpha-1.0.sign"));
    EXPECT_TRUE(HandleSelfUpdateCommandLine(L"SELF_UPDATE alpha-1.0 0 0  0", roots));
    EXPECT_TRUE(PathExists(pipelinetest::Installed(L"alpha-1.0.mark")));
    EXPECT_NE(std::wstring::npos, pipelinetest::LogText().find(L"Установка пакета alpha-1.0 завершена успешно\r\n"));
}

// A top-level window of this process on a thread of its own, standing in for the user interface
// that the second stage closes; its WM_CLOSE takes answer_ms to be handled, and this process never
// ends while the stage waits.
class StandInWindow {
public:
    explicit StandInWindow(DWORD answerMs) : answer_ms_(answerMs) {
        const base::UniqueEvent ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        thread_ = boost::thread([this, readyEvent = ready.get()] {
            WNDCLASSW wc = {};
            wc.lpfnWndProc = &StandInWindow::Proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"SelfUpdateStandIn";
            RegisterClassW(&wc);
            window_ = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                      wc.hInstance, nullptr);
            SetWindowLongPtrW(window_, GWLP_USERDATA, static_cast<LONG_PTR>(answer_ms_));
            thread_id_ = GetCurrentThreadId();
            SetEvent(readyEvent);
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            if (IsWindow(window_)) DestroyWindow(window_);
        });
        WaitForSingleObject(ready.get(), 10000);
    }
    ~StandInWindow() {
        PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
        thread_.join();
    }
    HWND hwnd() const { return window_; }

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg != WM_CLOSE) return DefWindowProcW(hwnd, msg, wp, lp);
        Sleep(static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWLP_USERDATA)));
        return 0;  // handled; the window stays, like a program that ends only later
    }
    DWORD answer_ms_;
    HWND window_ = nullptr;
    DWORD thread_id_ = 0;
    boost::thread thread_;
};

std::wstring OwnStationName() {
    wchar_t name[256] = {};
    DWORD needed = 0;
    GetUserObjectInformationW(GetProcessWindowStation(), UOI_NAME, name, sizeof(name) - sizeof(wchar_t), &needed);
    return name;
}

// Every wait of the second stage ends at its bound and the stage goes on to install: an old service
// that does not end (here: this very process), a user interface that answers WM_CLOSE too late or
// answers and does not end. A user interface still running is not started a second time.
TEST_F(SecondStageTest, EveryWaitEndsAtItsBoundAndTheInstallationStillRuns) {
    struct Case {
        const char* what;
        DWORD answer_ms;
        const wchar_t* ui_line;
    };
    const Case cases[] = {
        {"WM_CLOSE is answered after the bound", 4000, L"!!!Интерфейс не ответил на WM_CLOSE за "},
        {"WM_CLOSE is answered, the program does not end", 0, L"!!!Интерфейс не завершился за 1 с, продолжаю\r\n"},
    };
    SecondStageBounds bounds;
    bounds.old_service_exit_ms = 1000;
    bounds.close_answer_ms = 1000;
    bounds.ui_exit_ms = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pipelinetest::CleanMachine();
        enginetest::Sandbox sandbox;
        const LayoutRoots roots{sandbox.roots().program_path, std::wstring()};
        { ServiceCore prepare(roots); }
        enginetest::CopyFileOrThrow(pipelinetest::FixtureMsi("alpha-1.0"), pipelinetest::Temp(L"alpha-1.0.msi"));
        enginetest::CopyFileOrThrow(pipelinetest::FixtureDownload("alpha-1.0.sign"), pipelinetest::Sign(L"alpha-1.0.sign"));
        StandInWindow ui(c.answer_ms);
        ASSERT_NE(nullptr, ui.hwnd());
        const std::wstring self = std::to_wstring(GetCurrentProcessId());
        const std::wstring line = L"self_update alpha-1.0 " + self + L" " + self + L" " + OwnStationName() + L" " +
                                  std::to_wstring(reinterpret_cast<LONG_PTR>(ui.hwnd()));
        const DWORD start = GetTickCount();
        EXPECT_TRUE(HandleSelfUpdateCommandLine(line, roots, bounds));
        const DWORD elapsed = GetTickCount() - start;
        EXPECT_LT(elapsed, 30000u);
        EXPECT_TRUE(PathExists(pipelinetest::Installed(L"alpha-1.0.mark")));
        const std::wstring log = pipelinetest::LogText();
        EXPECT_NE(std::wstring::npos, log.find(L"!!!Старый сервис не завершился за 1 с, продолжаю\r\n")) << testsupport::Ansi(log);
        EXPECT_NE(std::wstring::npos, log.find(c.ui_line)) << testsupport::Ansi(log);
        EXPECT_NE(std::wstring::npos, log.find(L"Установка пакета alpha-1.0 завершена успешно\r\n")) << testsupport::Ansi(log);
        EXPECT_NE(std::wstring::npos, log.find(L"!!!Интерфейс не завершился, новый не запускается\r\n"))
            << testsupport::Ansi(log);
        EXPECT_EQ(std::wstring::npos, log.find(L"!!!Интерфейс запущен снова")) << testsupport::Ansi(log);
    }
}

}  // namespace
