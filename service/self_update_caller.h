// Who may name a user interface in DoSelfUpdate. The service's copy later waits on that process,
// sends WM_CLOSE into that window station and starts the user interface again with that process's
// token, all as LocalSystem: so only the caller's own program, its own window and a station name
// that cannot shift the copy's command line are accepted.
#pragma once
#include <string>

// Returns when the arguments name no user interface (process 0 with no station and no window, as
// the automatic update calls it) or one that belongs to the calling user: the process runs under
// the caller's user, the window belongs to that process, and the station name is plain and names
// an existing window station. Otherwise writes the reason to the service log and throws
// platform::ComError(E_INVALIDARG). Called on the COM thread while the client's call is made.
void CheckSelfUpdateCaller(long uiProcessId, const std::wstring& windowStation, long uiWindow);
