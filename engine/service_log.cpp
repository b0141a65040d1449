#include "service_log.h"

#include <windows.h>

#include <mutex>

#include "basalt/file.h"
#include "basalt/fs.h"
#include "repository_layout.h"
#include "service_core.h"

namespace {
// std::mutex is constant-initialised: it exists before any thread of the process, including the
// automatic-update worker that static initialisation starts.
std::mutex g_log_mutex;
}  // namespace

void AppendToServiceLog(const std::wstring& logFilePath, const std::wstring& text) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // Readers are let in, so that someone reading the log (who in turn lets writers in) never
    // makes a write fail; no second writer is, so no other process can interleave with a line.
    // Inside the process the lock makes writers wait for each other.
    basalt::file_write_win32 file(OpenOrCreatePlainFile(logFilePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                                        FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_NORMAL)
                                      .release());
    if (text.empty()) return;
    const DWORD size = GetFileSize(file.handle(), nullptr);
    file.write_at(size, text.data(), static_cast<uint32_t>(text.size() * sizeof(wchar_t)));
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
