#include "basalt/fs.h"

#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/exception.h"
#include "base/numbers.h"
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

std::atomic<FinalPathReader> g_final_path_reader{nullptr};

// The path of the opened object as the system resolves it; empty when it cannot be told.
std::wstring FinalPathOf(HANDLE object) {
    const FinalPathReader reader = g_final_path_reader.load();
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
        const DWORD n = reader ? reader(object, buffer.data(), static_cast<DWORD>(buffer.size()), flags)
                               : GetFinalPathNameByHandleW(object, buffer.data(), static_cast<DWORD>(buffer.size()), flags);
        if (n == 0) return std::wstring();
        if (n < buffer.size()) return std::wstring(buffer.data(), n);
        buffer.resize(n + 1);
    }
    return std::wstring();
}

// Where the system cannot tell an object's place (a volume without final paths), the handle
// still tells what the object is: a reparse point is a link, and a file with a second name may be
// reached through a name anywhere else. A folder's count of names says nothing of that.
bool HandleShowsItsOwnObject(HANDLE object) {
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(object, &info)) return false;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || info.nNumberOfLinks <= 1;
}

bool SameName(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Whether the opened object is the entry leaf of the folder that the system resolves to
// folderFinal (empty when it cannot tell), rather than something a link leads to. Under Wine a
// link to a file shows no reparse point, but the object opened through it lies where the target
// lies. An object whose place cannot be told is judged by what its handle shows.
bool LiesInFolder(HANDLE object, std::wstring folderFinal, const std::wstring& leaf) {
    const std::wstring actual = folderFinal.empty() ? std::wstring() : FinalPathOf(object);
    if (folderFinal.empty() || actual.empty()) return HandleShowsItsOwnObject(object);
    if (folderFinal.back() != L'\\') folderFinal += L'\\';
    return SameName(folderFinal + leaf, actual);
}

// Whether the opened object is the entry that path names in its folder.
bool LiesAtItsName(HANDLE object, const std::wstring& path) {
    const size_t separator = path.find_last_of(L"\\/");
    const std::wstring folderPath = separator == std::wstring::npos ? std::wstring(L".") : path.substr(0, separator + 1);
    const std::wstring leaf = separator == std::wstring::npos ? path : path.substr(separator + 1);
    base::UniqueFileHandle folder(CreateFileW(folderPath.c_str(), FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return LiesInFolder(object, folder ? FinalPathOf(folder.get()) : std::wstring(), leaf);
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

const char kLinkAtFolder[] = "на её месте стоит ссылка, точка соединения или другой том";

// The volume of the opened object, when the system tells it.
bool VolumeOf(HANDLE object, DWORD& volume) {
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(object, &info)) return false;
    volume = info.dwVolumeSerialNumber;
    return true;
}

// Why the opened object is not a folder of the service's own at its name: a link or junction
// (under Wine opened as its target, which lies elsewhere), a file, or the mount point of another
// volume (under Wine a mount point opens as an ordinary folder; only its volume differs from its
// parent's). Empty when it is one.
std::string WhyNotOwnFolder(HANDLE object, const std::wstring& path) {
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(object, FileAttributeTagInfo, &tag, sizeof(tag)))
        return "её не удаётся проверить, ошибка " + std::to_string(GetLastError());
    if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return kLinkAtFolder;
    if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return "на её месте стоит файл";
    if (!LiesAtItsName(object, path)) return kLinkAtFolder;
    const size_t separator = path.find_last_of(L"\\/");
    if (separator == std::wstring::npos) return std::string();
    base::UniqueFileHandle parent(CreateFileW(path.substr(0, separator + 1).c_str(), FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    DWORD own = 0, above = 0;
    if (parent && VolumeOf(object, own) && VolumeOf(parent.get(), above) && own != above) return kLinkAtFolder;
    return std::string();
}

// The folder at path, opened with that access and shared with everyone, when it is the service's
// own; otherwise an empty handle, and why not. missing tells whether nothing stands there.
base::UniqueFileHandle OpenOwnFolder(const std::wstring& path, DWORD access, std::string& why, bool* missing = nullptr) {
    if (missing) *missing = false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        const bool gone = IsMissing(error);
        if (missing) *missing = gone;
        why = gone ? "её нет" : "её не удаётся проверить, ошибка " + std::to_string(error);
        return base::UniqueFileHandle();
    }
    // Under Wine a link to a folder, and a mount point, show as a reparse point only here: opened,
    // a link is its target.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        why = kLinkAtFolder;
        return base::UniqueFileHandle();
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        why = "на её месте стоит файл";
        return base::UniqueFileHandle();
    }
    base::UniqueFileHandle folder(CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                              nullptr));
    if (!folder) {
        const DWORD error = GetLastError();
        if (missing) *missing = IsMissing(error);
        why = "её не удаётся открыть, ошибка " + std::to_string(error);
        return base::UniqueFileHandle();
    }
    why = WhyNotOwnFolder(folder.get(), path);
    if (!why.empty()) folder.reset();
    return folder;
}

std::string Unwritable(const std::wstring& folder, const std::string& why) {
    return "Папка " + base::WideToAnsi(folder) + " недоступна для записи: " + why;
}

// A function of ntdll that the import library does not offer; nullptr where it is missing.
template <typename Call>
Call NtdllCall(const char* name) {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(ntdll, name))) : nullptr;
}
typedef ULONG(NTAPI* StatusToDosErrorCall)(NTSTATUS);
StatusToDosErrorCall ToDosError() {
    static const StatusToDosErrorCall call = NtdllCall<StatusToDosErrorCall>("RtlNtStatusToDosError");
    return call;
}

