/*
 * Converts text among the ANSI code page, UTF-8 and UTF-16 through the system's conversion calls,
 * each in two passes: the first sizes the buffer, the second fills it. The ANSI pair returns empty
 * text on failure; the UTF-8 one throws.
 */
#include "basalt/strings.h"

#include <windows.h>

#include <vector>

#include "basalt/exception.h"

std::wstring AnsiToWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    // With -1 the input's terminating zero is converted and counted, so the buffer ends in one and
    // building the result from data() stops at the first zero.
    int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    if (length <= 0) return std::wstring();
    std::vector<wchar_t> buffer(length);
    if (MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, buffer.data(), length) <= 0) return std::wstring();
    return std::wstring(buffer.data());
}

std::string WideToAnsi(const std::wstring& text) {
    if (text.empty()) return std::string();
    int length = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return std::string();
    std::vector<char> buffer(length);
    if (WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, buffer.data(), length, nullptr, nullptr) <= 0)
        return std::string();
    return std::string(buffer.data());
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
    // An explicit size converts no terminator, hence the extra zeroed element allocated below.
    int length = MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(size), nullptr, 0);
    if (length < 1) throw basalt::exception("Ошибка при конвертации UTF в wstring (размер строки)");
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1, L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(size), buffer.data(), length) < 1)
        throw basalt::exception("Ошибка при конвертации UTF в wstring");
    return std::wstring(buffer.data());
}
