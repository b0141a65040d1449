#include "basalt/fs.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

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

namespace {

enum class NameHolds { Nothing, PlainFile, Folder, Link };

struct Inspection {
    NameHolds holds = NameHolds::Nothing;
    DWORD attributes = 0;
};

basalt::exception Refused(const std::wstring& path, const char* what) {
    return basalt::exception("На месте файла " + base::WideToAnsi(path) + " " + what);
}

// The path of the opened object as the system resolves it; empty when it cannot be told.
std::wstring FinalPathOf(HANDLE object) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD n = GetFinalPathNameByHandleW(object, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return std::wstring();
        if (n < buffer.size()) return std::wstring(buffer.data(), n);
        buffer.resize(n + 1);
    }
    return std::wstring();
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// Whether the opened object is the entry that path names in its folder rather than something a
// link leads to. Under Wine a link to a file shows no reparse point, but the object opened
// through it lies where the target lies. An object whose place cannot be told counts as
// elsewhere.
bool LiesAtItsName(HANDLE object, const std::wstring& path) {
    const size_t separator = path.find_last_of(L"\\/");
    const std::wstring folderPath = separator == std::wstring::npos ? std::wstring(L".") : path.substr(0, separator + 1);
    const std::wstring leaf = separator == std::wstring::npos ? path : path.substr(separator + 1);
    base::UniqueFileHandle folder(CreateFileW(folderPath.c_str(), FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!folder) return false;
    std::wstring expected = FinalPathOf(folder.get());
    const std::wstring actual = FinalPathOf(object);
    if (expected.empty() || actual.empty()) return false;
    if (expected.back() != L'\\') expected += L'\\';
    return SameName(expected + leaf, actual);
}

// What the opened object is: a reparse point or an object reached through a link is a link.
NameHolds KindOfOpened(HANDLE object, const std::wstring& path, DWORD& attributes) {
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(object, FileAttributeTagInfo, &tag, sizeof(tag)))
        throw Refused(path, "стоит объект, который не удаётся проверить");
    attributes = tag.FileAttributes;
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return NameHolds::Link;
    if (!LiesAtItsName(object, path)) return NameHolds::Link;
    return (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? NameHolds::Folder : NameHolds::PlainFile;
}

// Opening an object to look at it changes nothing of it, whatever it leads to.
Inspection Inspect(const std::wstring& path) {
    Inspection result;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return result;
        throw Refused(path, "стоит объект, который не удаётся проверить");
    }
    result.attributes = attributes;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        result.holds = NameHolds::Link;
        return result;
    }
    base::UniqueFileHandle object(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                              nullptr));
    if (!object) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return result;  // gone meanwhile
        throw Refused(path, "стоит объект, который не удаётся открыть");
    }
    result.holds = KindOfOpened(object.get(), path, result.attributes);
    return result;
}

// Deletes the plain file at path through a handle to that very object, checked again, so that a
// link put there since the look is not what goes. A read-only file loses the attribute first.
bool DeleteCheckedPlainFile(const std::wstring& path) {
    base::UniqueFileHandle file(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return GetLastError() == ERROR_FILE_NOT_FOUND;
    DWORD attributes = 0;
    if (KindOfOpened(file.get(), path, attributes) != NameHolds::PlainFile) return false;
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic = {};  // times of 0 stay as they are
        basic.FileAttributes = (attributes & ~FILE_ATTRIBUTE_READONLY) ? (attributes & ~FILE_ATTRIBUTE_READONLY)
                                                                         : FILE_ATTRIBUTE_NORMAL;
        if (!SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof(basic))) return false;
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
}

const DWORD kCreateRounds = 4;

bool IsNameTaken(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

}  // namespace

