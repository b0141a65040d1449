// Integers from text. TryParseInt is the reader of the programs' integer fields: strict decimal
// ints, an optional sign, at least one digit, nothing else (no blanks, no "0x"), inside the range
// of int. The other readings below are those that some fields have always had; each is named for
// what "12abc" and an overflow give, so that no one tightens or loosens a field by accident.
#pragma once
#include <cstdint>
#include <string>
#include <typeinfo>

namespace base {

bool TryParseInt(const std::string& text, int& value);
bool TryParseInt(const std::wstring& text, int& value);

// TryParseInt's failure where a field throws: a std::bad_cast whose text is "bad cast".
class BadCastError : public std::bad_cast {
public:
    const char* what() const noexcept override { return "bad cast"; }
};

// TryParseInt that throws BadCastError for any text it refuses, an overflow included (the sizes
// of a ".sign" file and of a delta's digests).
int StrictStringToInt(const std::string& text);

// atoi's reading: leading blanks and a sign, the digits up to the first other character, 0
// without digits ("12abc" gives 12, "abc" 0). LeadingInt is atoi itself (an int field of a packet
// description); LeadingIntClamped holds a number beyond int at INT_MAX or INT_MIN (the sizes in a
// server's reply); LeadingInt64 reads into 64 bits and holds at the ends of int64_t (a
// description's data_size: an installer may pass 2 GiB).
int LeadingInt(const std::string& text);
int LeadingIntClamped(const std::string& text);
int64_t LeadingInt64(const std::string& text);

// The whole text one decimal number (leading blanks and a sign allowed, held at the ends of
// long long), else 0: "12abc", "" and "abc" all give 0 (the numbers on a self-update copy's
// command line).
long long WholeInt64OrZero(const std::wstring& text);

// A system code (an HRESULT, a status) as the logs write it: "0x" and eight upper-case hex digits.
std::string HexCode(long code);
std::wstring WideHexCode(long code);

}  // namespace base
