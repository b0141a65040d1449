// Folders, enumeration and the temporary-file guard on real files.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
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
