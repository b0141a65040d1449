// Painting off screen: a memory bitmap the size of one area of a DC, drawn in the DC's own logical
// coordinates and copied onto the DC in one go when the object ends, so a repaint never shows
// half-drawn (flicker under the mouse, a page drawn in pieces while it scrolls).
#pragma once

#include <windows.h>

#include <optional>

#include "base/owners.h"

namespace platform {

class OffscreenDc {
public:
    // area is in the target's logical coordinates (its viewport origin, such as a scroll
    // position, is taken into account). When no bitmap can be made, get() is the target itself
    // and drawing goes straight onto it.
    OffscreenDc(HDC target, const RECT& area);
    ~OffscreenDc();
    OffscreenDc(const OffscreenDc&) = delete;
    OffscreenDc& operator=(const OffscreenDc&) = delete;

    HDC get() const { return memory_ ? memory_.get() : target_; }

private:
    HDC target_;
    RECT area_;
    base::UniqueDc memory_;
    base::UniqueBitmap bitmap_;
    // Declared last, so the bitmap is selected out before it and the DC are deleted.
    std::optional<base::SelectGuard> selected_;
};

}  // namespace platform
