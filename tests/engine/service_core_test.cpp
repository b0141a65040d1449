#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>
#include <stdexcept>
#include <boost/thread/thread.hpp>
#include <vector>

#include "base/exception.h"
#include "base/log_text.h"
#include "base/owners.h"
#include "base/worker.h"
#include "engine_test_support.h"
#include "packet_info_storage.h"
#include "repository_layout.h"
#include "service_core.h"
#include "service_log.h"
#include "update_central.h"
#include "update_config.h"

using enginetest::Sandbox;
using testsupport::PathExists;
using testsupport::ReadFileBytes;

namespace {

// The process-wide engine of these tests lives in a sandbox and is gone after each test.
class ServiceCoreAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ServiceCoreAccess::Destroy();
        ServiceCoreAccess::UseLayoutRoots(sandbox_.roots());
    }
    void TearDown() override { ServiceCoreAccess::Destroy(); }
    Sandbox sandbox_;
};

std::string Utf16Bytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// The second stage of a self-update builds a layout and then an engine of its own, without the
// service's start-up check of the data folders. Whatever stands at "Staging" then (or at a folder
// above it), the engine's clearing of what a killed process left there deletes nothing that a
// link or a mount point leads to; a staging folder of its own is cleared as ever.
TEST(StagingClearingTest, AnEngineBuiltAsTheSecondStageBuildsItDeletesNothingThroughALinkOrAMountPoint) {
    const struct {
        const char* what;
        const char* at;  // below the data root
        bool mount;
    } cases[] = {
        {"a link at the staging folder", "Orvan/OrvanUpdate/Staging", false},
        {"a link at the update folder", "Orvan/OrvanUpdate", false},
        {"a mount point at the staging folder", "Orvan/OrvanUpdate/Staging", true},
        {"a staging folder of its own", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sandbox sandbox;
        testsupport::TempDir outside;
        const std::string root = testsupport::UnixPathOf(sandbox.roots().data_root);
        const std::wstring staging = sandbox.base() + L"\\Staging";
        // The three files a clearing must not reach, and where they lie as Windows sees them.
        std::wstring held = staging;
        struct Undo {
            std::string command;  // the link removed, the mount undone, also when a check fails
            ~Undo() {
                if (!command.empty()) testsupport::RunUnix(command);
            }
        } undo;
        if (!c.at) {
            ASSERT_EQ(0u, testsupport::RunUnix("mkdir -p '" + root + "/Orvan/OrvanUpdate/Staging'"));
        } else if (c.mount) {
            const std::string at = root + "/" + c.at;
            ASSERT_EQ(0u, testsupport::RunUnix("mkdir -p '" + at + "' && /bin/mount -t tmpfs -o size=64k orvan-staging '" + at + "'"));
            undo.command = "/bin/umount -l '" + at + "'";
        } else {
            // The link leads to a folder outside; for a link above the staging folder, the folder
            // of that name inside the link's target is the one reached.
            const std::string at = root + "/" + c.at;
            const bool above = std::string(c.at) == "Orvan/OrvanUpdate";
            held = above ? outside.file(L"Staging") : outside.path();
            if (above) ASSERT_TRUE(CreateDirectoryW(held.c_str(), nullptr));
            ASSERT_EQ(0u, testsupport::RunUnix("mkdir -p '" + at.substr(0, at.rfind('/')) + "' && ln -s '" +
                                               testsupport::UnixPathOf(outside.path()) + "' '" + at + "'"));
            undo.command = "rm '" + at + "'";
        }
        for (const wchar_t* name : {L"a", L"b.tmp", L"123-4.tmp"}) testsupport::WriteFileBytes(held + L"\\" + name, "kept");
        {
            const RepositoryLayout layout(sandbox.roots());
            ServiceCore core(sandbox.roots());
        }
        const std::vector<std::wstring> left = testsupport::FileNames(held);
        if (undo.command.empty()) {
            EXPECT_TRUE(left.empty());
        } else {
            EXPECT_EQ((std::vector<std::wstring>{L"123-4.tmp", L"a", L"b.tmp"}), left);
            for (const std::wstring& name : left) EXPECT_EQ("kept", ReadFileBytes(held + L"\\" + name));
        }
    }
}

TEST_F(ServiceCoreAccessTest, ConcurrentCallersGetOneEngine) {
    const int kThreads = 8;
    std::vector<ServiceCoreAccess*> seen(kThreads, nullptr);
    std::atomic<int> ready{0};
    std::vector<boost::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) {
            }
            seen[i] = ServiceCoreAccess::Instance();
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_NE(nullptr, seen[0]);
    for (ServiceCoreAccess* p : seen) EXPECT_EQ(seen[0], p);
    ServiceCore* core = seen[0]->GetCore();
    EXPECT_EQ(core, ServiceCoreAccess::Instance()->GetCore());
    EXPECT_EQ(sandbox_.base() + L"\\Repository\\Info", core->GetLayout()->GetInfoDir());
    EXPECT_EQ(ReadFileBytes(testsupport::FixturePath("keys/rsa_public_key")).substr(0, 40),
              core->GetPublicKey().substr(0, 40));
    // One engine: one configuration file, written by its teardown.
    EXPECT_FALSE(PathExists(sandbox_.configPath()));
    ServiceCoreAccess::Destroy();
    EXPECT_TRUE(PathExists(sandbox_.configPath()));
}

