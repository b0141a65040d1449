// "$DF3$" diffs made by the packet tool (tests/packets/delta_fixtures.py): the encoder's diffs
// rebuild their targets, every broken rule ends in its exception, and seeded random damage of a
// real diff gives exactly what a byte-by-byte reading of the format gives.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/exception.h"
#include "basalt/file.h"
#include "diff_lib.h"
#include "testsupport.h"

using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

namespace {

std::wstring Fx(const std::string& name) { return testsupport::BinaryPath("tests/packets/delta_fixtures/" + name); }

// Opens the three files the way the delta reader does and restores.
bool Restore(const std::wstring& source, const std::wstring& diff, const std::wstring& output,
             DiffLib::IProgressCallback* progress = nullptr, uint64_t maxOutput = ~0ull) {
    HANDLE h = CreateFileW(output.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_NORMAL, nullptr);
    basalt::file_write_win32 out(h);
    basalt::file_read_win32 d(diff.c_str());
    basalt::file_read_win32 s(source.c_str());
    return DiffLib::RestoreNewFile(s, d, out, progress, maxOutput);
}

// "basalt: msg", "runtime: msg", "overflow: msg" or "ok".
template <class Fn>
std::string Outcome(Fn fn) {
    try {
        fn();
    } catch (const basalt::exception& e) {
        return std::string("basalt: ") + e.what();
    } catch (const std::overflow_error& e) {
        return std::string("overflow: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime: ") + e.what();
    }
    return "ok";
}

// The format read byte by byte, in memory: the reference the restorer must agree with.
std::string ReferenceRestore(const std::string& src, const std::string& diff, std::string& out) {
    struct Fail {
        std::string what;
    };
    auto u8 = [](char c) { return static_cast<uint8_t>(c); };
    try {
        if (diff.size() < 5) throw Fail{"runtime: read beyond EOF"};
        if (diff.compare(0, 5, "$DF3$") != 0) throw Fail{"basalt: Invalid diff file format"};
        // Compressed integer at pos, not reading at or past end.
        auto cuint = [&](size_t& pos, size_t end) -> uint32_t {
            if (pos >= end) throw Fail{"runtime: read beyond EOF"};
            uint8_t b = u8(diff[pos++]);
            unsigned n = 1;
            while (n <= 6 && (b & (0x80 >> (n - 1)))) ++n;
            if (n == 7) throw Fail{"runtime: invalid compressed integral format"};
            if (n == 6) throw Fail{"overflow: integer overflow"};
            if (end - pos < n - 1) throw Fail{"runtime: read beyond EOF"};
            uint32_t v = b & ((1u << (8 - n)) - 1);
            bool high = n == 5 && v != 0;
            for (unsigned k = 1; k < n; ++k) v = (v << 8) | u8(diff[pos++]);
            if (high) throw Fail{"overflow: integer overflow"};
            return v;
        };
        size_t pos = 5;
        uint32_t length = cuint(pos, diff.size());
        if (length > diff.size() - pos) throw Fail{"basalt: Invalid diff file"};
        size_t end = pos + length;
        size_t literal = end;
        while (pos != end) {
            if (end - pos < 2) throw Fail{"runtime: read beyond EOF"};
            uint16_t w = static_cast<uint16_t>(u8(diff[pos]) | (u8(diff[pos + 1]) << 8));
            pos += 2;
            if (!(w & 0x8000)) {
                uint32_t off = cuint(pos, end);
                uint32_t n = w & 0x7FFF;
                if (n != 0) {  // a copy of nothing reads nothing, whatever its offset
                    // The file objects refuse offsets from 2 GiB on before reading.
                    if (off >= 0x80000000u) throw Fail{"runtime: can't seek"};
                    if (static_cast<uint64_t>(off) + n > src.size()) throw Fail{"runtime: read beyond EOF"};
                    out.append(src, off, n);
                }
            } else if (w & 0x4000) {
                uint32_t off = cuint(pos, end);
                if (off >= out.size()) throw Fail{"basalt: Diff file corrupted"};
                for (uint32_t k = 0; k < (w & 0x3FFFu); ++k) out.push_back(out[off + k]);
            } else {
                uint32_t n = w & 0x3FFF;
                if (literal + n > diff.size()) throw Fail{"basalt: Invalid diff file"};
                out.append(diff, literal, n);
                literal += n;
            }
        }
        if (literal != diff.size()) throw Fail{"basalt: Invalid diff file"};
    } catch (const Fail& f) {
        return f.what;
    }
    return "ok";
}

class RecordingCallback : public DiffLib::IDiffParserResultCallback {
public:
    void CopyFromSource(uint32_t offset, uint32_t length) override { calls.push_back("S" + Pair(offset, length)); }
    void CopyFromOutput(uint32_t offset, uint32_t length) override { calls.push_back("O" + Pair(offset, length)); }
    void CopyLiteral(uint32_t offset, uint32_t length) override { calls.push_back("L" + Pair(offset, length)); }
    std::vector<std::string> calls;

private:
    static std::string Pair(uint32_t a, uint32_t b) { return std::to_string(a) + "," + std::to_string(b); }
};

class Progress : public DiffLib::IProgressCallback {
public:
    explicit Progress(int stopAtCall = -1) : stop_at_(stopAtCall) {}
    bool OnProgress(int percent) override {
        percents.push_back(percent);
        return static_cast<int>(percents.size()) - 1 != stop_at_;
    }
    std::vector<int> percents;

private:
    int stop_at_;
};

}  // namespace

