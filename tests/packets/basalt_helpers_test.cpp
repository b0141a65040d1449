// Folders, enumeration and the temporary-file guard on real files.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "basalt/fs.h"
#include "testsupport.h"

using testsupport::Ansi;
using testsupport::PathExists;
using testsupport::TempDir;
using testsupport::Wide;
using testsupport::WriteFileBytes;

TEST(Folders, CreateDirectoryRecursive) {
    TempDir dir;
    std::wstring deep = dir.path() + L"\\a\\b/c";
    EXPECT_TRUE(CreateDirectoryRecursive(deep));
    EXPECT_TRUE(FileExists(dir.path() + L"\\a\\b\\c"));
    EXPECT_TRUE(CreateDirectoryRecursive(deep));  // already there

    WriteFileBytes(dir.file(L"file"), "x");
    EXPECT_TRUE(CreateDirectoryRecursive(dir.file(L"file")));  // the system reports a file as existing

    // A file where a parent folder should be: the folder can never be created.
    EXPECT_FALSE(CreateDirectoryRecursive(dir.file(L"file") + L"\\sub"));
    EXPECT_FALSE(CreateDirectoryRecursive(L"nosep-\x0001"));
}

TEST(Folders, FileExistsCountsFolders) {
    TempDir dir;
    EXPECT_TRUE(FileExists(dir.path()));
    EXPECT_FALSE(FileExists(dir.file(L"missing")));
    WriteFileBytes(dir.file(L"f"), "");
    EXPECT_TRUE(FileExists(dir.file(L"f")));
}

namespace {
std::vector<std::string> Names(const std::vector<_finddata64i32_t>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}
}  // namespace

TEST(EnumFiles, FiltersByType) {
    TempDir dir;
    CreateDirectoryW(dir.file(L"sub1").c_str(), nullptr);
    CreateDirectoryW(dir.file(L"sub2").c_str(), nullptr);
    for (const wchar_t* f : {L"a.info", L"b.info", L"c.mark"}) WriteFileBytes(dir.file(f), "1234");
    std::string all = Ansi(dir.path()) + "\\*";
    using V = std::vector<std::string>;
    EXPECT_EQ((V{"a.info", "b.info", "c.mark", "sub1", "sub2"}), Names(EnumFiles::EnumSubFiles(all, 0)));
    EXPECT_EQ((V{"a.info", "b.info", "c.mark"}), Names(EnumFiles::EnumSubFiles(all, 1)));
    EXPECT_EQ((V{"sub1", "sub2"}), Names(EnumFiles::EnumSubFiles(all, 2)));
    EXPECT_EQ(V{}, Names(EnumFiles::EnumSubFiles(all, 7)));
    EXPECT_EQ((V{"a.info", "b.info"}), Names(EnumFiles::EnumSubFiles(Ansi(dir.path()) + "\\*.info", 1)));
    EXPECT_EQ(4, EnumFiles::EnumSubFiles(Ansi(dir.path()) + "\\a.info", 1).at(0).size);
    EXPECT_TRUE(EnumFiles::EnumSubFiles(Ansi(dir.path()) + "\\missing\\*", 0).empty());
    try {
        EnumFiles::EnumSubFiles("", 0);
        FAIL() << "no exception";
    } catch (const basalt::exception& e) {
        EXPECT_EQ(L"Пустой pattern в вызове EnumFiles::EnumSubFiles", Wide(e.what()));
    }
}

TEST(TempFilesGuard, DeletesUnlessDismissed) {
    TempDir dir;
    WriteFileBytes(dir.file(L"one"), "1");
    WriteFileBytes(dir.file(L"two"), "2");
    {
        TempFilesGuard guard;
        guard.AddFile(dir.file(L"one"));
        guard.AddFile(dir.file(L"one"));
        guard.AddFile(dir.file(L"never-created"));
    }
    EXPECT_FALSE(PathExists(dir.file(L"one")));
    {
        TempFilesGuard guard;
        guard.AddFile(dir.file(L"two"));
        guard.Dismiss();
    }
    EXPECT_TRUE(PathExists(dir.file(L"two")));
    // An exception leaving the scope is the case the guard exists for.
    try {
        TempFilesGuard guard;
        guard.AddFile(dir.file(L"two"));
        throw basalt::exception("failed");
    } catch (const basalt::exception&) {
        // Expected: the files must be gone once the exception has left the guard's scope.
    }
    EXPECT_FALSE(PathExists(dir.file(L"two")));
}

