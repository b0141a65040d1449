/*
 * Implements the test picture. The constructor makes a top-down 32-bit DIB section, keeps a
 * pointer to its pixel memory and selects it into a memory DC of its own. GDI drawing through dc()
 * and direct reads and writes through bits_ then touch the same pixels. Each method that touches
 * the memory calls GdiFlush first, so that batched GDI drawing has landed.
 */
#include "dib.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "testsupport.h"

namespace testsupport {

Dib::Dib(int width, int height, COLORREF fill) : w_(width), h_(height) {
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = width;
    // A negative height makes the section top-down, so row y starts at bits_[y * w_] and y = 0 is
    // the top row.
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bmp_.reset(CreateDIBSection(base::WindowDc(nullptr).get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    // Throws rather than leaving bits_ null, because every other method dereferences it without a
    // check.
    if (!bmp_) throw std::runtime_error("CreateDIBSection failed");
    bits_ = static_cast<unsigned*>(bits);
    dc_.reset(CreateCompatibleDC(nullptr));
    selected_.emplace(dc_.get(), bmp_.get());
    Fill(fill);
}

Dib::~Dib() = default;

void Dib::Fill(COLORREF c) {
    GdiFlush();
    // A COLORREF holds red in its low byte, while a 32-bit DIB pixel read as an unsigned holds red
    // in bits 16 to 23. For example, RGB(255, 128, 0) becomes 0x00FF8000.
    unsigned v = (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
    for (int i = 0; i < w_ * h_; ++i) bits_[i] = v;
}

COLORREF Dib::Pixel(int x, int y) const {
    GdiFlush();
    // No bounds check is made: x must lie in [0, w_) and y in [0, h_).
    unsigned v = bits_[y * w_ + x];
    return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

int Dib::CountNot(COLORREF c, int x0, int y0, int x1, int y1) const {
    int n = 0;
    // The rectangle is clipped to the bitmap, so a range that reaches past an edge counts only the
    // pixels inside it.
    for (int y = std::max(0, y0); y < std::min(h_, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(w_, x1); ++x) n += Pixel(x, y) != c;
    return n;
}

int Dib::CountNear(COLORREF c, int tol) const {
    int n = 0;
    for (int y = 0; y < h_; ++y)
        for (int x = 0; x < w_; ++x) {
            COLORREF p = Pixel(x, y);
            n += std::abs(int(GetRValue(p)) - int(GetRValue(c))) <= tol &&
                 std::abs(int(GetGValue(p)) - int(GetGValue(c))) <= tol &&
                 std::abs(int(GetBValue(p)) - int(GetBValue(c))) <= tol;
        }
    return n;
}

bool Dib::SaveBmp(const std::wstring& path) const {
    GdiFlush();
    BITMAPFILEHEADER fh = {};
    BITMAPINFOHEADER ih = {};
    ih.biSize = sizeof(ih);
    ih.biWidth = w_;
    ih.biHeight = -h_;
    ih.biPlanes = 1;
    ih.biBitCount = 32;
    ih.biCompression = BI_RGB;
    // Four bytes per pixel, with no row padding at 32 bits. A 10 x 4 picture has 160 bytes of
    // data, placed after 14 + 40 = 54 header bytes, for a file size of 214.
    DWORD data = DWORD(w_) * DWORD(h_) * 4;
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof(fh) + sizeof(ih);
    fh.bfSize = fh.bfOffBits + data;
    std::string bytes(reinterpret_cast<const char*>(&fh), sizeof(fh));
    bytes.append(reinterpret_cast<const char*>(&ih), sizeof(ih));
    const size_t pixels_at = bytes.size();
    bytes.append(reinterpret_cast<const char*>(bits_), data);
    // GDI leaves the fourth byte of some pixels set; viewers would read it as alpha.
    for (size_t i = pixels_at + 3; i < bytes.size(); i += 4) bytes[i] = 0;
    try {
        testsupport::WriteFileBytes(path, bytes);
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace testsupport
