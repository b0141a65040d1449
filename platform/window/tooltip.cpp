/*
 * Ties a tooltip window's life to one control. Attach makes the tooltip, subclasses the control so
 * its destruction reaches Proc, then registers the whole control as the tool, with the tooltip
 * relaying mouse messages itself. Remove undoes both and may run from the destructor, from Attach
 * or from Proc.
 */
#include "tooltip.h"

#include <commctrl.h>

#include <vector>

namespace platform {

namespace {
const UINT_PTR kSubclassId = 0x54495021;  // "TIP!"
}

bool ControlTooltip::Attach(HWND control, const std::wstring& text) {
    Remove();
    if (!control) return false;
    tooltip_ = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, control, nullptr,
                                 ::GetModuleHandleW(nullptr), nullptr);
    if (!tooltip_) return false;
    // The subclass is set before the tool is added, so a failure here leaves no tooltip or
    // subclass behind.
    if (!::SetWindowSubclass(control, &ControlTooltip::Proc, kSubclassId, reinterpret_cast<DWORD_PTR>(this))) {
        ::DestroyWindow(tooltip_);
        tooltip_ = nullptr;
        return false;
    }
    control_ = control;
    // lpszText takes a writable pointer, so the text is copied into a null-terminated buffer that
    // lives through the send.
    std::vector<wchar_t> copy(text.begin(), text.end());
    copy.push_back(L'\0');
    TOOLINFOW tool = {};
    tool.cbSize = sizeof(tool);
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = ::GetParent(control);
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    tool.lpszText = copy.data();
    ::SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    return true;
}

void ControlTooltip::Remove() {
    if (control_ && ::IsWindow(control_)) ::RemoveWindowSubclass(control_, &ControlTooltip::Proc, kSubclassId);
    control_ = nullptr;
    if (tooltip_ && ::IsWindow(tooltip_)) ::DestroyWindow(tooltip_);
    tooltip_ = nullptr;
}

LRESULT CALLBACK ControlTooltip::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR data) {
    if (msg == WM_NCDESTROY) {
        ::RemoveWindowSubclass(hwnd, &ControlTooltip::Proc, id);
        ControlTooltip* self = reinterpret_cast<ControlTooltip*>(data);
        // Cleared first, since the subclass was just removed, so Remove only destroys the tooltip.
        self->control_ = nullptr;
        self->Remove();
    }
    return ::DefSubclassProc(hwnd, msg, wp, lp);
}

}  // namespace platform
