#include "service_log.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "base/log_text.h"
#include "base/owners.h"
#include "basalt/fs.h"
#include "repository_layout.h"
#include "service_core.h"

namespace {
// std::mutex is constant-initialised: it exists before any thread of the process, including the
// automatic-update worker that static initialisation starts.
std::mutex g_log_mutex;

// Another process appends to the same file (the self-update's copy beside the service it has just
// started): each holds it only for one line, so a writer that finds it held tries again. A reader
// that lets no writer in is waited for no longer than this; then the line fails as before.
const DWORD kHeldWaitMs = 3000;
const DWORD kLongestPauseMs = 20;

// The log whose last wait ran out, guarded by g_log_mutex. A holder that outlasted one wait holds
// on for longer than a line: every writer after it tries once and fails at once, rather than each
// waiting its full time in turn behind the log's lock, until an open succeeds again. Made on first
// use, as the mutex is there before any thread, and never destroyed: lines are written while the
// program's static objects are torn down (the service's module, made before this, goes after it),
// and a static string here would be gone by then.
std::wstring& Outwaited() {
    static std::wstring* const path = new std::wstring;
    return *path;
}

base::UniqueFileHandle OpenLog(const std::wstring& logFilePath) {
    const DWORD start = GetTickCount();
    std::wstring& outwaited = Outwaited();
    const bool wait = outwaited != logFilePath;
    for (DWORD pause = 0;; pause = pause == 0 ? 1 : std::min(pause * 2, kLongestPauseMs)) {
        // Readers are let in, so that someone reading the log (who in turn lets writers in) never
        // makes a write fail; no second writer is, so no other process can interleave with a line.
        // Inside the process the lock makes writers wait for each other.
        // Never through a link or onto something other than a plain file planted at the log's name.
        base::UniqueFileHandle file(OpenOrCreatePlainFile(logFilePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                                          FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_NORMAL));
        if (file) {
            if (!wait) outwaited.clear();
            return file;
        }
        if (GetLastError() != ERROR_SHARING_VIOLATION) return file;
        if (!wait || GetTickCount() - start >= kHeldWaitMs) {
            outwaited = logFilePath;
            return file;
        }
        Sleep(pause);
    }
}
}  // namespace

void AppendToServiceLog(const std::wstring& logFilePath, const std::wstring& text) {
    // Every line passes here, whoever built it and whatever it carries (a client's argument, a
    // server's message inside an exception): escaped and bounded in this one place, no caller
    // can break a line or flood the file.
    const std::wstring line = base::logtext::ForLogLine(text);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    const base::UniqueFileHandle file(OpenLog(logFilePath));
    if (!file) throw std::runtime_error("invalid handle");
    if (line.empty()) return;
    // The end as a 64-bit position: a log past 4 GiB is appended to, not written into.
    LARGE_INTEGER end = {};
    if (!SetFilePointerEx(file.get(), end, &end, FILE_END)) throw std::runtime_error("can't seek");
    const DWORD bytes = static_cast<DWORD>(line.size() * sizeof(wchar_t));
    DWORD written = 0;
    if (!WriteFile(file.get(), line.data(), bytes, &written, nullptr) || written != bytes)
        throw std::runtime_error("can't write data");
}

bool TryAppendToServiceLog(const std::wstring& logFilePath, const std::wstring& text) noexcept {
    try {
        AppendToServiceLog(logFilePath, text);
        return true;
    } catch (...) {
        return false;
    }
}

void ServiceLog(const std::wstring& text) {
    AppendToServiceLog(ServiceCoreAccess::Instance()->GetCore()->GetLayout()->GetLogFilePath(), text);
}