// A name inside an opened folder, opened or made by the file system relative to that very folder
// (NtCreateFile with a root directory): whatever its path leads to meanwhile does not matter.
// Gives the system's error, 0 on success.
const ULONG kFileOpen = 1, kFileCreate = 2;
const ULONG kNonDirectoryFile = 0x40, kSynchronousIo = 0x20, kOpenReparsePoint = 0x00200000;
typedef NTSTATUS(NTAPI* CreateFileCall)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);

DWORD OpenInFolder(HANDLE folder, const std::wstring& name, DWORD access, DWORD share, ULONG disposition,
                   base::UniqueFileHandle& out) {
    static const CreateFileCall create = NtdllCall<CreateFileCall>("NtCreateFile");
    if (!create || !ToDosError()) return ERROR_NOT_SUPPORTED;
    if (name.empty() || name.size() > 32767 || name.find_first_of(L"\\/") != std::wstring::npos) return ERROR_INVALID_NAME;
    UNICODE_STRING unicode;
    unicode.Buffer = const_cast<PWSTR>(name.c_str());
    unicode.Length = unicode.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io = {};
    HANDLE file = nullptr;
    const NTSTATUS status = create(&file, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                   disposition, kNonDirectoryFile | kSynchronousIo | kOpenReparsePoint, nullptr, 0);
    if (status < 0) return ToDosError()(status);
    out.reset(file);
    return 0;
}

