// The one set of conversions between the system's text forms: narrow ANSI code page, UTF-8 (XML
// documents, logs written as UTF-8) and UTF-16. Each stops at an embedded zero character.
//
// One error rule: text that the target form cannot hold is never an error (the ANSI code page's
// default character, U+FFFD for a malformed UTF-8 sequence). The ANSI conversions never throw and
// give an empty text when the system call itself fails; the UTF-8 conversions throw
// basalt::exception then, since a document read or written half-empty must not pass as whole.
#pragma once
#include <string>

namespace base {

std::wstring AnsiToWide(const std::string& text);
std::string WideToAnsi(const std::wstring& text);
// Skips a UTF-8 byte-order mark in front of further text.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

// True when every byte belongs to a well-formed UTF-8 sequence (no overlong form, no surrogate, no
// code point past U+10FFFF); an empty text is. Text in another encoding, such as the ANSI code
// page's Cyrillic letters, almost never is.
bool IsUtf8(const std::string& text);

}  // namespace base