// What someone may leave at a name the service writes: nothing of it is followed. Under Wine
// only the Unix side can make a symbolic link; one to a file shows no reparse point there, one to
// a folder does.
class PlantedNameTest : public ::testing::Test {
protected:
    enum Planted { Nothing, PlainFile, ReadOnlyFile, EmptyFolder, FolderWithEntries, LinkToFile, LinkToFolder,
                   LinkToNothing };

    void SetUp() override {
        WriteFileBytes(outside_.file(L"target"), "outside");
        ASSERT_TRUE(CreateDirectoryW(outside_.file(L"folder").c_str(), nullptr));
        WriteFileBytes(outside_.file(L"folder\\inside"), "inside");
    }
    void TearDown() override {
        if (staging_set_) SetStagingFolder(dir_.path(), std::wstring());
        // Links first: under Wine deleting a link to a file by its name deletes the target. And
        // read-only files would stay behind.
        for (const std::wstring& link : links_) testsupport::RunUnix("rm -f '" + testsupport::UnixPathOf(link) + "'");
        testsupport::RunUnix("chmod -R u+w '" + testsupport::UnixPathOf(dir_.path()) + "'");
    }

    // A staging folder made in dir_ and set for it until the test ends.
    std::wstring UseStagingFolder() {
        const std::wstring staging = dir_.file(L"staging");
        EXPECT_TRUE(CreateDirectoryW(staging.c_str(), nullptr));
        SetStagingFolder(dir_.path(), staging);
        staging_set_ = true;
        return staging;
    }

    static bool IsLink(const std::wstring& at) {
        return testsupport::RunUnix("test -L '" + testsupport::UnixPathOf(at) + "'") == 0;
    }

    void Plant(Planted what, const std::wstring& at) {
        const auto link = [&](const std::string& target) {
            ASSERT_EQ(0u, testsupport::RunUnix("ln -s '" + target + "' '" + testsupport::UnixPathOf(at) + "'"));
            links_.push_back(at);
        };
        switch (what) {
        case Nothing: break;
        case PlainFile: WriteFileBytes(at, "old content"); break;
        case ReadOnlyFile:
            WriteFileBytes(at, "old content");
            ASSERT_TRUE(SetFileAttributesW(at.c_str(), FILE_ATTRIBUTE_READONLY));
            break;
        case EmptyFolder: ASSERT_TRUE(CreateDirectoryW(at.c_str(), nullptr)); break;
        case FolderWithEntries:
            ASSERT_TRUE(CreateDirectoryW(at.c_str(), nullptr));
            WriteFileBytes(at + L"\\entry", "entry");
            break;
        case LinkToFile: link(testsupport::UnixPathOf(outside_.file(L"target"))); break;
        case LinkToFolder: link(testsupport::UnixPathOf(outside_.file(L"folder"))); break;
        case LinkToNothing: link(testsupport::UnixPathOf(outside_.path()) + "/nothing"); break;
        }
    }

    // The objects outside are as they were, and nothing was made through a link to nothing.
    void ExpectOutsideUntouched() {
        EXPECT_EQ("outside", testsupport::ReadFileBytes(outside_.file(L"target")));
        EXPECT_EQ("inside", testsupport::ReadFileBytes(outside_.file(L"folder\\inside")));
        EXPECT_EQ(std::vector<std::wstring>{L"inside"}, testsupport::FileNames(outside_.file(L"folder")));
        EXPECT_FALSE(PathExists(outside_.file(L"nothing")));
    }

