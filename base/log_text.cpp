/*
 * Shapes outside text for the service log. Fragment cuts a piece to a limit and appends a mark
 * with the full length. ForLogLine escapes every control character and caps the body at
 * kLineLimit. Each backs off one unit when a cut would leave a high surrogate without its low
 * partner.
 */
#include "base/log_text.h"

#include <cstdio>

#include "base/strings.h"

namespace base {
namespace logtext {

namespace {

bool IsHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

std::wstring Cut(const std::wstring& text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t keep = limit;
    // For example, with limit 300 and a high surrogate at index 299, 299 units are kept, so the
    // pair is dropped whole.
    if (keep > 0 && IsHighSurrogate(text[keep - 1])) --keep;
    return text.substr(0, keep) + L"…[обрезано, всего " + std::to_wstring(text.size()) + L" симв.]";
}

bool IsControl(wchar_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::wstring Fragment(const std::wstring& text, size_t limit) { return Cut(text, limit); }

std::wstring Fragment(const std::string& ansiText, size_t limit) {
    // Only as much as can be kept is converted: the rest only counts.
    if (ansiText.size() <= limit) return AnsiToWide(ansiText);
    // The mark counts bytes of the ANSI text, while the kept head counts converted characters.
    std::wstring head = AnsiToWide(ansiText.substr(0, limit));
    if (!head.empty() && IsHighSurrogate(head.back())) head.pop_back();
    return head + L"…[обрезано, всего " + std::to_wstring(ansiText.size()) + L" симв.]";
}

std::wstring ForLogLine(const std::wstring& text) {
    // Only a final CR LF pair stays a line end; a lone trailing LF is escaped like any other.
    const bool ended = text.size() >= 2 && text.compare(text.size() - 2, 2, L"\r\n") == 0;
    const size_t bodyLength = ended ? text.size() - 2 : text.size();
    std::wstring out;
    out.reserve(bodyLength < kLineLimit ? bodyLength + 2 : kLineLimit + 64);
    size_t i = 0;
    // The limit is tested before each append, so a "\x{HHHH}" escape of 8 units can carry the body
    // up to 7 units past kLineLimit.
    for (; i < bodyLength && out.size() < kLineLimit; ++i) {
        const wchar_t c = text[i];
        if (!IsControl(c)) {
            out += c;
        } else if (c == L'\r') {
            out += L"\\r";
        } else if (c == L'\n') {
            out += L"\\n";
        } else if (c == L'\t') {
            out += L"\\t";
        } else {
            wchar_t code[16];
            std::swprintf(code, sizeof code / sizeof code[0], L"\\x{%04X}", static_cast<unsigned>(c));
            out += code;
        }
    }
    // Input is left over only when the loop stopped at the limit. The mark counts the body without
    // its CR LF. For example, "a\nb\r\n" comes out as "a\\nb\r\n".
    if (i < bodyLength) {
        if (!out.empty() && IsHighSurrogate(out.back())) out.pop_back();
        out += L"…[обрезано, всего " + std::to_wstring(bodyLength) + L" симв.]";
    }
    if (ended) out += L"\r\n";
    return out;
}

}  // namespace logtext
}  // namespace base
