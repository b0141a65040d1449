// Full names of packets and the natural order of versions.
#include <gtest/gtest.h>

#include "base/exception.h"
#include "packet_id.h"
#include "testsupport.h"

using testsupport::Ansi;
using testsupport::Wide;

TEST(PacketId, ParsesFullAndDeltaNames) {
    const struct {
        const char* text;
        const char* name;
        const char* version;
        bool is_delta;
        // The from part for a full name stays empty; after "-from-" the rest is taken whole,
        // dashes included, as "2.0-beta" shows, and the empty name or version parts are kept
        // rather than refused.
        const char* from;
    } cases[] = {
        {"viewer-2.1", "viewer", "2.1", false, ""},
        {"viewer-2.1-from-2.0", "viewer", "2.1", true, "2.0"},
        {"viewer-2.1-from-2.0-beta", "viewer", "2.1", true, "2.0-beta"},
        {"-2.1", "", "2.1", false, ""},
        {"viewer-", "viewer", "", false, ""},
        {"viewer-2.1-from-", "viewer", "2.1", true, ""},
    };
    for (const auto& c : cases) {
        PacketId id = ParsePackageFullName(c.text);
        EXPECT_EQ(c.name, id.name) << c.text;
        EXPECT_EQ(c.version, id.version) << c.text;
        EXPECT_EQ(c.is_delta, id.is_delta) << c.text;
        EXPECT_EQ(c.from, id.from_version) << c.text;
        // Each name round-trips: GetFullName rebuilds exactly the parsed text, and the string
        // constructor parses it the same way.
        EXPECT_EQ(c.text, id.GetFullName()) << c.text;
        EXPECT_EQ(c.text, PacketId(std::string(c.text)).GetFullName());
    }
    // GetFullNameW turns a name held in the ANSI code page back into wide characters, so the
    // Cyrillic name survives the trip.
    EXPECT_EQ(L"карта-1.0", PacketId(Ansi(L"карта"), "1.0").GetFullNameW());
}

TEST(PacketId, ParseErrorsAreWrappedWithTheWholeText) {
    const struct {
        const char* text;
        const wchar_t* reason;
    } cases[] = {
        {"viewer", L"нет знака '-'"},
        {"viewer-2.1-rc1", L"нет второго знака '-' в версии дельта-пакета"},
        {"viewer-2.1-From-2.0", L"нет слова from в версии дельта-пакета"},
        {"viewer-2.1-to-2.0", L"нет слова from в версии дельта-пакета"},
        {"viewer-2.1-fro-2.0", L"нет слова from в версии дельта-пакета"},
    };
    // "From" and "fro" are refused like "to", so the word is matched exactly, case included.
    for (const auto& c : cases) {
        try {
            ParsePackageFullName(c.text);
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const basalt::exception& e) {
            // The parser's reason is wrapped: a fixed prefix, the reason in parentheses, a colon,
            // then the whole text that failed.
            EXPECT_EQ(std::wstring(L"Не могу разобрать полное имя пакета (") + c.reason + L"): " + Wide(c.text),
                      Wide(e.what()));
        }
        // The string constructor refuses the same texts with the same exception type.
        EXPECT_THROW(PacketId(std::string(c.text)), basalt::exception);
    }
}

TEST(PacketId, DeltaFrom) {
    // DeltaFrom appends "-from-" and the installed version to the target's full name.
    EXPECT_EQ("viewer-2.1-from-2.0", PacketId("viewer", "2.1").DeltaFrom(PacketId("viewer", "2.0")).GetFullName());
    // A third constructor argument makes a delta; different names, or a delta on either side, are
    // refused, each with its own message.
    const struct {
        PacketId target, installed;
        const wchar_t* message;
    } errors[] = {
        {PacketId("viewer", "2.1"), PacketId("maps", "2.0"), L"Запрошено имя дельта-пакета для разных пакетов"},
        {PacketId("viewer", "2.1", "2.0"), PacketId("viewer", "2.0"), L"Запрошено имя дельта-пакета для неполных пакетов"},
        {PacketId("viewer", "2.1"), PacketId("viewer", "2.0", "1.0"), L"Запрошено имя дельта-пакета для неполных пакетов"},
    };
    for (const auto& c : errors) {
        try {
            c.target.DeltaFrom(c.installed);
            ADD_FAILURE() << "no exception";
        } catch (const basalt::exception& e) {
            EXPECT_EQ(c.message, Wide(e.what()));
        }
    }
}

TEST(NaturalOrder, Versions) {
    // Each pair: first comes strictly before second.
    const char* before[][2] = {
        {"1.9", "1.10"},      {"1.0", "1.0.1"},     {"1.0", "1.0a"},       {"1.0a", "1.0.1"},
        {"2.0", "2.0 beta"},  {"2.0 beta", "2.0.1"}, {"a1", "1a"},          {"", "a"},
        {"9", "010"},         {"1.2", "1.12"},      {"z", "0"},            {"0", "."},
    };
    // "9" comes before "010" because digit runs compare by value (9 < 10); "z" before "0" and "0"
    // before "." follow the class order of letters, digits, then other characters.
    for (const auto& p : before) {
        // Each helper is checked against NaturalCompare in both directions, so the helpers cannot
        // drift apart from it.
        EXPECT_LT(NaturalCompare(p[0], p[1]), 0) << p[0] << " < " << p[1];
        EXPECT_GT(NaturalCompare(p[1], p[0]), 0) << p[1] << " > " << p[0];
        EXPECT_TRUE(NaturalLess(p[0], p[1]));
        EXPECT_TRUE(NaturalGreater(p[1], p[0]));
        EXPECT_FALSE(NaturalGreaterOrEqual(p[0], p[1]));
    }
    // Leading zeros and letter case do not count: "1.0" equals "1.00" because 0 and 00 have the
    // same value, and "Beta" equals "beta".
    const char* equal[][2] = {{"1.0", "1.00"}, {"1.0", "01.0"}, {"007", "7"}, {"Beta", "beta"}, {"", ""}};
    for (const auto& p : equal) {
        EXPECT_EQ(0, NaturalCompare(p[0], p[1])) << p[0] << " == " << p[1];
        EXPECT_TRUE(NaturalEqual(p[0], p[1]));
        EXPECT_TRUE(NaturalGreaterOrEqual(p[0], p[1]));
    }
}

