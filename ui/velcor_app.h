// The application: start-up (common controls, COM, the service connection, the window), the
// message loop with its idle poll of the service, and the end.
#pragma once

#include <windows.h>

#include <memory>

#include "main_frame.h"
#include "main_view.h"

class CVelcorApp {
public:
    explicit CVelcorApp(CMainView::ScreenFactory factory) : factory_(std::move(factory)) {}
    ~CVelcorApp();

    // False ends the program before any message loop (no service, lock refused, no window).
    bool InitInstance(int show_command);
    // The message loop; returns the exit code of WM_QUIT.
    int Run();
    // Once after each burst of messages: tells the listeners when the synchronisation has ended.
    void OnIdle();

    CMainFrame* frame() const { return frame_.get(); }
    CMainView* view() const { return view_.get(); }

private:
    CMainView::ScreenFactory factory_;
    std::unique_ptr<CMainView> view_;
    std::unique_ptr<CMainFrame> frame_;
};