    struct Case {
        const char* what;
        Planted planted;
        const char* refusal;  // "" when the name is taken over
    };
    static std::vector<Case> Cases() {
        return {
            {"nothing", Nothing, ""},
            {"plain file", PlainFile, ""},
            {"read-only file", ReadOnlyFile, ""},
            {"empty folder", EmptyFolder, ""},
            {"folder with entries", FolderWithEntries, "стоит папка, которую не удаётся удалить"},
            {"link to a file outside", LinkToFile, "стоит ссылка"},
            {"link to a folder outside", LinkToFolder, "стоит ссылка"},
            {"link to nothing", LinkToNothing, "стоит объект, который не удаётся открыть"},
        };
    }
    std::string RefusalFor(const std::wstring& at, const char* refusal) {
        return Ansi(L"На месте файла ") + Ansi(at) + " " + refusal;
    }

    TempDir dir_;
    TempDir outside_;
    std::vector<std::wstring> links_;
    bool staging_set_ = false;
};

TEST_F(PlantedNameTest, FreshFileReplacesOrdinaryObjectsAndRefusesLinksWithoutFollowing) {
    int n = 0;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        const std::wstring at = dir_.file(L"name" + std::to_wstring(++n) + L".part");
        Plant(c.planted, at);
        std::string failure = testsupport::FailureOf([&] {
            base::UniqueFileHandle file = CreateFreshFile(at, GENERIC_WRITE, 0);
            ASSERT_TRUE(file);
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(file.get(), "new", 3, &written, nullptr));
        });
        if (*c.refusal == 0) {
            EXPECT_EQ("", failure);
            EXPECT_EQ("new", testsupport::ReadFileBytes(at));
        } else {
            EXPECT_EQ(0u, failure.find(RefusalFor(at, c.refusal))) << failure;
        }
        ExpectOutsideUntouched();
    }
}

// The move over the final name replaces whatever a rename replaces (a file, a link in place of
// one) without reaching what a link leads to; only what it cannot replace is looked at. Staged in
// a staging folder or beside the final name, the outcome is the same.
TEST_F(PlantedNameTest, PublishingMovesOverWhatARenameReplacesAndLooksOnlyWhenItCannot) {
    const std::wstring staging = dir_.file(L"staging");
    ASSERT_TRUE(CreateDirectoryW(staging.c_str(), nullptr));
    int n = 0;
    enum Mode { Beside, InStagingFolder, ThroughTheHandle };
    for (const Mode mode : {Beside, InStagingFolder, ThroughTheHandle}) {
        const bool staged = mode != Beside;
        SetStagingFolder(dir_.path(), staged ? staging : std::wstring());
        for (const Case& c : Cases()) {
            SCOPED_TRACE(std::string(mode == Beside ? "beside, " : mode == InStagingFolder ? "staging folder, " : "handle, ") +
                         c.what);
            const std::wstring final = dir_.file(L"file" + std::to_wstring(++n));
            std::unique_ptr<StagedFile> file;
            std::wstring from;
            if (mode == ThroughTheHandle) {
                file.reset(new StagedFile(final));
                ASSERT_TRUE(file->Handle());
                DWORD written = 0;
                ASSERT_TRUE(WriteFile(file->Handle(), "whole", 5, &written, nullptr));
                from = file->Path();
            } else {
                from = StagingPathFor(final);
                WriteFileBytes(from, "whole");
            }
            EXPECT_EQ(staged ? staging : dir_.path(), from.substr(0, from.find_last_of(L'\\')));
            Plant(c.planted, final);
            const std::string failure = testsupport::FailureOf([&] {
                if (file)
                    file->Publish();
                else
                    PublishStagedFile(from, final);
            });
            file.reset();
            if (c.planted == FolderWithEntries || c.planted == LinkToFolder) {
                EXPECT_EQ(0u, failure.find(RefusalFor(final, c.refusal))) << failure;
                // The staged file stays for its guard to remove; a staged handle takes it along.
                if (mode == ThroughTheHandle)
                    EXPECT_FALSE(PathExists(from));
                else
                    EXPECT_EQ("whole", testsupport::ReadFileBytes(from));
            } else {
                EXPECT_EQ("", failure);
                EXPECT_EQ("whole", testsupport::ReadFileBytes(final));
                EXPECT_FALSE(IsLink(final));
                EXPECT_FALSE(PathExists(from));
            }
            ExpectOutsideUntouched();
        }
    }
    // A staged file never published leaves nothing behind.
    std::wstring abandonedPath;
    {
        StagedFile abandoned(dir_.file(L"abandoned"));
        ASSERT_TRUE(abandoned.Handle());
        abandonedPath = abandoned.Path();
        EXPECT_TRUE(PathExists(abandonedPath));
    }
    EXPECT_FALSE(PathExists(abandonedPath));
    EXPECT_FALSE(PathExists(dir_.file(L"abandoned")));
    SetStagingFolder(dir_.path(), std::wstring());

    // What stands at a ".part" name beside the final one is never moved to the final name.
    for (const Case& c : Cases()) {
        if (c.planted == Nothing || c.planted == PlainFile || c.planted == ReadOnlyFile) continue;
        SCOPED_TRACE(std::string("at the .part name, ") + c.what);
        const std::wstring other = dir_.file(L"other" + std::to_wstring(++n));
        Plant(c.planted, StagingPathFor(other));
        EXPECT_NE("", testsupport::FailureOf([&] { PublishStagedFile(StagingPathFor(other), other); }));
        EXPECT_FALSE(PathExists(other));
        ExpectOutsideUntouched();
    }
}

