// A child window that scrolls a document larger than its client area: scroll bars, wheel,
// keyboard-free. Subclasses paint the document through DoPaint into a DC whose viewport origin
// already accounts for the scroll position, so they draw in document coordinates.
#pragma once

#include <windows.h>

namespace platform {

// A window object bound to its HWND: messages go to WindowProc until WM_NCDESTROY.
class Window {
public:
    Window() = default;
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    HWND hwnd() const { return hwnd_; }
    // Registers the class (once per name) and creates the window.
    HWND Create(const wchar_t* class_name, UINT class_style, HBRUSH background, LPCWSTR cursor,
                HWND parent, const RECT& rect, const wchar_t* title, DWORD style, DWORD ex_style);
    void Destroy();

protected:
    virtual LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp);
    LRESULT DefaultProc(UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcW(hwnd_, msg, wp, lp); }

private:
    static LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    HWND hwnd_ = nullptr;
};

class ScrollWindow : public Window {
public:
    // Options of the scrolling behaviour.
    enum : DWORD {
        SCRL_DISABLENOSCROLL = 0x1,   // a vertical bar that is not needed is disabled, not hidden
        SCRL_SCROLLCHILDREN = 0x2,    // scrolling moves child windows
        SCRL_ERASEBACKGROUND = 0x4,   // scrolled-in parts are erased
    };
    void SetScrollExtendedStyle(DWORD options) { options_ = options; }

    // Sets the document size; the position is kept, clamped to the new size, unless reset.
    void SetScrollSize(int cx, int cy, bool redraw = true, bool reset_offset = false);
    void SetScrollOffset(int x, int y, bool redraw = true);
    POINT GetScrollOffset() const { return offset_; }
    SIZE GetScrollSize() const { return extent_; }
    SIZE GetClientSize() const { return client_; }

protected:
    virtual void DoPaint(HDC dc) = 0;
    // Scroll bars, wheel, size and paint. Returns true when it handled msg.
    bool ProcessScrollMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT& result);
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

private:
    void UpdateBars();
    void ScrollTo(int x, int y);
    void OnScroll(int bar, int code);

    DWORD options_ = 0;
    DWORD bars_ = 0;  // the scroll bars of the window's creation style
    POINT offset_ = {0, 0};
    SIZE extent_ = {1, 1};
    SIZE client_ = {0, 0};
    int line_ = 16;
    int wheel_rest_ = 0;
};

}  // namespace platform