TEST(NaturalOrder, CyrillicClasses) {
    // Narrow texts in the ANSI code page, as versions arrive.
    auto cmp = [](const wchar_t* a, const wchar_t* b) { return NaturalCompare(Ansi(a), Ansi(b)); };
    EXPECT_EQ(0, cmp(L"ё", L"Ё"));
    EXPECT_EQ(0, cmp(L"версия", L"ВЕРСИЯ"));
    // ё sits between е and ж in either case, while still equal to its own capital.
    EXPECT_LT(cmp(L"е", L"ё"), 0);
    EXPECT_LT(cmp(L"ё", L"ж"), 0);
    EXPECT_LT(cmp(L"Е", L"Ё"), 0);
    EXPECT_LT(cmp(L"я", L"a"), 0);   // Russian letters before Latin ones
    EXPECT_LT(cmp(L" ", L"а"), 0);   // space before everything
    EXPECT_LT(cmp(L"a", L"1"), 0);   // Latin letters before digits
    EXPECT_LT(cmp(L"1", L"-"), 0);   // digits before other characters
    // Characters of class 10 compare by raw code unit, case included.
    EXPECT_NE(0, NaturalCharCompare(L'\x3B1', L'\x391'));
    // '-' and '.' share class 10, so they compare by code unit: 0x2D before 0x2E.
    EXPECT_LT(NaturalCharCompare(L'-', L'.'), 0);
    // The wide comparison keeps the value rule: "10" and "010" are equal.
    EXPECT_EQ(0, NaturalCompareW(L"1.10", L"1.010"));
}

// Path separators, the drive colon, quotes, control characters up to and including 0x7f, wildcards
// and redirection signs are refused, as are "." and ".." on their own; other dots and the empty
// name pass.
TEST(IsSafeNamePart, RefusesWhatCouldLeaveAFolder) {
    const char* refused[] = {"a\\b", "a/b", "c:x", "a\"b", "a\nb", "a\rb", "a\x01" "b", "..", ".", "\x7f", "a*", "a?b", "a<b", "a>b", "a|b"};
    for (const char* name : refused) EXPECT_FALSE(IsSafeNamePart(name)) << name;
    const char* accepted[] = {"", "viewer-1.0", "viewer-2.0-from-1.1", "a..b", "...", "карты-2023.1", "a b"};
    for (const char* name : accepted) EXPECT_TRUE(IsSafeNamePart(name)) << name;
}

// A full name names files in the service's folders: what Windows would take for a device, or
// changes at the end, is no file name, wherever the first dot leaves the device name.
TEST(IsPacketFileName, RefusesDevicesTrailingDotsAndBlanksBesideWhatCouldLeaveAFolder) {
    // Unlike IsSafeNamePart, the empty name fails, as do names ending in a dot or blank. Device
    // names fail in any case, even with blanks before the first dot ("lpt9  .x-1"). Only the part
    // before the first dot is checked, so "a.CON-1", "CON-1" and "COM10.c-1" pass.
    const char* refused[] = {"",        "..\\evil-1.0", "a/b-1",  "..",       "CON.b-1",  "con.b-1",  "AUX .d-1",
                             "AUX.-1",  "COM1.c-1",       "com9.x", "NUL.a-1",  "PRN.1-2",  "LPT1.x-1", "lpt9  .x-1",
                             "CONIN$.x-1", "CONOUT$.y-1", "a-1.",   "a-1 ",     "a-1. ",    "NUL",      "aux"};
    for (const char* name : refused) EXPECT_FALSE(IsPacketFileName(name)) << name;
    const char* accepted[] = {"viewer-1.0", "viewer-2.0-from-1.1", "CON-1", "AUX-1.0", "NULL.a-1", "COM10.c-1",
                              "COM0.c-1",   "LPT.x-1",             "xCON.b-1", "a.CON-1", "карты-2023.1", "a b-1"};
    for (const char* name : accepted) EXPECT_TRUE(IsPacketFileName(name)) << name;
}

TEST(PacketFileFits, NameWithinAFileNameAndPathWithinMaxPath) {
    const std::wstring folder = L"C:\\data\\";  // 8 characters
    // The path's limit: 259 characters.
    EXPECT_TRUE(PacketFileFits(folder, std::string(246, 'a'), L".info"));
    EXPECT_FALSE(PacketFileFits(folder, std::string(247, 'a'), L".info"));
    // The name's limit: 255 characters, in any folder.
    EXPECT_TRUE(PacketFileFits(L"", std::string(250, 'a'), L".info"));
    EXPECT_FALSE(PacketFileFits(L"", std::string(251, 'a'), L".info"));
    // Counted in characters, not in bytes of the ANSI code page.
    EXPECT_TRUE(PacketFileFits(folder, std::string(246, '\xE0'), L".info"));
}