// Each staging name is new in its folder, whoever asks; the folder of the deepest root serves, and
// clearing it takes the plain files a killed process left there and nothing a link leads to.
TEST_F(PlantedNameTest, StagingNamesAreNewAndClearingTakesOnlyPlainFiles) {
    const std::wstring staging = dir_.file(L"staging"), inner = dir_.file(L"inner"), innerStaging = dir_.file(L"inner\\st");
    for (const std::wstring& folder : {staging, inner, innerStaging}) ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    SetStagingFolder(dir_.path(), staging);
    SetStagingFolder(inner, innerStaging);
    std::vector<std::wstring> names;
    for (int i = 0; i < 3; ++i) names.push_back(StagingPathFor(dir_.file(L"same.info")));
    names.push_back(StagingPathFor(dir_.file(L"inner\\x.msi")));
    SetStagingFolder(inner, std::wstring());
    SetStagingFolder(dir_.path(), std::wstring());
    std::vector<std::wstring> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.end(), std::unique(sorted.begin(), sorted.end()));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0u, names[i].find(staging + L"\\")) << Ansi(names[i]);
    EXPECT_EQ(0u, names[3].find(innerStaging + L"\\")) << Ansi(names[3]);
    EXPECT_EQ(dir_.file(L"elsewhere.info.part"), StagingPathFor(dir_.file(L"elsewhere.info")));

    WriteFileBytes(names[0], "left by a kill");
    WriteFileBytes(names[1], "read-only");
    ASSERT_TRUE(SetFileAttributesW(names[1].c_str(), FILE_ATTRIBUTE_READONLY));
    Plant(LinkToFile, staging + L"\\link");
    Plant(FolderWithEntries, staging + L"\\folder");
    ClearStagingFolder(staging);
    std::vector<std::wstring> left;
    for (const testsupport::FolderEntry& entry : testsupport::ListFolder(staging)) left.push_back(entry.name);
    EXPECT_EQ((std::vector<std::wstring>{L"folder", L"link"}), left);
    EXPECT_TRUE(IsLink(staging + L"\\link"));
    ExpectOutsideUntouched();
}