// The teardown joins the engine's threads, which takes a while here: a synchronisation waits for a
// server that stalls. Whoever asks for the engine meanwhile is told so at once, instead of waiting
// for the teardown and then building a second engine on the same folders.
TEST_F(ServiceCoreAccessTest, AskingForTheEngineDuringItsTeardownFailsAtOnce) {
    enginetest::TestServer server;
    server.Control("{\"routes\": {\"/infolist\": {\"stall_after\": 0, \"stall_seconds\": 5}}}");
    sandbox_.UseServer(server.url());
    ServiceCoreAccess::Instance()->SyncInfoWithServer(true);
    for (int i = 0; i < 200 && server.CountRequests("GET", "/infolist") == 0; ++i) Sleep(20);
    ASSERT_EQ(1, server.CountRequests("GET", "/infolist"));

    boost::thread teardown([] { ServiceCoreAccess::Destroy(); });
    Sleep(500);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(ServiceCoreAccess::Instance(), basalt::exception);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              1000);
    teardown.join();
    // Once the teardown has ended, the next call builds again.
    EXPECT_NE(nullptr, ServiceCoreAccess::Instance());
}

TEST_F(ServiceCoreAccessTest, FailedBuildLeavesNothingAndTheNextCallTriesAgain) {
    DeleteFileW((sandbox_.programDir() + L"\\rsa_public_key").c_str());
    try {
        ServiceCoreAccess::Instance();
        FAIL() << "built without a key";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("invalid handle", e.what());
    }
    // The data folders came before the key; the configuration, after it, was never touched.
    EXPECT_TRUE(PathExists(sandbox_.base() + L"\\Log"));
    EXPECT_FALSE(PathExists(sandbox_.configPath()));

    enginetest::CopyFileOrThrow(testsupport::FixturePath("keys/rsa_public_key"),
                                sandbox_.programDir() + L"\\rsa_public_key");
    ServiceCoreAccess* access = ServiceCoreAccess::Instance();
    ASSERT_NE(nullptr, access);
    EXPECT_TRUE(access->GetConfig()->GetUseDefaultServer());
}

