// The bottom library: text conversions, the integer parser and the resource owners.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/exception.h"
#include "base/numbers.h"
#include "base/owners.h"
#include "base/strings.h"

TEST(Strings, AnsiRoundTripUsesCodePage1251) {
    ASSERT_EQ(1251u, GetACP()) << "the tests must run under the ru_RU.UTF-8 locale";
    // "Пакет" in CP1251 bytes.
    const std::string ansi = "\xCF\xE0\xEA\xE5\xF2";
    EXPECT_EQ(L"Пакет", AnsiToWide(ansi));
    EXPECT_EQ(ansi, WideToAnsi(L"Пакет"));
    EXPECT_EQ(L"", AnsiToWide(""));
    EXPECT_EQ("", WideToAnsi(L""));
    EXPECT_EQ(L"ab", AnsiToWide(std::string("ab\0cd", 5)));
    EXPECT_EQ("ab", WideToAnsi(std::wstring(L"ab\0cd", 5)));
    // A character that code page 1251 cannot hold becomes its default character.
    EXPECT_EQ("a?b", WideToAnsi(L"a\x4E2D" L"b"));
}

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
    for (const auto& c : cases) EXPECT_EQ(c.wide, Utf8ToWide(c.utf8)) << c.utf8;
}

TEST(Strings, Utf8RoundTripStopsAtZero) {
    EXPECT_EQ("\xD0\x9F\xD1\x80\xD0\xB8", WideToUtf8(L"При"));
    EXPECT_EQ("a", WideToUtf8(std::wstring(L"a\0b", 3)));
    EXPECT_EQ("", WideToUtf8(L""));
    const std::wstring mixed = L"Центр \x4E2D x";
    EXPECT_EQ(mixed, Utf8ToWide(WideToUtf8(mixed)));
}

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
        int value = 12345;
        EXPECT_EQ(c.ok, TryParseInt(std::string(c.text), value)) << c.text;
        if (c.ok) EXPECT_EQ(c.value, value) << c.text;
        else EXPECT_EQ(12345, value) << c.text << ": a refused text leaves the value alone";
        int wideValue = 0;
        const std::string narrow(c.text);
        EXPECT_EQ(c.ok, TryParseInt(std::wstring(narrow.begin(), narrow.end()), wideValue)) << c.text;
    }
}

TEST(Owners, CloseOnEveryPathKeepsTheLastErrorAndMovesOwnership) {
    HANDLE raw = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(raw);
    {
        base::UniqueEvent first(raw);
        base::UniqueEvent second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(raw, second.get());
        ::SetLastError(ERROR_FILE_NOT_FOUND);
    }
    // The event was closed exactly once, and closing it did not overwrite the error.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());
    EXPECT_FALSE(::SetEvent(raw));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), ::GetLastError());
}

TEST(Owners, InvalidValuesAreNotFreedAndReleaseHandsOwnershipOver) {
    base::UniqueFileHandle failedOpen(::CreateFileW(L"Z:\\no\\such\\folder\\file", GENERIC_READ, 0, nullptr,
                                                    OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(failedOpen.valid());
    _finddata64i32_t entry;
    base::UniqueCrtFind noMatch(::_findfirst64i32("Z:\\no\\such\\folder\\*", &entry));
    EXPECT_FALSE(noMatch.valid());

    base::UniqueBrush brush(::CreateSolidBrush(RGB(1, 2, 3)));
    ASSERT_TRUE(brush.valid());
    HBRUSH kept = brush.release();
    EXPECT_FALSE(brush.valid());
    EXPECT_NE(0, ::GetObjectType(kept)) << "release must not free";
    EXPECT_TRUE(::DeleteObject(kept));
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
            base::SelectGuard selected(dc.get(), pen.get());
            EXPECT_EQ(static_cast<HGDIOBJ>(pen.get()), ::GetCurrentObject(dc.get(), OBJ_PEN));
        }
        EXPECT_EQ(original, ::GetCurrentObject(dc.get(), OBJ_PEN));
    }
    EXPECT_EQ(0u, ::GetObjectType(penHandle)) << "the deselected pen was deleted by its owner";
}
