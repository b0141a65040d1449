/*
 * Reads integers from text. The Parse template backs both TryParseInt overloads, and
 * StrictStringToInt throws when TryParseInt refuses. The Leading* functions and WholeInt64OrZero
 * hand the text to the C library's conversions. HexCode formats a code for the logs.
 */
#include "base/numbers.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace base {

namespace {

template <typename Char>
bool Parse(const std::basic_string<Char>& text, int& value) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == Char('+') || text[i] == Char('-'))) negative = text[i++] == Char('-');
    // Both empty text and a lone sign end here with no digit read.
    if (i == text.size()) return false;
    long long number = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < Char('0') || text[i] > Char('9')) return false;
        number = number * 10 + (text[i] - Char('0'));
        // Stopping just past INT_MAX + 1 keeps long long from overflowing. INT_MAX + 1 itself
        // passes so that "-2147483648" reads; "2147483648" fails at the range check.
        if (number > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (negative) number = -number;
    if (number < INT_MIN || number > INT_MAX) return false;
    value = static_cast<int>(number);
    return true;
}

}  // namespace

bool TryParseInt(const std::string& text, int& value) { return Parse(text, value); }
bool TryParseInt(const std::wstring& text, int& value) { return Parse(text, value); }

int StrictStringToInt(const std::string& text) {
    int value = 0;
    if (!TryParseInt(text, value)) throw BadCastError();
    return value;
}

int LeadingInt(const std::string& text) { return std::atoi(text.c_str()); }

// long has 32 bits on Windows: strtol's own bounds are those of int.
int LeadingIntClamped(const std::string& text) { return static_cast<int>(std::strtol(text.c_str(), nullptr, 10)); }

int64_t LeadingInt64(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

long long WholeInt64OrZero(const std::wstring& text) {
    wchar_t* end = nullptr;
    const long long value = std::wcstoll(text.c_str(), &end, 10);
    // " 12" passes because wcstoll skips leading blanks, while "12 " gives 0.
    return (end && *end == L'\0' && !text.empty()) ? value : 0;
}

std::string HexCode(long code) {
    char text[16];
    // On Windows, -1 prints as "0xFFFFFFFF".
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(code));
    return text;
}

std::wstring WideHexCode(long code) {
    const std::string text = HexCode(code);
    // A byte-by-byte widening is enough, since HexCode yields only ASCII.
    return std::wstring(text.begin(), text.end());
}

}  // namespace base