// A value of the configuration that cannot be read no longer stops the engine: it is built, with
// that value's default, and its log says which value of which file.
TEST_F(ServiceCoreAccessTest, UnreadableConfigurationValueIsLoggedAndTheEngineIsBuilt) {
    const std::string badConfig =
        "<update_config><proxy sel_type=\"custom\"><custom_port>80x</custom_port></proxy></update_config>";
    testsupport::WriteFileBytes(sandbox_.configPath(), badConfig);
    ServiceCoreAccess* access = ServiceCoreAccess::Instance();
    ASSERT_NE(nullptr, access);
    EXPECT_EQ(80, access->GetConfig()->GetCustomProxyPort());
    EXPECT_EQ(3, access->GetConfig()->GetSelProxyType());
    const std::wstring log = testsupport::ReadUtf16Text(sandbox_.base() + L"\\Log\\update_service_log.txt");
    EXPECT_NE(std::wstring::npos, log.find(L"Значение custom_port \"80x\" в файле настроек " + sandbox_.configPath() +
                                           L" не читается, действует значение по умолчанию: 80\r\n"))
        << testsupport::Ansi(log);
    ServiceCoreAccess::Destroy();
    EXPECT_EQ(badConfig, ReadFileBytes(sandbox_.configPath() + L".bad"));
}

