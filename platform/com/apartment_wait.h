// Waiting on the thread of a single-threaded apartment while the thread goes on serving calls.
#pragma once
#include <windows.h>

namespace platform {

// Waits until the event is set, dispatching the thread's messages meanwhile: COM hands the calls
// for this apartment to its thread as window messages, so its objects keep answering, other
// callers and nested calls included. False when the thread is told to quit meanwhile (the quit is
// posted again for the thread's own loop) or the wait fails.
bool WaitServingCalls(HANDLE event);

}  // namespace platform