// Opening an object to look at it changes nothing of it, whatever it leads to.
Inspection Inspect(const std::wstring& path) {
    Inspection result;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (IsMissing(error)) return result;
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
            // A second name of a file that lies anywhere else on the volume (a hard link) shows no
            // sign of it in the path: the object lies at this name too. Only its count of names
            // tells that appending here would write into someone else's file.
            BY_HANDLE_FILE_INFORMATION info = {};
            if (!GetFileInformationByHandle(file.get(), &info))
                throw Refused(path, "стоит объект, который не удаётся проверить");
            if (info.nNumberOfLinks > 1)
                throw Refused(path, "стоит ссылка: у файла есть и другие имена (жёсткая ссылка)");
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

void CheckOwnFolder(const std::wstring& path) {
    std::string why;
    if (!OpenOwnFolder(path, 0, why)) throw FolderUnwritable(Unwritable(path, why));
}

OwnFolderFiles::OwnFolderFiles(const std::wstring& folder) : folder_(folder) {
    std::string why;
    handle_ = OpenOwnFolder(folder, FILE_LIST_DIRECTORY | FILE_TRAVERSE, why);
    if (!handle_) throw FolderUnwritable(Unwritable(folder, why));
    final_ = FinalPathOf(handle_.get());
}

bool OwnFolderFiles::Remove(const std::wstring& name) {
    base::UniqueFileHandle file;
    const DWORD error = OpenInFolder(handle_.get(), name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, kFileOpen, file);
    if (error == ERROR_FILE_NOT_FOUND) return true;
    if (error != 0) return false;  // a folder, or a file that cannot be opened for deletion
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof(tag))) return false;
    if (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return false;
    // Under Wine a link to a file opens as its target, which lies elsewhere.
    if (!LiesInFolder(file.get(), final_, name)) return false;
    if (tag.FileAttributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic = {};  // times of 0 stay as they are
        basic.FileAttributes = (tag.FileAttributes & ~FILE_ATTRIBUTE_READONLY) ? (tag.FileAttributes & ~FILE_ATTRIBUTE_READONLY)
                                                                               : FILE_ATTRIBUTE_NORMAL;
        if (!SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof(basic))) return false;
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof(disposition)) != FALSE;
}

void OwnFolderFiles::RemoveAll() {
    // The names are read by path; each is opened inside the folder checked, so a name read
    // elsewhere finds nothing there.
    WIN32_FIND_DATAW found;
    const base::UniqueFindHandle search(FindFirstFileW((folder_ + L"\\*").c_str(), &found));
    if (!search) return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        Remove(found.cFileName);
    } while (FindNextFileW(search.get(), &found));
}

