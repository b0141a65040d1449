// The file objects, cursors and whole-file utilities on real files in a scratch folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/owners.h"
#include "base/exception.h"
#include "basalt/file.h"
#include "basalt/file_utils.h"
#include "testsupport.h"

using testsupport::Ansi;
using testsupport::FailureOf;
using testsupport::TempDir;
using testsupport::Wide;
using testsupport::WriteFileBytes;

namespace {

// Builds n characters that cycle through '0' to '9', so any slice can be predicted: Digits(12) is
// "012345678901", and in Digits(1000) the ten bytes at offset 100 are "0123456789".
std::string Digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + i % 10);
    return s;
}

}  // namespace

// A missing path and an INVALID_HANDLE_VALUE handle fail in the constructor with the same "invalid
// handle" message, so no object ever wraps a bad handle.
TEST(FileWin32, OpeningMissingFileThrowsInvalidHandle) {
    TempDir dir;
    EXPECT_EQ("invalid handle", FailureOf([&] { basalt::file_read_win32 f(dir.file(L"missing").c_str()); }));
    EXPECT_EQ("invalid handle", FailureOf([&] { basalt::file_write_win32 f(INVALID_HANDLE_VALUE); }));
}

// read_at returns short counts instead of failing: in the six-byte "abcdef", offset 4 asking for 8
// gives 2 ("ef"), and offset 6 or 100 gives 0. read_exact turns any short count into "read beyond
// EOF".
TEST(FileWin32, ReadAtEndGivesZeroButExactReadThrows) {
    TempDir dir;
    WriteFileBytes(dir.file(L"f"), "abcdef");
    basalt::file_read_win32 f(dir.file(L"f").c_str());
    char buf[8] = {};
    EXPECT_EQ(2u, f.read_at(4, buf, 8));
    EXPECT_EQ("ef", std::string(buf, 2));
    EXPECT_EQ(0u, f.read_at(6, buf, 1));
    EXPECT_EQ(0u, f.read_at(100, buf, 1));
    EXPECT_EQ(3u, basalt::read_exact(f, 1, buf, 3));
    EXPECT_EQ("bcd", std::string(buf, 3));
    EXPECT_EQ("read beyond EOF", FailureOf([&] { basalt::read_exact(f, 6, buf, 1); }));
}

// Offsets from 0x80000000 up fail with "can't seek" even on a three-byte file, so usable offsets
// stay below 2 GiB.
TEST(FileWin32, OffsetsAtOrBeyondTwoGiBCannotSeek) {
    TempDir dir;
    WriteFileBytes(dir.file(L"f"), "abc");
    basalt::file_read_win32 f(dir.file(L"f").c_str());
    char buf[4];
    for (uint32_t offset : {0x80000000u, 0xFFFFFFFFu})
        EXPECT_EQ("can't seek", FailureOf([&] { f.read_at(offset, buf, 1); })) << offset;
}

