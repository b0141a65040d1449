// Helpers shared by the test programs: scratch folders, fixture paths, whole-file I/O.
#pragma once
#include <functional>
#include <string>
#include <vector>

struct _PROCESS_INFORMATION;

namespace testsupport {

// A Unix path handed in by ctest, as Wine sees it (the Z: drive maps the Unix root).
std::wstring UnixToWindowsPath(const std::string& unixPath);

// tests/fixtures/<relative> as a Windows path; relative uses '/'.
std::wstring FixturePath(const std::string& relative = "");
// The source tree and the build tree as Windows paths.
std::wstring SourcePath(const std::string& relative = "");
std::wstring BinaryPath(const std::string& relative = "");

// A fresh folder under the Windows temp folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::wstring& path() const { return path_; }
    // path() + L"\\" + name
    std::wstring file(const std::wstring& name) const;
private:
    std::wstring path_;
};

// What only the Unix side can make here: a folder another Unix user owns (Wine shows it with a
// foreign owner) and a symbolic link (Wine shows one to a folder as a reparse point, one to a file
// as the file itself; it cannot make a junction).
// The Unix path of a Windows path, by Wine's own mapping.
std::string UnixPathOf(const std::wstring& path);
// Starts a command line as CreateProcessW does with the defaults and no handles inherited; false
// with the Windows error left for GetLastError when it cannot.
bool StartProcess(const std::wstring& commandLine, _PROCESS_INFORMATION& info);
// Runs a command of the Unix shell (without double quotes; single quotes serve) and returns its
// exit code; throws when it does not end within a minute.
unsigned long RunUnix(const std::string& command);

void WriteFileBytes(const std::wstring& path, const std::string& bytes);
std::string ReadFileBytes(const std::wstring& path);  // throws std::runtime_error when unreadable
// A UTF-16LE file (the service log) as text, code unit for code unit: a byte-order mark is not
// dropped (the service log is written without one, so a leading U+FEFF would be written text) and
// an odd last byte is. A missing file reads as empty, so that a log not written yet can be polled;
// an existing file that cannot be read throws as ReadFileBytes does.
std::wstring ReadUtf16Text(const std::wstring& path);
bool PathExists(const std::wstring& path);
// Never descends into a reparse point: under Wine a symbolic link leads out of the tree. Such a
// link, and so its parents, stay; the test that made it removes it (RunUnix).
void RemoveTree(const std::wstring& path);

// The entries of a folder (never "." or ".."), sorted by name; a missing folder has none.
struct FolderEntry {
    std::wstring name;
    bool folder;
};
std::vector<FolderEntry> ListFolder(const std::wstring& folder);
// Only the names of the files (not folders), sorted.
std::vector<std::wstring> FileNames(const std::wstring& folder);

// Narrow text in the process's ANSI code page (1251 under the test locale), for comparing with
// the system's narrow messages: Ansi(L"Ошибка") == what a narrow CP1251 literal holds.
std::string Ansi(const std::wstring& text);
std::wstring Wide(const std::string& ansi);
// Lower-case hexadecimal of the bytes, as the test server's "_hex" knobs take them.
std::string Hex(const std::string& bytes);

// The message of the std::exception that fn throws, or "" when it throws nothing.
std::string FailureOf(const std::function<void()>& fn);

// Runs every message waiting for this thread.
void PumpMessages();

// The public-key text of the test key pair (tests/fixtures/keys/rsa_public_key).
const std::string& TestPublicKey();

}  // namespace testsupport