namespace {

// The staging folder, checked and held open while it serves: files are made inside that very
// folder. Shared by the writers that use it at one moment; a holding that failed is let go.
struct HeldFolder {
    explicit HeldFolder(base::UniqueFileHandle h) : handle(std::move(h)) {}
    base::UniqueFileHandle handle;
};

struct StagingArea {
    std::wstring root;    // with a trailing separator
    std::wstring folder;  // without one
    std::shared_ptr<HeldFolder> held;  // empty until first used, and again after a failure
};

// Constant-initialised, like the log's lock: whoever lays the folders out may do so on any thread.
std::mutex g_staging_mutex;
std::vector<StagingArea>& StagingAreas() {
    static std::vector<StagingArea>* areas = new std::vector<StagingArea>;  // outlives every thread
    return *areas;
}
std::atomic<unsigned long> g_staging_counter{0};
std::atomic<FolderMaker> g_folder_maker{nullptr};
// Names taken by others that one staged file passes over before the folder counts as blocked.
const unsigned kStagingNameTries = 10000;

bool StartsWithNoCase(const std::wstring& text, const std::wstring& prefix) {
    return text.size() >= prefix.size() &&
           CompareStringOrdinal(text.c_str(), static_cast<int>(prefix.size()), prefix.c_str(),
                                static_cast<int>(prefix.size()), TRUE) == CSTR_EQUAL;
}

std::wstring FolderOf(const std::wstring& path) {
    const size_t separator = path.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
}

// The staging folder that serves the path (the deepest root that holds it); empty for none.
std::wstring StagingFolderOf(const std::wstring& finalPath) {
    std::lock_guard<std::mutex> lock(g_staging_mutex);
    const StagingArea* best = nullptr;
    for (const StagingArea& area : StagingAreas())
        if (StartsWithNoCase(finalPath, area.root) && (!best || area.root.size() > best->root.size())) best = &area;
    return best ? best->folder : std::wstring();
}

// The staging folder checked and held open; one that has gone is made again first. failed: the
// holding with which a creation just failed, let go rather than handed out again. Throws
// FolderUnwritable when no folder of the service's own can serve.
std::shared_ptr<HeldFolder> HoldStagingFolder(const std::wstring& folder, const HeldFolder* failed) {
    {
        std::vector<std::shared_ptr<HeldFolder>> dropped;  // closed outside the lock
        std::lock_guard<std::mutex> lock(g_staging_mutex);
        for (StagingArea& area : StagingAreas()) {
            if (!SameName(area.folder, folder) || !area.held) continue;
            if (area.held.get() != failed) return area.held;
            dropped.push_back(std::move(area.held));
        }
    }
    std::string why;
    bool missing = false;
    base::UniqueFileHandle handle = OpenOwnFolder(folder, FILE_LIST_DIRECTORY | FILE_TRAVERSE, why, &missing);
    if (!handle && missing) {
        // Removed while the service runs: made again as it was laid out, with the same access list.
        const FolderMaker maker = g_folder_maker.load();
        long made = 0;
        if (maker)
            made = maker(folder);
        else if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            made = HRESULT_FROM_WIN32(GetLastError());
        if (made != 0) throw FolderUnwritable(Unwritable(folder, "её нет, и создать её снова не удаётся: ошибка " + base::HexCode(made)));
        handle = OpenOwnFolder(folder, FILE_LIST_DIRECTORY | FILE_TRAVERSE, why);
    }
    if (!handle) throw FolderUnwritable(Unwritable(folder, why));
    std::shared_ptr<HeldFolder> held = std::make_shared<HeldFolder>(std::move(handle));
    std::lock_guard<std::mutex> lock(g_staging_mutex);
    for (StagingArea& area : StagingAreas())
        if (SameName(area.folder, folder) && !area.held) area.held = held;
    return held;
}

// A new file in the staging folder under a name of this process that nobody else holds: a name
// taken by anything (a file, a folder, a link, ours or not) is passed over for the next one, and
// nothing that stands there is opened. A creation that fails otherwise is tried once more with
// the folder checked again (made again when it has gone). Throws FolderUnwritable.
base::UniqueFileHandle CreateInStaging(const std::wstring& folder, DWORD access, DWORD share, std::wstring& stagedPath) {
    // Only its identity is kept: a folder deleted while held (on Windows, pending until the last
    // handle closes) must be let go of before it is looked at again.
    const HeldFolder* failed = nullptr;
    DWORD error = 0;
    for (int round = 0; round < 2; ++round) {
        const std::shared_ptr<HeldFolder> held = HoldStagingFolder(folder, failed);
        for (unsigned tries = 0; tries < kStagingNameTries; ++tries) {
            const std::wstring name = std::to_wstring(GetCurrentProcessId()) + L"-" +
                                      std::to_wstring(g_staging_counter.fetch_add(1) + 1) + L".tmp";
            base::UniqueFileHandle file;
            error = OpenInFolder(held->handle.get(), name, access, share, kFileCreate, file);
            if (error == 0) {
                stagedPath = folder + L"\\" + name;
                return file;
            }
            if (!IsNameTaken(error)) break;
        }
        if (IsNameTaken(error))
            throw FolderUnwritable(Unwritable(folder, "заняты все " + std::to_string(kStagingNameTries) +
                                                                " имён файлов, что были испробованы"));
        failed = held.get();
    }
    throw FolderUnwritable(Unwritable(folder, "не могу создать в ней файл, ошибка " + std::to_string(error)));
}

bool IsInStagingFolder(const std::wstring& path) {
    const std::wstring folder = FolderOf(path);
    std::lock_guard<std::mutex> lock(g_staging_mutex);
    for (const StagingArea& area : StagingAreas())
        if (SameName(area.folder, folder)) return true;
    return false;
}

bool MoveOver(const std::wstring& from, const std::wstring& to) {
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

basalt::exception MoveFailed(const std::wstring& finalPath, DWORD error) {
    return basalt::exception("Не могу переименовать файл в " + base::WideToAnsi(finalPath) + ", ошибка " +
                             std::to_string(error));
}

std::wstring RootWithSeparator(const std::wstring& dataRoot) {
    std::wstring root = dataRoot;
    if (root.empty() || (root.back() != L'\\' && root.back() != L'/')) root += L'\\';
    return root;
}

}  // namespace

void SetStagingFolder(const std::wstring& dataRoot, const std::wstring& stagingFolder) {
    const std::wstring root = RootWithSeparator(dataRoot);
    std::lock_guard<std::mutex> lock(g_staging_mutex);
    for (StagingArea& area : StagingAreas()) {
        if (SameName(area.root, root)) {
            area.folder = stagingFolder;
            area.held.reset();
            return;
        }
    }
    StagingAreas().push_back(StagingArea{root, stagingFolder, nullptr});
}

void SetStagingFolderMaker(FolderMaker maker) { g_folder_maker.store(maker); }

void ReleaseStagingFolder(const std::wstring& dataRoot) {
    const std::wstring root = RootWithSeparator(dataRoot);
    std::shared_ptr<HeldFolder> released;  // closed outside the lock
    std::lock_guard<std::mutex> lock(g_staging_mutex);
    for (StagingArea& area : StagingAreas())
        if (SameName(area.root, root)) released.swap(area.held);
}

std::wstring StagingPathFor(const std::wstring& finalPath) {
    const std::wstring folder = StagingFolderOf(finalPath);
    if (folder.empty()) return finalPath + L".part";
    // Short names, whatever the final one: a staging path is never longer than the folders allow.
    // The name is held by an empty file of ours until the caller's writer makes the file anew.
    std::wstring staged;
    CreateInStaging(folder, FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, staged);
    return staged;
}

// A failed publication's clean-up must not hide the failure's own system error from the caller.
static void RemoveKeepingLastError(const std::wstring& path) {
    const DWORD error = GetLastError();
    RemovePlainFile(path);
    SetLastError(error);
}

// A final name on another volume than its staging folder (a data folder mounted from elsewhere)
// cannot be reached by a move: the file is copied beside it under the ".part" name first, and
// moved from there. The system's error of a failed copy (a full disk) is what the caller sees.
static void PublishAcrossVolumes(const std::wstring& stagedPath, const std::wstring& finalPath) {
    const std::wstring partial = finalPath + L".part";
    try {
        CopyToFreshFile(stagedPath, partial);
        RemovePlainFile(stagedPath);
        PublishStagedFile(partial, finalPath);
    } catch (...) {
        RemoveKeepingLastError(partial);
        throw;
    }
}

void PublishStagedFile(const std::wstring& stagedPath, const std::wstring& finalPath) {
    // A staging folder holds only what this service made there; a ".part" name beside the final
    // one may have been taken over since (under Wine renaming a link by its name moves its target).
    if (!IsInStagingFolder(stagedPath)) {
        const Inspection staged = Inspect(stagedPath);
        if (staged.holds == NameHolds::Link) throw Refused(stagedPath, "стоит ссылка");
        if (staged.holds == NameHolds::Folder) throw Refused(stagedPath, "стоит папка");
    }
    if (MoveOver(stagedPath, finalPath)) return;
    const DWORD error = GetLastError();
    if (error == ERROR_NOT_SAME_DEVICE) return PublishAcrossVolumes(stagedPath, finalPath);
    // The move replaces a plain file, and a link or a second name in place of one, never reaching
    // what that leads to; it fails on a folder (or a link to one), a read-only file and a file
    // someone holds open. Only then is the name looked at.
    const Inspection target = Inspect(finalPath);
    const bool removable = target.holds == NameHolds::Folder ||
                           (target.holds == NameHolds::PlainFile && (target.attributes & FILE_ATTRIBUTE_READONLY));
    if (target.holds == NameHolds::Link) throw Refused(finalPath, "стоит ссылка");
    if (target.holds == NameHolds::Nothing) {
        // Nothing of this name is in the way: the folder itself cannot take the file.
        SetLastError(error);
        throw FolderUnwritable(Unwritable(FolderOf(finalPath), MoveFailed(finalPath, error).what()));
    }
    if (!removable) {
        SetLastError(error);
        throw MoveFailed(finalPath, error);
    }
    ClearFileName(finalPath);
    if (!MoveOver(stagedPath, finalPath)) {
        const DWORD again = GetLastError();
        SetLastError(again);
        throw MoveFailed(finalPath, again);
    }
}

namespace {

struct RenameInformation {  // FILE_RENAME_INFORMATION
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    ULONG FileNameLength;
    WCHAR FileName[1];
};
const int kFileRenameInformation = 10;
typedef NTSTATUS(NTAPI* SetInformationFile)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, int);

// The system's own path of a full path, as the file system takes it: "\??\C:\...".
std::wstring NtPathOf(const std::wstring& path) {
    if (path.find(L'/') != std::wstring::npos) return std::wstring();
    if (path.compare(0, 4, L"\\\\?\\") == 0) return L"\\??\\" + path.substr(4);
    if (path.compare(0, 2, L"\\\\") == 0) return L"\\??\\UNC\\" + path.substr(2);
    if (path.size() > 2 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) return L"\\??\\" + path;
    return std::wstring();
}

// Renames the opened file over target, replacing what a rename replaces. Gives the system's error
// (0 for success); the handle needs DELETE access.
DWORD RenameOpenedFile(HANDLE file, const std::wstring& target) {
    static const SetInformationFile setInformation = NtdllCall<SetInformationFile>("NtSetInformationFile");
    const std::wstring name = NtPathOf(target);
    if (!setInformation || !ToDosError() || name.empty()) return ERROR_NOT_SUPPORTED;
    const ULONG bytes = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    std::vector<BYTE> buffer(offsetof(RenameInformation, FileName) + bytes + sizeof(wchar_t));
    RenameInformation* rename = reinterpret_cast<RenameInformation*>(buffer.data());
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = bytes;
    std::memcpy(rename->FileName, name.data(), bytes);
    IO_STATUS_BLOCK io = {};
    const NTSTATUS status = setInformation(file, &io, rename, static_cast<ULONG>(buffer.size()), kFileRenameInformation);
    return status >= 0 ? 0 : ToDosError()(status);
}

}  // namespace

