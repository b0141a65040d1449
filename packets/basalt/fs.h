// File-system helpers: existence, recursive folder creation, sequential reading, wildcard
// enumeration, and a guard that deletes temporary files when an operation fails before it is
// dismissed.
#pragma once
#include <io.h>

#include <set>
#include <string>
#include <vector>

#include "base/owners.h"

// True when the attributes can be read; a folder counts as existing.
bool FileExists(const std::wstring& path);
// True when the folder exists afterwards (a file of that name counts, as the system reports it).
bool CreateDirectoryRecursive(const std::wstring& path);
// An existing file opened for reading from start to end; others may read and write it meanwhile.
// Empty when it cannot be opened: the caller reports that in its own words.
base::UniqueFileHandle OpenForSequentialRead(const std::wstring& path);

// A file that others take as whole once it has its name is written under PartialFilePath (the
// name + ".part") and then given its name by PublishPartialFile, which replaces an older file of
// that name and throws basalt::exception when the move fails. A process killed midway leaves only
// the ".part" file behind.
std::wstring PartialFilePath(const std::wstring& finalPath);
void PublishPartialFile(const std::wstring& partialPath, const std::wstring& finalPath);

namespace EnumFiles {
enum { AllEntries = 0, FilesOnly = 1, FoldersOnly = 2 };
// Entries matching pattern (folder + wildcard name), never "." or "..", unsorted.
// Throws basalt::exception for an empty pattern; a missing folder gives no entry.
std::vector<_finddata64i32_t> EnumSubFiles(const std::string& pattern, int type);
}  // namespace EnumFiles

class TempFilesGuard {
public:
    TempFilesGuard() = default;
    ~TempFilesGuard();
    TempFilesGuard(const TempFilesGuard&) = delete;
    TempFilesGuard& operator=(const TempFilesGuard&) = delete;

    void AddFile(const std::wstring& path);
    // The operation succeeded: keep everything.
    void Dismiss();

private:
    std::set<std::wstring> wide_files_;
};
