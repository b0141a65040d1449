// The test of an update server, off the window's thread. The service tries the server while the
// call lasts, which a server that does not answer stretches to tens of seconds; the window answers
// the user meanwhile. The answer comes to a window as a message; the object that holds it lives as
// long as anyone keeps it, so a window gone in between (a row removed) costs nothing.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

#include "vesk_service.h"

class ServerTest {
public:
    struct Answer {
        bool answered = false;  // false also when the call itself failed
        std::wstring name;      // the server's name as the service hands it out
    };

    // Starts the test of url through the service's updater, on a thread of its own; message
    // (wParam 0, lParam 0) is posted to window when the answer is in. Throws VeskServiceError
    // when the updater cannot be handed to the thread, std::system_error when no thread starts.
    static std::shared_ptr<ServerTest> Start(const VeskClientUpdaterPtr& service, const std::wstring& url, HWND window,
                                             UINT message);

    bool done() const;
    // The answer, once done.
    Answer answer() const;

private:
    void Finish(Answer answer);

    mutable std::mutex mutex_;
    bool done_ = false;
    Answer answer_;
};