TEST(DiffRestore, EncoderDiffsRebuildTheirTargets) {
    TempDir dir;
    ASSERT_TRUE(Restore(Fx("old.bin"), Fx("new.df3"), dir.file(L"out")));
    EXPECT_TRUE(ReadFileBytes(Fx("new.bin")) == ReadFileBytes(dir.file(L"out")));

    ASSERT_TRUE(Restore(Fx("empty.bin"), Fx("from_empty.df3"), dir.file(L"out2")));
    EXPECT_TRUE(ReadFileBytes(Fx("new.bin")).substr(0, 60000) == ReadFileBytes(dir.file(L"out2")));

    // A longer output file is rewritten from offset 0 and keeps nothing before the restore
    // beyond what CREATE_ALWAYS leaves, which is nothing.
    WriteFileBytes(dir.file(L"out3"), std::string(1000000, 'z'));
    ASSERT_TRUE(Restore(Fx("old_small.bin"), Fx("small.df3"), dir.file(L"out3")));
    EXPECT_TRUE(ReadFileBytes(Fx("new_small.bin")) == ReadFileBytes(dir.file(L"out3")));
}

// A few bytes of diff can repeat the output without end: the restore stops before it would write
// past the size it is allowed, and what it wrote stays within that size.
TEST(DiffRestore, OutputStopsAtItsLargestAllowedSize) {
    TempDir dir;
    const std::string expected = ReadFileBytes(Fx("new.bin"));
    const struct {
        uint64_t limit;
        const char* outcome;
    } cases[] = {
        {expected.size(), "ok"},
        {expected.size() - 1, "basalt: Restored file too large"},
        {4096, "basalt: Restored file too large"},
        {0, "basalt: Restored file too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(c.outcome, Outcome([&] { Restore(Fx("old.bin"), Fx("new.df3"), dir.file(L"out"), nullptr, c.limit); }));
        EXPECT_LE(ReadFileBytes(dir.file(L"out")).size(), c.limit);
    }
}

TEST(DiffRestore, SmallDiffsGiveTheFormatsResults) {
    std::string small = ReadFileBytes(Fx("small.bin"));
    std::string farOverlap = [] {
        std::string s;
        for (int r = 0; r < 10; ++r)
            for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
        s += "tail";
        // Output copy from offset 5, 6000 bytes: distance 2559, longer than the distance.
        for (size_t k = 0; k < 6000; ++k) s += s[5 + k];
        return s;
    }();
    struct Case {
        const char* diff;
        std::string expected;
    } cases[] = {
        {"diff_empty.df3", ""},
        {"diff_pattern_ab.df3", "ABABABA"},
        {"diff_run_x.df3", std::string(3001, 'X')},
        {"diff_zero_lengths.df3", "Q"},
        {"diff_words.df3", "HELLOHELLO" + small.substr(0, 5)},
        {"diff_far_overlap.df3", farOverlap},
        {"diff_wide_forms.df3", "AB" + small.substr(3, 4) + "B" + small.substr(3, 2)},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diff);
        ASSERT_EQ("ok", Outcome([&] { EXPECT_TRUE(Restore(Fx("small.bin"), Fx(c.diff), dir.file(L"out"))); }));
        EXPECT_TRUE(c.expected == ReadFileBytes(dir.file(L"out")));
    }
}

