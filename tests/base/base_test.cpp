// The bottom library: text conversions, the integer parser, log text and the resource owners.
#include <windows.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <utility>

#include "base/exception.h"
#include "base/log_text.h"
#include "base/numbers.h"
#include "base/owners.h"
#include "base/strings.h"

TEST(Strings, AnsiRoundTripUsesCodePage1251) {
    // Every conversion below goes through the process's ANSI code page, so the byte expectations
    // only hold when that page is 1251; the assertion stops the test rather than letting it report
    // wrong failures.
    ASSERT_EQ(1251u, GetACP()) << "the tests must run under the ru_RU.UTF-8 locale";
    // "Пакет" in CP1251 bytes.
    const std::string ansi = "\xCF\xE0\xEA\xE5\xF2";
    EXPECT_EQ(L"Пакет", base::AnsiToWide(ansi));
    EXPECT_EQ(ansi, base::WideToAnsi(L"Пакет"));
    EXPECT_EQ(L"", base::AnsiToWide(""));
    EXPECT_EQ("", base::WideToAnsi(L""));
    // Both conversions stop at an embedded zero: a five-character input "ab\0cd" gives only "ab",
    // so the size of the string does not decide how much is converted.
    EXPECT_EQ(L"ab", base::AnsiToWide(std::string("ab\0cd", 5)));
    EXPECT_EQ("ab", base::WideToAnsi(std::wstring(L"ab\0cd", 5)));
    // A character that code page 1251 cannot hold becomes its default character.
    EXPECT_EQ("a?b", base::WideToAnsi(L"a\x4E2D" L"b"));
}

// Utf8ToWide drops a byte order mark that has text after it, keeps a lone mark as U+FEFF, ends at
// an embedded zero and turns a byte that cannot start a sequence into U+FFFD.
TEST(Strings, Utf8ToWide) {
    const struct {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"\xEF\xBB\xBF" "a", L"a"},
        {"\xEF\xBB\xBF", L"\xFEFF"},
        {std::string("a\0b", 3), L"a"},
        {"a\xFF" "b", L"a\xFFFD" L"b"},
        {"\xD0\x9F\xD1\x80\xD0\xB8", L"При"},
        {"", L""},
    };
    // The raw bytes of the failing case go into the failure message.
    for (const auto& c : cases) EXPECT_EQ(c.wide, base::Utf8ToWide(c.utf8)) << c.utf8;
}

TEST(Strings, Utf8RoundTripStopsAtZero) {
    EXPECT_EQ("\xD0\x9F\xD1\x80\xD0\xB8", base::WideToUtf8(L"При"));
    // WideToUtf8 also ends at the first zero, even though the wide string's size is three.
    EXPECT_EQ("a", base::WideToUtf8(std::wstring(L"a\0b", 3)));
    EXPECT_EQ("", base::WideToUtf8(L""));
    const std::wstring mixed = L"Центр \x4E2D x";
    // A character that code page 1251 cannot hold survives the UTF-8 round trip, where WideToAnsi
    // would have turned it into '?'.
    EXPECT_EQ(mixed, base::Utf8ToWide(base::WideToUtf8(mixed)));
}

