/*
 * Tests how the repository layout turns a program path and a data root into fixed folders and file
 * names, and whether it refuses packet names that could point outside those folders. Each test
 * builds its layout over TempDir folders, except the one for the machine defaults, which reads the
 * real module path and the common application data folder. Building a layout makes its data
 * folders at once, so later checks only test that they exist.
 */
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include "base/exception.h"
#include "repository_layout.h"
#include "testsupport.h"

using testsupport::PathExists;
using testsupport::TempDir;

namespace {

// The size check comes first so that s.size() - tail.size() cannot wrap around; for example, s
// "abc" and tail "bc" compare from position 1 over 2 characters.
bool EndsWith(const std::wstring& s, const std::wstring& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A missing path gives INVALID_FILE_ATTRIBUTES and so counts as no folder, the same as a plain
// file.
bool IsFolder(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(RepositoryLayoutTest, FreshDataRootGetsEveryFolderAndTheProgramFolderFiles) {
    TempDir program, data;
    // The first root is the program file itself; the program-folder paths below are derived from
    // its folder.
    LayoutRoots roots{program.file(L"Tannix.exe"), data.path()};
    RepositoryLayout layout(roots);

    const std::wstring base = data.path() + L"\\Orvan\\OrvanUpdate";
    EXPECT_EQ(base + L"\\Installed", layout.GetInstalledDir());
    EXPECT_EQ(base + L"\\Repository\\Info", layout.GetInfoDir());
    EXPECT_EQ(base + L"\\Temp", layout.GetTempDir());
    EXPECT_EQ(base + L"\\Repository\\Sign", layout.GetSignDir());
    EXPECT_EQ(base + L"\\Repository\\Install", layout.GetInstallDir());
    EXPECT_EQ(base + L"\\Log\\update_service_log.txt", layout.GetLogFilePath());
    // The Log folder has no getter of its own, so it is checked through the log file's parent
    // path.
    for (const std::wstring& dir : {layout.GetInstalledDir(), layout.GetInfoDir(), layout.GetTempDir(),
                                    layout.GetSignDir(), layout.GetInstallDir(), base + L"\\Log"})
        EXPECT_TRUE(IsFolder(dir)) << testsupport::Ansi(dir);

    EXPECT_EQ(program.file(L"Tannix.exe"), layout.GetExePath());
    EXPECT_EQ(program.file(L"Velcor.exe"), layout.GetUiProgramPath());
    EXPECT_EQ(program.file(L"OrvanUpdate.config"), layout.GetConfigPath());
    EXPECT_EQ(program.file(L"rsa_public_key"), layout.GetPublicKeyPath());

    // Built again over existing folders: nothing fails, a file standing for a folder stays a file.
    testsupport::RemoveTree(layout.GetTempDir());
    // A plain file now stands at Temp's path, so the second layout must tolerate it rather than
    // fail or replace it.
    testsupport::WriteFileBytes(layout.GetTempDir(), "not a folder");
    RepositoryLayout again(roots);
    EXPECT_FALSE(IsFolder(again.GetTempDir()));
    EXPECT_TRUE(PathExists(again.GetTempDir()));
}

// A symbolic link (Wine's only reparse point, made on the Unix side) at "Repository": the folders
// below it are not made through it; the others are.
TEST(RepositoryLayoutTest, NothingIsCreatedInsideALink) {
    TempDir program, data, elsewhere;
    const std::wstring update = data.path() + L"\\Orvan\\OrvanUpdate";
    ASSERT_TRUE(CreateDirectoryW((data.path() + L"\\Orvan").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(update.c_str(), nullptr));
    const std::string link = testsupport::UnixPathOf(update) + "/Repository";
    ASSERT_EQ(0u, testsupport::RunUnix("ln -s '" + testsupport::UnixPathOf(elsewhere.path()) + "' '" + link + "'"));
    RepositoryLayout layout(LayoutRoots{program.file(L"Tannix.exe"), data.path()});
    // The link's target stays empty, so nothing under Repository was made through the link.
    EXPECT_TRUE(testsupport::ListFolder(elsewhere.path()).empty());
    EXPECT_TRUE(IsFolder(layout.GetTempDir()));
    EXPECT_TRUE(IsFolder(layout.GetInstalledDir()));
    EXPECT_EQ(0u, testsupport::RunUnix("rm '" + link + "'"));
}

TEST(RepositoryLayoutTest, MachineDefaultsAreTheModuleAndTheCommonAppDataFolder) {
    // The default constructor takes no roots, so it falls back to this process's module and
    // CSIDL_COMMON_APPDATA.
    RepositoryLayout layout;
    wchar_t module[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    wchar_t common[MAX_PATH + 1] = {};
    ASSERT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common));
    EXPECT_EQ(std::wstring(module), layout.GetExePath());
    EXPECT_EQ(std::wstring(common) + L"\\Orvan\\OrvanUpdate\\Repository\\Info", layout.GetInfoDir());
    std::wstring folder(module);
    // Cutting at the last backslash leaves the module's folder, where the configuration file is
    // expected.
    folder.resize(folder.find_last_of(L'\\'));
    EXPECT_EQ(folder + L"\\OrvanUpdate.config", layout.GetConfigPath());
}

TEST(RepositoryLayoutTest, PacketFileNames) {
    TempDir program, data;
    RepositoryLayout layout(LayoutRoots{program.file(L"Tannix.exe"), data.path()});
    // Three parts name a delta from version 1 to 2 (Foo-2-from-1); two parts name a whole packet
    // (Foo-2).
    const PacketId delta("Foo", "2", "1");
    const PacketId whole("Foo", "2");
    EXPECT_TRUE(EndsWith(layout.GetDownloadFilePath(delta), L"\\Temp\\Foo-2-from-1.delta"));
    EXPECT_TRUE(EndsWith(layout.GetDownloadFilePath(whole), L"\\Temp\\Foo-2.msiz"));
    EXPECT_TRUE(EndsWith(layout.GetMsiFilePath(whole), L"\\Temp\\Foo-2.msi"));
    EXPECT_TRUE(EndsWith(layout.GetSignFilePath(whole), L"\\Repository\\Sign\\Foo-2.sign"));
    EXPECT_TRUE(EndsWith(layout.GetSignFilePath(delta), L"\\Repository\\Sign\\Foo-2-from-1.sign"));
    // Position 0 means the sign file path begins with the sign folder itself.
    EXPECT_EQ(0u, layout.GetSignFilePath(whole).find(layout.GetSignDir()));
}

TEST(RepositoryLayoutTest, FullNamesThatCouldLeaveTheirFolderAreRefused) {
    TempDir program, data;
    RepositoryLayout layout(LayoutRoots{program.file(L"Tannix.exe"), data.path()});
    // Each entry either carries a separator, a drive prefix or "..", or has a character that
    // Windows does not allow in a file name (a quote, a control character, a wildcard, an angle
    // bracket or a pipe).
    const PacketId bad[] = {
        PacketId("..\\..\\evil", "1"), PacketId("evil", "1/../../x"), PacketId("C:evil", "1"),
        PacketId("Foo", "1", "..\\..\\x"), PacketId("Fo\"o", "1"), PacketId("Foo", std::string("1\x01", 2)),
        PacketId("Foo", "1\n"), PacketId("Foo", "1*"), PacketId("Foo", "1?"), PacketId("Foo", "<1>"),
        PacketId("Foo", "1|2"),
    };
    for (const PacketId& id : bad) {
        SCOPED_TRACE(id.GetFullName());
        // All three path getters must refuse the name, not only one of them.
        EXPECT_THROW(layout.GetSignFilePath(id), basalt::exception);
        EXPECT_THROW(layout.GetDownloadFilePath(id), basalt::exception);
        EXPECT_THROW(layout.GetMsiFilePath(id), basalt::exception);
    }
    // A name from a COM client that Windows would take for a device, or that ends in a dot or
    // blank, names no file either.
    for (const char* name : {"", ".", "..", "CON.b-1", "AUX .d-1", "com1.c-1", "NUL.a-1", "Foo-1.", "Foo-1 "})
        EXPECT_THROW(RepositoryLayout::CheckFullNameForPath(name), basalt::exception) << name;
    // Dots inside a name are ordinary; so are Cyrillic letters in the ANSI code page.
    for (const char* name : {"Foo-1.2.3", "Foo-1..2", "Foo-2-from-1.0-beta", "Карты-1.0", "a b-1 2"})
        EXPECT_NO_THROW(RepositoryLayout::CheckFullNameForPath(name)) << name;
    // The message is checked exactly: a fixed text followed by the rejected name as it was given.
    try {
        RepositoryLayout::CheckFullNameForPath("x\\y");
        FAIL();
    } catch (const basalt::exception& e) {
        EXPECT_EQ(std::string("Недопустимое полное имя пакета: x\\y"), e.what());
    }
}

}  // namespace
