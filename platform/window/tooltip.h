// A tooltip over one control: its text shows while the mouse rests on the control. The tooltip
// window goes with this object or, sooner, with the control (its owner is the top-level window,
// which would otherwise keep it).
#pragma once

#include <windows.h>

#include <string>

namespace platform {

class ControlTooltip {
public:
    ControlTooltip() = default;
    ~ControlTooltip() { Remove(); }
    ControlTooltip(const ControlTooltip&) = delete;
    ControlTooltip& operator=(const ControlTooltip&) = delete;

    // Puts a tooltip with the text over the control, replacing this object's earlier one; false
    // when it cannot be made.
    bool Attach(HWND control, const std::wstring& text);
    void Remove();
    HWND hwnd() const { return tooltip_; }

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR data);

    HWND control_ = nullptr;
    HWND tooltip_ = nullptr;
};

}  // namespace platform
