/*
 * Shared helpers for the tests, which run under Wine. Paths come from environment variables that
 * hold Unix paths and are turned into Z: drive paths. TempDir gives each test a fresh folder that
 * RemoveTree deletes. RunUnix runs a shell command through Wine and learns its exit code from a
 * marker file. It relies on UnixPathOf, PathExists and ReadFileBytes. The remaining functions
 * read, write and list files, encode text, run processes and pump messages, and signal failure by
 * throwing std::runtime_error.
 */
#include "testsupport.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "base/owners.h"

namespace testsupport {

std::wstring Wide(const std::string& ansi) {
    if (ansi.empty()) return {};
    // The first call only asks for the length in wide characters, and the second converts into a
    // string of exactly that size. Empty input returns early because a length of 0 would be taken
    // as a failure.
    int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), &out[0], n);
    return out;
}

std::string Ansi(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring UnixToWindowsPath(const std::string& unixPath) {
    // The environment arrives through the ANSI code page; project paths are plain ASCII.
    std::wstring w = L"Z:" + Wide(unixPath);
    for (auto& c : w)
        if (c == L'/') c = L'\\';
    return w;
}

static std::wstring FromEnv(const char* var, const std::string& relative) {
    const char* base = std::getenv(var);
    // A missing variable throws rather than yielding a path that is merely wrong.
    if (!base) throw std::runtime_error(std::string("environment variable missing: ") + var);
    std::string p = base;
    if (!relative.empty()) p += "/" + relative;
    return UnixToWindowsPath(p);
}

std::wstring FixturePath(const std::string& relative) { return FromEnv("ORVAN_FIXTURES", relative); }
std::wstring SourcePath(const std::string& relative) { return FromEnv("ORVAN_SOURCE_DIR", relative); }
std::wstring BinaryPath(const std::string& relative) { return FromEnv("ORVAN_BINARY_DIR", relative); }

TempDir::TempDir() {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
    // The counter is shared by all TempDir objects in the process and is incremented atomically.
    // Together with the process id, it keeps names from colliding across threads and test
    // processes.
    static LONG counter = 0;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::wstring candidate = std::wstring(tmp) + L"orvan-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(InterlockedIncrement(&counter));
        // CreateDirectoryW fails on a name that already exists, so a stale folder is skipped.
        // After 1000 such names the constructor throws.
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() { RemoveTree(path_); }

std::wstring TempDir::file(const std::wstring& name) const { return path_ + L"\\" + name; }

std::string UnixPathOf(const std::wstring& path) {
    typedef char*(CDECL * ToUnix)(const wchar_t*);
    auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix) throw std::runtime_error("not running under Wine");
    char* unix = toUnix(path.c_str());
    if (!unix) throw std::runtime_error("no Unix path for " + Ansi(path));
    std::string result = unix;
    // Wine allocates the returned Unix path on the process heap, so it is freed there once copied.
    HeapFree(GetProcessHeap(), 0, unix);
    return result;
}

bool StartProcess(const std::wstring& commandLine, PROCESS_INFORMATION& info) {
    std::wstring line = commandLine;  // CreateProcessW may write into it
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    info = PROCESS_INFORMATION{};
    // Handles are not inherited. On success the caller owns the process and thread handles in
    // info.
    return CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info) != FALSE;
}