// The test that tells a configuration written in UTF-8 from one written in the ANSI code page.
TEST(Strings, IsUtf8AcceptsOnlyWellFormedSequences) {
    const struct {
        const char* what;
        std::string bytes;
        bool utf8;
    } cases[] = {
        {"empty", "", true},
        {"ASCII", "http://update1.example/", true},
        {"Cyrillic", "\xD0\xBE\xD0\xB1\xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBB\xD0\xB5\xD0\xBD\xD0\xB8\xD1\x8F.\xD1\x80\xD1\x84", true},
        {"three bytes, U+4E2D", "\xE4\xB8\xAD", true},
        {"four bytes, U+1F600", "\xF0\x9F\x98\x80", true},
        {"last code point U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"a zero byte inside", std::string("a\0b", 3), true},
        {"CP1251 Cyrillic", "\xEE\xE1\xED\xEE\xE2\xEB\xE5\xED\xE8\xFF.\xF0\xF4", false},
        {"CP1251 word with yo", "\xB8\xEB\xEA\xE0", false},
        {"lone continuation byte", "a\x80", false},
        {"cut two-byte sequence", "a\xD0", false},
        {"cut four-byte sequence", "\xF0\x9F\x98", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"overlong four bytes", "\xF0\x80\x80\xAF", false},
        {"surrogate U+D800", "\xED\xA0\x80", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead byte F5", "\xF5\x80\x80\x80", false},
        {"byte FF", "\xFF", false},
        {"continuation missing inside", "\xE4\xB8" "a", false},
    };
    // The case name is printed because most byte strings here print poorly.
    for (const auto& c : cases) EXPECT_EQ(c.utf8, base::IsUtf8(c.bytes)) << c.what;
}

// TryParseInt takes only an optional sign and decimal digits filling the whole text, within int:
// no spaces, no hex, no exponent, and one past either end of the range is refused.
TEST(Numbers, OnlyWholeDecimalIntsParse) {
    const struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {
        {"0", true, 0},          {"+17", true, 17},          {"-8080", true, -8080},
        {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0}, {"-2147483649", false, 0}, {"99999999999999999999", false, 0},
        {"", false, 0},           {"-", false, 0},           {" 1", false, 0},
        {"1 ", false, 0},         {"0x10", false, 0},        {"1e3", false, 0},
    };
    for (const auto& c : cases) {
        // The 12345 sentinel shows whether a refused text wrote to the output.
        int value = 12345;
        EXPECT_EQ(c.ok, base::TryParseInt(std::string(c.text), value)) << c.text;
        if (c.ok) EXPECT_EQ(c.value, value) << c.text;
        else EXPECT_EQ(12345, value) << c.text << ": a refused text leaves the value alone";
        int wideValue = 0;
        const std::string narrow(c.text);
        // The wide overload must give the same verdict; copying each char to one wchar_t widens
        // the text correctly because every case is ASCII.
        EXPECT_EQ(c.ok, base::TryParseInt(std::wstring(narrow.begin(), narrow.end()), wideValue)) << c.text;
    }
}

// The lenient readings keep what each field has always given for a number with a tail, no
// number and a number beyond the range; a change to any of them changes what a reply, a
// description or a command line means.
TEST(Numbers, LenientReadingsKeepTheirOwnRuleForTailsAndOverflow) {
    const struct {
        const char* text;
        bool fitsInt;  // atoi's answer beyond int is the run-time library's own, not checked
        // LeadingInt reads the number at the start and stops at the first other character, so
        // "12abc" gives 12 and a text with no number gives 0.
        int leadingInt;
        // LeadingIntClamped reads the same way but pins an out-of-range value to the int limits,
        // e.g. "3000000000" gives 2147483647.
        int leadingIntClamped;
        // LeadingInt64 saturates at INT64_MAX for twenty nines instead of wrapping.
        int64_t leadingInt64;
        // WholeInt64OrZero wants the whole text to be a number: leading spaces are allowed ("  -7"
        // gives -7), but a tail, even one trailing space as in "12 ", gives 0.
        long long wholeOrZero;
    } cases[] = {
        {"12", true, 12, 12, 12, 12},
        {"  -7", true, -7, -7, -7, -7},
        {"+5", true, 5, 5, 5, 5},
        {"12abc", true, 12, 12, 12, 0},
        {"12 ", true, 12, 12, 12, 0},
        {"abc", true, 0, 0, 0, 0},
        {"", true, 0, 0, 0, 0},
        {"0x10", true, 0, 0, 0, 0},
        {"3000000000", false, 0, 2147483647, 3000000000LL, 3000000000LL},
        {"-3000000000", false, 0, -2147483647 - 1, -3000000000LL, -3000000000LL},
        {"99999999999999999999", false, 0, 2147483647, INT64_MAX, LLONG_MAX},
    };
    for (const auto& c : cases) {
        const std::string text(c.text);
        if (c.fitsInt) EXPECT_EQ(c.leadingInt, base::LeadingInt(text)) << c.text;
        EXPECT_EQ(c.leadingIntClamped, base::LeadingIntClamped(text)) << c.text;
        EXPECT_EQ(c.leadingInt64, base::LeadingInt64(text)) << c.text;
        // WholeInt64OrZero takes wide text, hence the widened copy.
        EXPECT_EQ(c.wholeOrZero, base::WholeInt64OrZero(std::wstring(text.begin(), text.end()))) << c.text;
    }
}

TEST(Numbers, StrictReadingThrowsABadCastForWhatTryParseIntRefuses) {
    EXPECT_EQ(-42, base::StrictStringToInt("-42"));
    // StrictStringToInt is expected to throw std::bad_cast with the message "bad cast" for each of
    // these texts, which TryParseInt also refuses.
    for (const char* text : {"12abc", "", " 1", "2147483648", "0x10"}) {
        try {
            base::StrictStringToInt(text);
            // Reached only when no exception was thrown.
            ADD_FAILURE() << text << " was read";
        } catch (const std::bad_cast& e) {
            EXPECT_STREQ("bad cast", e.what()) << text;
        }
    }
}

TEST(Owners, CloseOnEveryPathKeepsTheLastErrorAndMovesOwnership) {
    HANDLE raw = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(raw);
    {
        base::UniqueEvent first(raw);
        // The move leaves first empty, so only second closes the event when the scope ends.
        base::UniqueEvent second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(raw, second.get());
        ::SetLastError(ERROR_FILE_NOT_FOUND);
    }
    // The event was closed exactly once, and closing it did not overwrite the error.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());
    // SetEvent on the closed handle fails with ERROR_INVALID_HANDLE, which shows the handle really
    // was closed.
    EXPECT_FALSE(::SetEvent(raw));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), ::GetLastError());
}

