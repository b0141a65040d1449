/*
 * Converts between the ANSI code page, UTF-8 and UTF-16. Two helpers, ToWide and ToNarrow, each
 * call the Windows conversion twice: once to measure, once to fill. The ANSI functions ignore a
 * helper's failure and return what it left, which is empty text. The UTF-8 ones throw
 * basalt::exception instead. IsUtf8 checks bytes by hand, without the system.
 */
#include "base/strings.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

#include "base/exception.h"

namespace base {

namespace {

size_t ZeroTerminatedLength(const std::string& text) { return std::strlen(text.c_str()); }
size_t ZeroTerminatedLength(const std::wstring& text) { return std::wcslen(text.c_str()); }

enum class Failed { nothing, measure, convert };

// One conversion over counted input; a failure of the system call (only an input too large for
// the call's int counts causes one) leaves out empty and says which step failed.
Failed ToWide(UINT codePage, const char* data, size_t size, std::wstring& out) {
    out.clear();
    if (size == 0) return Failed::nothing;
    // A count beyond int's range cannot be passed to the call, so it counts as a failure to
    // measure.
    if (size > 0x7FFFFFFF) return Failed::measure;
    const int length = ::MultiByteToWideChar(codePage, 0, data, static_cast<int>(size), nullptr, 0);
    if (length <= 0) return Failed::measure;
    out.resize(static_cast<size_t>(length));
    // The second call fills the buffer sized by the first. Any count other than the measured one
    // empties the output.
    if (::MultiByteToWideChar(codePage, 0, data, static_cast<int>(size), &out[0], length) != length) {
        out.clear();
        return Failed::convert;
    }
    return Failed::nothing;
}

bool ToNarrow(UINT codePage, const wchar_t* data, size_t size, std::string& out) {
    out.clear();
    if (size == 0) return true;
    if (size > 0x7FFFFFFF) return false;
    const int length =
        ::WideCharToMultiByte(codePage, 0, data, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    if (length <= 0) return false;
    out.resize(static_cast<size_t>(length));
    if (::WideCharToMultiByte(codePage, 0, data, static_cast<int>(size), &out[0], length, nullptr, nullptr) !=
        length) {
        out.clear();
        return false;
    }
    return true;
}

}  // namespace

std::wstring AnsiToWide(const std::string& text) {
    std::wstring result;
    // ZeroTerminatedLength cuts at the first NUL, so "ab\0cd" converts as "ab".
    ToWide(CP_ACP, text.data(), ZeroTerminatedLength(text), result);
    return result;
}

std::string WideToAnsi(const std::wstring& text) {
    std::string result;
    ToNarrow(CP_ACP, text.data(), ZeroTerminatedLength(text), result);
    return result;
}

std::wstring Utf8ToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    const char* data = text.data();
    size_t size = text.size();
    // Exactly the three mark bytes are kept and become U+FEFF.
    if (size > 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        data += 3;
        size -= 3;
    }
    std::wstring result;
    // Unlike the other conversions, every byte goes to the system here. The cut at a zero is made
    // on the result below.
    switch (ToWide(CP_UTF8, data, size, result)) {
        case Failed::measure: throw basalt::exception("Ошибка при конвертации UTF в wstring (размер строки)");
        case Failed::convert: throw basalt::exception("Ошибка при конвертации UTF в wstring");
        case Failed::nothing: break;
    }
    // A U+0000 inside ends the text.
    result.resize(std::wcslen(result.c_str()));
    return result;
}

std::string WideToUtf8(const std::wstring& text) {
    std::string result;
    if (!ToNarrow(CP_UTF8, text.data(), ZeroTerminatedLength(text), result))
        throw basalt::exception("Ошибка при конвертации wstring в UTF");
    return result;
}

bool IsUtf8(const std::string& text) {
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        // The range of the second byte is narrower after some lead bytes: that is what rules out
        // overlong forms, surrogates and code points past U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        // Lead bytes C0 and C1, a continuation byte 80 to BF, and F5 to FF all fall to the
        // refusing branch.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // "E0 80 80" is refused as an overlong form because 80 is below A0. "ED A0 80" would
            // be the surrogate U+D800 and is refused because A0 is above 9F.
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // "F4 90 80 80" would be U+110000 and is refused because 90 is above 8F. F0's floor of
            // 90 rejects overlong four-byte forms.
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused before text[i + 1] is read, so no
        // read goes past the end.
        if (size - i < length) return false;
        const unsigned char second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) return false;
        for (size_t k = 2; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace base
