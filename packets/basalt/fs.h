// File-system helpers: existence, recursive folder creation, sequential reading, wildcard
// enumeration, and a guard that deletes temporary files when an operation fails before it is
// dismissed.
#pragma once
#include <windows.h>
#include <io.h>

#include <set>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/owners.h"

// True when the attributes can be read; a folder counts as existing.
bool FileExists(const std::wstring& path);
// True when the folder exists afterwards (a file of that name counts, as the system reports it).
bool CreateDirectoryRecursive(const std::wstring& path);
// An existing file opened for reading from start to end; others may read and write it meanwhile.
// Empty when it cannot be opened: the caller reports that in its own words.
base::UniqueFileHandle OpenForSequentialRead(const std::wstring& path);

// Every file the service writes is made through these, so that whatever someone left at one of
// its names is never written, truncated, renamed or deleted through: a link's target lies
// outside the data folders. Under Wine a symbolic link to a file looks like that file to every
// attribute query, and deleting or renaming it by its name reaches the target; only the path of
// the object opened shows where it really lies.
//
// ClearFileName removes what stands at path: a file (read-only too) or an empty folder. A link
// (any reparse point, or a name whose object lies elsewhere) and a folder with entries are
// refused and left as they are; so is whatever cannot be removed. Throws basalt::exception
// saying what stands there; nothing at path is no failure.
void ClearFileName(const std::wstring& path);
// A new empty file at path, opened with that access, sharing and flags: an object already at the
// name is removed first as ClearFileName does (and refused as it refuses); the creation itself
// never opens an existing object, so nothing put there meanwhile is followed either. A creation
// that fails for another reason (a missing folder, a full disk) gives an empty handle with the
// thread's last error set.
base::UniqueFileHandle CreateFreshFile(const std::wstring& path, DWORD access, DWORD share,
                                       DWORD flags = FILE_ATTRIBUTE_NORMAL);
// For a file that grows by appending (the log): the plain file at path opened as it is, or a new
// one made as CreateFreshFile makes it. Anything else at the name is refused as ClearFileName
// refuses it (throws), before a byte is written; so is a file that has another name as well (a
// hard link), which may be anyone's file anywhere on the volume. A file held by another opener
// gives an empty handle with ERROR_SHARING_VIOLATION, for the caller to try again.
base::UniqueFileHandle OpenOrCreatePlainFile(const std::wstring& path, DWORD access, DWORD share,
                                             DWORD flags = FILE_ATTRIBUTE_NORMAL);
// Copies source into a new file at target made by CreateFreshFile; throws basalt::exception.
void CopyToFreshFile(const std::wstring& source, const std::wstring& target);
// Removes the plain file at path (read-only too) and nothing else; true when no plain file is
// left there. A link or folder stays untouched.
bool RemovePlainFile(const std::wstring& path);
// True when a plain file (no folder, no link) stands at path.
bool IsPlainFile(const std::wstring& path);

// A folder that cannot take a file the service writes: missing (and not to be made again), a
// file or a link in its place, the mount point of another volume, unwritable or full. The
// message names the folder; a writer that meets it fails as a whole, where a name that one entry
// cannot have (something that stands at that name) fails that entry only.
class FolderUnwritable : public basalt::exception {
public:
    explicit FolderUnwritable(const std::string& message) : basalt::exception(message) {}
};

// Throws FolderUnwritable naming the folder unless a folder of the service's own stands at path:
// not missing, not a file, not a symbolic link, junction or mount point of another volume, judged
// by a handle to the object found there (under Wine a link to a folder opens as its target, and a
// mount point shows only in its volume).
void CheckOwnFolder(const std::wstring& path);

// Deletes plain files of one folder through a handle to that folder, checked once as CheckOwnFolder
// checks (throws FolderUnwritable otherwise): each file is opened inside that very folder and must
// lie there, so that nothing a link leads to is deleted, whatever happens to the names meanwhile.
class OwnFolderFiles {
public:
    explicit OwnFolderFiles(const std::wstring& folder);
    OwnFolderFiles(const OwnFolderFiles&) = delete;
    OwnFolderFiles& operator=(const OwnFolderFiles&) = delete;

    // The plain file of that name (read-only too) goes; a link, a folder or a file that cannot be
    // removed stays. True when no plain file of that name is left.
    bool Remove(const std::wstring& name);
    // Every plain file of the folder, as Remove takes them.
    void RemoveAll();

private:
    std::wstring folder_;
    std::wstring final_;  // the folder's own path as the system resolves it; empty when it cannot tell
    base::UniqueFileHandle handle_;
};