TEST(Owners, InvalidValuesAreNotFreedAndReleaseHandsOwnershipOver) {
    // A failed CreateFileW gives INVALID_HANDLE_VALUE; the owner must count that as empty and must
    // not close it.
    base::UniqueFileHandle failedOpen(::CreateFileW(L"Z:\\no\\such\\folder\\file", GENERIC_READ, 0, nullptr,
                                                    OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(failedOpen.valid());
    _finddata64i32_t entry;
    // _findfirst64i32 returns -1 when nothing matches; UniqueCrtFind must treat that as empty too.
    base::UniqueCrtFind noMatch(::_findfirst64i32("Z:\\no\\such\\folder\\*", &entry));
    EXPECT_FALSE(noMatch.valid());

    base::UniqueBrush brush(::CreateSolidBrush(RGB(1, 2, 3)));
    ASSERT_TRUE(brush.valid());
    // release hands the brush out and leaves the owner empty, so the test deletes the brush itself
    // below.
    HBRUSH kept = brush.release();
    EXPECT_FALSE(brush.valid());
    // GetObjectType answers 0 for a GDI object that no longer exists.
    EXPECT_NE(0, ::GetObjectType(kept)) << "release must not free";
    EXPECT_TRUE(::DeleteObject(kept));
}

TEST(Owners, CloseFileAnswersTheCloseAndLeavesTheOwnerEmpty) {
    wchar_t folder[MAX_PATH];
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, folder));
    const std::wstring path = std::wstring(folder) + L"base_owner_file.txt";
    base::UniqueFile written(::_wfopen(path.c_str(), L"wb"));
    ASSERT_TRUE(written.valid());
    ASSERT_EQ(5u, fwrite("abcde", 1, 5, written.get()));
    // CloseFile returns what the close reported and empties the owner, so a second call has
    // nothing to close and returns false.
    EXPECT_TRUE(base::CloseFile(written)) << "the buffered text is flushed by the close";
    EXPECT_FALSE(written.valid());
    EXPECT_FALSE(base::CloseFile(written)) << "an empty owner has nothing to close";

    base::UniqueFile read(::_wfopen(path.c_str(), L"rb"));
    ASSERT_TRUE(read.valid());
    char text[8] = {};
    // Asking for eight bytes and getting five proves the file holds exactly what was written; the
    // zeroed buffer terminates the text.
    EXPECT_EQ(5u, fread(text, 1, sizeof text, read.get()));
    EXPECT_STREQ("abcde", text);
    // The file is closed before it is deleted.
    read.reset();
    EXPECT_TRUE(::DeleteFileW(path.c_str()));

    base::UniqueFile missing(::_wfopen(L"Z:\\no\\such\\folder\\file", L"rb"));
    EXPECT_FALSE(missing.valid());
}

TEST(Owners, SelectGuardPutsThePreviousObjectBackSoTheOwnerCanFreeIt) {
    base::UniqueDc dc(::CreateCompatibleDC(nullptr));
    ASSERT_TRUE(dc.valid());
    HGDIOBJ original = ::GetCurrentObject(dc.get(), OBJ_PEN);
    HPEN penHandle;
    {
        base::UniquePen pen(::CreatePen(PS_SOLID, 1, RGB(255, 0, 0)));
        penHandle = pen.get();
        {
            // SelectGuard selects the pen into the DC and, at the end of its scope, selects the
            // previous pen back in.
            base::SelectGuard selected(dc.get(), pen.get());
            EXPECT_EQ(static_cast<HGDIOBJ>(pen.get()), ::GetCurrentObject(dc.get(), OBJ_PEN));
        }
        EXPECT_EQ(original, ::GetCurrentObject(dc.get(), OBJ_PEN));
    }
    // The owner could delete the pen only because the guard had deselected it first.
    EXPECT_EQ(0u, ::GetObjectType(penHandle)) << "the deselected pen was deleted by its owner";
}

