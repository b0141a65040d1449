// The COM security of the service process: who may call its objects and how calls authenticate.
#pragma once
#include <windows.h>

#include <vector>

namespace platform {

// A self-relative security descriptor for CoInitializeSecurity that lets only local SYSTEM, the
// Administrators and interactively logged-on users call (local execution rights, no remote ones).
// Owner and group are the Administrators, which CoInitializeSecurity requires.
std::vector<BYTE> MakeLocalCallersDescriptor();

// CoInitializeSecurity with that descriptor, authentication on and impersonation at the identify
// level. Must run before the process marshals its first interface.
HRESULT InitializeLocalCallersSecurity();

}  // namespace platform