void ClearFileName(const std::wstring& path) {
    const Inspection found = Inspect(path);
    switch (found.holds) {
    case NameHolds::Nothing:
        return;
    case NameHolds::Link:
        throw Refused(path, "стоит ссылка");
    case NameHolds::Folder:
        if (!RemoveDirectoryW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
            throw Refused(path, "стоит папка, которую не удаётся удалить");
        return;
    case NameHolds::PlainFile:
        if (!DeleteCheckedPlainFile(path)) throw Refused(path, "стоит файл, который не удаётся удалить");
        return;
    }
}

base::UniqueFileHandle CreateFreshFile(const std::wstring& path, DWORD access, DWORD share, DWORD flags) {
    for (DWORD round = 0; round < kCreateRounds; ++round) {
        // CREATE_NEW opens nothing that exists, a link to nothing included: what stands at the
        // name is looked at only when there is something.
        base::UniqueFileHandle file(CreateFileW(path.c_str(), access, share, nullptr, CREATE_NEW,
                                                flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (file) return file;
        const DWORD error = GetLastError();
        if (!IsNameTaken(error) && error != ERROR_ACCESS_DENIED) return base::UniqueFileHandle();
        if (Inspect(path).holds == NameHolds::Nothing) {
            // A folder that may not be written, or a name that no query shows and creation
            // finds taken: under Wine a link whose target does not exist.
            if (!IsNameTaken(error)) {
                SetLastError(error);
                return base::UniqueFileHandle();
            }
            if (round > 0) throw Refused(path, "стоит объект, который не удаётся открыть (ссылка в никуда?)");
            continue;
        }
        ClearFileName(path);
    }
    throw Refused(path, "снова и снова появляется другой объект");
}

base::UniqueFileHandle OpenOrCreatePlainFile(const std::wstring& path, DWORD access, DWORD share, DWORD flags) {
    for (DWORD round = 0; round < kCreateRounds; ++round) {
        base::UniqueFileHandle file(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                                flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (file) {
            DWORD attributes = 0;
            if (KindOfOpened(file.get(), path, attributes) != NameHolds::PlainFile) throw Refused(path, "стоит ссылка");
            return file;
        }
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            file.reset(CreateFileW(path.c_str(), access, share, nullptr, CREATE_NEW, flags | FILE_FLAG_OPEN_REPARSE_POINT,
                                   nullptr));
            if (file) return file;
            error = GetLastError();
            if (!IsNameTaken(error)) return base::UniqueFileHandle();
            // Someone made it meanwhile, or a link to nothing stands there.
            if (Inspect(path).holds == NameHolds::Nothing && round > 0)
                throw Refused(path, "стоит объект, который не удаётся открыть (ссылка в никуда?)");
            continue;
        }
        // A file that may not be written is kept: it is the caller's to report. A folder goes when
        // it is empty; a link to one is refused.
        const NameHolds holds = error == ERROR_ACCESS_DENIED ? Inspect(path).holds : NameHolds::Nothing;
        if (holds == NameHolds::Link) throw Refused(path, "стоит ссылка");
        if (holds != NameHolds::Folder) {
            SetLastError(error);
            return base::UniqueFileHandle();
        }
        ClearFileName(path);
    }
    throw Refused(path, "снова и снова появляется другой объект");
}

void CopyToFreshFile(const std::wstring& source, const std::wstring& target) {
    base::UniqueFileHandle input = OpenForSequentialRead(source);
    if (!input) throw basalt::exception("Не могу открыть файл " + base::WideToAnsi(source));
    base::UniqueFileHandle output =
        CreateFreshFile(target, GENERIC_WRITE, 0, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
    if (!output) throw basalt::exception("Не могу создать файл " + base::WideToAnsi(target));
    std::vector<char> block(1 << 20);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(input.get(), block.data(), static_cast<DWORD>(block.size()), &got, nullptr))
            throw basalt::exception("Не могу прочитать файл " + base::WideToAnsi(source));
        if (got == 0) return;
        DWORD written = 0;
        if (!WriteFile(output.get(), block.data(), got, &written, nullptr) || written != got)
            throw basalt::exception("Не могу записать файл " + base::WideToAnsi(target));
    }
}

bool RemovePlainFile(const std::wstring& path) {
    try {
        const Inspection found = Inspect(path);
        if (found.holds == NameHolds::Nothing) return true;
        return found.holds == NameHolds::PlainFile && DeleteCheckedPlainFile(path);
    } catch (const std::exception&) {
        return false;
    }
}

bool IsPlainFile(const std::wstring& path) {
    try {
        return Inspect(path).holds == NameHolds::PlainFile;
    } catch (const std::exception&) {
        return false;
    }
}

std::wstring PartialFilePath(const std::wstring& finalPath) { return finalPath + L".part"; }

void PublishPartialFile(const std::wstring& partialPath, const std::wstring& finalPath) {
    // Renaming a link by its name moves its target under Wine.
    const Inspection partial = Inspect(partialPath);
    if (partial.holds == NameHolds::Link) throw Refused(partialPath, "стоит ссылка");
    if (partial.holds == NameHolds::Folder) throw Refused(partialPath, "стоит папка");
    // A plain file is replaced in one move; anything else, and a read-only file that the move
    // would not replace, goes first.
    const Inspection target = Inspect(finalPath);
    if (target.holds == NameHolds::Link || target.holds == NameHolds::Folder ||
        (target.holds == NameHolds::PlainFile && (target.attributes & FILE_ATTRIBUTE_READONLY)))
        ClearFileName(finalPath);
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
    for (const auto& p : wide_files_) RemovePlainFile(p);
}

void TempFilesGuard::AddFile(const std::wstring& path) { wide_files_.insert(path); }

void TempFilesGuard::Dismiss() {
    wide_files_.clear();
}
