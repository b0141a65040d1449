// Conversions between the three text forms: narrow ANSI code page, UTF-8 of XML documents, UTF-16.
// All of them stop at an embedded zero character.
#pragma once
#include <string>

// Never throw; a failed conversion gives an empty text.
std::wstring AnsiToWide(const std::string& text);
std::string WideToAnsi(const std::wstring& text);
// Skips a UTF-8 byte-order mark; malformed sequences become U+FFFD. Throws basalt::exception.
std::wstring Utf8ToWide(const std::string& text);
