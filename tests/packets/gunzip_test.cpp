// GunzipFile on hand-made members: the refusals and exception types the packets were built
// against, header fields, a trailer that straddles the decompressor's read blocks, and the
// output bound.
#include <gtest/gtest.h>

#include <cryptopp/crc.h>
#include <cryptopp/files.h>
#include <cryptopp/gzip.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "reader_fixtures.h"
#include "sign_file.h"
#include "testsupport.h"

using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

namespace {

const uint8_t kFlagCrc = 2, kFlagExtra = 4, kFlagName = 8, kFlagComment = 16, kFlagEncrypted = 32;

std::string Le(uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A member of stored deflate blocks of the given sizes (their sum is the content's size), so
// that every byte's position in the file is known.
struct Member {
    uint8_t method = 8;
    uint8_t flags = 0;
    std::string fields;  // what follows the fixed ten header bytes
    std::vector<size_t> blocks;

    std::string content(uint32_t seed = 5) const {
        size_t total = 0;
        for (size_t b : blocks) total += b;
        std::string s(total, '\0');
        std::mt19937 rng(seed);
        for (char& c : s) c = static_cast<char>(rng());
        return s;
    }

    std::string bytes() const {
        std::string plain = content();
        std::string out = std::string("\x1f\x8b", 2) + static_cast<char>(method) + static_cast<char>(flags) +
                          Le(0, 4) + '\0' + '\x03' + fields;
        size_t at = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            out += static_cast<char>(i + 1 == blocks.size() ? 1 : 0);  // stored; the last one final
            out += Le(static_cast<uint32_t>(blocks[i]), 2) + Le(static_cast<uint32_t>(~blocks[i]), 2);
            out += plain.substr(at, blocks[i]);
            at += blocks[i];
        }
        CryptoPP::CRC32 crc;
        std::string digest(4, '\0');
        crc.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(&digest[0]),
                            reinterpret_cast<const CryptoPP::byte*>(plain.data()), plain.size());
        return out + digest + Le(static_cast<uint32_t>(plain.size()), 4);
    }
};

// The exception's type, named; "ok" when there was none.
std::string Outcome(const std::function<void()>& fn) {
    try {
        fn();
        return "ok";
    } catch (const CryptoPP::Gunzip::HeaderErr&) {
        return "HeaderErr";
    } catch (const CryptoPP::Gunzip::TailErr&) {
        return "TailErr";
    } catch (const CryptoPP::Gunzip::CrcErr&) {
        return "CrcErr";
    } catch (const CryptoPP::Gunzip::LengthErr&) {
        return "LengthErr";
    } catch (const CryptoPP::Inflator::UnexpectedEndErr&) {
        return "UnexpectedEndErr";
    } catch (const CryptoPP::Inflator::BadBlockErr&) {
        return "BadBlockErr";
    } catch (const CryptoPP::Inflator::BadDistanceErr&) {
        return "BadDistanceErr";
    } catch (const CryptoPP::FileStore::ReadErr&) {
        return "ReadErr";
    } catch (const CryptoPP::FileSink::WriteErr&) {
        return "WriteErr";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

}  // namespace

// Each damage the packet tool makes ends in the exception type the decoder has always given.
TEST(Gunzip, EachDamageGivesItsOwnException) {
    TempDir tmp;
    struct Case {
        const char* file;
        const char* outcome;
    } cases[] = {
        {"gzip/crc", "CrcErr"},         {"gzip/length", "LengthErr"},
        {"gzip/truncate", "UnexpectedEndErr"}, {"gzip/header", "HeaderErr"},
        {"gzip/deflate", "BadBlockErr"}, {"gzip/empty", "HeaderErr"},
        {"gzip/notgzip", "HeaderErr"},  {"gzip/missing", "HeaderErr"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.outcome, Outcome([&] { GunzipFile(readerfixtures::Path(c.file), tmp.file(L"out")); })) << c.file;
}

// Header fields the decoder skips, those it refuses (the header CRC among them, which RFC 1952
// allows but the packets' decoder never took), and trailers cut short.
TEST(Gunzip, HeaderFieldsAndShortTrailers) {
    TempDir tmp;
    const std::string name = std::string("setup.msi") + '\0';
    struct Case {
        const char* what;
        Member member;
        size_t cut;  // bytes taken off the end
        const char* outcome;
    } cases[] = {
        {"extra field, name and comment", {8, kFlagExtra | kFlagName | kFlagComment, Le(3, 2) + "abc" + name + "note" + '\0', {300}}, 0, "ok"},
        {"reserved flag bits", {8, 0xC0, "", {300}}, 0, "ok"},
        {"header CRC flag", {8, kFlagCrc, Le(0, 2), {300}}, 0, "HeaderErr"},
        {"encrypted flag", {8, kFlagEncrypted, "", {300}}, 0, "HeaderErr"},
        {"method other than deflate", {7, 0, "", {300}}, 0, "HeaderErr"},
        {"extra field longer than the file", {8, kFlagExtra, Le(60000, 2) + "abc", {}}, 0, "HeaderErr"},
        {"empty content", {8, 0, "", {0}}, 0, "ok"},
        {"trailer without its length", {8, 0, "", {300}}, 4, "TailErr"},
        {"trailer cut inside the CRC", {8, 0, "", {300}}, 6, "TailErr"},
        // Content that fills the decompressor's 1 MB output block exactly.
        {"one whole output block", {8, 0, "", {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535,
                                               65535, 65535, 65535, 65535, 65535, 65535, 16}}, 0, "ok"},
        {"one whole output block, no trailer", {8, 0, "", {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535,
                                                           65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 16}},
         8, "TailErr"},
    };
    for (const Case& c : cases) {
        std::string bytes = c.member.bytes();
        if (c.member.blocks.empty()) bytes = bytes.substr(0, 10) + c.member.fields;  // the header alone
        WriteFileBytes(tmp.file(L"in.gz"), bytes.substr(0, bytes.size() - c.cut));
        std::string outcome = Outcome([&] { GunzipFile(tmp.file(L"in.gz"), tmp.file(L"out")); });
        EXPECT_EQ(c.outcome, outcome) << c.what;
        if (outcome == "ok") {
            EXPECT_TRUE(c.member.content() == ReadFileBytes(tmp.file(L"out"))) << c.what;
        }
    }
}

// The compressed file is read in blocks of 1 MB: a trailer on either side of a block's end, or
// split by it, reads the same.
TEST(Gunzip, TrailerAcrossAReadBlock) {
    TempDir tmp;
    const size_t block = 1 << 20;
    for (size_t trailerStart = block - 9; trailerStart <= block + 1; ++trailerStart) {
        // Header 10 bytes, then stored blocks of 5 bytes of framing each.
        Member m;
        size_t data = trailerStart - 10 - 5 * 16;
        for (int i = 0; i < 16; ++i) m.blocks.push_back(i < 15 ? 65535 : data - 15 * 65535);
        std::string bytes = m.bytes();
        ASSERT_EQ(trailerStart + 8, bytes.size());
        WriteFileBytes(tmp.file(L"in.gz"), bytes);
        ASSERT_EQ("ok", Outcome([&] { GunzipFile(tmp.file(L"in.gz"), tmp.file(L"out")); })) << trailerStart;
        EXPECT_TRUE(m.content() == ReadFileBytes(tmp.file(L"out"))) << trailerStart;
    }
}

// The output bound: a member of exactly the bound unpacks, one byte more is refused with the
// sink's write error; the source may start at an offset, and one before the start reads as
// nothing.
TEST(Gunzip, OutputBoundAndSourceOffset) {
    TempDir tmp;
    Member m;
    m.blocks = {65535, 9465};
    WriteFileBytes(tmp.file(L"in.gz"), "prefix" + m.bytes());
    std::wstring in = tmp.file(L"in.gz"), out = tmp.file(L"out");
    EXPECT_EQ("HeaderErr", Outcome([&] { GunzipFile(in, out); }));
    EXPECT_EQ("ok", Outcome([&] { GunzipFile(in, out, 6, 75000); }));
    EXPECT_TRUE(m.content() == ReadFileBytes(out));
    EXPECT_EQ("WriteErr", Outcome([&] { GunzipFile(in, out, 6, 74999); }));
    EXPECT_EQ("HeaderErr", Outcome([&] { GunzipFile(in, out, -1); }));
    EXPECT_EQ("HeaderErr", Outcome([&] { GunzipFile(in, out, 1 << 20); }));
}