// A staging name that someone else took is passed over for the next one, whatever stands there,
// and nothing that stands there is opened, replaced or removed: neither through a staged file
// written by its handle nor through a reserved staging path.
TEST_F(PlantedNameTest, StagingNamesTakenByOthersArePassedOverAndLeftAsTheyAre) {
    const std::wstring staging = UseStagingFolder();
    // The names this process gives next, "<pid>-<n>.tmp", all taken before it asks.
    const std::wstring first = StagingPathFor(dir_.file(L"first"));
    const std::wstring prefix = first.substr(0, first.rfind(L'-') + 1);
    unsigned long number = std::stoul(first.substr(prefix.size()));
    const Planted kinds[] = {PlainFile, ReadOnlyFile, EmptyFolder, FolderWithEntries, LinkToFile, LinkToFolder, LinkToNothing};
    std::vector<std::pair<Planted, std::wstring>> planted;
    for (int round = 0; round < 2; ++round) {
        for (const Planted what : kinds) {
            planted.emplace_back(what, prefix + std::to_wstring(++number) + L".tmp");
            Plant(what, planted.back().second);
        }
        ++number;  // the free name that each round ends with
    }

    std::wstring byHandle;
    EXPECT_EQ("", testsupport::FailureOf([&] {
        StagedFile file(dir_.file(L"by-handle"));
        ASSERT_TRUE(file.Handle());
        byHandle = file.Path();
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file.Handle(), "whole", 5, &written, nullptr));
        file.Publish();
    }));
    EXPECT_EQ(prefix + std::to_wstring(number - 8) + L".tmp", byHandle);
    EXPECT_EQ("whole", testsupport::ReadFileBytes(dir_.file(L"by-handle")));
    std::wstring byPath;
    EXPECT_EQ("", testsupport::FailureOf([&] { byPath = StagingPathFor(dir_.file(L"by-path")); }));
    EXPECT_EQ(prefix + std::to_wstring(number) + L".tmp", byPath);

    for (const auto& p : planted) {
        SCOPED_TRACE(Ansi(p.second));
        switch (p.first) {
        case PlainFile:
        case ReadOnlyFile: EXPECT_EQ("old content", testsupport::ReadFileBytes(p.second)); break;
        case EmptyFolder: EXPECT_TRUE(testsupport::ListFolder(p.second).empty()); break;
        case FolderWithEntries: EXPECT_EQ("entry", testsupport::ReadFileBytes(p.second + L"\\entry")); break;
        default: EXPECT_TRUE(IsLink(p.second)); break;
        }
    }
    ExpectOutsideUntouched();
}

// Clearing looks at the staging folder through a handle: a link to a folder and the mount point
// of another volume (under Wine both open as ordinary folders) are not the service's own, and
// nothing in them is deleted.
TEST_F(PlantedNameTest, ClearingDeletesNothingThroughALinkOrOnAMountPoint) {
    const std::wstring link = dir_.file(L"linked");
    Plant(LinkToFolder, link);
    std::string why;
    EXPECT_FALSE(ClearStagingFolder(link, &why));
    EXPECT_NE(std::string::npos, why.find(Ansi(link))) << why;
    ExpectOutsideUntouched();

    const std::wstring mounted = dir_.file(L"mounted");
    ASSERT_TRUE(CreateDirectoryW(mounted.c_str(), nullptr));
    const std::string unixMounted = testsupport::UnixPathOf(mounted);
    ASSERT_EQ(0u, testsupport::RunUnix("/bin/mount -t tmpfs -o size=64k orvan-staging '" + unixMounted + "'"));
    struct Unmount {
        std::string folder;
        ~Unmount() { testsupport::RunUnix("/bin/umount -l '" + folder + "'"); }
    } unmount{unixMounted};
    WriteFileBytes(mounted + L"\\kept", "kept");
    EXPECT_FALSE(ClearStagingFolder(mounted, &why));
    EXPECT_NE(std::string::npos, why.find(Ansi(mounted))) << why;
    EXPECT_EQ("kept", testsupport::ReadFileBytes(mounted + L"\\kept"));
}