unsigned long RunUnix(const std::string& command) {
    // Wine gives no process handle for a Unix program: the shell leaves its exit code in a file,
    // written under another name and renamed, so that it is whole once it is there.
    wchar_t folder[MAX_PATH + 1] = {}, marker[MAX_PATH + 1] = {};
    if (!GetTempPathW(MAX_PATH + 1, folder) || !GetTempFileNameW(folder, L"unx", 0, marker))
        throw std::runtime_error("no temporary file for " + command);
    // GetTempFileNameW with 0 creates the file to reserve a unique name. Deleting it means its
    // later appearance signals that the command has ended.
    DeleteFileW(marker);
    const std::string done = UnixPathOf(marker);
    std::wstring line = Wide("/bin/sh -c \"" + command + "; echo $? > '" + done + ".part' && mv '" + done + ".part' '" +
                             done + "'\"");
    // For a Unix program Wine makes no process: CreateProcess succeeds without writing the handles
    // or ids, so what stands there is whatever its stack held, maybe a handle of ours. None is
    // closed.
    PROCESS_INFORMATION info = {};
    if (!StartProcess(line, info))
        throw std::runtime_error("cannot start " + command + ": error " + std::to_string(GetLastError()));
    // Polls every 100 ms for at most 600 times, so a command may run for about a minute.
    for (int i = 0; i < 600 && !PathExists(marker); ++i) Sleep(100);
    if (!PathExists(marker)) throw std::runtime_error("no end of " + command);
    // strtoul stops at the newline that echo writes, so "3\n" gives 3.
    const unsigned long code = std::strtoul(ReadFileBytes(marker).c_str(), nullptr, 10);
    DeleteFileW(marker);
    return code;
}

void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    base::UniqueFileHandle h(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) throw std::runtime_error("cannot create test file");
    DWORD written = 0;
    // Empty data writes nothing; written stays 0, which equals the size, so an empty file results.
    BOOL ok = bytes.empty() || WriteFile(h.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    if (!ok || written != bytes.size()) throw std::runtime_error("cannot write test file");
}

std::string ReadFileBytes(const std::wstring& path) {
    // The broad share modes let a file be read while another process still holds it open for
    // writing or deletion.
    base::UniqueFileHandle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) throw std::runtime_error("cannot open test file");
    std::string out;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h.get(), buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    return out;
}

std::wstring ReadUtf16Text(const std::wstring& path) {
    if (!PathExists(path)) return std::wstring();
    const std::string bytes = ReadFileBytes(path);
    // The bytes are taken as they stand: a byte-order mark, if present, becomes the first
    // character, and an odd last byte is dropped.
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
}

bool PathExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<FolderEntry> ListFolder(const std::wstring& folder) {
    std::vector<FolderEntry> entries;
    WIN32_FIND_DATAW fd;
    base::UniqueFindHandle search(FindFirstFileW((folder + L"\\*").c_str(), &fd));
    // A folder that is missing or unreadable yields an empty list, not an error.
    if (!search) return entries;
    do {
        const std::wstring name = fd.cFileName;
        if (name != L"." && name != L"..")
            entries.push_back(FolderEntry{name, (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(search.get(), &fd));
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

std::vector<std::wstring> FileNames(const std::wstring& folder) {
    std::vector<std::wstring> names;
    for (const FolderEntry& entry : ListFolder(folder))
        if (!entry.folder) names.push_back(entry.name);
    return names;
}

void RemoveTree(const std::wstring& path) {
    if (path.empty()) return;
    for (const FolderEntry& entry : ListFolder(path)) {
        const std::wstring child = path + L"\\" + entry.name;
        // Reparse points such as junctions are neither followed nor removed, so nothing outside
        // the tree is deleted. The folder holding one then stays behind.
        if (GetFileAttributesW(child.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        if (entry.folder) {
            RemoveTree(child);
        } else {
            // Clears the read-only attribute first, since DeleteFileW fails on a read-only file.
            SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(child.c_str());
        }
    }
    RemoveDirectoryW(path.c_str());
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // Two lowercase digits per byte, high nibble first: bytes 0x0F, 0xA0 give "0fa0".
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string FailureOf(const std::function<void()>& fn) {
    // Only std::exception is caught; any other thrown type still propagates. An empty result means
    // fn completed.
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

void PumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

const std::string& TestPublicKey() {
    // Read once, on first use, and kept for the rest of the process.
    static const std::string key = ReadFileBytes(FixturePath("keys/rsa_public_key"));
    return key;
}

}  // namespace testsupport
