// A second process that appends to a service log, as the self-update's copy does beside the service
// it has just started. Started by the engine tests, it waits for their start signal and then writes
// its numbered lines through the service's own writer.
//
// log_writer.exe <log path> <writer name> <line count> <start event name>
// Sets the event "<start event name>-ready" once it waits for the start.
// Exit code: 0 when every line was written, 1 when some were not, 2 for bad arguments or no start.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "base/owners.h"
#include "service_log.h"

int wmain(int argc, wchar_t** argv) {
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