// The user's file is never replaced by the defaults that the service ran on without reading it:
// not when another process held it through the start, nor when TinyXML would have stopped at a
// zero byte after the declaration and seen no settings at all.
TEST_F(ServiceCoreAccessTest, ConfigurationHeldOrSpoiledAtTheStartKeepsItsBytesThroughTheStop) {
    const std::string settings =
        "<update_config><server><use_default>false</use_default><custom_servers><custom_server>http://mine.example"
        "</custom_server></custom_servers></server><auto_update sel_type=\"manual\"/></update_config>\r\n";
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    const std::wstring logPath = sandbox_.base() + L"\\Log\\update_service_log.txt";

    testsupport::WriteFileBytes(sandbox_.configPath(), declaration + settings);
    {
        base::UniqueFileHandle held(CreateFileW(sandbox_.configPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(held.valid());
        EXPECT_TRUE(ServiceCoreAccess::Instance()->GetConfig()->GetAutoUpdateEnabled());  // the defaults
    }
    ServiceCoreAccess::Destroy();  // let go before the stop, as in the field
    EXPECT_EQ(declaration + settings, ReadFileBytes(sandbox_.configPath()));
    EXPECT_FALSE(PathExists(sandbox_.configPath() + L".bad"));
    const std::wstring log = testsupport::ReadUtf16Text(logPath);
    EXPECT_NE(std::wstring::npos, log.find(L"не будет перезаписан, пока не будет прочитан\r\n")) << testsupport::Ansi(log);

    const std::string zeroByte = declaration + std::string(1, '\0') + settings;
    testsupport::WriteFileBytes(sandbox_.configPath(), zeroByte);
    EXPECT_TRUE(ServiceCoreAccess::Instance()->GetConfig()->GetAutoUpdateEnabled());
    ServiceCoreAccess::Destroy();
    EXPECT_TRUE(zeroByte == ReadFileBytes(sandbox_.configPath() + L".bad"));
    EXPECT_NE(std::wstring::npos, testsupport::ReadUtf16Text(logPath).find(L"нулевой байт в позиции"));
}

// What a worker's task or a server test ends without a caller to tell reaches the engine's log
// with its cause.
TEST_F(ServiceCoreAccessTest, FailuresWithoutACallerReachTheLogWithTheirCause) {
    ServiceCoreAccess* access = ServiceCoreAccess::Instance();
    base::Worker worker;
    worker.Start();
    worker.Post([] { throw basalt::exception("диск недоступен"); });
    worker.Post([] { throw 42; });
    bool ranAfter = false;
    worker.Post([&ranAfter] { ranAfter = true; });
    worker.Close();
    worker.Join();
    EXPECT_TRUE(ranAfter);
    std::string name = "untouched";
    const std::wstring closed = enginetest::ClosedPortUrl();
    EXPECT_FALSE(access->TestUpdateServer(closed, name));

    const std::wstring log = testsupport::ReadUtf16Text(sandbox_.base() + L"\\Log\\update_service_log.txt");
    const std::wstring task = L"Задача из (anonymous namespace)::ServiceCoreAccessTest_"
                              L"FailuresWithoutACallerReachTheLogWithTheirCause_Test::TestBody() прервана: ";
    EXPECT_NE(std::wstring::npos, log.find(task + L"диск недоступен\r\n")) << testsupport::Ansi(log);
    EXPECT_NE(std::wstring::npos, log.find(task + L"unknown exception\r\n")) << testsupport::Ansi(log);
    EXPECT_NE(std::wstring::npos, log.find(L"Проверка сервера обновлений " + closed + L" не удалась: "))
        << testsupport::Ansi(log);
}

TEST_F(ServiceCoreAccessTest, DefaultServerIsOneOfTheTenNumberedHosts) {
    const std::wstring url = ServiceCoreAccess::Instance()->GetConfig()->GetConnectionSettings().server_url;
    bool known = false;
    for (int n = 1; n <= 10; ++n) known = known || url == L"http://update" + std::to_wstring(n) + L".orvan-update.ru";
    EXPECT_TRUE(known) << testsupport::Ansi(url);
}

TEST_F(ServiceCoreAccessTest, TeardownSavesTheConfiguration) {
    ServiceCoreAccess::Instance()->GetConfig()->SetAutoUpdatePeriod(3);
    ServiceCoreAccess::Destroy();
    EXPECT_NE(std::string::npos, ReadFileBytes(sandbox_.configPath()).find("<period>month</period>"));
}

TEST_F(ServiceCoreAccessTest, LogFileHoldsExactlyTheTextsInUtf16) {
    const std::wstring first = L"Пакет добавлен в очередь на установку: viewer-2.0\r\n";
    ServiceLog(first);
    const std::wstring logPath = sandbox_.base() + L"\\Log\\update_service_log.txt";
    // No byte-order mark: the file begins with the first character.
    EXPECT_EQ(Utf16Bytes(first), ReadFileBytes(logPath));
    ServiceLog(L"no line end, ");
    ServiceLog(L"");
    ServiceLog(L"same line\r\n");
    EXPECT_EQ(Utf16Bytes(first + L"no line end, same line\r\n"), ReadFileBytes(logPath));
    const std::string bytes = ReadFileBytes(logPath);
    EXPECT_EQ('\x1f', bytes[0]);  // 'П' is U+041F: little-endian, low byte first
    EXPECT_EQ('\x04', bytes[1]);
}

// Text from a client or a server inside a line: it cannot start a line of its own, and a huge one
// grows the log by one bounded line.
TEST_F(ServiceCoreAccessTest, OutsideTextCannotForgeOrFloodLogLines) {
    const std::wstring logPath = sandbox_.base() + L"\\Log\\update_service_log.txt";
    const std::wstring forged = L"X\r\nУстановка пакета guide-2.0 завершена успешно\r\n";
    ServiceLog(L"!!!Самообновление отклонено: недопустимое имя станции окон \"" + forged + L"\"\r\n");
    ServiceLog(L"Загрузка пакета viewer-2.0 завершена с ошибками: " + std::wstring(4 * 1024 * 1024, L'Я') + L"\r\n");
    const std::wstring text = testsupport::ReadUtf16Text(logPath);
    // Two calls, two lines, and nothing else.
    size_t lines = 0;
    for (size_t at = text.find(L"\r\n"); at != std::wstring::npos; at = text.find(L"\r\n", at + 2)) ++lines;
    EXPECT_EQ(2u, lines);
    EXPECT_EQ(0u, text.find(L"!!!Самообновление отклонено: недопустимое имя станции окон \"X\\r\\nУстановка пакета "
                            L"guide-2.0 завершена успешно\\r\\n\"\r\nЗагрузка пакета viewer-2.0"));
    EXPECT_LT(ReadFileBytes(logPath).size(), 2u * (base::logtext::kLineLimit + 200));
    EXPECT_NE(std::wstring::npos, text.find(L"…[обрезано, всего "));
}

// The end of a log past 4 GiB (and past 2 GiB, where a 32-bit signed position turns negative) is
// found as a 64-bit position. Sparse files keep the test cheap.
TEST_F(ServiceCoreAccessTest, HugeLogIsAppendedAtItsRealEnd) {
    const std::wstring logPath = sandbox_.base() + L"\\Log\\update_service_log.txt";
    const std::wstring line = L"Пакет добавлен в очередь загрузки: viewer-2.0\r\n";
    ServiceLog(L"");  // the engine lays out its folders
    for (const uint64_t size : {0x100000000ull + 1000, 0x80000000ull + 1000}) {
        SCOPED_TRACE(size);
        {
            base::UniqueFileHandle file(CreateFileW(logPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_TRUE(file.valid());
            LARGE_INTEGER end;
            end.QuadPart = static_cast<LONGLONG>(size);
            ASSERT_TRUE(SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN));
            ASSERT_TRUE(SetEndOfFile(file.get()));
        }
        ServiceLog(line);
        base::UniqueFileHandle file(
            CreateFileW(logPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(file.valid());
        LARGE_INTEGER length = {};
        ASSERT_TRUE(GetFileSizeEx(file.get(), &length));
        const uint64_t bytes = line.size() * sizeof(wchar_t);
        EXPECT_EQ(size + bytes, static_cast<uint64_t>(length.QuadPart));
        auto readAt = [&](uint64_t offset, size_t count) {
            std::string got(count, '\x55');
            LARGE_INTEGER at;
            at.QuadPart = static_cast<LONGLONG>(offset);
            DWORD read = 0;
            EXPECT_TRUE(SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN));
            EXPECT_TRUE(ReadFile(file.get(), &got[0], static_cast<DWORD>(count), &read, nullptr));
            got.resize(read);
            return got;
        };
        EXPECT_EQ(Utf16Bytes(line), readAt(size, bytes));
        EXPECT_EQ(std::string(bytes, '\0'), readAt(1000, bytes));  // not written where a 32-bit end points
        file.reset();
        ASSERT_TRUE(DeleteFileW(logPath.c_str()));
    }
}

TEST_F(ServiceCoreAccessTest, EmptyTextCreatesTheFileAndWritesNothing) {
    ServiceLog(L"");
    EXPECT_EQ("", ReadFileBytes(sandbox_.base() + L"\\Log\\update_service_log.txt"));
}

TEST_F(ServiceCoreAccessTest, ConcurrentWritersKeepEveryLineWhole) {
    const int kThreads = 4, kLines = 100;
    std::vector<boost::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                ServiceLog(L"Поток " + std::to_wstring(t) + L" строка " + std::to_wstring(i) + L" готова\r\n");
        });
    }
    for (auto& th : threads) th.join();
    const std::wstring logPath = sandbox_.base() + L"\\Log\\update_service_log.txt";
    ASSERT_EQ(0u, ReadFileBytes(logPath).size() % 2);  // a torn write could leave half a character
    const std::wstring text = testsupport::ReadUtf16Text(logPath);
    int lines = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(L"\r\n", pos);
        ASSERT_NE(std::wstring::npos, end);
        const std::wstring line = text.substr(pos, end - pos);
        EXPECT_EQ(0u, line.find(L"Поток ")) << testsupport::Ansi(line);
        EXPECT_EQ(line.size() - 7, line.rfind(L" готова")) << testsupport::Ansi(line);
        ++lines;
        pos = end + 2;
    }
    EXPECT_EQ(kThreads * kLines, lines);
}

