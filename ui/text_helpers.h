// Small text helpers of the user interface: sizes, packet counts, resource strings.
#pragma once

#include <cstdint>
#include <string>

// 999 б, 1.5 Кб, 3.2 Мб, 4.0 Гб; 64 bits, so a total above 4 Гб does not wrap.
std::wstring FormatByteSize(uint64_t bytes);
void FormatByteSize(uint64_t bytes, std::wstring& out);
// count / divisor with one decimal, a blank and the unit.
std::wstring FormatSizeInUnit(uint64_t count, uint64_t divisor, const std::wstring& unit);
// "1 пакет", "3 пакета", "12 пакетов".
std::wstring FormatPacketCount(uint32_t count);
// The whole string resource, line breaks included; empty when the program has none.
std::wstring LoadResourceString(unsigned id);
// Replaces every occurrence; text inside an inserted replacement is never replaced again.
void ReplaceAll(std::wstring& text, const std::wstring& placeholder, const std::wstring& replacement);
