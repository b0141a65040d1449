// Strict decimal integers from text: an optional sign, at least one digit, nothing else (no
// blanks, no "0x"), inside the range of int. The one parser of the programs' integer fields.
#pragma once
#include <string>

bool TryParseInt(const std::string& text, int& value);
bool TryParseInt(const std::wstring& text, int& value);