TEST(DiffRestore, EveryBrokenRuleEndsInItsException) {
    struct Case {
        const char* diff;
        const char* outcome;
        size_t written;  // output bytes that stand when it fails
    } cases[] = {
        {"diff_short.df3", "runtime: read beyond EOF", 0},
        {"diff_magic0.df3", "basalt: Invalid diff file format", 0},
        {"diff_magic1.df3", "basalt: Invalid diff file format", 0},
        {"diff_magic2.df3", "basalt: Invalid diff file format", 0},
        {"diff_magic3.df3", "basalt: Invalid diff file format", 0},
        {"diff_magic4.df3", "basalt: Invalid diff file format", 0},
        {"diff_no_length.df3", "runtime: read beyond EOF", 0},
        {"diff_empty_extra.df3", "basalt: Invalid diff file", 0},
        {"diff_block_too_long.df3", "basalt: Invalid diff file", 0},
        {"diff_length_format.df3", "runtime: invalid compressed integral format", 0},
        {"diff_length_wide_form.df3", "overflow: integer overflow", 0},
        {"diff_length_overflow.df3", "overflow: integer overflow", 0},
        {"diff_output_first.df3", "basalt: Diff file corrupted", 0},
        {"diff_output_at_size.df3", "basalt: Diff file corrupted", 2},
        {"diff_literal_past_end.df3", "basalt: Invalid diff file", 0},  // nothing of it written
        {"diff_literal_left_over.df3", "basalt: Invalid diff file", 2},
        {"diff_source_past_end.df3", "runtime: read beyond EOF", 0},
        {"diff_word_cut.df3", "runtime: read beyond EOF", 0},
        {"diff_offset_missing.df3", "runtime: read beyond EOF", 0},
        {"diff_offset_cut_by_block.df3", "runtime: read beyond EOF", 0},
        {"diff_offset_format.df3", "runtime: invalid compressed integral format", 0},
        {"diff_offset_overflow.df3", "overflow: integer overflow", 0},
        {"diff_source_beyond_2gib.df3", "runtime: can't seek", 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diff);
        EXPECT_EQ(c.outcome, Outcome([&] { Restore(Fx("small.bin"), Fx(c.diff), dir.file(L"out")); }));
        EXPECT_EQ(c.written, ReadFileBytes(dir.file(L"out")).size());
        // The reference reading of the format agrees on every case (a check of the test itself).
        std::string ref;
        EXPECT_EQ(c.outcome, ReferenceRestore(ReadFileBytes(Fx("small.bin")), ReadFileBytes(Fx(c.diff)), ref));
    }
}

TEST(DiffParse, CallsOncePerCommandWithLiteralOffsetsInTheFile) {
    basalt::file_read_win32 diff(Fx("diff_words.df3").c_str());
    RecordingCallback calls;
    EXPECT_TRUE(DiffLib::ParseDiff(diff, &calls, nullptr));
    // Block: 02 80 | 05 C0 00 | 05 00 00 -> length 8 at offset 6; literals start at 14.
    std::vector<std::string> expected = {"L14,5", "O0,5", "S0,5"};
    EXPECT_EQ(expected, calls.calls);

    EXPECT_EQ("basalt: invalid result callback", Outcome([&] { DiffLib::ParseDiff(diff, nullptr, nullptr); }));
}

TEST(DiffParse, ProgressIsAskedBeforeEachCommandAndCanStop) {
    TempDir dir;
    // diff_words: three commands at block positions 0, 2 and 5 of 8.
    Progress all;
    EXPECT_TRUE(Restore(Fx("small.bin"), Fx("diff_words.df3"), dir.file(L"out"), &all));
    EXPECT_EQ((std::vector<int>{0, 25, 63}), all.percents);  // 62.5 rounds up

    Progress first(0);
    EXPECT_FALSE(Restore(Fx("small.bin"), Fx("diff_words.df3"), dir.file(L"out"), &first));
    EXPECT_EQ(0u, ReadFileBytes(dir.file(L"out")).size());

    Progress third(2);
    EXPECT_FALSE(Restore(Fx("small.bin"), Fx("diff_words.df3"), dir.file(L"out"), &third));
    EXPECT_EQ("HELLOHELLO", ReadFileBytes(dir.file(L"out")));

    Progress none;
    EXPECT_TRUE(Restore(Fx("small.bin"), Fx("diff_empty.df3"), dir.file(L"out"), &none));
    EXPECT_TRUE(none.percents.empty());

    // A real diff: the percentages never fall and stay below 100.
    Progress big;
    EXPECT_TRUE(Restore(Fx("old.bin"), Fx("new.df3"), dir.file(L"out"), &big));
    ASSERT_FALSE(big.percents.empty());
    for (size_t i = 1; i < big.percents.size(); ++i) EXPECT_LE(big.percents[i - 1], big.percents[i]);
    EXPECT_LT(big.percents.back(), 100);
}

