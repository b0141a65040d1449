/*
 * Formats byte sizes and Russian packet counts, loads string resources and replaces text in place.
 */
#include "text_helpers.h"

#include <windows.h>

#include <cwchar>

std::wstring FormatSizeInUnit(uint64_t count, uint64_t divisor, const std::wstring& unit) {
    wchar_t buffer[100];
    int n = _snwprintf(buffer, 100, L"%0.1f %ls", double(count) / double(divisor), unit.c_str());
    buffer[99] = L'\0';
    // When the text is cut short, the first 99 characters are kept.
    if (n < 0 || n >= 100) return std::wstring(buffer, 99);
    return std::wstring(buffer, size_t(n));
}

void FormatByteSize(uint64_t n, std::wstring& out) {
    // The masks round down to a whole unit before comparing. For example, 1536 masks to 1024,
    // which is at most 1023999, giving "1.5 Кб". Values from 1000 to 1023 mask to 0 and show as
    // "1.0 Кб".
    if (n < 1000) out = std::to_wstring(n) + L" б";
    else if ((n & ~uint64_t(0x3FF)) <= 1023999) out = FormatSizeInUnit(n, 1024, L"Кб");
    else if ((n & ~uint64_t(0xFFFFF)) < 1048576000u) out = FormatSizeInUnit(n, 1048576, L"Мб");
    else out = FormatSizeInUnit(n, 1073741824u, L"Гб");
}

std::wstring FormatByteSize(uint64_t bytes) {
    std::wstring out;
    FormatByteSize(bytes, out);
    return out;
}

std::wstring FormatPacketCount(uint32_t n) {
    std::wstring out = std::to_wstring(n) + L" пакет";
    uint32_t d = n % 10;
    // 21 gets no ending ("21 пакет"), 22 gets "а", 25 and 12 get "ов".
    if ((n >= 11 && n <= 19) || d == 0 || d >= 5) out += L"ов";
    else if (d >= 2) out += L"а";
    return out;
}

std::wstring LoadResourceString(unsigned id) {
    const wchar_t* text = nullptr;
    // With a zero buffer size the loader hands out a pointer into the resource itself, so the
    // whole string comes back whatever its length.
    int n = LoadStringW(GetModuleHandleW(nullptr), id, reinterpret_cast<LPWSTR>(&text), 0);
    if (n <= 0 || !text) return std::wstring();
    return std::wstring(text, size_t(n));
}

void ReplaceAll(std::wstring& text, const std::wstring& placeholder, const std::wstring& replacement) {
    // An empty placeholder would match at every position, so the text is left unchanged.
    if (placeholder.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(placeholder, pos)) != std::wstring::npos) {
        text.replace(pos, placeholder.size(), replacement);
        // Skipping past the inserted text is what keeps a replacement that contains the
        // placeholder from looping.
        pos += replacement.size();
    }
}
