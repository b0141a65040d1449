// A static control shown as a link: its text underlined in the link colour, red under the mouse,
// the hand cursor; a click only notifies the parent (the static needs SS_NOTIFY: STN_CLICKED).
#pragma once

#include <windows.h>

#include "base/owners.h"
#include "tooltip.h"

namespace platform {

class HyperLink {
public:
    HyperLink() = default;
    ~HyperLink();
    HyperLink(const HyperLink&) = delete;
    HyperLink& operator=(const HyperLink&) = delete;

    // Takes over the painting of the static; false when it is not there.
    bool Subclass(HWND control);
    void Unsubclass();
    void SetColors(COLORREF normal, COLORREF visited, COLORREF hover);
    // A tooltip with the link's text while the mouse rests on it.
    void EnableTooltip();
    HWND tooltip() const { return tooltip_.hwnd(); }
    HWND hwnd() const { return hwnd_; }
    bool hovering() const { return hover_; }

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR data);
    void Paint(HDC dc);
    HFONT UnderlinedFont(HFONT plain);

    HWND hwnd_ = nullptr;
    COLORREF normal_ = RGB(0, 0, 255);
    COLORREF visited_ = RGB(0, 0, 255);
    COLORREF hover_color_ = RGB(255, 0, 0);
    bool hover_ = false;
    bool visited_flag_ = false;
    base::UniqueFont font_;
    HFONT font_base_ = nullptr;
    ControlTooltip tooltip_;
};

}  // namespace platform
