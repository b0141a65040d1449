// A picture to draw into and read back in the window tests: a top-down 32-bit DIB section
// selected into its own memory DC, saved as a BMP for a person to look at.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "base/owners.h"

namespace testsupport {

class Dib {
public:
    Dib(int width, int height, COLORREF fill);
    ~Dib();
    Dib(const Dib&) = delete;
    Dib& operator=(const Dib&) = delete;
    HDC dc() const { return dc_.get(); }
    int width() const { return w_; }
    int height() const { return h_; }
    COLORREF Pixel(int x, int y) const;
    void Fill(COLORREF c);
    // Pixels whose colour differs from c, within [x0, x1) x [y0, y1).
    int CountNot(COLORREF c, int x0, int y0, int x1, int y1) const;
    // Pixels within tol (per channel) of c.
    int CountNear(COLORREF c, int tol) const;
    bool SaveBmp(const std::wstring& path) const;

private:
    base::UniqueBitmap bmp_;
    base::UniqueDc dc_;
    // Declared after the DC and the bitmap, so the bitmap is selected out before either goes.
    std::optional<base::SelectGuard> selected_;
    unsigned* bits_ = nullptr;
    int w_, h_;
};

}  // namespace testsupport
