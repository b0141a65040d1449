// ".delta" files made by the packet tool (tests/packets/delta_fixtures.py): header reading,
// the source check, the rebuild, and what stays on disk after each failure.
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/owners.h"
#include "base/exception.h"
#include "basalt/fs.h"
#include "base/strings.h"
#include "delta_file.h"
#include "sign_file.h"
#include "testsupport.h"

using testsupport::Ansi;
using testsupport::PathExists;
using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;
using UpdateServerLib::CDeltaFile;

namespace {

std::wstring Fx(const std::string& name) { return testsupport::BinaryPath("tests/packets/delta_fixtures/" + name); }

std::string Key() { return ReadFileBytes(testsupport::FixturePath("keys/rsa_public_key")); }

// "basalt: msg", "badcast", "std: <type>" or "ok".
template <class Fn>
std::string Outcome(Fn fn) {
    try {
        fn();
    } catch (const basalt::exception& e) {
        return std::string("basalt: ") + e.what();
    } catch (const std::bad_cast&) {
        return "badcast";
    } catch (const std::runtime_error& e) {
        return std::string("runtime: ") + e.what();
    } catch (const std::exception&) {
        return "std";
    }
    return "ok";
}

// The names of the entries of a folder.
std::vector<std::wstring> Listing(const std::wstring& folder) {
    std::vector<std::wstring> names;
    for (const testsupport::FolderEntry& entry : testsupport::ListFolder(folder)) names.push_back(entry.name);
    return names;
}

// A delta copied into a scratch folder outside any staging folder: Apply writes its ".diff.part"
// beside it.
std::wstring CopyIn(const TempDir& dir, const std::string& name, const std::wstring& as = L"zet-2.0-from-1.0.delta") {
    std::wstring path = dir.file(as);
    WriteFileBytes(path, ReadFileBytes(Fx(name)));
    return path;
}

}  // namespace

TEST(DeltaFile, ReadsHeaderChecksSourceAndRebuilds) {
    TempDir dir;
    std::wstring path = CopyIn(dir, "good.delta");
    CDeltaFile delta(path, Key());
    EXPECT_EQ("zet-2.0-from-1.0", delta.GetFullName());
    EXPECT_EQ("zet-1.0", delta.GetSrcPackage());
    std::string oldBytes = ReadFileBytes(Fx("old.bin"));
    std::string newBytes = ReadFileBytes(Fx("new.bin"));
    EXPECT_EQ(static_cast<int>(oldBytes.size()), delta.GetSrcFile().size);
    EXPECT_EQ("sha256", delta.GetSrcFile().hash);
    EXPECT_EQ(FileSha256Hex(base::WideToAnsi(Fx("old.bin"))), delta.GetSrcFile().hash_value);
    EXPECT_EQ(static_cast<int>(newBytes.size()), delta.GetDstFile().size);
    EXPECT_EQ(FileSha256Hex(base::WideToAnsi(Fx("new.bin"))), delta.GetDstFile().hash_value);
    // The compressed diff starts right after the header's closing line.
    std::string content = ReadFileBytes(path);
    size_t end = content.find("</package_delta>\n");
    ASSERT_NE(std::string::npos, end);
    EXPECT_EQ(static_cast<int>(end + 17), delta.GetCompressedDiffOffset());

    EXPECT_EQ("ok", Outcome([&] { delta.CheckSource(Fx("old.bin")); }));

    // An output that already exists is replaced.
    std::wstring output = dir.file(L"zet-2.0.msi");
    WriteFileBytes(output, std::string(5000000, 'q'));
    delta.Apply(Fx("old.bin"), output);
    EXPECT_TRUE(newBytes == ReadFileBytes(output));
    EXPECT_FALSE(PathExists(path + L".diff.part"));
    EXPECT_EQ(2u, Listing(dir.path()).size());
}

