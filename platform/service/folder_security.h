// Folders that only SYSTEM and the Administrators may change and everyone else may read, so that
// no other user can plant or swap a file between the service's check and its use.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace platform {

// Owner Administrators; a protected DACL (nothing inherited from above) whose entries pass on to
// every folder and file below: full control for SYSTEM and the Administrators, read and execute
// for everyone.
std::vector<BYTE> MakeProtectedFolderDescriptor();

// ERROR_REPARSE_POINT_ENCOUNTERED, which MinGW's headers lack: a junction or a symbolic link
// stands where a folder of ours should be.
const DWORD kReparsePointRefused = 4395;

// Makes path a folder with that access list:
// - missing: created with it;
// - a folder whose owner is SYSTEM, the Administrators or this process's own user: kept, with
//   the list and the owner put on it (the entries then reach everything inside);
// - a folder that anyone else owns: renamed aside ("<name>.foreign-<n>") and created afresh,
//   since its owner could grant itself access again whatever list it carried;
// - a reparse point: refused with kReparsePointRefused and left as it is, since whatever is done
//   to it may reach its target;
// - a file: refused with ERROR_DIRECTORY.
// The parent must exist. Returns the failure of the first Win32 call that fails.
HRESULT CreateProtectedFolder(const std::wstring& path);

}  // namespace platform