// While the reader is open, a second reader that allows reading opens, but a writer does not,
// because the reader's sharing admits reading only.
TEST(FileWin32, ReaderOpensSharedForReadingOnly) {
    TempDir dir;
    WriteFileBytes(dir.file(L"f"), "abc");
    basalt::file_read_win32 f(dir.file(L"f").c_str());
    base::UniqueFileHandle reader(
        CreateFileW(dir.file(L"f").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(reader.valid());
    base::UniqueFileHandle writer(CreateFileW(dir.file(L"f").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(writer.valid());
}

// Copies share one handle: the copy still reads after the original is destroyed. The file can be
// deleted only after the last copy leaves the scope.
TEST(FileWin32, CopiesShareTheHandleUntilTheLastGoes) {
    TempDir dir;
    WriteFileBytes(dir.file(L"f"), "hello");
    char buf[5];
    {
        auto first = std::make_unique<basalt::file_read_win32>(dir.file(L"f").c_str());
        basalt::file_read_win32 second = *first;
        first.reset();
        EXPECT_EQ(5u, basalt::read_exact(second, 0, buf, 5));
        EXPECT_EQ("hello", std::string(buf, 5));
        // Still open: the file cannot be deleted while the reader denies delete sharing.
        EXPECT_FALSE(DeleteFileW(dir.file(L"f").c_str()));
    }
    EXPECT_TRUE(DeleteFileW(dir.file(L"f").c_str()));
}

// One writer object over a read-write handle serves both a writing cursor and a reading cursor,
// and each cursor keeps its own position: the reader starts at 0 although the writer stands at 7.
TEST(FileWin32, WriterAndSequentialCursors) {
    TempDir dir;
    HANDLE h = CreateFileW(dir.file(L"out").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_NORMAL, nullptr);
    basalt::file_write_win32 out(h);
    basalt::sequential_writer<basalt::file_write_win32> w(out);
    w.write("abc", 3);
    w.write("defg", 4);
    EXPECT_EQ(7u, w.position());

    basalt::sequential_reader<basalt::file_read_win32> r(out);
    char buf[8] = {};
    // After 4 of the 7 bytes, only 3 remain for the request of 5 that follows.
    r.read(buf, 4);
    EXPECT_EQ("abcd", std::string(buf, 4));
    EXPECT_EQ("read beyond EOF", FailureOf([&] { r.read(buf, 5); }));
    // The short count has moved the position before the exception left.
    EXPECT_EQ(7u, r.position());
}

// The window is offsets 100 to 109. The eleventh byte is refused although the file goes on for 890
// more.
TEST(FileWin32, RangeReaderStopsAtItsWindowWhereTheFileGoesOn) {
    TempDir dir;
    std::string content = Digits(1000);
    WriteFileBytes(dir.file(L"f"), content);
    basalt::file_read_win32 f(dir.file(L"f").c_str());
    basalt::range_reader<basalt::file_read_win32> r(f, 100, 10);
    char buf[10];
    EXPECT_EQ(10u, r.read(buf, 10));
    EXPECT_EQ(content.substr(100, 10), std::string(buf, 10));
    EXPECT_EQ("read beyond EOF", FailureOf([&] { r.read(buf, 1); }));
}

// A window that starts at 0xFFFFFFF0 and is 0x100 long ends past 2^32. The read fails with "can't
// seek" and returns no bytes from the start of the file.
TEST(FileWin32, RangeReaderWindowWrappingPastFourGiBIsRefused) {
    TempDir dir;
    WriteFileBytes(dir.file(L"f"), Digits(64));
    basalt::file_read_win32 f(dir.file(L"f").c_str());
    basalt::range_reader<basalt::file_read_win32> r(f, 0xFFFFFFF0u, 0x100);
    char buf[32];
    EXPECT_EQ("can't seek", FailureOf([&] { r.read(buf, 32); }));
}

// The in-memory vector behaves like a file: 2 bytes from offset 8 of 10, and 0 at its end or from
// an empty vector. A cursor over it reads 0-4, then 5-9, then throws.
TEST(FileVectorShared, ReadAtCopiesWhatIsThere) {
    std::vector<char> bytes(10);
    for (int i = 0; i < 10; ++i) bytes[i] = static_cast<char>('a' + i);
    basalt::file_vector_shared f(bytes);
    char buf[5] = {};
    EXPECT_EQ(2u, f.read_at(8, buf, 5));
    EXPECT_EQ("ij", std::string(buf, 2));
    EXPECT_EQ(0u, f.read_at(10, buf, 5));
    EXPECT_EQ(0u, basalt::file_vector_shared(std::vector<char>()).read_at(0, buf, 5));

    basalt::sequential_reader<basalt::file_vector_shared> r(f);
    r.read(buf, 5);
    r.read(buf, 5);
    EXPECT_EQ("fghij", std::string(buf, 5));
    EXPECT_EQ("read beyond EOF", FailureOf([&] { r.read(buf, 1); }));
}

// The content is read as text that ends at the first zero byte, so "ab\0cd" gives "ab". An empty
// file gives "", and a missing file throws "invalid handle".
TEST(FileUtils, ReadFileToStringStopsAtFirstZero) {
    TempDir dir;
    WriteFileBytes(dir.file(L"z"), std::string("ab\0cd", 5));
    WriteFileBytes(dir.file(L"empty"), "");
    EXPECT_EQ("ab", ReadFileToString(dir.file(L"z").c_str()));
    EXPECT_EQ("", ReadFileToString(dir.file(L"empty").c_str()));
    EXPECT_EQ("invalid handle", FailureOf([&] { ReadFileToString(dir.file(L"missing").c_str()); }));
}

// Takes an ANSI path. A folder reports 0, and a missing file throws with a Russian message that
// names the path; the message is widened here for the comparison.
TEST(FileUtils, FileSizeByPath) {
    TempDir dir;
    WriteFileBytes(dir.file(L"f"), Digits(1234));
    EXPECT_EQ(1234, FileSizeByPath(Ansi(dir.file(L"f"))));
    EXPECT_EQ(0, FileSizeByPath(Ansi(dir.path())));
    std::string missing = Ansi(dir.file(L"нет"));
    try {
        FileSizeByPath(missing);
        FAIL() << "no exception";
    } catch (const basalt::exception& e) {
        EXPECT_EQ(L"Не могу получить размер файла: " + dir.file(L"нет"), Wide(e.what()));
    }
}

// Drops the folder, with either slash, and only the last extension: "a.b.c" gives "a.b", a name
// without a dot stays whole, and a path ending in a separator gives "".
TEST(FileUtils, FileNameFromPath) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"C:\\data\\zet-1.2.info", "zet-1.2"},
        {"zet-1.0-from-0.9.info", "zet-1.0-from-0.9"},
        {"a.b.c", "a.b"},
        {"C:/data/folder/", ""},
        {"noext", "noext"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.name, FileNameFromPath(c.path)) << c.path;
}
