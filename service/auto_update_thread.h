// The service's own automatic update: once a check interval it decides whether a pass is due, and
// a due pass is an ordinary client of the COM server under the lock.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

#include "base/worker.h"
#include "platform/com/com_owners.h"

// Whether a pass is due: the period (1 day, 2 week, 3 month; any other value counts as a day)
// has passed since the last recorded pass. Times are seconds since 1970; a clock that went back
// makes a pass due rather than never.
bool IsAutoUpdateDue(int period, int64_t lastUpdateTime, int64_t now);

class CAutoUpdateThread {
public:
    // The production schedule: a check every 60 s, no pass in the first 20 minutes of the process.
    static const DWORD kCheckIntervalMs = 60000;
    static const DWORD kStartDelayMs = 1200000;

    explicit CAutoUpdateThread(DWORD checkIntervalMs = kCheckIntervalMs, DWORD startDelayMs = kStartDelayMs);
    ~CAutoUpdateThread();
    CAutoUpdateThread(const CAutoUpdateThread&) = delete;
    CAutoUpdateThread& operator=(const CAutoUpdateThread&) = delete;

    // Starts the thread; without one the service simply runs without automatic updates.
    void Start();
    // Ends the loop and waits for the thread (a pass in progress finishes first). Messages of the
    // calling thread keep being served meanwhile, since the pass may be calling objects that live
    // on it.
    void Stop();

private:
    void ThreadProc();
    void Loop();
    void RunAutoUpdate();

    const DWORD checkIntervalMs_;
    const DWORD startDelayMs_;
    base::Worker worker_;  // one task, the loop; woken by its check interval and the stop
};
