#include <windows.h>

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <set>

#include "base/exception.h"
#include "base/owners.h"
#include "basalt/fs.h"
#include "engine_test_support.h"
#include "install_repository.h"
#include "packet_info_storage.h"
#include "service_core.h"
#include "sign_file.h"
#include "update_central.h"
#include "update_config.h"

using enginetest::CopyFileOrThrow;
using enginetest::Fixture;
using testsupport::PathExists;

namespace {

std::set<std::string> Names(const PacketInfoStorage::InfoMapPtr& map) {
    std::set<std::string> out;
    for (auto it = map->begin(); it != map->end(); ++it) out.insert(it->second->GetInfoFileName());
    return out;
}

std::set<std::wstring> FilesIn(const std::wstring& dir) {
    const std::vector<std::wstring> names = testsupport::FileNames(dir);
    return std::set<std::wstring>(names.begin(), names.end());
}

// An engine in a sandbox whose requests go to the given server.
class SyncTest : public ::testing::Test {
protected:
    void Build(const std::wstring& url) {
        sandbox_.UseServer(url);
        core_.reset(new ServiceCore(sandbox_.roots()));
    }
    UpdateCentral* central() { return core_->GetUpdateCentral(); }
    PacketInfoStorage* storage() { return core_->GetInfoStorage(); }
    std::wstring dir(const std::wstring& relative) { return sandbox_.base() + L"\\" + relative; }

    // Runs one synchronisation to its end; true when it did not fail.
    bool Sync() {
        central()->StartSync();
        for (int i = 0; i < 600 && central()->IsSyncInProgress(); ++i) Sleep(50);
        EXPECT_FALSE(central()->IsSyncInProgress());
        std::vector<std::wstring> unused;
        bool failed = false;
        central()->GetNewInstallsList(unused, failed);
        return !failed;
    }

    void Install(const std::string& fixture, const std::wstring& relativeMark) {
        const std::wstring target = dir(L"Installed\\" + relativeMark);
        CreateDirectoryW(target.substr(0, target.find_last_of(L'\\')).c_str(), nullptr);
        CopyFileOrThrow(Fixture(fixture), target);
    }
    void StoreInstaller(const std::wstring& subfolder, const std::string& fullName) {
        CreateDirectoryW(dir(L"Repository\\Install\\" + subfolder).c_str(), nullptr);
        CopyFileOrThrow(Fixture("repo/msi/" + fullName + ".msi"),
                        dir(L"Repository\\Install\\" + subfolder + L"\\" + testsupport::Wide(fullName) + L".msi"));
    }

    enginetest::Sandbox sandbox_;
    std::unique_ptr<ServiceCore> core_;
};

const std::set<std::string> kNewest = {"viewer-2.0", "citymap-2023.2", "addons-0.9", "tannix-3.0", "ZephelWin32-2"};

TEST_F(SyncTest, FirstSyncFetchesEveryListedPacketAndLaterOnesOnlyWhatChanged) {
    enginetest::TestServer server;
    Build(server.url());
    EXPECT_TRUE(storage()->GetServerInfos()->empty());

    ASSERT_TRUE(Sync());
    EXPECT_EQ(kNewest, Names(storage()->GetServerInfos()));
    std::set<std::wstring> expectedFiles;
    for (const std::string& n : kNewest) expectedFiles.insert(testsupport::Wide(n) + L".info");
    EXPECT_EQ(expectedFiles, FilesIn(dir(L"Repository\\Info")));
    // Packet names in the server's order, each as often as the list names a version of it.
    EXPECT_EQ(
        "<req_pkginfo name=\"ZephelWin32\" />\n<req_pkginfo name=\"addons\" />\n<req_pkginfo name=\"citymap\" />\n"
        "<req_pkginfo name=\"citymap\" />\n<req_pkginfo name=\"tannix\" />\n<req_pkginfo name=\"viewer\" />\n"
        "<req_pkginfo name=\"viewer\" />\n<req_pkginfo name=\"viewer\" />\n\n",
        server.RequestBody("POST", "/filteredinfolist", 0));

    // Nothing changed: the list is asked for, no description is fetched.
    ASSERT_TRUE(Sync());
    EXPECT_EQ(2, server.CountRequests("GET", "/infolist"));
    EXPECT_EQ(1, server.CountRequests("POST", "/filteredinfolist"));

    // A new packet, a newer citymap, and addons withdrawn.
    CopyFileOrThrow(Fixture("extra/newpkt-1.info"), server.infoDir() + L"\\newpkt-1.info");
    CopyFileOrThrow(Fixture("extra/citymap-2023.3.info"), server.infoDir() + L"\\citymap-2023.3.info");
    ASSERT_TRUE(DeleteFileW((server.infoDir() + L"\\addons-0.9.info").c_str()));
    ASSERT_TRUE(Sync());
    EXPECT_EQ("<req_pkginfo name=\"citymap\" />\n<req_pkginfo name=\"newpkt\" />\n\n",
              server.RequestBody("POST", "/filteredinfolist", 1));
    EXPECT_EQ((std::set<std::string>{"viewer-2.0", "citymap-2023.3", "newpkt-1", "tannix-3.0", "ZephelWin32-2"}),
              Names(storage()->GetServerInfos()));
    EXPECT_FALSE(PathExists(dir(L"Repository\\Info\\addons-0.9.info")));
    EXPECT_TRUE(PathExists(dir(L"Repository\\Info\\citymap-2023.3.info")));
}

// The folders do not tell letter case apart: of two listed names that differ only in it, the
// first stays for good and the other is logged, instead of both overwriting one file and the
// packet coming and going with every synchronisation.
TEST_F(SyncTest, NamesThatDifferOnlyInLetterCaseKeepTheFirstAndLogTheOther) {
    enginetest::TestServer server;
    // Side by side only on the Unix side: through Wine the second copy would overwrite the first.
    ASSERT_EQ(0u, testsupport::RunUnix("cp '" + enginetest::FixtureUnix("casetwins/Karta-1.0.info") + "' '" +
                                       enginetest::FixtureUnix("casetwins/karta-1.0.info") + "' '" +
                                       testsupport::UnixPathOf(server.infoDir()) + "/'"));
    Build(server.url());
    std::set<std::string> expected = kNewest;
    expected.insert("Karta-1.0");
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(Sync());
        EXPECT_EQ(expected, Names(storage()->GetServerInfos()));
        EXPECT_EQ(1u, FilesIn(dir(L"Repository\\Info")).count(L"Karta-1.0.info"));
        EXPECT_EQ(0u, FilesIn(dir(L"Repository\\Info")).count(L"karta-1.0.info"));
        // Fetched once, with the first synchronisation.
        EXPECT_EQ(1, server.CountRequests("POST", "/filteredinfolist"));
    }
    EXPECT_EQ(std::string::npos, server.RequestBody("POST", "/filteredinfolist", 0).find("\"karta\""));
    const std::wstring log = testsupport::ReadUtf16Text(dir(L"Log\\update_service_log.txt"));
    EXPECT_NE(std::wstring::npos, log.find(L"Пакет karta-1.0 из списка сервера пропущен: его имя отличается от имени "
                                           L"пакета Karta-1.0 только регистром букв\r\n"))
        << testsupport::Ansi(log);
}