StagedFile::StagedFile(const std::wstring& finalPath) : final_(finalPath) {
    const std::wstring folder = StagingFolderOf(finalPath);
    if (folder.empty()) {
        staged_ = finalPath + L".part";
        file_ = CreateFreshFile(staged_, GENERIC_WRITE | DELETE, 0);
    } else {
        file_ = CreateInStaging(folder, GENERIC_WRITE | DELETE, 0, staged_);
    }
}

StagedFile::~StagedFile() {
    if (!file_) return;
    // Through the handle: no name is looked up, and nothing but this file can go.
    FILE_DISPOSITION_INFO disposition = {TRUE};
    SetFileInformationByHandle(file_.get(), FileDispositionInfo, &disposition, sizeof(disposition));
}

void StagedFile::Publish() {
    if (!file_) throw basalt::exception("Не могу создать файл " + base::WideToAnsi(staged_));
    if (RenameOpenedFile(file_.get(), final_) == 0) {
        file_.reset();
        return;
    }
    // What stands at the final name is dealt with by name, the file closed.
    file_.reset();
    try {
        PublishStagedFile(staged_, final_);
    } catch (...) {
        RemoveKeepingLastError(staged_);
        throw;
    }
}

bool ClearStagingFolder(const std::wstring& stagingFolder, std::string* why) {
    try {
        OwnFolderFiles(stagingFolder).RemoveAll();
        return true;
    } catch (const FolderUnwritable& e) {
        if (why) *why = e.what();
        return false;
    }
}

void SetFinalPathReaderForTests(FinalPathReader reader) { g_final_path_reader.store(reader); }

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