// A staging folder that went while the program ran is made again for the next staged file; one
// whose place something else took fails the write with a cause that names the folder, and
// nothing is made where a link leads.
TEST_F(PlantedNameTest, AStagingFolderThatWentIsMadeAgainAndOneTakenOverFailsNamingIt) {
    const std::wstring staging = UseStagingFolder();
    const auto stage = [&](const wchar_t* name) {
        return testsupport::FailureOf([&] {
            StagedFile file(dir_.file(name));
            ASSERT_TRUE(file.Handle());
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(file.Handle(), "whole", 5, &written, nullptr));
            file.Publish();
        });
    };
    ASSERT_EQ("", stage(L"before"));  // the folder is in use from here on

    const std::string unixStaging = testsupport::UnixPathOf(staging);
    ASSERT_EQ(0u, testsupport::RunUnix("rm -rf '" + unixStaging + "'"));
    EXPECT_EQ("", stage(L"after-removal"));
    EXPECT_EQ("whole", testsupport::ReadFileBytes(dir_.file(L"after-removal")));
    EXPECT_TRUE(testsupport::ListFolder(staging).empty());
    const DWORD attributes = GetFileAttributesW(staging.c_str());
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));

    const struct {
        const char* what;
        Planted planted;
    } cases[] = {{"a link to a folder", LinkToFolder}, {"a file", PlainFile}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0u, testsupport::RunUnix("rm -rf '" + unixStaging + "'"));
        Plant(c.planted, staging);
        const std::string failure = stage(L"refused");
        EXPECT_NE(std::string::npos, failure.find(Ansi(staging))) << failure;
        EXPECT_NE(std::string::npos, testsupport::FailureOf([&] { StagingPathFor(dir_.file(L"refused")); }).find(Ansi(staging)));
        EXPECT_FALSE(PathExists(dir_.file(L"refused")));
        ExpectOutsideUntouched();
    }
}

// On a volume that cannot tell an object's final path, the handle decides: a file of one name is
// a file and is replaced, appended to and deleted as elsewhere; a reparse point or a second name
// of a file that may lie anywhere is refused.
TEST_F(PlantedNameTest, WithoutFinalPathsTheHandleTellsFilesFromLinks) {
    struct NoFinalPath {
        NoFinalPath() { SetFinalPathReaderForTests([](HANDLE, LPWSTR, DWORD, DWORD) -> DWORD { return 0; }); }
        ~NoFinalPath() { SetFinalPathReaderForTests(nullptr); }
    } noFinalPath;
    const std::wstring file = dir_.file(L"plain");
    WriteFileBytes(file, "old");
    EXPECT_EQ("", testsupport::FailureOf([&] { ClearFileName(file); }));
    EXPECT_FALSE(PathExists(file));

    const std::wstring log = dir_.file(L"log");
    WriteFileBytes(log, "old");
    base::UniqueFileHandle appended;
    EXPECT_EQ("", testsupport::FailureOf([&] { appended = OpenOrCreatePlainFile(log, GENERIC_WRITE, 0); }));
    EXPECT_TRUE(appended);
    appended.reset();
    EXPECT_EQ("", testsupport::FailureOf([&] { CreateFreshFile(log, GENERIC_WRITE, 0); }));
    EXPECT_EQ("", testsupport::ReadFileBytes(log));
    EXPECT_TRUE(RemovePlainFile(log));
    EXPECT_FALSE(PathExists(log));

    const std::wstring second = dir_.file(L"second-name");
    ASSERT_TRUE(CreateHardLinkW(second.c_str(), outside_.file(L"target").c_str(), nullptr));
    EXPECT_EQ(0u, testsupport::FailureOf([&] { ClearFileName(second); }).find(RefusalFor(second, "стоит ссылка")));
    EXPECT_EQ(0u, testsupport::FailureOf([&] { OpenOrCreatePlainFile(second, GENERIC_WRITE, 0); })
                      .find(RefusalFor(second, "стоит ссылка")));
    EXPECT_TRUE(PathExists(second));

    const std::wstring folderLink = dir_.file(L"folder-link");
    Plant(LinkToFolder, folderLink);
    EXPECT_NE("", testsupport::FailureOf([&] { ClearFileName(folderLink); }));
    EXPECT_TRUE(IsLink(folderLink));
    ExpectOutsideUntouched();
}