// Seeded damage of a real diff (bytes replaced, inserted, removed, the tail cut) and every cut
// of its first bytes: the restorer must agree with the reference on each, the exception text
// included, and a success must give the reference's bytes.
TEST(DiffRestore, RandomlyDamagedAndTruncatedDiffsMatchTheReference) {
    const std::string source = ReadFileBytes(Fx("old_small.bin"));
    const std::string original = ReadFileBytes(Fx("small.df3"));
    TempDir dir;
    std::mt19937 rng(1212);
    int successes = 0, failures = 0;
    auto check = [&](const std::string& diff, const std::string& label) {
        WriteFileBytes(dir.file(L"d"), diff);
        std::string expected;
        std::string refOutcome = ReferenceRestore(source, diff, expected);
        std::string outcome = Outcome([&] { Restore(Fx("old_small.bin"), dir.file(L"d"), dir.file(L"out")); });
        ASSERT_EQ(refOutcome, outcome) << label;
        if (outcome == "ok") {
            ASSERT_TRUE(expected == ReadFileBytes(dir.file(L"out"))) << label;
            ++successes;
        } else {
            ++failures;
        }
    };
    for (int n = 0; n < 3000; ++n) {
        std::string d = original;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            size_t at = rng() % (d.size() + 1);
            switch (rng() % 4) {
            case 0:
            case 1:
                if (at < d.size()) d[at] = static_cast<char>(rng());
                break;
            case 2:
                d.insert(d.begin() + at, static_cast<char>(rng()));
                break;
            default:
                if (at < d.size()) d.erase(at, 1 + rng() % 3);
            }
        }
        if (rng() % 8 == 0) d.resize(rng() % (d.size() + 1));
        check(d, "mutation " + std::to_string(n));
        if (HasFatalFailure()) return;
    }
    for (size_t cut = 0; cut < original.size(); cut += 1 + cut / 16) {
        check(original.substr(0, cut), "cut at " + std::to_string(cut));
        if (HasFatalFailure()) return;
    }
    // Both outcomes must be well represented, or the damage says little.
    EXPECT_GT(successes, 100);
    EXPECT_GT(failures, 1000);
}

// A diff far larger than the restorer's file blocks: a command block of more than 1 MB (runs of
// empty literals), source copies that hop about the source, output copies from the part already
// on disk, from the part still in memory and across both, short repeating distances and
// literals; the output must be the reference's, byte for byte.
TEST(DiffRestore, DiffsLargerThanTheFileBlocksMatchTheReference) {
    std::mt19937 rng(2048);
    auto cuint = [](uint32_t v) {
        std::string out;
        if (v < 0x80) return std::string(1, static_cast<char>(v));
        if (v < 0x4000) return std::string{static_cast<char>(0x80 | (v >> 8)), static_cast<char>(v)};
        out += static_cast<char>(0xF0);  // the widest form: any value, read the same
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
        return out;
    };
    auto word = [](uint16_t w) { return std::string{static_cast<char>(w & 0xFF), static_cast<char>(w >> 8)}; };

    std::string source(3 << 20, '\0');
    for (char& c : source) c = static_cast<char>(rng());
    std::string block, literals;
    uint64_t written = 0;
    for (int n = 0; written < (12u << 20); ++n) {
        if (n % 4 == 0) {
            for (int k = 0; k < 2000; ++k) block += word(0x8000);  // empty literal
        }
        switch (rng() % 5) {
        case 0:
        case 1: {  // source, anywhere, or right after the last one
            uint32_t length = 1 + rng() % 0x7FFF;
            uint32_t offset = rng() % (source.size() - length);
            block += word(static_cast<uint16_t>(length)) + cuint(offset);
            written += length;
            break;
        }
        case 2: {  // output, from far back to a distance of one byte
            uint32_t length = 1 + rng() % 0x3FFF;
            if (written == 0) break;
            uint32_t distance = rng() % 3 == 0 ? 1 + rng() % 3000 : 1 + static_cast<uint32_t>(rng() % written);
            if (distance > written) distance = static_cast<uint32_t>(written);
            block += word(static_cast<uint16_t>(0xC000 | length)) + cuint(static_cast<uint32_t>(written - distance));
            written += length;
            break;
        }
        default: {
            uint32_t length = rng() % 0x4000;
            for (uint32_t k = 0; k < length; ++k) literals += static_cast<char>(rng());
            block += word(static_cast<uint16_t>(0x8000 | length));
            written += length;
        }
        }
    }
    ASSERT_GT(block.size(), 1u << 20);
    const std::string diff = "$DF3$" + cuint(static_cast<uint32_t>(block.size())) + block + literals;

    TempDir dir;
    WriteFileBytes(dir.file(L"src"), source);
    WriteFileBytes(dir.file(L"d"), diff);
    std::string expected;
    ASSERT_EQ("ok", ReferenceRestore(source, diff, expected));
    ASSERT_EQ("ok", Outcome([&] { EXPECT_TRUE(Restore(dir.file(L"src"), dir.file(L"d"), dir.file(L"out"))); }));
    EXPECT_TRUE(expected == ReadFileBytes(dir.file(L"out")));
}