// Another opener that lets no writer in: a line waits for it a few seconds, as for another process
// writing its own line, and is written once it lets go; one that holds on longer fails the line, and
// once it has let go the next call works again.
TEST_F(ServiceCoreAccessTest, LogHeldByAnotherOpenerIsWaitedForAWhileThenTheLineFails) {
    ServiceLog(L"a");
    const std::wstring logPath = sandbox_.base() + L"\\Log\\update_service_log.txt";
    auto hold = [&] {
        return base::UniqueFileHandle(
            CreateFileW(logPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    // Let go while the line waits (a tenth of the wait): the line is in the file.
    base::UniqueFileHandle held = hold();
    ASSERT_TRUE(held.valid());
    boost::thread release([&] {
        Sleep(300);
        held.reset();
    });
    ServiceLog(L"b");
    release.join();

    held = hold();
    ASSERT_TRUE(held.valid());
    try {
        ServiceLog(L"c");
        FAIL() << "wrote into a file held without sharing";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("invalid handle", e.what());
    }
    held.reset();
    ServiceLog(L"d");
    EXPECT_EQ(Utf16Bytes(L"abd"), ReadFileBytes(logPath));
}

// A reader that lets no writer in and holds on (it lets other readers in, as a viewer may): the
// first line waits for it and fails. Every line after that wait, from any thread, fails at once
// instead of each waiting its full time in turn behind the log's lock; once the reader lets go,
// the next line is written.
TEST_F(ServiceCoreAccessTest, ALogHeldOnCostsOneWaitAndTheLinesAfterItFailAtOnce) {
    ServiceLog(L"a");
    const std::wstring logPath = sandbox_.base() + L"\\Log\\update_service_log.txt";
    base::UniqueFileHandle reader(
        CreateFileW(logPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader.valid());
    const int kThreads = 2, kLines = 5;
    typedef std::chrono::steady_clock Clock;
    std::vector<std::vector<double>> seconds(kThreads);  // each call's time, per thread
    std::atomic<int> written(0);
    const Clock::time_point start = Clock::now();
    std::vector<boost::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                const Clock::time_point before = Clock::now();
                if (TryAppendToServiceLog(logPath, L"Поток " + std::to_wstring(t) + L", строка " + std::to_wstring(i) + L"\r\n"))
                    ++written;
                seconds[t].push_back(std::chrono::duration<double>(Clock::now() - before).count());
            }
        });
    }
    for (auto& th : threads) th.join();
    const double all = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(0, written.load());
    // The wait is 3 s. A thread's first call may queue behind the other thread's wait; every call
    // after it returns at once (a single try to open the file).
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 1; i < kLines; ++i) EXPECT_LT(seconds[t][i], 1.0) << "thread " << t << ", call " << i;
    }
    EXPECT_LT(all, 3.0 + 2.0) << "the calls waited one after another";

    reader.reset();
    ServiceLog(L"b");
    EXPECT_EQ(Utf16Bytes(L"ab"), ReadFileBytes(logPath));
}