// A file that others take as whole once it has its name is written under a staging name and then
// moved over its final name in one step (PublishStagedFile): a process killed midway leaves only
// the staging file, never a cut file under the final name.
//
// A data root whose staging folder is set (SetStagingFolder, by whoever lays the folders out)
// has every such file of it made in that folder: a small folder of the service's own on the
// same volume, so that the creation looks a name up among a few entries instead of thousands
// (Wine reads the whole folder for every name that does not exist yet), and so that nothing
// planted beside the final name is ever in the way. Elsewhere the staging name is the final name
// + ".part", beside it.
//
// The staging folder is checked as CheckOwnFolder checks when it is first used and held open
// while it serves: files are made inside that very folder (a link put at its name later leads
// nothing astray). A staging folder that has gone is made again when next needed, by the maker
// set with SetStagingFolderMaker (the service's own access list; a plain folder without one); one
// that is something else now fails the write with FolderUnwritable. A staging name that someone
// else has taken is passed over for the next one.
//
// StagingPathFor reserves a staging name that no other call of this process gives (an empty file
// made there, which the caller's CreateFreshFile replaces: directly or through the writer it hands
// the path to); the caller registers it with a TempFilesGuard until it is published. Throws
// FolderUnwritable when the staging folder cannot serve.
void SetStagingFolder(const std::wstring& dataRoot, const std::wstring& stagingFolder);
std::wstring StagingPathFor(const std::wstring& finalPath);
// How a staging folder that has gone is made again: 0 (S_OK) on success, else the failure. Set
// once, before any thread stages a file; a plain CreateDirectoryW when none is set.
typedef long (*FolderMaker)(const std::wstring& path);
void SetStagingFolderMaker(FolderMaker maker);
// Lets go of the staging folder held open for that data root (whoever laid it out is done with
// it); the next staged file checks the folder again.
void ReleaseStagingFolder(const std::wstring& dataRoot);
// Moves the whole staged file over finalPath, replacing a plain file there (a rename replaces a
// link or a second name standing there, never what it leads to). Only when the move fails is the
// final name looked at: a read-only file or an empty folder there is removed and the move tried
// once more; a link to a folder, a folder with entries or a file held open is refused. Throws
// basalt::exception naming the final path, with the system's error when it is that, and
// FolderUnwritable when nothing stands at the final name and the move failed all the same (the
// final folder is missing, blocked or unwritable). A staged file outside a staging folder must be
// a plain file (no link put there meanwhile). A final name on another volume is reached by a
// copy to its ".part" name and a move from there.
void PublishStagedFile(const std::wstring& stagedPath, const std::wstring& finalPath);
// The same for a file written through one handle: made at StagingPathFor(finalPath) as
// CreateFreshFile makes it (for writing, sharing nothing), and moved over its final name through
// that very handle, so that the move looks the final name up once and nobody can swap the file
// between its last byte and its move. Publish falls back to PublishStagedFile when that move
// fails; an object destroyed before Publish deletes its file through the handle.
class StagedFile {
public:
    // Throws FolderUnwritable when the staging folder cannot serve, and basalt::exception when an
    // object at a ".part" name cannot be cleared; a ".part" creation that fails otherwise leaves
    // Handle() empty with the thread's last error set.
    explicit StagedFile(const std::wstring& finalPath);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    HANDLE Handle() const { return file_.get(); }
    const std::wstring& Path() const { return staged_; }
    // Throws as PublishStagedFile does; the file is then gone.
    void Publish();

private:
    std::wstring final_;
    std::wstring staged_;
    base::UniqueFileHandle file_;
};

// Removes every plain file in the staging folder: what a process killed midway left there. Only
// the engine calls it when it starts, before anything is staged; links and folders stay. A folder
// that is not the service's own (CheckOwnFolder) is left as it is: false, with why.
bool ClearStagingFolder(const std::wstring& stagingFolder, std::string* why = nullptr);

// Tests only: how the final path of an opened object is read (GetFinalPathNameByHandleW unless
// set; nullptr puts it back), to try a volume where that path cannot be told.
typedef DWORD(WINAPI* FinalPathReader)(HANDLE, LPWSTR, DWORD, DWORD);
void SetFinalPathReaderForTests(FinalPathReader reader);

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

    // Only a plain file is deleted at the end (RemovePlainFile): whatever else stands at the name
    // was not written by the operation.
    void AddFile(const std::wstring& path);
    // The operation succeeded: keep everything.
    void Dismiss();

private:
    std::set<std::wstring> wide_files_;
};
