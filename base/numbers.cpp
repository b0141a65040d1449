#include "base/numbers.h"

#include <climits>

namespace {

template <typename Char>
bool Parse(const std::basic_string<Char>& text, int& value) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == Char('+') || text[i] == Char('-'))) negative = text[i++] == Char('-');
    if (i == text.size()) return false;
    long long number = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < Char('0') || text[i] > Char('9')) return false;
        number = number * 10 + (text[i] - Char('0'));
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