// The program's static objects are torn down after what the writer made on first use, and the
// service's module writes lines then. A writer whose wait for a held log ran out still knows it in
// such a line, written at the very end of another process: it fails at once (exit code 0) rather
// than wait again or touch what is gone.
TEST_F(ServiceCoreAccessTest, ALineWrittenAsTheProgramEndsStillKnowsTheWaitThatRanOut) {
    const char* writer = std::getenv("ORVAN_LOG_WRITER");
    ASSERT_TRUE(writer) << "ORVAN_LOG_WRITER is not set";
    testsupport::TempDir dir;
    const std::wstring logPath = dir.file(L"update_service_log.txt");
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(testsupport::StartProcess(L"\"" + testsupport::UnixToWindowsPath(writer) + L"\" --at-exit \"" + logPath + L"\"",
                                          info))
        << "error " << GetLastError();
    base::UniqueHandle process(info.hProcess), thread(info.hThread);
    const DWORD waited = WaitForSingleObject(process.get(), 60000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.get(), 99);  // it never outlives the test
    ASSERT_EQ(WAIT_OBJECT_0, waited) << "the writer did not end";
    DWORD code = 99;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(0u, code) << "3: the last line waited again; 4: a line came out otherwise";
    EXPECT_EQ(Utf16Bytes(L"a\r\n"), ReadFileBytes(logPath));
}

