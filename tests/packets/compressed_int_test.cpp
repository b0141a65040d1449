// Compressed unsigned integers read through the cursors of the base library.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "basalt/file.h"
#include "compressed_int.h"
#include "testsupport.h"

using testsupport::TempDir;
using testsupport::WriteFileBytes;

namespace {

// Holds either the decoded value or the error text, prefixed with its exception kind, together
// with the cursor position, so a failure can be checked both by its message and by how far the
// reader moved.
struct Outcome {
    bool ok = false;
    uint32_t value = 0;
    std::string error;  // "overflow: ..." or "runtime: ..."
    uint32_t position = 0;
};

// Copies the bytes into an in-memory file and reads one number through a sequential reader.
// std::overflow_error derives from std::runtime_error, so it must be caught first or overflow
// cases would get the "runtime: " prefix.
Outcome ReadFromMemory(const std::vector<uint8_t>& bytes) {
    basalt::file_vector_shared file(std::vector<char>(bytes.begin(), bytes.end()));
    basalt::sequential_reader<basalt::file_vector_shared> cursor(file);
    Outcome out;
    try {
        out.value = ReadCompressedUInt(cursor);
        out.ok = true;
    } catch (const std::overflow_error& e) {
        out.error = std::string("overflow: ") + e.what();
    } catch (const std::runtime_error& e) {
        out.error = std::string("runtime: ") + e.what();
    }
    // The position is taken after a failure too, which shows how many bytes were consumed before
    // the throw.
    out.position = cursor.position();
    return out;
}

}  // namespace

// The leading one bits of the first byte give the total length, and the remaining bits of that
// byte are the value's top bits. For example, 0x81 0x00 is a two-byte form whose first-byte bits
// 000001 are followed by 0x00, giving 256.
TEST(CompressedInt, ValuesOfEveryLength) {
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t value;
    } cases[] = {
        {{0x00}, 0},
        {{0x05}, 5},
        {{0x7F}, 127},
        {{0x80, 0x7F}, 127},  // longer than needed is valid
        {{0x80, 0x05}, 5},
        {{0x81, 0x00}, 256},
        {{0xBF, 0xFF}, 16383},
        {{0xC0, 0x40, 0x00}, 16384},
        {{0xDF, 0xFF, 0xFF}, 0x1FFFFF},
        {{0xE0, 0x01, 0x02, 0x03}, 66051},
        {{0xEF, 0xFF, 0xFF, 0xFF}, 0x0FFFFFFF},
        {{0xF0, 0x80, 0x00, 0x00, 0x00}, 2147483648u},  // the top bit is data, not a sign
        {{0xF0, 0xFF, 0xFF, 0xFF, 0xFF}, 4294967295u},
        {{0xF0, 0x00, 0x00, 0x00, 0x07}, 7},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = c.bytes;
        // With an extra byte after the number, the position must equal the case length exactly,
        // which proves the reader stops where the number ends.
        bytes.push_back(0x99);  // a following byte must stay unread
        Outcome out = ReadFromMemory(bytes);
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        ASSERT_TRUE(out.ok) << out.error;
        EXPECT_EQ(c.value, out.value);
        EXPECT_EQ(c.bytes.size(), out.position);
    }
}

// 0xFC and above fail after one byte. The 6- to 9-byte forms (0xF8 to 0xFB) overflow after one
// byte. A five-byte form with value bits set in its first byte is read in full before overflowing.
// Cut-off numbers stop at the bytes they had, e.g. {0xE0, 0x01, 0x02} stops at 3.
TEST(CompressedInt, RefusedForms) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string error;
        uint32_t position;  // where the cursor stands afterwards
    } cases[] = {
        {{0xFC, 0, 0, 0, 0, 0, 0, 0, 0}, "runtime: invalid compressed integral format", 1},
        {{0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, "runtime: invalid compressed integral format", 1},
        {{0xF8, 0, 0, 0, 0, 0, 0, 0, 0}, "overflow: integer overflow", 1},  // 6-byte form, nothing more read
        {{0xFB, 0, 0, 0, 0, 0, 0, 0, 0}, "overflow: integer overflow", 1},  // 9-byte form
        {{0xF1, 0, 0, 0, 0, 0}, "overflow: integer overflow", 5},           // value bit in the first byte
        {{0xF4, 0xFF, 0xFF, 0xFF, 0xFF}, "overflow: integer overflow", 5},
        {{}, "runtime: read beyond EOF", 0},
        {{0xC0}, "runtime: read beyond EOF", 1},
        {{0xE0, 0x01, 0x02}, "runtime: read beyond EOF", 3},
        {{0xF0, 0x01, 0x02, 0x03}, "runtime: read beyond EOF", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        Outcome out = ReadFromMemory(c.bytes);
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(c.error, out.error);
        EXPECT_EQ(c.position, out.position);
    }
}

// The length comes from the first byte alone. For 0xC1 0x02 0x03, the low five bits (1) are
// followed by 0x0203, giving 0x010203.
TEST(CompressedInt, LengthAndDecodeParts) {
    EXPECT_EQ(1u, CompressedIntLength(0x7F));
    EXPECT_EQ(5u, CompressedIntLength(0xF7));
    EXPECT_EQ(6u, CompressedIntLength(0xF8));
    EXPECT_EQ(9u, CompressedIntLength(0xFB));
    EXPECT_THROW(CompressedIntLength(0xFC), std::runtime_error);
    const uint8_t six[6] = {0xF8, 0, 0, 0, 0, 1};
    EXPECT_THROW(DecodeCompressedUInt(six, 6), std::overflow_error);
    const uint8_t three[3] = {0xC1, 0x02, 0x03};
    EXPECT_EQ(0x010203u, DecodeCompressedUInt(three, 3));
}

TEST(CompressedInt, RangeReaderWindowEndsInsideNumberWhileFileGoesOn) {
    TempDir dir;
    // A 3-byte number at offset 2, but the window holds only its first two bytes.
    WriteFileBytes(dir.file(L"f"), std::string("\x11\x22\xC0\x40\x00\x33\x44", 7));
    basalt::file_read_win32 file(dir.file(L"f").c_str());
    // The window ends inside the number, so EOF is reported even though the file itself has more
    // bytes. A three-byte window decodes C0 40 00 as 16384.
    basalt::range_reader<basalt::file_read_win32> cut(file, 2, 2);
    try {
        ReadCompressedUInt(cut);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("read beyond EOF", e.what());
    }
    basalt::range_reader<basalt::file_read_win32> whole(file, 2, 3);
    EXPECT_EQ(16384u, ReadCompressedUInt(whole));

    // The same over a plain sequential reader of the file.
    basalt::sequential_reader<basalt::file_read_win32> seq(file);
    // The bytes 0x11 and 0x22 are read as one-byte numbers, then the three-byte number, leaving
    // the cursor at 5 before 0x33.
    EXPECT_EQ(0x11u, ReadCompressedUInt(seq));
    EXPECT_EQ(0x22u, ReadCompressedUInt(seq));
    EXPECT_EQ(16384u, ReadCompressedUInt(seq));
    EXPECT_EQ(5u, seq.position());
}