// Entries that cannot be files on Windows, among good ones: each is passed over with a line in the
// log naming it, and the good ones are synchronised and reach the lists. The bad names are put
// beside the others on the Unix side: through Wine most of them could not even be copied.
TEST_F(SyncTest, EntriesThatCannotBeFilesArePassedOverAndTheRestSynchronises) {
    enginetest::TestServer server;
    ASSERT_EQ(0u, testsupport::RunUnix("cp -r '" + enginetest::FixtureUnix("badnames") + "/.' '" +
                                       testsupport::UnixPathOf(server.infoDir()) + "/'"));
    Build(server.url());
    Install("repo/info/viewer-1.1.info", L"viewer-1.1.mark");
    const std::string longName = std::string(226, 'L') + "-1.0";
    std::set<std::wstring> expectedFiles;
    for (const std::string& n : kNewest) expectedFiles.insert(testsupport::Wide(n) + L".info");

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(Sync());
        EXPECT_EQ(kNewest, Names(storage()->GetServerInfos()));
        // Nothing else was written, in the folder or beside it.
        EXPECT_EQ(expectedFiles, FilesIn(dir(L"Repository\\Info")));
        EXPECT_FALSE(PathExists(dir(L"Repository\\evil-1.0.info")));

        // What the window shows: the new packets and the update of the installed one.
        std::vector<std::wstring> fresh;
        bool failed = true;
        central()->GetNewInstallsList(fresh, failed);
        EXPECT_FALSE(failed);
        EXPECT_EQ((std::vector<std::wstring>{dir(L"Repository\\Info\\ZephelWin32-2.info"),
                                             dir(L"Repository\\Info\\addons-0.9.info"),
                                             dir(L"Repository\\Info\\citymap-2023.2.info"),
                                             dir(L"Repository\\Info\\tannix-3.0.info")}),
                  fresh);
        std::vector<UpdatesInfoEntry> updates;
        failed = true;
        central()->GetUpdatesList(updates, failed);
        EXPECT_FALSE(failed);
        ASSERT_EQ(1u, updates.size());
        EXPECT_EQ(dir(L"Repository\\Info\\viewer-2.0.info"), updates[0].packet_info_path);
        EXPECT_TRUE(updates[0].isUpdate);
    }

    const std::wstring log = testsupport::ReadUtf16Text(dir(L"Log\\update_service_log.txt"));
    for (const std::string& listed : {std::string("..\\evil-1.0"), std::string("CON.b-1"), std::string("AUX .d-1"),
                                      std::string("COM1.c-1"), std::string("NUL.a-1"), longName}) {
        EXPECT_NE(std::wstring::npos, log.find(L"Пакет " + testsupport::Wide(listed) + L" из списка сервера пропущен: "))
            << listed << "\n" << testsupport::Ansi(log);
    }
    // Listed under good names, they name themselves badly.
    for (const char* own : {"..\\evil-1.0", "COM1.c-1"}) {
        EXPECT_NE(std::wstring::npos, log.find(L"Описание пакета " + testsupport::Wide(own) + L" пропущено: "))
            << own << "\n" << testsupport::Ansi(log);
    }
    EXPECT_EQ(std::wstring::npos, log.find(L"Синхронизация с сервером завершена с ошибками")) << testsupport::Ansi(log);
}

// A description whose file cannot be written (a folder with something in it stands at its name)
// is passed over with a line in the log; the others are kept, and once the folder is gone the next
// synchronisation fetches it.
TEST_F(SyncTest, ADescriptionThatCannotBeWrittenIsPassedOverUntilItCanBe) {
    enginetest::TestServer server;
    Build(server.url());
    const std::wstring planted = dir(L"Repository\\Info\\viewer-2.0.info");
    ASSERT_TRUE(CreateDirectoryW(planted.c_str(), nullptr));
    testsupport::WriteFileBytes(planted + L"\\keep", "x");

    ASSERT_TRUE(Sync());
    std::set<std::string> withoutViewer = kNewest;
    withoutViewer.erase("viewer-2.0");
    EXPECT_EQ(withoutViewer, Names(storage()->GetServerInfos()));
    EXPECT_EQ("x", testsupport::ReadFileBytes(planted + L"\\keep"));
    const std::wstring log = testsupport::ReadUtf16Text(dir(L"Log\\update_service_log.txt"));
    EXPECT_NE(std::wstring::npos, log.find(L"Описание пакета viewer-2.0 пропущено: ")) << testsupport::Ansi(log);

    testsupport::RemoveTree(planted);
    ASSERT_TRUE(Sync());
    EXPECT_EQ(kNewest, Names(storage()->GetServerInfos()));
    // Only viewer is asked for again (once for each version listed).
    EXPECT_EQ("<req_pkginfo name=\"viewer\" />\n<req_pkginfo name=\"viewer\" />\n<req_pkginfo name=\"viewer\" />\n\n",
              server.RequestBody("POST", "/filteredinfolist", 1));
}

