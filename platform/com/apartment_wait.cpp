/*
 * Blocks on one event while pumping the thread's messages, so calls into its apartment still run
 * during the wait.
 */
#include "apartment_wait.h"

namespace platform {

bool WaitServingCalls(HANDLE event) {
    for (;;) {
        // MWMO_INPUTAVAILABLE also wakes for messages already in the queue, not only for newly
        // arrived ones.
        const DWORD woke = ::MsgWaitForMultipleObjectsEx(1, &event, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woke == WAIT_OBJECT_0) return true;
        if (woke != WAIT_OBJECT_0 + 1) return false;
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                ::PostQuitMessage(static_cast<int>(msg.wParam));
                return false;
            }
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

}  // namespace platform
