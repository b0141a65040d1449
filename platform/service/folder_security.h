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

// Creates the folder with that access list, or puts the list on it when it exists already
// (whoever made it before), replacing its owner too; the entries then reach everything inside.
HRESULT CreateProtectedFolder(const std::wstring& path);

}  // namespace platform
