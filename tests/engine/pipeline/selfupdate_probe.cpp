// Stands in for the service program in the self-update tests: started as the program's copy, it
// writes the command line it was given to "<its own path>.args" (UTF-16) and ends.
#include <windows.h>

#include <string>

#include "base/owners.h"

int wmain() {
    wchar_t self[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::wstring path = std::wstring(self) + L".args";
    // Written under another name and then renamed: a test polling for ".args" may open it the
    // moment it appears, and would meet a file still held without sharing, or half written.
    const std::wstring partial = path + L".part";
    const wchar_t* line = GetCommandLineW();
    {
        base::UniqueFileHandle file(
            CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return 1;
        DWORD written = 0;
        if (!WriteFile(file.get(), line, static_cast<DWORD>(lstrlenW(line) * sizeof(wchar_t)), &written, nullptr)) return 1;
    }
    return MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