TEST_F(PlantedNameTest, TheGuardDeletesPlainFilesOnlyAndAppendingRefusesLinks) {
    int n = 0;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        const std::wstring at = dir_.file(L"guarded" + std::to_wstring(++n));
        Plant(c.planted, at);
        { TempFilesGuard guard; guard.AddFile(at); }
        // A plain file goes, read-only or not; a folder, empty or not, stays; a link stays.
        switch (c.planted) {
        case Nothing:
        case PlainFile:
        case ReadOnlyFile: EXPECT_FALSE(PathExists(at)); break;
        case EmptyFolder:
        case FolderWithEntries: EXPECT_TRUE(PathExists(at)); break;
        default: EXPECT_TRUE(IsLink(at));
        }
        ExpectOutsideUntouched();
    }

    for (const Case& c : Cases()) {
        SCOPED_TRACE(std::string("appending, ") + c.what);
        const std::wstring at = dir_.file(L"log" + std::to_wstring(++n));
        Plant(c.planted, at);
        base::UniqueFileHandle file;
        const std::string failure = testsupport::FailureOf([&] { file = OpenOrCreatePlainFile(at, GENERIC_WRITE, 0); });
        if (file) {
            DWORD written = 0;
            EXPECT_NE(INVALID_SET_FILE_POINTER, SetFilePointer(file.get(), 0, nullptr, FILE_END));
            EXPECT_TRUE(WriteFile(file.get(), "+", 1, &written, nullptr));
            file.reset();
        }
        switch (c.planted) {
        case Nothing:
        case EmptyFolder:
            EXPECT_EQ("", failure);
            EXPECT_EQ("+", testsupport::ReadFileBytes(at));
            break;
        case PlainFile:
            EXPECT_EQ("", failure);
            EXPECT_EQ("old content+", testsupport::ReadFileBytes(at));
            break;
        case ReadOnlyFile:
            // Kept, never replaced: Windows refuses to open it for writing (no handle, no
            // exception); under Wine on these machines it opens, and the byte is appended.
            EXPECT_EQ("", failure);
            EXPECT_EQ(0u, testsupport::ReadFileBytes(at).find("old content"));
            break;
        default:
            EXPECT_EQ(0u, failure.find(RefusalFor(at, c.refusal))) << failure;
        }
        ExpectOutsideUntouched();
    }

    // A second name of a file outside (a hard link): its final path is the name it was opened by,
    // and only its count of names gives it away. Appending refuses it; replacing it by a fresh file
    // only takes the name away from it, which leaves the file outside as it was.
    const std::wstring second = dir_.file(L"log-second-name");
    ASSERT_TRUE(CreateHardLinkW(second.c_str(), outside_.file(L"target").c_str(), nullptr)) << GetLastError();
    base::UniqueFileHandle appended;
    const std::string failure = testsupport::FailureOf([&] { appended = OpenOrCreatePlainFile(second, GENERIC_WRITE, 0); });
    if (appended) {
        DWORD written = 0;
        SetFilePointer(appended.get(), 0, nullptr, FILE_END);
        WriteFile(appended.get(), "+", 1, &written, nullptr);
        appended.reset();
    }
    EXPECT_EQ(RefusalFor(second, "стоит ссылка: у файла есть и другие имена (жёсткая ссылка)"), failure);
    ExpectOutsideUntouched();
    EXPECT_EQ("", testsupport::FailureOf([&] { CreateFreshFile(second, GENERIC_WRITE, 0); }));
    EXPECT_EQ("", testsupport::ReadFileBytes(second));
    ExpectOutsideUntouched();
}