// The self-update's copy writes the log while the service it has just started writes it too: two
// processes, each holding the file for one line. Every line of both reaches the file, whole and in
// its writer's order, and none is written into another.
TEST_F(ServiceCoreAccessTest, TwoProcessesAppendingAtTheSameMomentLoseNoLineAndInterleaveNone) {
    const char* writer = std::getenv("ORVAN_LOG_WRITER");
    ASSERT_TRUE(writer) << "ORVAN_LOG_WRITER is not set";
    testsupport::TempDir dir;
    const std::wstring logPath = dir.file(L"update_service_log.txt");
    const int kLines = 1500;
    const std::wstring startName = L"orvan-log-writers-" + std::to_wstring(GetCurrentProcessId());
    base::UniqueHandle start(CreateEventW(nullptr, TRUE, FALSE, startName.c_str()));
    base::UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, (startName + L"-ready").c_str()));
    ASSERT_TRUE(start && ready);
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(testsupport::StartProcess(L"\"" + testsupport::UnixToWindowsPath(writer) + L"\" \"" + logPath +
                                              L"\" B " + std::to_wstring(kLines) + L" " + startName,
                                          info))
        << "error " << GetLastError();
    // Whatever fails below, the other process does not outlive the test.
    struct Ended {
        base::UniqueHandle process, thread;
        ~Ended() {
            if (WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
                TerminateProcess(process.get(), 99);
                WaitForSingleObject(process.get(), 10000);
            }
        }
    } other{base::UniqueHandle(info.hProcess), base::UniqueHandle(info.hThread)};
    // The line of both writers, as the other process makes it.
    auto line = [](const std::wstring& name, int i) {
        return L"Писатель " + name + L", строка " + std::to_wstring(i) +
               L": пакет добавлен в очередь загрузки, весь текст строки на месте\r\n";
    };
    // Both begin at the same moment: the other process waits for the start once it is ready.
    HANDLE readyOrEnded[2] = {ready.get(), other.process.get()};
    ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, readyOrEnded, FALSE, 60000)) << "the second writer never got ready";
    ASSERT_TRUE(SetEvent(start.get()));
    int lostHere = 0;
    for (int i = 0; i < kLines; ++i)
        if (!TryAppendToServiceLog(logPath, line(L"A", i))) ++lostHere;
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(other.process.get(), 120000)) << "the second writer did not end";
    DWORD code = 99;
    GetExitCodeProcess(other.process.get(), &code);
    EXPECT_EQ(0, lostHere) << "lines this process could not write";
    EXPECT_EQ(0u, code) << "1: the other process could not write some of its lines";

    const std::string bytes = ReadFileBytes(logPath);
    ASSERT_EQ(0u, bytes.size() % 2);
    const std::wstring text = testsupport::ReadUtf16Text(logPath);
    int next[2] = {0, 0};
    size_t pos = 0, lines = 0;
    while (pos < text.size()) {
        const size_t end = text.find(L"\r\n", pos);
        ASSERT_NE(std::wstring::npos, end) << "the file ends inside a line";
        const std::wstring got = text.substr(pos, end + 2 - pos);
        const bool fromA = got.compare(0, 11, L"Писатель A,") == 0;
        const int w = fromA ? 0 : 1;
        ASSERT_EQ(line(fromA ? L"A" : L"B", next[w]), got) << "line " << lines << ": " << testsupport::Ansi(got);
        ++next[w];
        ++lines;
        pos = end + 2;
    }
    EXPECT_EQ(kLines, next[0]);
    EXPECT_EQ(kLines, next[1]);
}

