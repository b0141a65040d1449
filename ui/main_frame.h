// The main window: a task panel on the left, from which the user chooses a screen or leaves, and
// the main view on the right, split by a bar the mouse can drag.
#pragma once

#include <windows.h>

#include "main_view.h"
#include "scroll_window.h"
#include "task_panel.h"

class CMainFrame : public platform::Window, public IMainViewFrame {
public:
    static const int kMinWidth = 750;
    static const int kMinHeight = 490;
    // The task panel's column at start.
    static const int kPanelWidth = 210;

    explicit CMainFrame(CMainView* view) : view_(view) {}
    ~CMainFrame() override;

    // The top-level window (class "XTPMainFrame") with the panel and the view inside.
    HWND CreateFrame();

    // IMainViewFrame
    void HighlightCurrentScreen() override;
    void ShowSelfUpdateItem() override;

    void OnTaskPanelItemClick(int id);
    // Keeps a rectangle being dragged at no less than 750 by 490 by moving the dragged edge.
    static void OnSizing(UINT edge, RECT& rect);
    // The view in the smallest window with the panel at its start width: the smallest size the
    // screens are laid out for, so the panel is never dragged wider than leaves the view this wide.
    static SIZE SmallestViewSize();

    platform::TaskPanel& task_panel() { return panel_; }
    CMainView* view() const { return view_; }

    // The task-panel items that show screens, in the order they are walked, with their screens.
    struct ItemScreen {
        int item;
        int screen;
    };
    static const ItemScreen kItemScreens[7];

protected:
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

private:
    bool OnCreateClient();
    bool CreateTaskPanel();
    void FillTaskPanel();

    CMainView* view_;
    platform::Splitter splitter_;
    platform::TaskPanel panel_;
};

// Asks the service control manager to stop "Orvan Tannix"; does not wait and reports nothing. It
// asks only for what a stop takes (connecting to the manager, the service's stop right): a user
// who may stop the service need not be the machine's administrator.
void StopUpdateService();

// The service manager's calls that StopUpdateService makes (the system's unless replaced, for
// tests); returns the previous ones.
struct ServiceStopCalls {
    SC_HANDLE(WINAPI* open_manager)(LPCWSTR machine, LPCWSTR database, DWORD access);
    SC_HANDLE(WINAPI* open_service)(SC_HANDLE manager, LPCWSTR name, DWORD access);
    BOOL(WINAPI* control)(SC_HANDLE service, DWORD code, LPSERVICE_STATUS status);
};
ServiceStopCalls SetServiceStopCalls(const ServiceStopCalls& calls);

// The project's web site, opened by the panel's link.
extern const wchar_t kProjectWebSite[];
