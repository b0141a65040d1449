// A second process that appends to a service log, as the self-update's copy does beside the service
// it has just started. Started by the engine tests, it waits for their start signal and then writes
// its numbered lines through the service's own writer.
//
// log_writer.exe <log path> <writer name> <line count> <start event name>
// Sets the event "<start event name>-ready" once it waits for the start.
// Exit code: 0 when every line was written, 1 when some were not, 2 for bad arguments or no start.
//
// log_writer.exe --at-exit <log path>
// Writes a line, then holds the log against writers and writes one more, whose wait runs out; a
// static object made before the first line (as the service's module is) writes a last one while the
// program's statics are torn down, the log still held. Exit code: 0 when that last line failed at
// once, as every line after a wait that ran out does; 3 when it waited again (the writer had lost
// what it knew of the held file); 4 when a line came out otherwise than expected.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "base/owners.h"
#include "service_log.h"

namespace {

std::wstring g_atExitLog;
base::UniqueFileHandle g_held;

struct WritesAtExit {
    ~WritesAtExit() {
        if (g_atExitLog.empty()) return;
        const DWORD start = GetTickCount();
        const bool written = TryAppendToServiceLog(g_atExitLog, L"c\r\n");
        const DWORD took = GetTickCount() - start;
        // The remaining statics and the C runtime's own tear-down are not this test's affair.
        std::_Exit(written ? 4 : took < 1000 ? 0 : 3);
    }
} g_writesAtExit;

int WriteAtExit(const std::wstring& path) {
    g_atExitLog = path;
    if (!TryAppendToServiceLog(path, L"a\r\n")) return 4;
    g_held.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
    if (!g_held || TryAppendToServiceLog(path, L"b\r\n")) return 4;
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == L"--at-exit") return WriteAtExit(argv[2]);
    if (argc != 5) return 2;
    const std::wstring path = argv[1], name = argv[2];
    const long count = std::wcstol(argv[3], nullptr, 10);
    base::UniqueHandle start(OpenEventW(SYNCHRONIZE, FALSE, argv[4]));
    base::UniqueHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, (std::wstring(argv[4]) + L"-ready").c_str()));
    if (count <= 0 || !start || !ready || !SetEvent(ready.get())) return 2;
    if (WaitForSingleObject(start.get(), 60000) != WAIT_OBJECT_0) return 2;
    bool lost = false;
    for (long i = 0; i < count; ++i)
        if (!TryAppendToServiceLog(path, L"Писатель " + name + L", строка " + std::to_wstring(i) +
                                             L": пакет добавлен в очередь загрузки, весь текст строки на месте\r\n"))
            lost = true;
    return lost ? 1 : 0;
}