TEST(DeltaFile, SourceCheckComparesSizeThenDigest) {
    CDeltaFile delta(Fx("good.delta"), Key());
    EXPECT_EQ("basalt: " + Ansi(L"неправильный хэш файла"), Outcome([&] { delta.CheckSource(Fx("old_changed.bin")); }));
    EXPECT_EQ("basalt: " + Ansi(L"неправильный размер файла"), Outcome([&] { delta.CheckSource(Fx("old_longer.bin")); }));
    std::string missing = Outcome([&] { delta.CheckSource(Fx("no-such.bin")); });
    EXPECT_EQ(0u, missing.find("basalt: " + Ansi(L"Не могу получить размер файла: "))) << missing;

    // A source of the right size that cannot be read for its digest: the size check passed,
    // so the file was opened and the hash function's own error comes out.
    TempDir dir;
    std::wstring locked = dir.file(L"locked.bin");
    WriteFileBytes(locked, ReadFileBytes(Fx("old.bin")));
    base::UniqueFileHandle held(CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held.valid());
    std::string outcome = Outcome([&] { delta.CheckSource(locked); });
    held.reset();
    EXPECT_NE("ok", outcome);
    EXPECT_EQ(std::string::npos, outcome.find(Ansi(L"неправильный размер")));
}

TEST(DeltaFile, BrokenFilesAreRefusedWhenRead) {
    const std::string badSignature = "basalt: " + Ansi(L"Подпись файла не подтверждена");
    struct Case {
        const char* file;
        std::string outcome;
    } cases[] = {
        {"flipped.delta", badSignature},
        {"other_key.delta", badSignature},
        {"omit_package_delta.delta", "basalt: " + Ansi(L"не найден элемент package_delta")},
        {"omit_full_name.delta", "basalt: " + Ansi(L"не найден элемент full_name")},
        {"empty_full_name.delta", "basalt: " + Ansi(L"не найден элемент full_name")},
        {"omit_src_package.delta", "basalt: " + Ansi(L"не найден элемент src_package")},
        {"omit_src_file.delta", "basalt: " + Ansi(L"не найден элемент src_file")},
        {"omit_dst_file.delta", "basalt: " + Ansi(L"не найден элемент dst_file")},
        {"omit_src_file_size.delta", "basalt: " + Ansi(L"не найден атрибут size")},
        {"omit_src_file_hash.delta", "basalt: " + Ansi(L"не найден атрибут hash")},
        {"omit_src_file_hash_value.delta", "basalt: " + Ansi(L"не найден атрибут hash_value")},
        {"omit_dst_file_size.delta", "basalt: " + Ansi(L"не найден атрибут size")},
        {"omit_dst_file_hash.delta", "basalt: " + Ansi(L"не найден атрибут hash")},
        {"omit_dst_file_hash_value.delta", "basalt: " + Ansi(L"не найден атрибут hash_value")},
        {"size_with_space.delta", "badcast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(c.outcome, Outcome([&] { CDeltaFile d(Fx(c.file), Key()); }));
    }
    std::string xml = Outcome([&] { CDeltaFile d(Fx("bad_xml.delta"), Key()); });
    EXPECT_EQ(0u, xml.find("basalt: " + Ansi(L"Ошибка при разборе XML: ") + "<?xml")) << xml;
    EXPECT_NE(std::string::npos, xml.find("<unclosed>"));
    std::string missing = Outcome([&] { CDeltaFile d(Fx("no-such.delta"), Key()); });
    EXPECT_EQ(0u, missing.find("basalt: ")) << missing;

    // A sign in front of the size is allowed, and the algorithm name is not compared.
    CDeltaFile plus(Fx("size_plus.delta"), Key());
    EXPECT_EQ(static_cast<int>(ReadFileBytes(Fx("old.bin")).size()), plus.GetSrcFile().size);
    EXPECT_EQ("SHA-256", plus.GetSrcFile().hash);
}

TEST(DeltaFile, FailedRebuildLeavesNeitherOutputNorDiff) {
    struct Case {
        const char* file;
        std::string outcome;  // "std" for the decompressor's own exceptions
    } cases[] = {
        {"crlf_end.delta", "std"},
        {"gzip_crc.delta", "std"},
        {"gzip_length.delta", "std"},
        {"gzip_truncate.delta", "std"},
        {"gzip_header.delta", "std"},
        {"gzip_deflate.delta", "std"},
        {"gzip_empty.delta", "std"},
        {"gzip_notgzip.delta", "std"},
        {"diff_corrupted.delta", "basalt: Diff file corrupted"},
        {"diff_source_past_end.delta", "runtime: read beyond EOF"},
        {"diff_bad_magic.delta", "basalt: Invalid diff file format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        std::wstring path = CopyIn(dir, c.file);
        std::wstring output = dir.file(L"zet-2.0.msi");
        WriteFileBytes(output, "an older file at the output path");
        CDeltaFile delta(path, Key());
        std::string outcome = Outcome([&] { delta.Apply(Fx("old.bin"), output); });
        // Crypto++'s exceptions are std::exception, never basalt::exception.
        if (c.outcome == "std")
            EXPECT_TRUE(outcome == "std" || outcome.compare(0, 9, "runtime: ") == 0) << outcome;
        else
            EXPECT_EQ(c.outcome, outcome);
        EXPECT_FALSE(PathExists(output));
        EXPECT_FALSE(PathExists(path + L".diff.part"));
        EXPECT_EQ(1u, Listing(dir.path()).size());
    }

    // The header's end followed by CR LF is not found: the object exists but has no diff.
    EXPECT_EQ(-1, CDeltaFile(Fx("crlf_end.delta"), Key()).GetCompressedDiffOffset());

    // A source that cannot be opened.
    TempDir dir;
    std::wstring path = CopyIn(dir, "good.delta");
    CDeltaFile delta(path, Key());
    EXPECT_EQ("runtime: invalid handle", Outcome([&] { delta.Apply(dir.file(L"missing.msi"), dir.file(L"out.msi")); }));
    EXPECT_EQ(1u, Listing(dir.path()).size());
}

// Deltas whose header, gzip data or diff were damaged at random and then signed again, so that
// every one gets past the signature. mutants.txt says for each what a success must give: the
// target ("new"), the one result the damaged diff defines (its SHA-256), or nothing ("error").
// Nothing may crash, and nothing but the delta may stay in its folder after a failure.
TEST(DeltaFile, SignedMutantsEndInAnExceptionOrTheCorrectResult) {
    std::ifstream list(base::WideToAnsi(Fx("mutants/mutants.txt")).c_str());
    ASSERT_TRUE(list.good());
    const std::string key = Key();
    const std::string target = ReadFileBytes(Fx("new_small.bin"));
    TempDir dir;
    int count = 0, rebuilt = 0;
    std::string name, expect;
    while (list >> name >> expect) {
        ++count;
        std::wstring path = CopyIn(dir, "mutants/" + name + ".delta");
        std::wstring output = dir.file(L"zet-2.0.msi");
        std::string outcome = Outcome([&] {
            CDeltaFile delta(path, key);
            delta.Apply(Fx("old_small.bin"), output);
        });
        std::vector<std::wstring> left = Listing(dir.path());
        if (outcome == "ok") {
            ++rebuilt;
            ASSERT_NE("error", expect) << name << " was rebuilt although its diff is broken";
            if (expect == "new")
                ASSERT_TRUE(target == ReadFileBytes(output)) << name;
            else
                ASSERT_EQ(expect, FileSha256Hex(base::WideToAnsi(output))) << name;
            ASSERT_EQ(2u, left.size()) << name;
            DeleteFileW(output.c_str());
        } else {
            ASSERT_TRUE(expect == "error" || expect == "new") << name << " failed: " << outcome;
            ASSERT_EQ(1u, left.size()) << name << " left files behind after " << outcome;
        }
        DeleteFileW(path.c_str());
    }
    EXPECT_EQ(600, count);
    EXPECT_GT(rebuilt, 50);
}
