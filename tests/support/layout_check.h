// What a person would call a broken screen, found by measuring its controls: a control that
// reaches out of the dialog, two controls that cover each other, a text that does not fit its
// control, a spot of the dialog that nothing paints.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace layoutcheck {

// One line per fault among the visible direct children of dialog ("" for none found):
// - a control outside the client area (a combo box counts with its closed height);
// - two controls whose rectangles intersect, unless one is a group box and the other lies wholly
//   inside its frame;
// - a static whose text, wrapped at the static's width in its own font, needs more room than the
//   static has; a button, radio button, check box or group box whose caption is wider than the
//   room it has beside its glyph or frame.
std::vector<std::wstring> LayoutFaults(HWND dialog);

// Points of the dialog's client area that no visible control covers (a group box covers only its
// frame and caption) and that, as the window shows them, are not the dialog's face colour.
// The window must have been painted; the result names at most a few points.
std::vector<std::wstring> UnpaintedSpots(HWND dialog);

// The rectangle of a child in its parent's client coordinates.
RECT ChildRect(HWND child);

// The text that a tooltip of this thread shows for a window (a tool that names the window), or
// for the tool with id of owner; "" without one.
std::wstring TooltipOf(HWND window);
std::wstring TooltipOf(HWND owner, UINT_PTR id);

// The faults joined one per line, for a test's failure message.
std::wstring Describe(const std::vector<std::wstring>& faults);

}  // namespace layoutcheck
