// The download-and-install pipeline against the test update server, with real MSI packages and
// the real msiexec.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/owners.h"
#include "delta_file.h"
#include "downloads_master.h"
#include "install_queue.h"
#include "packet_info_storage.h"
#include "pipeline_test_support.h"
#include "sign_file.h"
#include "update_central.h"
#include "uplink_core.h"

using namespace pipelinetest;
using testsupport::PathExists;
using testsupport::ReadFileBytes;

namespace {

const std::wstring kFinal = L"complete|download_error|install_error|apply_delta_error";

std::wstring InfoPath(const std::wstring& fullName) { return MachineBase() + L"\\Repository\\Info\\" + fullName + L".info"; }

// What the engine left in Temp, by name.
std::vector<std::wstring> TempFiles() { return testsupport::FileNames(Temp(L"")); }

// Positions of the lines in the log, which must appear in this order.
void ExpectLinesInOrder(const std::wstring& log, const std::vector<std::wstring>& lines) {
    size_t from = 0;
    for (const std::wstring& line : lines) {
        const size_t at = log.find(line, from);
        ASSERT_NE(std::wstring::npos, at) << testsupport::Ansi(line) << "\nlog:\n" << testsupport::Ansi(log);
        from = at + line.size();
    }
}

// A reader of the service log that lets no writer in, as an editor or a viewer may hold it: while
// it is held, every line of the engine fails ("invalid handle"), the first after a wait of 3 s.
base::UniqueFileHandle HoldLog() {
    base::UniqueFileHandle reader(CreateFileW((MachineBase() + L"\\Log\\update_service_log.txt").c_str(), GENERIC_READ,
                                              FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(reader.valid()) << GetLastError();
    return reader;
}

// The fixture packet held-1's custom action holds msiexec from the moment it runs until the test
// lets it go. Made after the engine, so that it is gone first: whatever fails, msiexec is let go
// before the engine's tear-down waits for it.
class InstallerHold {
public:
    InstallerHold()
        : running_(CreateEventW(nullptr, TRUE, FALSE, L"OrvanTestInstallerRunning")),
          go_(CreateEventW(nullptr, TRUE, FALSE, L"OrvanTestInstallerGo")) {}
    ~InstallerHold() { Go(); }
    InstallerHold(const InstallerHold&) = delete;
    InstallerHold& operator=(const InstallerHold&) = delete;
    bool ready() const { return running_ && go_; }
    bool WaitUntilRunning() { return WaitForSingleObject(running_.get(), 60000) == WAIT_OBJECT_0; }
    void Go() { SetEvent(go_.get()); }

private:
    base::UniqueHandle running_, go_;
};

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override { CleanMachine(); }
    void TearDown() override { CleanMachine(); }
};

TEST_F(PipelineTest, NewPacketTakesTheWholeRoadFromPreparationToInstalledMark) {
    enginetest::TestServer server;
    server.Control("{\"prepare_polls\": {\"beta-2\": 3}}");
    Engine engine(server.url());
    engine.Request({"beta-2"});

    // The server prepares the packet for three polls: until then it is reported as "prepare".
    EXPECT_EQ(L"<download_state>\n<packet>\n<name>beta-2</name><state>prepare</state><info_path>" + InfoPath(L"beta-2") +
                  L"</info_path></packet>\n</download_state>\n",
              engine.Status());
    ASSERT_EQ(L"complete", engine.WaitForState("beta-2", kFinal));
    EXPECT_EQ(L"<download_state>\n<packet>\n<name>beta-2</name><state>complete</state><info_path>" + InfoPath(L"beta-2") +
                  L"</info_path></packet>\n</download_state>\n",
              engine.Status());

    // The packet's own installer left its description and itself; the service kept the descriptor
    // and the unpacked installer, and deleted the download.
    EXPECT_TRUE(PathExists(Installed(L"beta-2.mark")));
    EXPECT_EQ(ReadFileBytes(FixtureMsi("beta-2")), ReadFileBytes(Store(L"beta-2.msi")));
    EXPECT_EQ(ReadFileBytes(FixtureDownload("beta-2.sign")), ReadFileBytes(Sign(L"beta-2.sign")));
    EXPECT_EQ(std::vector<std::wstring>{L"beta-2.msi"}, TempFiles());
    EXPECT_GE(server.CountRequests("POST", "/prepare"), 4);
    EXPECT_EQ(1, server.CountRequests("GET", "/download/beta-2.sign"));
    EXPECT_EQ(1, server.CountRequests("GET", "/download/beta-2.msiz"));
    ExpectLinesInOrder(LogText(), {L"Пакет добавлен в список для подготовки: beta-2\r\n",
                                   L"Пакет добавлен в очередь загрузки: beta-2\r\n",
                                   L"Загрузка пакета beta-2 завершена успешно\r\n",
                                   L"Пакет добавлен в очередь на установку: beta-2\r\n",
                                   L"Устанавливается пакет: beta-2; msi_path=" + Temp(L"beta-2.msi") + L"\r\n",
                                   L"Установка пакета beta-2 завершена успешно\r\n"});

    // A new client: finished packets leave the status.
    engine.core()->GetDownloadsMaster()->PurgeFinished();
    EXPECT_EQ(L"<download_state>\n</download_state>\n", engine.Status());
}

TEST_F(PipelineTest, UpdateIsRebuiltFromADeltaAgainstTheStoredInstaller) {
    enginetest::TestServer server;
    Engine engine(server.url());
    engine.Request({"alpha-1.0"});
    ASSERT_EQ(L"complete", engine.WaitForState("alpha-1.0", kFinal));
    ASSERT_TRUE(PathExists(Store(L"alpha-1.0.msi")));

    engine.Request({"alpha-1.1"});
    ASSERT_EQ(L"complete", engine.WaitForState("alpha-1.1", kFinal));
    EXPECT_EQ(1, server.CountRequests("GET", "/download/alpha-1.1-from-1.0.delta"));
    EXPECT_EQ(0, server.CountRequests("GET", "/download/alpha-1.1.msiz"));
    // The newer version replaced the older one; the delta is gone, the rebuilt installer stays.
    EXPECT_TRUE(PathExists(Installed(L"alpha-1.1.mark")));
    EXPECT_FALSE(PathExists(Installed(L"alpha-1.0.mark")));
    EXPECT_EQ(ReadFileBytes(FixtureMsi("alpha-1.1")), ReadFileBytes(Store(L"alpha-1.1.msi")));
    EXPECT_EQ((std::vector<std::wstring>{L"alpha-1.0.msi", L"alpha-1.1.msi"}), TempFiles());
    EXPECT_NE(std::wstring::npos, LogText().find(L"Пакет добавлен в список для подготовки: alpha-1.1; src_ver=1.0\r\n"));
}

TEST_F(PipelineTest, DeltaAlreadyInTempIsAppliedDuringTheRequest) {
    // The stored source is vouched for by its own descriptor, or else by the digest in the delta.
    struct Case {
        const char* what;
        bool damagedDelta;
        bool sourceSign;
        bool tamperedSource;
        const wchar_t* state;
    };
    for (const Case& c : {Case{"good delta", false, true, false, L"complete"},
                          Case{"source without descriptor", false, false, false, L"complete"},
                          Case{"damaged delta", true, true, false, L"apply_delta_error"},
                          Case{"tampered source without descriptor", false, false, true, L"apply_delta_error"},
                          Case{"tampered source with descriptor", false, true, true, L"apply_delta_error"}}) {
        SCOPED_TRACE(c.what);
        CleanMachine();
        enginetest::TestServer server;
        Engine engine(server.url());
        StoreInstaller("alpha-1.0", L"", c.sourceSign);
        if (c.tamperedSource) {
            // A byte added at the end: the rebuild would still come out right, only the check of
            // the source itself can refuse it.
            testsupport::WriteFileBytes(Store(L"alpha-1.0.msi"), ReadFileBytes(Store(L"alpha-1.0.msi")) + "x");
        }
        enginetest::CopyFileOrThrow(FixtureDownload("alpha-1.1.sign"), Sign(L"alpha-1.1.sign"));
        std::string delta = ReadFileBytes(FixtureDownload("alpha-1.1-from-1.0.delta"));
        if (c.damagedDelta) delta[delta.size() - 40] ^= 0x55;
        testsupport::WriteFileBytes(Temp(L"alpha-1.1-from-1.0.delta"), delta);

        engine.Request({"alpha-1.1"});
        // Rebuilt on the calling thread: no server request, the state is decided at once.
        const bool ok = std::wstring(c.state) == L"complete";
        EXPECT_EQ(ok ? L"install" : L"apply_delta_error", StateOf(engine.Status(), "alpha-1.1"));
        EXPECT_EQ(c.state, engine.WaitForState("alpha-1.1", kFinal));
        EXPECT_FALSE(PathExists(Temp(L"alpha-1.1-from-1.0.delta")));
        EXPECT_EQ(ok, PathExists(Temp(L"alpha-1.1.msi")));
        EXPECT_EQ(ok, PathExists(Installed(L"alpha-1.1.mark")));
        EXPECT_TRUE(PathExists(Store(L"alpha-1.0.msi")) || ok);  // only the upgrade removes it
        EXPECT_EQ(0, server.CountRequests("POST", "/prepare"));
    }
}

// What stands at the delta's name in Temp and cannot be used never fails a request for ever: a
// failed delta that goes with its failure leaves the next request free to fetch one; anything
// that can neither be used nor removed is logged, and the packet is fetched whole (no delta's
// source offered to the server).
TEST_F(PipelineTest, AnUnusableObjectAtTheDeltaNameNeverFailsEveryRequest) {
    const std::wstring deltaName = L"alpha-1.1-from-1.0.delta";
    const std::wstring wholeLine = L"Пакет alpha-1.1 будет загружен целиком: На месте файла " + Temp(deltaName) + L" стоит ";
    struct Case {
        const char* what;
        const wchar_t* firstState;  // of the first request, decided during it ("" when it goes to the server)
        bool whole;                 // fetched whole, said in the log
    };
    for (const Case& c : {Case{"folder with entries", L"", true},
                          Case{"empty folder", L"", false},
                          Case{"read-only file", L"apply_delta_error", false},
                          Case{"file nobody may delete", L"", true}}) {
        SCOPED_TRACE(c.what);
        CleanMachine();
        enginetest::TestServer server;
        Engine engine(server.url());
        StoreInstaller("alpha-1.0", L"", true);
        const std::wstring at = Temp(deltaName);
        const std::string what = c.what;
        base::UniqueFileHandle held;
        if (what == "folder with entries" || what == "empty folder") {
            ASSERT_TRUE(CreateDirectoryW(at.c_str(), nullptr));
            if (what == "folder with entries") testsupport::WriteFileBytes(at + L"\\entry", "entry");
        } else {
            testsupport::WriteFileBytes(at, "not a delta");
            if (what == "read-only file") {
                ASSERT_TRUE(SetFileAttributesW(at.c_str(), FILE_ATTRIBUTE_READONLY));
            }
            if (what == "file nobody may delete") {
                held.reset(CreateFileW(at.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
                ASSERT_TRUE(held);
            }
        }

        engine.Request({"alpha-1.1"});
        if (*c.firstState) {
            EXPECT_EQ(c.firstState, StateOf(engine.Status(), "alpha-1.1"));
            EXPECT_FALSE(PathExists(at));
            engine.Request({"alpha-1.1"});  // the next request takes the download
        }
        // A packet asked for again shows its old state until the new attempt ends.
        EXPECT_EQ(L"complete", engine.WaitForState("alpha-1.1", L"complete"));
        EXPECT_TRUE(PathExists(Installed(L"alpha-1.1.mark")));
        EXPECT_EQ(c.whole ? 1 : 0, server.CountRequests("GET", "/download/alpha-1.1.msiz"));
        EXPECT_EQ(c.whole ? 0 : 1, server.CountRequests("GET", "/download/alpha-1.1-from-1.0.delta"));
        EXPECT_EQ(c.whole, LogText().find(wholeLine) != std::wstring::npos) << testsupport::Ansi(LogText());
        held.reset();
        if (what == "folder with entries") {
            EXPECT_EQ(std::vector<std::wstring>{L"entry"}, testsupport::FileNames(at));
        }
    }
}

// Whatever someone leaves at a name the engine writes (a description, a descriptor, a download, an
// installer) is never written through: a link to a file is replaced as a rename replaces it, a link
// to a folder or a folder with entries is refused, and once it is gone the packet goes through.
TEST_F(PipelineTest, PlantedObjectsAtTheNamesWrittenNeverReachTheirTargetsAndThePacketRecovers) {
    enum Planted { LinkToFolder, FolderWithEntries, LinkToFile };
    const struct {
        const char* what;
        std::function<std::wstring()> at;
    } names[] = {
        {"description", [] { return InfoPath(L"beta-2"); }},
        {"descriptor", [] { return Sign(L"beta-2.sign"); }},
        {"download", [] { return Temp(L"beta-2.msiz"); }},
        {"installer", [] { return Temp(L"beta-2.msi"); }},
    };
    for (const auto& name : names) {
        for (const Planted planted : {LinkToFolder, FolderWithEntries, LinkToFile}) {
            SCOPED_TRACE(std::string(name.what) + (planted == LinkToFolder        ? ", link to a folder"
                                                   : planted == FolderWithEntries ? ", folder with entries"
                                                                                  : ", link to a file"));
            CleanMachine();
            enginetest::TestServer server;
            Engine engine(server.url());
            testsupport::TempDir outside;
            testsupport::WriteFileBytes(outside.file(L"target"), "outside");
            ASSERT_TRUE(CreateDirectoryW(outside.file(L"folder").c_str(), nullptr));
            testsupport::WriteFileBytes(outside.file(L"folder\\inside"), "inside");
            const std::wstring at = name.at();
            const std::string unixAt = testsupport::UnixPathOf(at);
            if (planted == FolderWithEntries) {
                ASSERT_TRUE(CreateDirectoryW(at.c_str(), nullptr));
                testsupport::WriteFileBytes(at + L"\\entry", "entry");
            } else {
                const std::wstring target = outside.file(planted == LinkToFile ? L"target" : L"folder");
                ASSERT_EQ(0u, testsupport::RunUnix("ln -s '" + testsupport::UnixPathOf(target) + "' '" + unixAt + "'"));
            }
            // A description counts when the synchronisation took it into the map; the others when
            // the packet was installed.
            const bool description = std::string(name.what) == "description";
            auto syncAndRequest = [&]() -> std::wstring {
                engine.core()->GetUpdateCentral()->StartSync();
                engine.core()->GetUpdateCentral()->WaitForSync();
                if (description) {
                    const auto map = engine.core()->GetInfoStorage()->GetServerInfos();
                    return map->find("beta") != map->end() ? L"complete" : L"not in the map";
                }
                engine.Request({"beta-2"});
                return engine.WaitForState("beta-2", kFinal);
            };
            const std::wstring first = syncAndRequest();
            EXPECT_EQ("outside", ReadFileBytes(outside.file(L"target")));
            EXPECT_EQ(std::vector<std::wstring>{L"inside"}, testsupport::FileNames(outside.file(L"folder")));
            if (planted == LinkToFile) {
                EXPECT_EQ(L"complete", first);
                EXPECT_NE(0u, testsupport::RunUnix("test -L '" + unixAt + "'"));
            } else {
                EXPECT_NE(L"complete", first);
                if (planted == FolderWithEntries) {
                    EXPECT_EQ(std::vector<std::wstring>{L"entry"}, testsupport::FileNames(at));
                    testsupport::RemoveTree(at);
                } else {
                    ASSERT_EQ(0u, testsupport::RunUnix("rm '" + unixAt + "'"));
                }
                EXPECT_EQ(L"complete", syncAndRequest());
            }
            if (!description) EXPECT_TRUE(PathExists(Installed(L"beta-2.mark")));
        }
    }
}

// A delta is unpacked into a scratch file of the engine's own: whatever stands at the name beside
// the delta that such a file once had is not in the way, and nothing is written through it.
TEST_F(PipelineTest, AnObjectAtTheOldScratchNameBesideTheDeltaIsNotInTheWay) {
    enginetest::TestServer server;
    Engine engine(server.url());
    StoreInstaller("alpha-1.0", L"", true);
    testsupport::TempDir outside;
    ASSERT_TRUE(CreateDirectoryW(outside.file(L"folder").c_str(), nullptr));
    const std::wstring scratch = Temp(L"alpha-1.1-from-1.0.delta.diff");
    ASSERT_EQ(0u, testsupport::RunUnix("ln -s '" + testsupport::UnixPathOf(outside.file(L"folder")) + "' '" +
                                       testsupport::UnixPathOf(scratch) + "'"));
    engine.Request({"alpha-1.1"});
    EXPECT_EQ(L"complete", engine.WaitForState("alpha-1.1", kFinal));
    EXPECT_EQ(1, server.CountRequests("GET", "/download/alpha-1.1-from-1.0.delta"));
    EXPECT_EQ(0, server.CountRequests("GET", "/download/alpha-1.1.msiz"));
    EXPECT_TRUE(testsupport::ListFolder(outside.file(L"folder")).empty());
    EXPECT_TRUE(PathExists(Installed(L"alpha-1.1.mark")));
    ASSERT_EQ(0u, testsupport::RunUnix("rm '" + testsupport::UnixPathOf(scratch) + "'"));
}

// A small stream can unpack, and a few bytes of diff can rebuild, into far more than the installer
// its descriptor records: the writing stops at that size, not when the stream runs out. The
// installer is written in the staging folder under a name of the moment and deleted when refused,
// so a watcher lists that folder all along and keeps the largest file it saw (the downloads and
// the unpacked diff staged there are a few KB). A writer that went on to the end of the stream
// would pass the size for far longer than a listing takes.
TEST_F(PipelineTest, UnpackingAndRebuildingStopAtTheSizeTheDescriptorRecords) {
    class Watch {
    public:
        explicit Watch(const std::wstring& folder)
            : thread_([this, folder] {
                  while (!stop_) {
                      for (const testsupport::FolderEntry& entry : testsupport::ListFolder(folder)) {
                          WIN32_FILE_ATTRIBUTE_DATA data = {};
                          if (entry.folder || !GetFileAttributesExW((folder + L"\\" + entry.name).c_str(),
                                                                     GetFileExInfoStandard, &data))
                              continue;
                          const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
                          if (size > largest_) largest_ = size;
                      }
                  }
              }) {}
        ~Watch() {
            stop_ = true;
            thread_.join();
        }
        uint64_t Largest() const { return largest_; }

    private:
        std::atomic<bool> stop_{false};
        std::atomic<uint64_t> largest_{0};
        std::thread thread_;
    };
    const struct {
        const char* what;
        std::string packet;
        std::function<void()> setUp;
        const wchar_t* state;
        uint64_t recorded;  // the installer's size in its ".sign"
    } cases[] = {
        {"64 MB of zeros in a .msiz", "bomb-1", [] {}, L"download_error", 277504},
        {"a delta whose diff repeats one byte into 64 MB", "alpha-1.1",
         [] {
             StoreInstaller("alpha-1.0", L"", true);
             enginetest::CopyFileOrThrow(FixtureDownload("alpha-1.1.sign"), Sign(L"alpha-1.1.sign"));
             enginetest::CopyFileOrThrow(enginetest::Fixture("bombs/alpha-1.1-from-1.0.delta"),
                                         Temp(L"alpha-1.1-from-1.0.delta"));
         },
         L"apply_delta_error", ReadFileBytes(FixtureMsi("alpha-1.1")).size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CleanMachine();
        enginetest::TestServer server;
        Engine engine(server.url());
        c.setUp();
        const std::wstring installer = Temp(testsupport::Wide(c.packet) + L".msi");
        uint64_t largest = 0;
        {
            const Watch watch(MachineBase() + L"\\Staging");
            engine.Request({c.packet});
            EXPECT_EQ(c.state, engine.WaitForState(c.packet, kFinal));
            largest = watch.Largest();
        }
        // The unpacked diff of the delta lies beside its installer in the staging folder.
        uint64_t diff = 0;
        if (c.state == std::wstring(L"apply_delta_error")) {
            testsupport::TempDir scratch;
            const std::wstring bomb = enginetest::Fixture("bombs/alpha-1.1-from-1.0.delta");
            const UpdateServerLib::CDeltaFile delta(bomb, engine.core()->GetPublicKey());
            GunzipFile(bomb, scratch.file(L"diff"), delta.GetCompressedDiffOffset());
            diff = ReadFileBytes(scratch.file(L"diff")).size();
            EXPECT_LT(diff, 64u * 1024);
        }
        EXPECT_LE(largest, std::max<uint64_t>(c.recorded, diff));
        EXPECT_FALSE(PathExists(installer));
    }
}

// msiexec's exit code decides nothing: an installer that msiexec cannot install counts as
// installed when the packet's description under Installed shows the requested version.
TEST_F(PipelineTest, InstalledDescriptionDecidesNotMsiexec) {
    Engine engine(enginetest::ClosedPortUrl());
    CreateDirectoryW(Store(L"").c_str(), nullptr);
    enginetest::CopyFileOrThrow(FixtureMsi("broken-1"), Store(L"alpha-1.0.msi"));
    enginetest::CopyFileOrThrow(FixtureDownload("broken-1.sign"), Sign(L"alpha-1.0.sign"));
    enginetest::CopyFileOrThrow(enginetest::Fixture("repo/info/alpha-1.0.info"), Installed(L"alpha-1.0.mark"));
    engine.Request({"alpha-1.0"});
    EXPECT_EQ(L"complete", engine.WaitForState("alpha-1.0", kFinal));
    EXPECT_NE(std::wstring::npos, LogText().find(L"Устанавливается пакет: alpha-1.0"));
}

TEST_F(PipelineTest, StoredInstallerOfTheRequestedVersionIsInstalledWithoutTheServer) {
    enginetest::TestServer server;
    Engine engine(server.url());
    StoreInstaller("gamma-1", L"maps\\moscow", true);
    engine.Request({"gamma-1"});
    EXPECT_EQ(L"install", StateOf(engine.Status(), "gamma-1"));
    ASSERT_EQ(L"complete", engine.WaitForState("gamma-1", kFinal));
    EXPECT_TRUE(PathExists(Installed(L"gamma-1.mark")));
    EXPECT_TRUE(PathExists(Temp(L"gamma-1.msi")));  // the copy it was installed from stays
    EXPECT_EQ("", server.Requests());
}

// A packet placed by the product's own setup leaves its installer without a descriptor, and a
// stored installer can have been changed: neither can be vouched for, so the packet is fetched.
TEST_F(PipelineTest, StoredInstallerThatCannotBeVouchedForIsFetchedFromTheServer) {
    struct Case {
        const char* what;
        bool withSign;
        bool tamper;
    };
    for (const Case& c : {Case{"no descriptor", false, false}, Case{"changed installer", true, true}}) {
        SCOPED_TRACE(c.what);
        CleanMachine();
        enginetest::TestServer server;
        Engine engine(server.url());
        StoreInstaller("gamma-1", L"", c.withSign);
        if (c.tamper) {
            std::string bytes = ReadFileBytes(Store(L"gamma-1.msi"));
            bytes[bytes.size() / 2] ^= 1;
            testsupport::WriteFileBytes(Store(L"gamma-1.msi"), bytes);
        }
        engine.Request({"gamma-1"});
        EXPECT_EQ(L"complete", engine.WaitForState("gamma-1", kFinal));
        EXPECT_TRUE(PathExists(Installed(L"gamma-1.mark")));
        EXPECT_EQ(1, server.CountRequests("GET", "/download/gamma-1.msiz"));
        EXPECT_EQ(ReadFileBytes(FixtureMsi("gamma-1")), ReadFileBytes(Temp(L"gamma-1.msi")));
    }
}

// An installer in Temp that its descriptor refuses (a copy cut off by a kill, a file put there
// by someone else) would be refused at every request: it is replaced by the stored installer.
TEST_F(PipelineTest, InstallerRefusedInTempIsReplacedByTheStoredOne) {
    struct Case {
        const char* what;
        size_t keep;  // bytes of the real installer left in Temp; npos: other bytes altogether
    };
    for (const Case& c : {Case{"copy cut off", 4096}, Case{"foreign file", std::string::npos}}) {
        SCOPED_TRACE(c.what);
        CleanMachine();
        enginetest::TestServer server;
        Engine engine(server.url());
        StoreInstaller("gamma-1", L"", true);
        const std::string real = ReadFileBytes(FixtureMsi("gamma-1"));
        testsupport::WriteFileBytes(Temp(L"gamma-1.msi"),
                                    c.keep == std::string::npos ? std::string(20000, 'x') : real.substr(0, c.keep));
        engine.Request({"gamma-1"});
        EXPECT_EQ(L"complete", engine.WaitForState("gamma-1", kFinal));
        EXPECT_TRUE(PathExists(Installed(L"gamma-1.mark")));
        EXPECT_EQ(real, ReadFileBytes(Temp(L"gamma-1.msi")));
        EXPECT_EQ("", server.Requests());
        EXPECT_NE(std::wstring::npos, LogText().find(L"MSI-файл пакета gamma-1 отвергнут и удалён: MSI-файл не "
                                                     L"соответствует файлу подписи "));
    }
}

// The check right before msiexec stays: an installer that no descriptor vouches for at that moment
// is never run, does not stay in Temp, and is not offered for a manual installation.
TEST_F(PipelineTest, InstallerThatNoDescriptorVouchesForIsNeitherRunNorOffered) {
    struct Case {
        const char* what;
        bool removeSign;
        bool changeStored;
        const wchar_t* reason;
    };
    for (const Case& c : {Case{"descriptor gone", true, false, L"нет файла подписи "},
                          Case{"stored installer changed", false, true, L"MSI-файл не соответствует файлу подписи "}}) {
        SCOPED_TRACE(c.what);
        CleanMachine();
        Engine engine(enginetest::ClosedPortUrl());
        StoreInstaller("alpha-1.0", L"", true);
        StoreInstaller("gamma-1", L"", true);
        // Both are vouched for when requested; gamma waits behind alpha's msiexec while its
        // descriptor or its installer changes.
        engine.Request({"alpha-1.0", "gamma-1"});
        if (c.removeSign) {
            ASSERT_TRUE(DeleteFileW(Sign(L"gamma-1.sign").c_str()));
        }
        if (c.changeStored) testsupport::WriteFileBytes(Store(L"gamma-1.msi"), ReadFileBytes(Store(L"gamma-1.msi")) + "x");
        EXPECT_EQ(L"install_error", engine.WaitForState("gamma-1", kFinal));
        EXPECT_EQ(L"complete", StateOf(engine.Status(), "alpha-1.0"));
        EXPECT_EQ(L"<download_state>\n<packet>\n<name>alpha-1.0</name><state>complete</state><info_path>" +
                      InfoPath(L"alpha-1.0") + L"</info_path></packet>\n<packet>\n<name>gamma-1</name><state>"
                      L"install_error</state><info_path>" + InfoPath(L"gamma-1") +
                      L"</info_path></packet>\n</download_state>\n",
                  engine.Status());
        EXPECT_FALSE(PathExists(Installed(L"gamma-1.mark")));
        EXPECT_FALSE(PathExists(Temp(L"gamma-1.msi")));
        const std::wstring log = LogText();
        EXPECT_NE(std::wstring::npos, log.find(L"Установка пакета gamma-1 отменена: " + std::wstring(c.reason)))
            << testsupport::Ansi(log);
        EXPECT_EQ(std::wstring::npos, log.find(L"Устанавливается пакет: gamma-1"));
    }
}

// Between the check and the end of msiexec nobody may change the installer that was checked. The
// attempts come from a Windows process, this test, while the packet's own custom action holds
// msiexec: only Windows' sharing rules can stop them (Wine lets the Linux side do anything).
TEST_F(PipelineTest, TheCheckedInstallerCannotBeChangedWhileMsiexecRunsIt) {
    Engine engine(enginetest::ClosedPortUrl());
    InstallerHold hold;
    ASSERT_TRUE(hold.ready());
    StoreInstaller("held-1", L"", true);
    engine.Request({"held-1"});
    ASSERT_TRUE(hold.WaitUntilRunning());

    const std::wstring target = Temp(L"held-1.msi");
    const std::string checked = ReadFileBytes(target);
    const std::wstring other = Temp(L"other.msi");
    testsupport::WriteFileBytes(other, "another installer");
    const struct {
        const char* what;
        std::function<bool()> attempt;
    } attempts[] = {
        {"delete", [&] { return DeleteFileW(target.c_str()) != FALSE; }},
        {"replace by a rename", [&] { return MoveFileExW(other.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE; }},
        {"replace", [&] { return ReplaceFileW(target.c_str(), other.c_str(), nullptr, 0, nullptr, nullptr) != FALSE; }},
        {"rename away", [&] { return MoveFileExW(target.c_str(), Temp(L"held-1.moved").c_str(), 0) != FALSE; }},
        {"open for writing", [&] {
             base::UniqueFileHandle file(CreateFileW(target.c_str(), GENERIC_WRITE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
             return static_cast<bool>(file);
         }},
    };
    for (const auto& a : attempts) EXPECT_FALSE(a.attempt()) << a.what;
    EXPECT_EQ(checked, ReadFileBytes(target));

    hold.Go();
    EXPECT_EQ(L"complete", engine.WaitForState("held-1", kFinal));
    EXPECT_TRUE(PathExists(Installed(L"held-1.mark")));
}

TEST_F(PipelineTest, FailuresOfTheServerAndOfTheDownloadEndInDownloadError) {
    struct Case {
        const char* what;
        const char* packet;
        const char* control;  // nullptr: no server at all
        const wchar_t* line;  // the start of the line that says why
    };
    for (const Case& c :
         {Case{"refused", "beta-2", "{\"fault\": [\"beta-2\"]}", L"Сервер отказал в подготовке пакета beta-2: refused\r\n"},
          Case{"failed poll", "beta-2", nullptr, L"Запрос подготовки пакетов завершён с ошибками: "},
          Case{"descriptor rejects the unpacked installer", "badsign-1", "{}",
               L"Распаковка пакета badsign-1 завершена с ошибками: Неправильная подпись распакованного файла\r\n"},
          Case{"damaged download", "beta-2", "{\"routes\": {\"/download/beta-2.msiz\": {\"corrupt\": true}}}",
               L"Распаковка пакета beta-2 завершена с ошибками: "}}) {
        SCOPED_TRACE(c.what);
        CleanMachine();
        std::unique_ptr<enginetest::TestServer> server;
        if (c.control) {
            server.reset(new enginetest::TestServer);
            server->Control(c.control);
        }
        Engine engine(server ? server->url() : enginetest::ClosedPortUrl());
        engine.Request({c.packet});
        EXPECT_EQ(L"download_error", engine.WaitForState(c.packet, kFinal));
        EXPECT_NE(std::wstring::npos, LogText().find(c.line)) << testsupport::Ansi(LogText());
        EXPECT_EQ(std::vector<std::wstring>{}, TempFiles());
        EXPECT_EQ(L"<download_state>\n<packet>\n<name>" + testsupport::Wide(c.packet) +
                      L"</name><state>download_error</state><info_path>" + InfoPath(testsupport::Wide(c.packet)) +
                      L"</info_path></packet>\n</download_state>\n",
                  engine.Status());
    }
}

// A ready answer whose size is no whole positive number bounds nothing, and the server would send
// the packet file without end: the packet ends in download_error with the size in the log, and not
// a byte of it is asked for.
TEST_F(PipelineTest, AReadyAnswerWithoutAUsableSizeEndsInDownloadErrorAndFetchesNothing) {
    for (const char* size : {"-1", ""}) {
        SCOPED_TRACE(std::string("size=\"") + size + "\"");
        CleanMachine();
        enginetest::TestServer server;
        // The file's head, "HTTP/1.1 200 OK", "Connection: close" and an empty line, then zero bytes
        // for ever (a terabyte).
        server.Control(std::string("{\"routes\": {\"/prepare\": {\"body\": \"<rv_prepare pkg=\\\"beta-2\\\" "
                                   "status=\\\"ready\\\" size=\\\"") +
                       size +
                       "\\\" msg=\\\"ok\\\" />\\n\\n\"}, \"/download/beta-2.msiz\": {\"raw_hex\": "
                       "\"485454502f312e3120323030204f4b0d0a436f6e6e656374696f6e3a20636c6f73650d0a0d0a\", "
                       "\"flood_hex\": \"00\", \"flood_bytes\": 1099511627776}}}");
        Engine engine(server.url());
        engine.Request({"beta-2"});
        EXPECT_EQ(L"download_error", engine.WaitForState("beta-2", kFinal));
        EXPECT_NE(std::wstring::npos, LogText().find(L"Пакет beta-2 не загружается: сервер объявил размер файла \"" +
                                                     testsupport::Wide(size) +
                                                     L"\", а это не целое число от 1 до 2147483647\r\n"))
            << testsupport::Ansi(LogText());
        EXPECT_EQ(0, server.CountRequests("GET", "/download/beta-2.msiz"));
        EXPECT_EQ(std::vector<std::wstring>{}, TempFiles());
    }
}

// A staging folder whose place something else took while the engine runs fails the download,
// with a cause that names the folder, before a byte is fetched and without anything written where
// a link leads; once that is gone, the next request makes the folder again and takes the whole road.
TEST_F(PipelineTest, ADownloadTheStagingFolderCannotTakeFailsNamingItAndTheNextRequestMakesItAgain) {
    const struct {
        const char* what;
        const char* change;  // what takes the folder's place, as a shell command given its Unix path
        const wchar_t* why;
    } cases[] = {
        {"a file", "echo x > ", L"на её месте стоит файл"},
        {"a link to a folder outside", "ln -s ", L"на её месте стоит ссылка, точка соединения или другой том"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CleanMachine();
        enginetest::TestServer server;
        Engine engine(server.url());
        testsupport::TempDir outside;
        const std::wstring staging = MachineBase() + L"\\Staging";
        const std::string unixStaging = testsupport::UnixPathOf(staging);
        const std::string link = std::string(c.change) == "ln -s " ? "'" + testsupport::UnixPathOf(outside.path()) + "' " : "";
        ASSERT_EQ(0u, testsupport::RunUnix("rm -rf '" + unixStaging + "' && " + c.change + link + "'" + unixStaging + "'"));

        engine.Request({"beta-2"});
        EXPECT_EQ(L"download_error", engine.WaitForState("beta-2", kFinal));
        EXPECT_NE(std::wstring::npos, LogText().find(L"Загрузка пакета beta-2 завершена с ошибками: Папка " + staging +
                                                     L" недоступна для записи: " + c.why + L"\r\n"))
            << testsupport::Ansi(LogText());
        EXPECT_EQ(0, server.CountRequests("GET", "/download/beta-2.sign"));
        EXPECT_EQ(std::vector<std::wstring>{}, TempFiles());
        EXPECT_TRUE(testsupport::ListFolder(outside.path()).empty());

        ASSERT_EQ(0u, testsupport::RunUnix("rm -f '" + unixStaging + "'"));
        engine.Request({"beta-2"});
        EXPECT_EQ(L"complete", engine.WaitForState("beta-2", kFinal));
        const DWORD attributes = GetFileAttributesW(staging.c_str());
        EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
    }
}

// A server that drips a packet holds the queue only as long as the download floor allows (here
// shortened to 2000 bytes a second over 500 ms): the packet ends in download_error with the
// reason in the log, and the packet behind it is installed.
TEST_F(PipelineTest, ADownloadBelowTheFloorEndsInDownloadErrorWithTheReasonAndTheQueueGoesOn) {
    enginetest::TestServer server;
    server.Control("{\"routes\": {\"/download/beta-2.msiz\": {\"throttle_ms\": 1000, \"chunk_size\": 1}}}");
    Engine engine(server.url());
    RateFloor floor;
    floor.bytes_per_second = 2000;
    floor.period = std::chrono::milliseconds(500);
    engine.core()->GetDownloadsMaster()->SetDownloadRateFloor(floor);
    engine.Request({"beta-2", "gamma-1"});
    EXPECT_EQ(L"download_error", engine.WaitForState("beta-2", kFinal));
    EXPECT_EQ(L"complete", engine.WaitForState("gamma-1", kFinal));
    EXPECT_NE(std::wstring::npos, LogText().find(L"Загрузка пакета beta-2 завершена с ошибками: Передача прервана: "
                                                 L"меньше 2000 байт/с в течение 500 мс\r\n"))
        << testsupport::Ansi(LogText());
    EXPECT_EQ(std::vector<std::wstring>{L"gamma-1.msi"}, TempFiles());
}

// A failed packet asked for again starts afresh: at once it shows the state its new road begins
// with, as a packet never asked for, and never its old end while the new work runs, also through a
// new client's purge, which drops only the packets that nothing works on.
TEST_F(PipelineTest, RequestAgainAfterAnErrorStartsAfreshAndShowsOnlyTheNewRoad) {
    struct Case {
        const char* what;
        const char* packet;
        const char* firstRoad;    // the server's knobs that make the first road fail
        const wchar_t* firstEnd;
        const wchar_t* secondEnd;  // the second road goes with prepare_polls 2 alone
        bool storedOlder;          // alpha-1.0 stored: the update comes as a delta
    };
    for (const Case& c :
         {Case{"refused", "beta-2", "{\"fault\": [\"beta-2\"]}", L"download_error", L"complete", false},
          Case{"damaged delta", "alpha-1.1", "{\"routes\": {\"/download/alpha-1.1-from-1.0.delta\": {\"corrupt\": true}}}",
               L"apply_delta_error", L"complete", true},
          Case{"installer that does not install", "broken-1", "{}", L"install_error", L"install_error", false}}) {
        SCOPED_TRACE(c.what);
        CleanMachine();
        enginetest::TestServer server;
        server.Control(c.firstRoad);
        Engine engine(server.url());
        if (c.storedOlder) StoreInstaller("alpha-1.0", L"", true);
        engine.Request({c.packet});
        ASSERT_EQ(c.firstEnd, engine.WaitForState(c.packet, kFinal));

        server.Control("{\"prepare_polls\": {\"" + std::string(c.packet) + "\": 2}}");
        engine.Request({c.packet});
        std::vector<std::wstring> seen{StateOf(engine.Status(), c.packet)};
        engine.core()->GetDownloadsMaster()->PurgeFinished();
        const auto ended = [&] { return (L"|" + kFinal + L"|").find(L"|" + seen.back() + L"|") != std::wstring::npos; };
        for (int waited = 0; waited < 30000 && !ended(); waited += 10, Sleep(10)) {
            const std::wstring state = StateOf(engine.Status(), c.packet);
            if (state != seen.back()) seen.push_back(state);
        }
        EXPECT_EQ(L"prepare", seen.front());
        EXPECT_EQ(c.secondEnd, seen.back());
        for (size_t i = 0; i + 1 < seen.size(); ++i)
            EXPECT_TRUE(seen[i] == L"prepare" || seen[i] == L"download" || seen[i] == L"install")
                << i << ": " << testsupport::Ansi(seen[i]);
    }
    // Ended again, the packet goes with the next purge.
    Engine engine(enginetest::ClosedPortUrl());
    engine.Request({"gamma-1"});
    ASSERT_EQ(L"download_error", engine.WaitForState("gamma-1", kFinal));
    engine.core()->GetDownloadsMaster()->PurgeFinished();
    EXPECT_EQ(L"<download_state>\n</download_state>\n", engine.Status());
}

// A packet on its way is not sent down a second road: that one would write the files the first is
// using and could report an end while the first still runs.
TEST_F(PipelineTest, RequestForAPacketOnItsWayChangesNothing) {
    enginetest::TestServer server;
    server.Control("{\"prepare_polls\": {\"beta-2\": 100000, \"alpha-1.0\": 100000}}");
    Engine engine(server.url());
    StoreInstaller("gamma-1", L"", true);

    // Being prepared: asked again in one list with another packet, which is taken as usual.
    engine.Request({"beta-2"});
    EXPECT_NO_THROW(engine.Request({"beta-2", "alpha-1.0"}));
    EXPECT_EQ(L"prepare", StateOf(engine.Status(), "beta-2"));
    EXPECT_EQ(L"prepare", StateOf(engine.Status(), "alpha-1.0"));

    // Queued for installation: installed once.
    engine.Request({"gamma-1"});
    EXPECT_EQ(L"install", StateOf(engine.Status(), "gamma-1"));
    engine.Request({"gamma-1"});
    ASSERT_EQ(L"complete", engine.WaitForState("gamma-1", kFinal));
    engine.Destroy();  // every thread has ended: the log is complete
    const std::wstring log = LogText();
    for (const wchar_t* line : {L"Пакет добавлен в список для подготовки: beta-2\r\n",
                                L"Пакет добавлен в очередь на установку: gamma-1\r\n", L"Устанавливается пакет: gamma-1"}) {
        const size_t first = log.find(line);
        EXPECT_NE(std::wstring::npos, first) << testsupport::Ansi(line);
        EXPECT_EQ(std::wstring::npos, log.find(line, first + 1)) << testsupport::Ansi(line);
    }
}

TEST_F(PipelineTest, DamagedDeltaFromTheServerEndsInApplyDeltaError) {
    enginetest::TestServer server;
    server.Control("{\"routes\": {\"/download/alpha-1.1-from-1.0.delta\": {\"corrupt\": true}}}");
    Engine engine(server.url());
    StoreInstaller("alpha-1.0", L"", true);
    engine.Request({"alpha-1.1"});
    EXPECT_EQ(L"apply_delta_error", engine.WaitForState("alpha-1.1", kFinal));
    EXPECT_NE(std::wstring::npos, LogText().find(L"Сборка пакета alpha-1.1 из дельты завершена с ошибками: "));
    EXPECT_EQ(1, server.CountRequests("GET", "/download/alpha-1.1-from-1.0.delta"));
    EXPECT_EQ(std::vector<std::wstring>{}, TempFiles());
    EXPECT_TRUE(PathExists(Store(L"alpha-1.0.msi")));  // a stored installer is never touched
}

TEST_F(PipelineTest, InstallerThatDoesNotInstallEndsInInstallErrorWithItsPath) {
    enginetest::TestServer server;
    Engine engine(server.url());
    engine.Request({"broken-1"});
    ASSERT_EQ(L"install_error", engine.WaitForState("broken-1", kFinal));
    EXPECT_EQ(L"<download_state>\n<packet>\n<name>broken-1</name><state>install_error</state><msi_path>" +
                  Temp(L"broken-1.msi") + L"</msi_path><info_path>" + InfoPath(L"broken-1") +
                  L"</info_path></packet>\n</download_state>\n",
              engine.Status());
    EXPECT_TRUE(PathExists(Temp(L"broken-1.msi")));  // kept for a manual installation
    const std::wstring failed = L"Установка пакета broken-1 завершена с ошибками: пакет не установлен (коды завершения "
                                L"msiexec: /jm ";
    ExpectLinesInOrder(LogText(), {L"Устанавливается пакет: broken-1; msi_path=" + Temp(L"broken-1.msi") + L"\r\n", failed});
    // The line says how msiexec ended: the installation of a damaged package did not end with 0.
    const std::wstring log = LogText();
    const size_t at = log.find(failed);
    ASSERT_NE(std::wstring::npos, at);
    const std::wstring codes = log.substr(at + failed.size(), log.find(L"\r\n", at) - at - failed.size());
    unsigned long advertise = 0, install = 0;
    wchar_t close = 0;
    ASSERT_EQ(3, swscanf(codes.c_str(), L"%lu, /i %lu%lc", &advertise, &install, &close)) << testsupport::Ansi(codes);
    EXPECT_EQ(L')', close);
    EXPECT_NE(0ul, install) << testsupport::Ansi(codes);
}

TEST_F(PipelineTest, StatusShowsPreparationAndDownloadProgressInNameOrder) {
    enginetest::TestServer server;
    // gamma-1 trickles in; beta-2 stays in preparation.
    server.Control("{\"prepare_polls\": {\"beta-2\": 100000}, "
                   "\"routes\": {\"/download/gamma-1.msiz\": {\"throttle_ms\": 100, \"chunk_size\": 200}}}");
    Engine engine(server.url());
    // The percentage needs the packet's size from the synchronised server descriptions.
    engine.core()->GetUpdateCentral()->StartSync();
    engine.core()->GetUpdateCentral()->WaitForSync();
    engine.Request({"gamma-1", "beta-2"});
    ASSERT_EQ(L"download", engine.WaitForState("gamma-1", L"download"));
    int percent = -1;
    std::wstring status;
    for (int i = 0; i < 200 && percent <= 0; ++i, Sleep(50)) {
        status = engine.Status();
        const size_t at = status.find(L"<cur_percent>");
        if (at != std::wstring::npos) percent = std::stoi(status.substr(at + 13));
    }
    ASSERT_GT(percent, 0) << testsupport::Ansi(status);
    ASSERT_LT(percent, 100);
    EXPECT_EQ(L"<download_state>\n<packet>\n<name>beta-2</name><state>prepare</state><info_path>" + InfoPath(L"beta-2") +
                  L"</info_path></packet>\n<packet>\n<cur_percent>" + std::to_wstring(percent) +
                  L"</cur_percent><name>gamma-1</name><state>download</state><info_path>" + InfoPath(L"gamma-1") +
                  L"</info_path></packet>\n</download_state>\n",
              status);
}

TEST_F(PipelineTest, PacketsAreInstalledInQueueOrder) {
    Engine engine(enginetest::ClosedPortUrl());
    StoreInstaller("gamma-1", L"", true);
    StoreInstaller("beta-2", L"", true);
    engine.Request({"gamma-1", "beta-2"});
    ASSERT_EQ(L"complete", engine.WaitForState("beta-2", kFinal));
    EXPECT_EQ(L"complete", StateOf(engine.Status(), "gamma-1"));
    ExpectLinesInOrder(LogText(), {L"Пакет добавлен в очередь на установку: gamma-1\r\n",
                                   L"Пакет добавлен в очередь на установку: beta-2\r\n",
                                   L"Установка пакета gamma-1 завершена успешно\r\n",
                                   L"Устанавливается пакет: beta-2",
                                   L"Установка пакета beta-2 завершена успешно\r\n"});
}

// The engine torn down while msiexec installs alpha: msiexec is waited for and the installation
// finished; the packet queued behind it is dropped.
TEST_F(PipelineTest, TeardownWaitsForTheRunningMsiexecAndDropsTheRest) {
    Engine engine(enginetest::ClosedPortUrl());
    StoreInstaller("alpha-1.0", L"", true);
    StoreInstaller("gamma-1", L"", true);
    engine.Request({"alpha-1.0", "gamma-1"});
    // The installer thread has taken alpha once its copy lies in Temp; from then on it installs it
    // to the end. (Watching the log instead would hold the file the service writes to.)
    for (int i = 0; i < 600 && !PathExists(Temp(L"alpha-1.0.msi")); ++i) Sleep(10);
    engine.Destroy();
    const std::wstring log = LogText();
    EXPECT_NE(std::wstring::npos, log.find(L"Установка пакета alpha-1.0 завершена успешно\r\n")) << testsupport::Ansi(log);
    EXPECT_TRUE(PathExists(Installed(L"alpha-1.0.mark")));
    EXPECT_EQ(std::wstring::npos, log.find(L"Устанавливается пакет: gamma-1"));
}

// A reader that holds the log and lets no writer in: a request's line waits for it, but nothing
// that needs the download book waits with it (the status answers at once). The line fails, and
// with it the request: the packet shows again what it showed before (its old end), the names
// after it are not taken, and once the reader has let go the same request goes through.
TEST_F(PipelineTest, ARequestWhoseLineWaitsForAHeldLogHoldsUpNeitherTheStatusNorTheBook) {
    enginetest::TestServer server;
    server.Control("{\"fault\": [\"beta-2\"]}");
    Engine engine(server.url());
    engine.Request({"beta-2"});
    ASSERT_EQ(L"download_error", engine.WaitForState("beta-2", kFinal));
    server.Control("{\"prepare_polls\": {\"beta-2\": 100000, \"alpha-1.0\": 100000}}");

    base::UniqueFileHandle reader = HoldLog();
    ASSERT_TRUE(reader.valid());
    std::string failure = "no failure";
    std::thread requester([&] {
        try {
            engine.Request({"beta-2", "alpha-1.0"});
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // The line waits 3 s for the file; the status is asked for meanwhile.
    typedef std::chrono::steady_clock Clock;
    Sleep(300);
    double longest = 0;
    for (const Clock::time_point end = Clock::now() + std::chrono::milliseconds(1500); Clock::now() < end; Sleep(50)) {
        const Clock::time_point before = Clock::now();
        engine.Status();
        longest = std::max(longest, std::chrono::duration<double>(Clock::now() - before).count());
    }
    requester.join();
    EXPECT_LT(longest, 1.0) << "the status waited for the log";
    EXPECT_EQ("invalid handle", failure);
    EXPECT_EQ(L"download_error", StateOf(engine.Status(), "beta-2"));
    EXPECT_EQ(L"", StateOf(engine.Status(), "alpha-1.0"));

    reader.reset();
    engine.Request({"beta-2", "alpha-1.0"});
    EXPECT_EQ(L"prepare", StateOf(engine.Status(), "beta-2"));
    EXPECT_EQ(L"prepare", StateOf(engine.Status(), "alpha-1.0"));
    const std::wstring log = LogText();
    EXPECT_NE(std::wstring::npos, log.find(L"Пакет добавлен в список для подготовки: alpha-1.0\r\n")) << testsupport::Ansi(log);
}

// Once a request is taken, the log only hears of the packet: with the log held by a reader from
// then on until after the road would end, the packet goes its whole road (prepared, fetched,
// unpacked or rebuilt, queued, installed, judged by its ".mark") or ends where the road fails,
// and none of its lines is written. Let go, the same packet asked for again goes its road with
// every line.
TEST_F(PipelineTest, APacketWhoseLinesCannotBeWrittenGoesItsRoadAsItWouldHave) {
    const std::wstring prepareLine = L"Пакет добавлен в список для подготовки: ";
    struct Case {
        const char* what;
        const char* packet;
        bool storedOlder;      // alpha-1.0 stored: the update comes as a delta
        const char* routes;    // the server's routes while the log is held
        const wchar_t* end;
        std::vector<std::wstring> again;  // the lines of the second road, in order
    };
    const Case cases[] = {
        {"whole packet", "beta-2", false, "{}", L"complete",
         {L"Пакет добавлен в очередь на установку: beta-2\r\n", L"Устанавливается пакет: beta-2",
          L"Установка пакета beta-2 завершена успешно\r\n"}},
        {"delta", "alpha-1.1", true, "{}", L"complete",
         {L"Пакет добавлен в очередь на установку: alpha-1.1\r\n", L"Установка пакета alpha-1.1 завершена успешно\r\n"}},
        {"transfer fails", "beta-2", false, "{\"/download/beta-2.msiz\": {\"status\": 500}}", L"download_error",
         {prepareLine + L"beta-2\r\n", L"Пакет добавлен в очередь загрузки: beta-2\r\n",
          L"Загрузка пакета beta-2 завершена успешно\r\n", L"Пакет добавлен в очередь на установку: beta-2\r\n",
          L"Установка пакета beta-2 завершена успешно\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CleanMachine();
        enginetest::TestServer server;
        const std::string routes = std::string("\"routes\": ") + c.routes;
        // Prepared for ever until the log is held: no line of the road can come first.
        server.Control("{\"prepare_polls\": {\"" + std::string(c.packet) + "\": 100000}, " + routes + "}");
        Engine engine(server.url());
        if (c.storedOlder) StoreInstaller("alpha-1.0", L"", true);
        engine.Request({c.packet});
        const std::wstring before = LogText();
        ASSERT_NE(std::wstring::npos, before.find(prepareLine + testsupport::Wide(c.packet))) << testsupport::Ansi(before);
        {
            base::UniqueFileHandle reader = HoldLog();
            ASSERT_TRUE(reader.valid());
            server.Control("{" + routes + "}");
            EXPECT_EQ(c.end, engine.WaitForState(c.packet, kFinal));
        }
        const std::wstring mark = Installed(testsupport::Wide(c.packet) + L".mark");
        EXPECT_EQ(std::wstring(c.end) == L"complete", PathExists(mark));
        EXPECT_EQ(before, LogText());

        server.Control("{}");
        engine.Request({c.packet});
        EXPECT_EQ(L"complete", engine.WaitForState(c.packet, kFinal));
        EXPECT_TRUE(PathExists(mark));
        ExpectLinesInOrder(LogText().substr(before.size()), c.again);
    }
}

// The lines of an installation decide nothing: with the log held from the moment msiexec runs a
// packet, that installation, whose result line cannot be written, and the one queued behind it,
// whose every line fails, are both judged by their ".mark" and end complete.
TEST_F(PipelineTest, AnInstallationWhoseLinesCannotBeWrittenEndsAsItsInstalledDescriptionSays) {
    Engine engine(enginetest::ClosedPortUrl());
    InstallerHold hold;
    ASSERT_TRUE(hold.ready());
    StoreInstaller("held-1", L"", true);
    StoreInstaller("gamma-1", L"", true);
    engine.Request({"held-1", "gamma-1"});
    ASSERT_TRUE(hold.WaitUntilRunning());
    const std::wstring before = LogText();
    {
        base::UniqueFileHandle reader = HoldLog();
        ASSERT_TRUE(reader.valid());
        hold.Go();
        EXPECT_EQ(L"complete", engine.WaitForState("gamma-1", kFinal));
        EXPECT_EQ(L"complete", StateOf(engine.Status(), "held-1"));
    }
    EXPECT_TRUE(PathExists(Installed(L"held-1.mark")));
    EXPECT_TRUE(PathExists(Installed(L"gamma-1.mark")));
    // The installer thread may take held-1 before the request has queued gamma-1: the two lines
    // come in either order.
    ExpectLinesInOrder(before, {L"Пакет добавлен в очередь на установку: held-1\r\n", L"Устанавливается пакет: held-1"});
    EXPECT_NE(std::wstring::npos, before.find(L"Пакет добавлен в очередь на установку: gamma-1\r\n")) << testsupport::Ansi(before);
    EXPECT_EQ(before, LogText());
}

// A client's request is taken by its own line; when that line cannot be written the request fails
// and nothing is under way: an installer at hand is not queued (the packet queued behind it is
// installed, it is not), and the book shows what it showed before.
TEST_F(PipelineTest, ARequestWhoseOwnLineCannotBeWrittenQueuesNothing) {
    Engine engine(enginetest::ClosedPortUrl());
    StoreInstaller("gamma-1", L"", true);
    StoreInstaller("alpha-1.0", L"", true);
    engine.Request({"alpha-1.0"});
    ASSERT_EQ(L"complete", engine.WaitForState("alpha-1.0", kFinal));
    {
        base::UniqueFileHandle reader = HoldLog();
        ASSERT_TRUE(reader.valid());
        EXPECT_EQ("invalid handle", testsupport::FailureOf([&] { engine.Request({"gamma-1"}); }));
        EXPECT_EQ(L"", StateOf(engine.Status(), "gamma-1"));
        EXPECT_EQ("invalid handle", testsupport::FailureOf([&] { engine.Request({"alpha-1.0"}); }));
        EXPECT_EQ(L"complete", StateOf(engine.Status(), "alpha-1.0"));
    }
    StoreInstaller("beta-2", L"", true);
    engine.Request({"beta-2"});
    ASSERT_EQ(L"complete", engine.WaitForState("beta-2", kFinal));
    EXPECT_FALSE(PathExists(Installed(L"gamma-1.mark")));
    EXPECT_EQ(L"", StateOf(engine.Status(), "gamma-1"));
    const std::wstring log = LogText();
    EXPECT_EQ(std::wstring::npos, log.find(L"gamma-1")) << testsupport::Ansi(log);
}

// The engine's parts as the dispatchers take them, but for one line that cannot be written: as when
// a reader takes the log between two names of one request. The packets' ends go to the book that
// the test made over it.
class OneLineRefusedCore : public IUpLinkCore {
public:
    OneLineRefusedCore(IUpLinkCore* engine, std::wstring refused) : engine_(engine), refused_(std::move(refused)) {}
    DownloadsMaster* book = nullptr;

    ConnectionSettings GetConnectionSettings() override { return engine_->GetConnectionSettings(); }
    std::wstring GetSignDir() override { return engine_->GetSignDir(); }
    std::wstring GetTempDir() override { return engine_->GetTempDir(); }
    void Log(const std::wstring& text) override {
        if (text == refused_) throw std::runtime_error("invalid handle");
        engine_->Log(text);
    }
    bool FindNewestStoredMsi(const std::string& name, PacketId& newest) override {
        return engine_->FindNewestStoredMsi(name, newest);
    }
    std::wstring GetStoredMsiPath(const std::string& fullName) override { return engine_->GetStoredMsiPath(fullName); }
    void SetDeltaSize(const std::string& name, int size) override { engine_->SetDeltaSize(name, size); }
    bool GetDeltaSize(const std::string& name, int& size) override { return engine_->GetDeltaSize(name, size); }
    int GetServerDataSize(const std::string& name) override { return engine_->GetServerDataSize(name); }
    void OnDownloadFinished(const std::string& name, bool ok) override { book->OnDownloadFinished(name, ok); }

private:
    IUpLinkCore* engine_;
    std::wstring refused_;
};

// A name of a request list that cannot be taken fails the call, and the names taken before it go
// their roads: the poll thread that nothing had started yet is started for them.
TEST_F(PipelineTest, ANameThatCannotBeTakenLeavesTheNamesBeforeItOnTheirWay) {
    enginetest::TestServer server;
    Engine engine(server.url());
    ServiceCore* core = engine.core();
    OneLineRefusedCore uplink(core, L"Пакет добавлен в список для подготовки: beta-2\r\n");
    DownloadsMaster book(InstallParts{core->GetLayout(), core->GetInstallRepository(), core->GetInfoStorage()}, &uplink,
                         nullptr);
    uplink.book = &book;
    book.SetPollInterval(100);
    const struct {
        const char* what;
        std::string taken, refused;
    } cases[] = {
        {"the later name's own line cannot be written", "alpha-1.0", "beta-2"},
        {"the later name is malformed", "gamma-1", "nodash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(book.RequestList({c.taken, c.refused}), std::exception);
        std::wstring status;
        for (int i = 0; i < 600; ++i, Sleep(50)) {
            status = book.GetDownloadingStatus();
            if (StateOf(status, c.taken) == L"complete") break;
        }
        EXPECT_EQ(L"complete", StateOf(status, c.taken)) << testsupport::Ansi(status);
        EXPECT_EQ(L"", StateOf(status, c.refused));
        EXPECT_TRUE(PathExists(Installed(testsupport::Wide(c.taken) + L".mark")));
    }
    EXPECT_EQ("invalid handle", testsupport::FailureOf([&] { book.RequestList({"beta-2"}); }));
    EXPECT_EQ(0, server.CountRequests("GET", "/download/beta-2.msiz"));
}

TEST_F(PipelineTest, RequestListStopsAtTheFirstNameItCannotTake) {
    enginetest::TestServer server;
    server.Control("{\"prepare_polls\": {\"beta-2\": 100000}}");
    Engine engine(server.url());
    engine.Request({"beta-2"});
    // Names that would leave their folder or change msiexec's command line, and a malformed name:
    // each fails the call, and the names after it are not taken.
    for (const char* bad : {"..\\evil-1", "x-1\" /qn TARGETDIR=\"C:\\", "nodash"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(engine.Request({bad, "gamma-1"}), basalt::exception);
    }
    const std::wstring status = engine.Status();
    EXPECT_EQ(L"prepare", StateOf(status, "beta-2"));
    EXPECT_EQ(L"", StateOf(status, "gamma-1"));
    EXPECT_EQ(std::wstring::npos, status.find(L"evil"));
}

}  // namespace