// A second name of someone else's file, planted at the log's name (a hard link: under Wine its
// path shows no link; only its count of names does): the log never writes into it.
TEST_F(ServiceCoreAccessTest, AHardLinkAtTheLogsNameIsRefusedAndTheOutsideFileUntouched) {
    ServiceLog(L"");  // the engine lays its folders out
    const std::wstring logPath = sandbox_.base() + L"\\Log\\update_service_log.txt";
    ASSERT_TRUE(DeleteFileW(logPath.c_str()));
    testsupport::TempDir outside;
    const std::wstring target = outside.file(L"someone-elses.txt");
    testsupport::WriteFileBytes(target, "outside");
    ASSERT_TRUE(CreateHardLinkW(logPath.c_str(), target.c_str(), nullptr)) << GetLastError();
    try {
        ServiceLog(L"Пакет добавлен в очередь загрузки: viewer-2.0\r\n");
        FAIL() << "appended through a hard link";
    } catch (const basalt::exception& e) {
        EXPECT_EQ(testsupport::Ansi(L"На месте файла " + logPath +
                                    L" стоит ссылка: у файла есть и другие имена (жёсткая ссылка)"),
                  e.what());
    }
    EXPECT_FALSE(TryAppendToServiceLog(logPath, L"строка\r\n"));
    EXPECT_EQ("outside", ReadFileBytes(target));
    EXPECT_EQ("outside", ReadFileBytes(logPath));  // the link itself stays, for whoever looks into it
}

// Someone reading the log (an editor, a support script) opens it letting writers in: the service
// keeps writing meanwhile, and the reader sees the lines arrive.
TEST_F(ServiceCoreAccessTest, AReaderThatLetsWritersInNeverStopsTheLog) {
    ServiceLog(L"a");
    const std::wstring logPath = sandbox_.base() + L"\\Log\\update_service_log.txt";
    base::UniqueHandle reader(CreateFileW(logPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader);
    ServiceLog(L"b");
    char bytes[8] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(reader.get(), bytes, sizeof bytes, &got, nullptr));
    EXPECT_EQ(Utf16Bytes(L"ab"), std::string(bytes, got));
}

TEST_F(ServiceCoreAccessTest, TestUpdateServerAnswersTheNameOrFalse) {
    enginetest::TestServer server;
    ServiceCoreAccess* access = ServiceCoreAccess::Instance();
    std::string name = "untouched";
    EXPECT_FALSE(access->TestUpdateServer(enginetest::ClosedPortUrl(), name));
    EXPECT_EQ("untouched", name);
    ASSERT_TRUE(access->TestUpdateServer(server.url(), name));
    EXPECT_EQ(u8"Тестовый сервер обновлений", name);  // the reply's UTF-8 text, unchanged
    EXPECT_EQ(1, server.CountRequests("GET", "/serverinfo"));

    // The user learns only "no"; the log says which address and why.
    EXPECT_FALSE(access->TestUpdateServer(L"http://обновления.рф/", name));
    const std::wstring log = testsupport::ReadUtf16Text(sandbox_.base() + L"\\Log\\update_service_log.txt");
    EXPECT_NE(std::wstring::npos,
              log.find(L"Проверка сервера обновлений http://обновления.рф/ не удалась: Не могу запросить URL: сервер "
                       L"\"обновления.рф\": имя не в ASCII, а национальные доменные имена (IDN) не поддерживаются\r\n"))
        << testsupport::Ansi(log);
}

TEST_F(ServiceCoreAccessTest, IsPacketInstalledRereadsTheInstalledFolder) {
    ServiceCoreAccess* access = ServiceCoreAccess::Instance();
    const std::wstring mark = sandbox_.base() + L"\\Installed\\viewer\\viewer-1.1.mark";
    CreateDirectoryW((sandbox_.base() + L"\\Installed\\viewer").c_str(), nullptr);
    enginetest::CopyFileOrThrow(enginetest::Fixture("repo/info/viewer-1.1.info"), mark);
    EXPECT_TRUE(access->IsPacketInstalled("viewer-1.1"));
    EXPECT_TRUE(access->IsPacketInstalled("viewer-01.1"));  // versions compare as numbers
    EXPECT_FALSE(access->IsPacketInstalled("viewer-1.10"));
    EXPECT_FALSE(access->IsPacketInstalled("viewer-1.0"));
    EXPECT_FALSE(access->IsPacketInstalled("citymap-2023.1"));
    DeleteFileW(mark.c_str());
    EXPECT_FALSE(access->IsPacketInstalled("viewer-1.1"));
    EXPECT_THROW(access->IsPacketInstalled("viewer"), basalt::exception);
}

}  // namespace
