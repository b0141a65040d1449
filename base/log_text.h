// Text from outside (a client, a server, a file, an exception that carries either) on its way into
// the service log: line breaks and control characters must not reach the file as themselves, or
// a caller could write lines that look like the service's own, and no caller may grow the log by
// more than a line's worth.
#pragma once
#include <cstddef>
#include <string>

namespace base {
namespace logtext {

// How much of one outside fragment a line takes, and how long one whole line may grow.
const size_t kFragmentLimit = 300;
const size_t kLineLimit = 2000;

// The fragment cut to kFragmentLimit characters, with a mark that says so and how long it was.
// Cut at a character boundary: never inside a surrogate pair.
std::wstring Fragment(const std::wstring& text, size_t limit = kFragmentLimit);
std::wstring Fragment(const std::string& ansiText, size_t limit = kFragmentLimit);

// One text as the log writes it: every control character (C0, DEL, C1, the Unicode line and
// paragraph separators) shown as an escape ("\r", "\n", "\t", "\x{HHHH}"), except the CR LF that
// ends the text, which stays the line end; the part before it cut to kLineLimit characters,
// marked like a fragment.
std::wstring ForLogLine(const std::wstring& text);

}  // namespace logtext
}  // namespace base