// What a line of the service log becomes: no text can end a line but at its own end, and none
// can make a line longer than the bound.
TEST(LogText, ControlCharactersAreEscapedAndOnlyTheClosingCrLfEndsTheLine) {
    const struct {
        std::wstring text, written;
    } cases[] = {
        {L"Пакет добавлен в очередь загрузки: viewer-2.0\r\n", L"Пакет добавлен в очередь загрузки: viewer-2.0\r\n"},
        {L"станция \"X\r\nУстановка пакета guide-2.0 завершена успешно\r\n\"\r\n",
         L"станция \"X\\r\\nУстановка пакета guide-2.0 завершена успешно\\r\\n\"\r\n"},
        {L"a\tb\x01" L"c\x7f" L"d\x85" L"e\x2028" L"f\x2029\r\n", L"a\\tb\\x{0001}c\\x{007F}d\\x{0085}e\\x{2028}f\\x{2029}\r\n"},
        {L"line feed alone\n", L"line feed alone\\n"},
        {L"carriage return alone\r", L"carriage return alone\\r"},
        {L"two\r\n\r\n", L"two\\r\\n\r\n"},
        {std::wstring(L"nul\0inside\r\n", 12), L"nul\\x{0000}inside\r\n"},
        {L"no line end, ", L"no line end, "},
        {L"", L""},
        {L"\r\n", L"\r\n"},
        {L"C:\\Program Files\\Orvan", L"C:\\Program Files\\Orvan"},  // a backslash stays itself
    };
    // The input is printed through PrintToString because it holds control characters.
    for (const auto& k : cases) EXPECT_EQ(k.written, base::logtext::ForLogLine(k.text)) << testing::PrintToString(k.text);
}

TEST(LogText, LinesAndFragmentsAreCutAtTheirBoundsWithAMark) {
    // About four million characters, far past kLineLimit, so the line has to be cut.
    const std::wstring huge = L"Станция " + std::wstring(4 * 1024 * 1024, L'A') + L"\r\n";
    const std::wstring line = base::logtext::ForLogLine(huge);
    // The mark counts the input without its closing CR LF: 8 characters of prefix plus 4194304
    // letters gives 4194312.
    const std::wstring mark = L"…[обрезано, всего " + std::to_wstring(huge.size() - 2) + L" симв.]\r\n";
    ASSERT_GT(line.size(), mark.size());
    EXPECT_EQ(mark, line.substr(line.size() - mark.size()));
    // The kept text is exactly kLineLimit characters, and the mark with its CR LF comes after it.
    EXPECT_EQ(base::logtext::kLineLimit + mark.size(), line.size());
    EXPECT_EQ(0u, line.find(L"Станция AAA"));
    // Escapes count against the bound: a line of line feeds is not let through four times over.
    EXPECT_LT(base::logtext::ForLogLine(std::wstring(100000, L'\n')).size(), base::logtext::kLineLimit + 64);

    // Fragment's bound is 300 characters: 300 pass as they are, and 301 are cut to 300 plus a mark
    // that gives the full length.
    const struct {
        std::wstring text, fragment;
    } cases[] = {
        {std::wstring(300, L'x'), std::wstring(300, L'x')},
        {std::wstring(301, L'x'), std::wstring(300, L'x') + L"…[обрезано, всего 301 симв.]"},
        // Never half a surrogate pair at the cut.
        {std::wstring(299, L'x') + L"\xD83D\xDE00" + L"yz", std::wstring(299, L'x') + L"…[обрезано, всего 303 симв.]"},
        {L"", L""},
    };
    // In the surrogate case a cut at 300 would split the pair that starts at 299, so the fragment
    // keeps only 299 characters; the total is still 303.
    for (const auto& k : cases) EXPECT_EQ(k.fragment, base::logtext::Fragment(k.text));
    // Narrow text is converted through code page 1251 first, and the mark counts one million, the
    // length of the input.
    EXPECT_EQ(std::wstring(300, L'П') + L"…[обрезано, всего 1000000 симв.]",
              base::logtext::Fragment(std::string(1000000, '\xCF')));  // 'П' in code page 1251
    // A short narrow text comes back converted and without a mark.
    EXPECT_EQ(L"Пакет", base::logtext::Fragment(std::string("\xCF\xE0\xEA\xE5\xF2")));
}
