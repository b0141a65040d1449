#include "basalt/fs.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "base/exception.h"
#include "base/owners.h"
#include "base/strings.h"

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

static bool CreateOrExists(const std::wstring& path) {
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool CreateDirectoryRecursive(const std::wstring& path) {
    if (CreateOrExists(path)) return true;
    std::wstring::size_type sep = path.find_last_of(L"\\/");
    if (sep == std::wstring::npos) return false;
    if (!CreateDirectoryRecursive(path.substr(0, sep))) return false;
    return CreateOrExists(path);
}

base::UniqueFileHandle OpenForSequentialRead(const std::wstring& path) {
    return base::UniqueFileHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

std::wstring PartialFilePath(const std::wstring& finalPath) { return finalPath + L".part"; }

void PublishPartialFile(const std::wstring& partialPath, const std::wstring& finalPath) {
    if (!MoveFileExW(partialPath.c_str(), finalPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw basalt::exception("Не могу переименовать файл в " + base::WideToAnsi(finalPath));
}

namespace EnumFiles {

std::vector<_finddata64i32_t> EnumSubFiles(const std::string& pattern, int type) {
    if (pattern.empty()) throw basalt::exception("Пустой pattern в вызове EnumFiles::EnumSubFiles");
    std::vector<_finddata64i32_t> found;
    _finddata64i32_t entry;
    base::UniqueCrtFind search(_findfirst64i32(pattern.c_str(), &entry));
    if (!search) return found;
    do {
        if (std::strcmp(entry.name, ".") == 0 || std::strcmp(entry.name, "..") == 0) continue;
        bool folder = (entry.attrib & _A_SUBDIR) != 0;
        if (type == AllEntries || (type == FilesOnly && !folder) || (type == FoldersOnly && folder))
            found.push_back(entry);
    } while (_findnext64i32(search.get(), &entry) == 0);
    return found;
}

}  // namespace EnumFiles

TempFilesGuard::~TempFilesGuard() {
    // A file that is already gone, or still held by someone, is no failure of the operation.
    for (const auto& p : wide_files_) _wremove(p.c_str());
}

void TempFilesGuard::AddFile(const std::wstring& path) { wide_files_.insert(path); }

void TempFilesGuard::Dismiss() {
    wide_files_.clear();
}