// A reply that cannot be read as a whole still fails the synchronisation.
TEST_F(SyncTest, AReplyThatCannotBeReadFailsTheSynchronisation) {
    const struct {
        const char* what;
        const char* control;
    } cases[] = {
        {"a packet list without its closing empty line", "{\"routes\": {\"/infolist\": {\"body\": \"<rv_il full_name=\\\"a-1\\\" />\\n\"}}}"},
        {"descriptions cut short", "{\"routes\": {\"/filteredinfolist\": {\"body_hex\": \"0205\"}}}"},
        {"descriptions answered with an error", "{\"routes\": {\"/filteredinfolist\": {\"status\": 500}}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        enginetest::TestServer server;
        server.Control(c.control);
        Build(server.url());
        EXPECT_FALSE(Sync());
        EXPECT_TRUE(Names(storage()->GetServerInfos()).empty());
        std::vector<std::wstring> fresh(1);
        bool failed = false;
        central()->GetNewInstallsList(fresh, failed);
        EXPECT_TRUE(failed);
        EXPECT_TRUE(fresh.empty());
        core_.reset();
    }
}

// A full disk, made on the Unix side: a small file system filled to its last byte is mounted on
// the Repository folder (not on Info itself: a mount point at a data folder is refused as another
// volume), so that files can be created in Info but not written. (The log lies elsewhere.)
TEST_F(SyncTest, FullDiskFailsTheSynchronisationWithItsCauseAndLeavesNoEmptyDescription) {
    enginetest::TestServer server;
    Build(server.url());
    const std::string repository = testsupport::UnixPathOf(dir(L"Repository"));
    ASSERT_EQ(0u, testsupport::RunUnix("/bin/mount -t tmpfs -o size=64k orvan-full-disk '" + repository + "'"));
    struct Unmount {
        std::string folder;
        ~Unmount() { testsupport::RunUnix("/bin/umount -l '" + folder + "'"); }
    } unmount{repository};
    ASSERT_EQ(0u, testsupport::RunUnix("/bin/mkdir '" + repository + "/Info' '" + repository + "/Sign' '" + repository +
                                       "/Install'"));
    testsupport::RunUnix("/bin/dd if=/dev/zero of='" + repository + "/filler' bs=4096 2>/dev/null");
    ULARGE_INTEGER freeBytes = {}, total = {};
    ASSERT_TRUE(GetDiskFreeSpaceExW((dir(L"Repository\\Info") + L"\\").c_str(), &freeBytes, &total, nullptr));
    ASSERT_EQ(64u * 1024, total.QuadPart);
    ASSERT_EQ(0u, freeBytes.QuadPart);

    EXPECT_FALSE(Sync());
    // No description under its name (an empty one would pass for a description the server no
    // longer offers), none under a temporary name either.
    EXPECT_EQ(std::set<std::wstring>{}, FilesIn(dir(L"Repository\\Info")));
    EXPECT_TRUE(Names(storage()->GetServerInfos()).empty());
    const std::wstring log = testsupport::ReadUtf16Text(dir(L"Log\\update_service_log.txt"));
    EXPECT_NE(std::wstring::npos, log.find(L"Синхронизация с сервером завершена с ошибками: Не могу записать файл " +
                                           dir(L"Repository\\Info\\")))
        << testsupport::Ansi(log);
    EXPECT_NE(std::wstring::npos, log.find(L".info, ошибка 112\r\n")) << testsupport::Ansi(log);

    // Room again: the next synchronisation fetches what the failed one could not keep.
    ASSERT_EQ(0u, testsupport::RunUnix("/bin/rm '" + repository + "/filler'"));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(kNewest, Names(storage()->GetServerInfos()));
}

// A data folder taken away while the engine runs. A staging folder removed is made again at the
// next synchronisation, which is whole. One whose place something else took (a link, a file), and
// an Info folder replaced by a link, fail the synchronisation with a cause that names the folder:
// no description is deleted as stale, nothing is written or deleted where a link leads, and once
// the folder is back the next synchronisation is whole. Meanwhile the server moved citymap from
// 2023.2 to 2023.3.
TEST_F(SyncTest, AFolderTakenAwayWhileRunningIsMadeAgainOrFailsTheSynchronisationNamingIt) {
    enum Change { Removed, Link, File };
    const struct {
        const char* what;
        const wchar_t* folder;
        Change change;
    } cases[] = {
        {"staging folder removed", L"Staging", Removed},
        {"staging folder replaced by a link", L"Staging", Link},
        {"staging folder replaced by a file", L"Staging", File},
        {"Info folder replaced by a link to itself moved aside", L"Repository\\Info", Link},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        enginetest::TestServer server;
        Build(server.url());
        Install("repo/info/viewer-1.1.info", L"viewer-1.1.mark");
        ASSERT_TRUE(Sync());
        CopyFileOrThrow(Fixture("extra/citymap-2023.3.info"), server.infoDir() + L"\\citymap-2023.3.info");
        ASSERT_TRUE(DeleteFileW((server.infoDir() + L"\\citymap-2023.2.info").c_str()));

        testsupport::TempDir outside;
        const std::wstring folder = dir(c.folder);
        const std::string unixFolder = testsupport::UnixPathOf(folder);
        // The Info folder's descriptions move to where its link leads; the staging link leads to an
        // empty folder.
        const bool infoAside = c.change == Link && std::wstring(c.folder) != L"Staging";
        const std::wstring info = infoAside ? outside.file(L"Info") : dir(L"Repository\\Info");
        const std::set<std::wstring> infoBefore = FilesIn(dir(L"Repository\\Info"));
        std::string change = infoAside ? "mv '" + unixFolder + "' '" + testsupport::UnixPathOf(info) + "'"
                                       : "rm -rf '" + unixFolder + "'";
        if (c.change == Link)
            change += " && ln -s '" + testsupport::UnixPathOf(infoAside ? info : outside.path()) + "' '" + unixFolder + "'";
        if (c.change == File) change += " && echo x > '" + unixFolder + "'";
        ASSERT_EQ(0u, testsupport::RunUnix(change));
        const std::set<std::wstring> outsideBefore = FilesIn(outside.path());

        if (c.change == Removed) {
            ASSERT_TRUE(Sync());
            const DWORD attributes = GetFileAttributesW(folder.c_str());
            EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
        } else {
            EXPECT_FALSE(Sync());
            const std::wstring log = testsupport::ReadUtf16Text(dir(L"Log\\update_service_log.txt"));
            EXPECT_NE(std::wstring::npos,
                      log.find(L"Синхронизация с сервером завершена с ошибками: Папка " + folder + L" недоступна для записи: "))
                << testsupport::Ansi(log);
            // Nothing was deleted as stale (citymap-2023.2 stays), nothing written where a link leads.
            EXPECT_EQ(infoBefore, FilesIn(info));
            EXPECT_EQ(1u, infoBefore.count(L"citymap-2023.2.info"));
            EXPECT_EQ(outsideBefore, FilesIn(outside.path()));
            // The folder back as it was (the staging folder missing): the next synchronisation is whole.
            std::string back = "rm -f '" + unixFolder + "'";
            if (infoAside) back += " && mv '" + testsupport::UnixPathOf(info) + "' '" + unixFolder + "'";
            ASSERT_EQ(0u, testsupport::RunUnix(back));
            ASSERT_TRUE(Sync());
        }
        EXPECT_TRUE(PathExists(dir(L"Repository\\Info\\citymap-2023.3.info")));
        EXPECT_FALSE(PathExists(dir(L"Repository\\Info\\citymap-2023.2.info")));
        // Both lists hold the packets: the update of the installed one, and the new ones.
        std::vector<std::wstring> fresh;
        bool failed = true;
        central()->GetNewInstallsList(fresh, failed);
        EXPECT_FALSE(failed);
        EXPECT_NE(fresh.end(), std::find(fresh.begin(), fresh.end(), dir(L"Repository\\Info\\citymap-2023.3.info")));
        std::vector<UpdatesInfoEntry> updates;
        central()->GetUpdatesList(updates, failed);
        ASSERT_EQ(1u, updates.size());
        EXPECT_EQ(dir(L"Repository\\Info\\viewer-2.0.info"), updates[0].packet_info_path);
        EXPECT_TRUE(updates[0].isUpdate);
        // The next case starts from empty data folders.
        core_.reset();
        testsupport::RemoveTree(sandbox_.base());
    }
}

// Names in the staging folder taken by others (400 links to a file outside, as someone could plant
// them at the names this process will use) are passed over: every description is written, and
// nothing a link leads to changes.
TEST_F(SyncTest, StagingNamesTakenByOthersArePassedOverAndEveryDescriptionIsWritten) {
    enginetest::TestServer server;
    Build(server.url());
    testsupport::TempDir outside;
    testsupport::WriteFileBytes(outside.file(L"target"), "outside");
    // The next names this process gives, "<pid>-<n>.tmp".
    const std::wstring probe = StagingPathFor(dir(L"Repository\\Info\\probe.info"));
    ASSERT_TRUE(DeleteFileW(probe.c_str()));
    const std::wstring name = probe.substr(probe.find_last_of(L'\\') + 1);
    const std::string pid = testsupport::Ansi(name.substr(0, name.find(L'-')));
    const unsigned long next = std::stoul(name.substr(name.find(L'-') + 1)) + 1;
    ASSERT_EQ(0u, testsupport::RunUnix("cd '" + testsupport::UnixPathOf(dir(L"Staging")) + "' && for i in $(seq " +
                                       std::to_string(next) + " " + std::to_string(next + 399) + "); do ln -s '" +
                                       testsupport::UnixPathOf(outside.file(L"target")) + "' " + pid + "-$i.tmp; done"));
    struct Unlink {
        std::string folder;
        ~Unlink() { testsupport::RunUnix("find '" + folder + "' -type l -delete"); }
    } unlink{testsupport::UnixPathOf(dir(L"Staging"))};

    ASSERT_TRUE(Sync());
    EXPECT_EQ(kNewest, Names(storage()->GetServerInfos()));
    std::set<std::wstring> expectedFiles;
    for (const std::string& n : kNewest) expectedFiles.insert(testsupport::Wide(n) + L".info");
    EXPECT_EQ(expectedFiles, FilesIn(dir(L"Repository\\Info")));
    EXPECT_EQ("outside", testsupport::ReadFileBytes(outside.file(L"target")));
    EXPECT_EQ(400u, testsupport::ListFolder(dir(L"Staging")).size());
    const std::wstring log = testsupport::ReadUtf16Text(dir(L"Log\\update_service_log.txt"));
    EXPECT_EQ(std::wstring::npos, log.find(L"пропущено")) << testsupport::Ansi(log);
}

// A reply full of bad entries adds a bounded number of lines to the log: the first few of each
// kind are named, then one line says how many more were passed over; the good entries are taken.
TEST_F(SyncTest, TenThousandBadEntriesAddABoundedNumberOfLogLines) {
    enginetest::TestServer server;
    const int kBad = 10000;
    std::string list;
    for (const char* good : {"ZephelWin32-2", "addons-0.9", "citymap-2023.2", "tannix-3.0", "viewer-2.0"})
        list += "<rv_il full_name=\\\"" + std::string(good) + "\\\" />\\n";
    std::string deltas = "<rv_deltadesc pkg=\\\"viewer-2.0\\\" src_ver=\\\"1.1\\\" delta_size=\\\"30\\\" />\\n";
    for (int i = 0; i < kBad; ++i) {
        list += "<rv_il full_name=\\\"CON.x" + std::to_string(i) + "-1\\\" />\\n";
        deltas += "<rv_deltadesc pkg=\\\"..\\\\evil" + std::to_string(i) + "-2.0\\\" src_ver=\\\"1.1\\\" delta_size=\\\"9\\\" />\\n";
    }
    server.Control("{\"routes\": {\"/infolist\": {\"body\": \"" + list + "\\n\"}, \"/querydeltalist\": {\"body\": \"" +
                   deltas + "\\n\"}}}");
    Build(server.url());
    Install("repo/info/viewer-1.1.info", L"viewer-1.1.mark");
    StoreInstaller(L"shell", "viewer-1.1");

    ASSERT_TRUE(Sync());
    EXPECT_EQ(kNewest, Names(storage()->GetServerInfos()));
    int size = 0;
    ASSERT_TRUE(central()->GetDeltaSize("viewer-2.0-from-1.1", size));
    EXPECT_EQ(30, size);

    const std::wstring log = testsupport::ReadUtf16Text(dir(L"Log\\update_service_log.txt"));
    const auto count = [&log](const std::wstring& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::wstring::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(10u, count(L" из списка сервера пропущен: "));
    EXPECT_EQ(1u, count(L"Пакет CON.x0-1 из списка сервера пропущен: "));
    EXPECT_EQ(1u, count(L"Пакеты из списка сервера пропущены ещё: 9990 (в журнале названы первые 10)\r\n"));
    EXPECT_EQ(10u, count(L" из ответа сервера пропущены: "));
    EXPECT_EQ(1u, count(L"Сведения о дельта-пакете ..\\evil0-2.0-from-1.1 из ответа сервера пропущены: "));
    EXPECT_EQ(1u, count(L"Сведения о дельта-пакетах из ответа сервера пропущены ещё: 9990 (в журнале названы первые 10)\r\n"));
    EXPECT_LT(count(L"\r\n"), 30u) << testsupport::Ansi(log);
}

TEST_F(SyncTest, DescriptionLeftFromAnEarlierRunGoesWithTheSecondSync) {
    enginetest::TestServer server;
    Build(server.url());
    // The server stopped offering newpkt while the service was not running.
    CopyFileOrThrow(Fixture("extra/newpkt-1.info"), dir(L"Repository\\Info\\newpkt-1.info"));
    ASSERT_TRUE(Sync());
    EXPECT_TRUE(PathExists(dir(L"Repository\\Info\\newpkt-1.info")));  // the map was empty: nothing is stale
    EXPECT_EQ(1u, Names(storage()->GetServerInfos()).count("newpkt-1"));
    ASSERT_TRUE(Sync());
    EXPECT_FALSE(PathExists(dir(L"Repository\\Info\\newpkt-1.info")));
    EXPECT_EQ(kNewest, Names(storage()->GetServerInfos()));
}

TEST_F(SyncTest, DamagedDescriptionsOnDiskAreSkippedAndTheOthersLoad) {
    enginetest::TestServer server;
    Build(server.url());
    for (const char* name : {"Qux-1.info", "Quux-1.info", "Other-1.info"})
        CopyFileOrThrow(Fixture(std::string("client/") + name), dir(L"Repository\\Info\\") + testsupport::Wide(name));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(kNewest, Names(storage()->GetServerInfos()));
    // Not in the map, so not judged stale: they stay on disk.
    for (const wchar_t* name : {L"Qux-1.info", L"Quux-1.info", L"Other-1.info"})
        EXPECT_TRUE(PathExists(dir(L"Repository\\Info\\") + name));

    // A bad signature under Installed: the packet counts as not installed.
    Install("client/Qux-1.info", L"Qux-1.mark");
    Install("repo/info/viewer-1.0.info", L"A\\viewer-1.0.mark");
    Install("repo/info/viewer-2.0.info", L"A\\B\\viewer-2.0.mark");
    storage()->ReloadInstalled();
    EXPECT_FALSE(storage()->IsInstalled("Qux"));
    PacketId installed;
    ASSERT_TRUE(storage()->IsInstalled("viewer", &installed));
    EXPECT_EQ("2.0", installed.version);  // the deepest file is the newest
}

// A reload takes what it read before from files that did not change and reads again those that
// did; a description taken on receipt but lacking what the repository demands stays out of the
// map, as if its file had been read.
TEST_F(SyncTest, AReloadReadsAgainWhatChangedOnDiskAndHoldsReceivedDescriptionsToTheRules) {
    enginetest::TestServer server;
    CopyFileOrThrow(Fixture("extra/nosizes-1.info"), server.infoDir() + L"\\nosizes-1.info");
    Build(server.url());
    ASSERT_TRUE(Sync());
    EXPECT_EQ(kNewest, Names(storage()->GetServerInfos()));
    EXPECT_TRUE(PathExists(dir(L"Repository\\Info\\nosizes-1.info")));

    // The same size, a signature that no longer holds, and a time the reload cannot have seen.
    const std::wstring viewer = dir(L"Repository\\Info\\viewer-2.0.info");
    std::string bytes = testsupport::ReadFileBytes(viewer);
    bytes[bytes.size() - 20] ^= 1;
    testsupport::WriteFileBytes(viewer, bytes);
    {
        base::UniqueFileHandle file(CreateFileW(viewer.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
        FILETIME past = {0x2AC18000u, 0x01D5A9C2u};  // a day of 2020
        ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &past));
    }
    // viewer-2.0 is listed and in the map: not fetched, its file read again. nosizes, never in the
    // map, is asked for at every synchronisation.
    ASSERT_TRUE(Sync());
    EXPECT_EQ("<req_pkginfo name=\"nosizes\" />\n\n", server.RequestBody("POST", "/filteredinfolist", 1));
    std::set<std::string> withoutViewer = kNewest;
    withoutViewer.erase("viewer-2.0");
    EXPECT_EQ(withoutViewer, Names(storage()->GetServerInfos()));

    // Missing from the map, it is fetched again.
    ASSERT_TRUE(Sync());
    EXPECT_EQ(kNewest, Names(storage()->GetServerInfos()));
}

TEST_F(SyncTest, ServerDownSetsTheFailureFlagAndKeepsTheRepository) {
    Build(enginetest::ClosedPortUrl());
    for (const char* full : {"viewer-1.0", "viewer-1.1", "viewer-2.0", "addons-0.9"})
        CopyFileOrThrow(Fixture(std::string("repo/info/") + full + ".info"),
                        dir(L"Repository\\Info\\") + testsupport::Wide(full) + L".info");
    const std::set<std::wstring> before = FilesIn(dir(L"Repository\\Info"));
    central()->SetDeltaSize("viewer-2.0-from-1.0", 7);

    EXPECT_FALSE(Sync());
    EXPECT_NE(std::wstring::npos, testsupport::ReadUtf16Text(dir(L"Log\\update_service_log.txt"))
                                      .find(L"Синхронизация с сервером завершена с ошибками: "));
    EXPECT_EQ(before, FilesIn(dir(L"Repository\\Info")));
    // The maps were reloaded from disk all the same; the newest viewer won.
    EXPECT_EQ((std::set<std::string>{"viewer-2.0", "addons-0.9"}), Names(storage()->GetServerInfos()));
    std::vector<UpdatesInfoEntry> updates(1);
    bool failed = false;
    central()->GetUpdatesList(updates, failed);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(updates.empty());
    std::vector<std::wstring> fresh(1);
    failed = false;
    central()->GetNewInstallsList(fresh, failed);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(fresh.empty());
    EXPECT_FALSE(central()->IsUpdateForUpdaterExists());
    int size = 0;
    EXPECT_TRUE(central()->GetDeltaSize("viewer-2.0-from-1.0", size));  // a failed run leaves the map
    EXPECT_EQ(7, size);

    try {
        storage()->SyncWithServer();
        FAIL();
    } catch (const basalt::exception& e) {
        EXPECT_STREQ("error sync info", e.what());
    }
}

// A server whose name is Cyrillic (and a configuration that holds it in the ANSI code page, as the
// service wrote it before) fails the synchronisation, and the log says which name and why.
TEST_F(SyncTest, AServerNamedInCyrillicFailsTheSynchronisationAndTheLogSaysWhichNameAndWhy) {
    Build(L"http://обновления.рф/");
    EXPECT_EQ(L"http://обновления.рф/", core_->GetConfig()->GetConnectionSettings().server_url);
    EXPECT_FALSE(Sync());
    const std::wstring log = testsupport::ReadUtf16Text(dir(L"Log\\update_service_log.txt"));
    EXPECT_NE(std::wstring::npos,
              log.find(L"Синхронизация с сервером завершена с ошибками: Не могу запросить URL: сервер "
                       L"\"обновления.рф\": имя не в ASCII, а национальные доменные имена (IDN) не поддерживаются\r\n"))
        << testsupport::Ansi(log);
}

// A proxy that cannot be used is passed over and the requests go direct, as with none: the
// synchronisation succeeds, and the log says so once for each synchronisation.
TEST_F(SyncTest, AProxyThatCannotBeUsedIsPassedOverAndEachSynchronisationSaysSo) {
    const struct {
        const char* host;    // UTF-8, as the settings hold it; nullptr: no proxy
        const wchar_t* why;  // of the line; nullptr: no line
    } cases[] = {
        {u8"прокси.рф", L"прокси-сервер \"прокси.рф\" не использован: имя не в ASCII, а национальные доменные имена (IDN) "
                        L"не поддерживаются"},
        {"proxy example", L"прокси-сервер \"proxy example\" не использован: недопустимое имя"},
        {nullptr, nullptr},
    };
    enginetest::TestServer server;
    Build(server.url());
    const std::wstring logPath = dir(L"Log\\update_service_log.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "none");
        UpdateConfig* config = core_->GetConfig();
        config->SetSelProxyType(c.host ? 3 : 1);  // by hand, or none
        config->SetCustomProxyServer(c.host ? c.host : "");
        config->SetCustomProxyPort(3128);
        config->Save();
        const size_t logged = testsupport::ReadUtf16Text(logPath).size();
        const int direct = server.CountRequests("GET", "/infolist");  // a proxy's would name the whole URL
        ASSERT_TRUE(Sync());
        ASSERT_TRUE(Sync());
        EXPECT_EQ(direct + 2, server.CountRequests("GET", "/infolist"));
        const std::wstring log = testsupport::ReadUtf16Text(logPath).substr(logged);
        size_t lines = 0;
        for (size_t at = log.find(L"идёт напрямую"); at != std::wstring::npos; at = log.find(L"идёт напрямую", at + 1)) ++lines;
        EXPECT_EQ(c.why ? 2u : 0u, lines) << testsupport::Ansi(log);
        if (c.why) {
            EXPECT_NE(std::wstring::npos, log.find(L"Синхронизация с сервером идёт напрямую: " + std::wstring(c.why) + L"\r\n"))
                << testsupport::Ansi(log);
        }
    }
}

TEST_F(SyncTest, UpdateAndNewInstallListsWithDeltaSizes) {
    enginetest::TestServer server;
    Build(server.url());
    Install("repo/info/viewer-1.1.info", L"shell\\viewer-1.1.mark");          // older than the server's
    Install("repo/info/citymap-2023.2.info", L"maps\\citymap-2023.2.mark");   // the same as the server's
    Install("extra/addons-1.0.info", L"addons-1.0.mark");                      // newer than the server's
    StoreInstaller(L"shell", "viewer-1.0");
    StoreInstaller(L"shell\\old", "viewer-1.1");
    central()->SetDeltaSize("viewer-9-from-1", 1);

    ASSERT_TRUE(Sync());
    // One query, for the newest stored installer of the packet that has an update.
    std::string size_and_hash;
    {
        FileDigest d(0, "", "");
        const std::wstring msi = Fixture("repo/msi/viewer-1.1.msi");
        d.size = static_cast<int>(testsupport::ReadFileBytes(msi).size());
        d.hash_value = FileSha256Hex(testsupport::Ansi(msi));
        size_and_hash = "src_size=\"" + std::to_string(d.size) + "\" hash=\"sha256\" src_hash_value=\"" + d.hash_value + "\" ";
    }
    EXPECT_EQ("<req_deltadesc src_pkg=\"viewer-1.1\" " + size_and_hash + "/>\n\n",
              server.RequestBody("POST", "/querydeltalist", 0));
    int size = 0;
    EXPECT_FALSE(central()->GetDeltaSize("viewer-9-from-1", size));  // replaced by the replies
    ASSERT_TRUE(central()->GetDeltaSize("viewer-2.0-from-1.1", size));
    EXPECT_GT(size, 0);
    const int deltaSize = size;

    std::vector<UpdatesInfoEntry> updates;
    bool failed = true;
    central()->GetUpdatesList(updates, failed);
    EXPECT_FALSE(failed);
    ASSERT_EQ(3u, updates.size());  // in packet-name order: addons, citymap, viewer
    EXPECT_EQ(sandbox_.base() + L"\\Installed\\addons-1.0.mark", updates[0].packet_info_path);
    EXPECT_FALSE(updates[0].isUpdate);
    EXPECT_EQ(0, updates[0].delta_size);
    EXPECT_EQ(dir(L"Repository\\Info\\citymap-2023.2.info"), updates[1].packet_info_path);
    EXPECT_FALSE(updates[1].isUpdate);
    EXPECT_EQ(dir(L"Repository\\Info\\viewer-2.0.info"), updates[2].packet_info_path);
    EXPECT_TRUE(updates[2].isUpdate);
    EXPECT_EQ(deltaSize, updates[2].delta_size);

    std::vector<std::wstring> fresh;
    central()->GetNewInstallsList(fresh, failed);
    EXPECT_FALSE(failed);
    EXPECT_EQ((std::vector<std::wstring>{dir(L"Repository\\Info\\ZephelWin32-2.info"),
                                         dir(L"Repository\\Info\\tannix-3.0.info")}),
              fresh);

    // The updater: offered, not installed.
    EXPECT_EQ("ZephelWin32-2", central()->GetSelfPacket().GetFullName());
    EXPECT_TRUE(central()->IsUpdateForUpdaterExists());
    Install("client/ZephelWin32-2.mark", L"ZephelWin32-2.mark");
    storage()->ReloadInstalled();
    EXPECT_FALSE(central()->IsUpdateForUpdaterExists());
    DeleteFileW(dir(L"Installed\\ZephelWin32-2.mark").c_str());
    Install("client/ZephelWin32-1.mark", L"ZephelWin32-1.mark");
    storage()->ReloadInstalled();
    EXPECT_TRUE(central()->IsUpdateForUpdaterExists());

    // Without a stored installer no query goes out and the sizes are forgotten.
    testsupport::RemoveTree(dir(L"Repository\\Install\\shell"));
    ASSERT_TRUE(Sync());
    EXPECT_EQ(1, server.CountRequests("POST", "/querydeltalist"));
    EXPECT_FALSE(central()->GetDeltaSize("viewer-2.0-from-1.1", size));
    central()->GetUpdatesList(updates, failed);
    ASSERT_EQ(4u, updates.size());  // ZephelWin32-1 is installed now, and comes first
    EXPECT_EQ(dir(L"Repository\\Info\\ZephelWin32-2.info"), updates[0].packet_info_path);
    EXPECT_TRUE(updates[0].isUpdate);
    EXPECT_EQ(dir(L"Repository\\Info\\viewer-2.0.info"), updates[3].packet_info_path);
    EXPECT_TRUE(updates[3].isUpdate);
    EXPECT_EQ(0, updates[3].delta_size);

    // The server stops offering the updater.
    ASSERT_TRUE(DeleteFileW((server.infoDir() + L"\\ZephelWin32-2.info").c_str()));
    ASSERT_TRUE(Sync());
    EXPECT_FALSE(central()->IsUpdateForUpdaterExists());
    try {
        central()->GetSelfPacket();
        FAIL();
    } catch (const basalt::exception& e) {
        EXPECT_STREQ("В списке инфо-файлов нет пакета клиента обновлений", e.what());
    }
}

// A delta entry that names no delta is passed over with a line in the log; the others are kept.
TEST_F(SyncTest, ADeltaEntryThatNamesNoDeltaIsPassedOver) {
    enginetest::TestServer server;
    server.Control("{\"routes\": {\"/querydeltalist\": {\"body\": \""
                   "<rv_deltadesc pkg=\\\"viewer\\\" src_ver=\\\"1.1\\\" delta_size=\\\"10\\\" />\\n"
                   "<rv_deltadesc pkg=\\\"..\\\\evil-2.0\\\" src_ver=\\\"1.1\\\" delta_size=\\\"20\\\" />\\n"
                   "<rv_deltadesc pkg=\\\"viewer-2.0\\\" src_ver=\\\"1.1\\\" delta_size=\\\"30\\\" />\\n\\n\"}}}");
    Build(server.url());
    Install("repo/info/viewer-1.1.info", L"viewer-1.1.mark");
    StoreInstaller(L"shell", "viewer-1.1");
    ASSERT_TRUE(Sync());
    EXPECT_EQ(1, server.CountRequests("POST", "/querydeltalist"));
    int size = 0;
    ASSERT_TRUE(central()->GetDeltaSize("viewer-2.0-from-1.1", size));
    EXPECT_EQ(30, size);
    const std::wstring log = testsupport::ReadUtf16Text(dir(L"Log\\update_service_log.txt"));
    for (const wchar_t* delta : {L"viewer-from-1.1", L"..\\evil-2.0-from-1.1"})
        EXPECT_NE(std::wstring::npos, log.find(std::wstring(L"Сведения о дельта-пакете ") + delta +
                                               L" из ответа сервера пропущены: "))
            << testsupport::Ansi(delta) << "\n" << testsupport::Ansi(log);
}

TEST_F(SyncTest, ListsBeforeTheFirstSyncShowInstalledPacketsOnly) {
    Build(enginetest::ClosedPortUrl());
    Install("repo/info/viewer-1.1.info", L"viewer-1.1.mark");
    std::vector<UpdatesInfoEntry> updates;
    bool failed = true;
    central()->GetUpdatesList(updates, failed);
    EXPECT_FALSE(failed);
    ASSERT_EQ(1u, updates.size());
    EXPECT_EQ(dir(L"Installed\\viewer-1.1.mark"), updates[0].packet_info_path);
    EXPECT_FALSE(updates[0].isUpdate);
    std::vector<std::wstring> fresh;
    central()->GetNewInstallsList(fresh, failed);
    EXPECT_TRUE(fresh.empty());
    EXPECT_FALSE(central()->IsUpdateForUpdaterExists());
}

TEST_F(SyncTest, OneSynchronisationAtATimeAndTeardownWaitsForIt) {
    enginetest::TestServer server;
    // A slow packet list keeps the first run busy while the second start comes.
    server.Control("{\"routes\": {\"/infolist\": {\"throttle_ms\": 300, \"chunk_size\": 100}}}");
    Build(server.url());
    central()->StartSync();
    EXPECT_TRUE(central()->IsSyncInProgress());
    central()->StartSync();
    // Destroying the engine now waits for the run, which completes its work.
    core_.reset();
    EXPECT_EQ(1, server.CountRequests("GET", "/infolist"));
    EXPECT_EQ(1, server.CountRequests("POST", "/filteredinfolist"));
    EXPECT_TRUE(PathExists(dir(L"Repository\\Info\\viewer-2.0.info")));
}

TEST(InstallRepositoryTest, NewestStoredInstallerByNaturalOrderInAnyDepth) {
    enginetest::Sandbox sandbox;
    ServiceCore core(sandbox.roots());
    const std::wstring install = sandbox.base() + L"\\Repository\\Install";
    CreateDirectoryW((install + L"\\a").c_str(), nullptr);
    CreateDirectoryW((install + L"\\a\\b").c_str(), nullptr);
    for (const wchar_t* f : {L"\\Atlas-9.9.msi", L"\\a\\Atlas-10.0.msi", L"\\a\\b\\Atlas-2.msi", L"\\AtlasPro-20.msi",
                             L"\\a\\b\\Atlas-9.9.msi"})
        testsupport::WriteFileBytes(install + f, "x");
    InstallRepository* repo = core.GetInstallRepository();
    PacketId newest;
    ASSERT_TRUE(repo->FindNewestStoredMsi("Atlas", newest));
    EXPECT_EQ("Atlas-10.0", newest.GetFullName());
    EXPECT_FALSE(repo->FindNewestStoredMsi("Globe", newest));
    // The top folder comes before any subfolder.
    EXPECT_EQ(install + L"\\Atlas-9.9.msi", repo->GetStoredMsiPath("Atlas-9.9"));
    EXPECT_EQ(install + L"\\a\\b\\Atlas-2.msi", repo->GetStoredMsiPath("Atlas-2"));
    try {
        repo->GetStoredMsiPath("Atlas-3");
        FAIL();
    } catch (const basalt::exception& e) {
        EXPECT_EQ(std::string("Не найден MSI: Atlas-3.msi"), e.what());
    }
    // A stored file whose name is no full name fails the whole search.
    testsupport::WriteFileBytes(install + L"\\Atlas.msi", "x");
    EXPECT_THROW(repo->FindNewestStoredMsi("Atlas", newest), basalt::exception);
    // Names that could leave the folder never become a search.
    EXPECT_THROW(repo->FindNewestStoredMsi("..\\Atlas", newest), basalt::exception);
}

}  // namespace
