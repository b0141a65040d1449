/*
 * Draws into a memory bitmap that stands in for one area of a target DC, then copies it onto the
 * target in a single BitBlt when the object ends.
 */
#include "offscreen_dc.h"

#include <algorithm>

namespace platform {

OffscreenDc::OffscreenDc(HDC target, const RECT& area) : target_(target), area_(area) {
    // At least one pixel each way, so an empty area still gets a bitmap.
    const int width = std::max<int>(1, area.right - area.left);
    const int height = std::max<int>(1, area.bottom - area.top);
    base::UniqueDc memory(::CreateCompatibleDC(target));
    base::UniqueBitmap bitmap(::CreateCompatibleBitmap(target, width, height));
    if (!memory || !bitmap) return;
    memory_ = std::move(memory);
    bitmap_ = std::move(bitmap);
    selected_.emplace(memory_.get(), bitmap_.get());
    // The bitmap's first pixel stands for the area's top left corner.
    ::SetViewportOrgEx(memory_.get(), -area.left, -area.top, nullptr);
}

OffscreenDc::~OffscreenDc() {
    if (!memory_) return;
    ::BitBlt(target_, area_.left, area_.top, area_.right - area_.left, area_.bottom - area_.top, memory_.get(),
             area_.left, area_.top, SRCCOPY);
}

}  // namespace platform
