// Owners for every Windows resource kind the programs hold: one move-only template and one line
// per kind, plus the owners whose release needs more than the value (a selected GDI object, a DC
// taken with GetDC, a window's paint, a critical section). COM interface pointers, VARIANTs and
// the per-thread COM initialisation live in platform/com.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <winsvc.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace base {

template <typename T>
constexpr bool IsNonNull(T value) { return value != T(); }
inline bool IsValidFileHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
inline bool IsValidCrtFind(intptr_t h) { return h != -1 && h != 0; }

// Move-only owner of a value freed by Free. Closing keeps the thread's last error, so that an
// error code read after a failed call is not overwritten by the cleanup of an earlier resource.
template <typename T, auto Free, auto IsValid = &IsNonNull<T>>
class UniqueAny {
public:
    UniqueAny() = default;
    explicit UniqueAny(T value) : value_(value) {}
    UniqueAny(UniqueAny&& other) noexcept : value_(other.release()) {}
    UniqueAny& operator=(UniqueAny&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;
    ~UniqueAny() { reset(); }

    T get() const { return value_; }
    bool valid() const { return IsValid(value_); }
    explicit operator bool() const { return valid(); }

    // Ownership goes to the caller.
    [[nodiscard]] T release() {
        T value = value_;
        value_ = T();
        return value;
    }
    void reset(T value = T()) {
        if (IsValid(value_)) {
            const DWORD lastError = ::GetLastError();
            Free(value_);
            ::SetLastError(lastError);
        }
        value_ = value;
    }
    // For an [out] parameter: frees the current value and hands out the address to fill.
    T* put() {
        reset();
        return &value_;
    }

private:
    T value_ = T();
};

namespace detail {
// DeleteObject takes HGDIOBJ; the typed owners below keep their own handle type.
template <typename T>
inline void DeleteGdiObject(T object) { ::DeleteObject(object); }
inline void CrtFindClose(intptr_t h) { ::_findclose(h); }
inline void CrtFileClose(FILE* f) { ::fclose(f); }
}  // namespace detail

// Kernel objects. NULL means none; the file and find owners also take INVALID_HANDLE_VALUE (and the
// run-time search -1) as none.
using UniqueHandle = UniqueAny<HANDLE, &::CloseHandle>;
using UniqueFileHandle = UniqueAny<HANDLE, &::CloseHandle, &IsValidFileHandle>;
using UniqueEvent = UniqueHandle;
using UniqueProcess = UniqueHandle;
using UniqueThread = UniqueHandle;
using UniqueToken = UniqueHandle;
// FindFirstFileW's search, and the run-time library's _findfirst search.
using UniqueFindHandle = UniqueAny<HANDLE, &::FindClose, &IsValidFileHandle>;
using UniqueCrtFind = UniqueAny<intptr_t, &detail::CrtFindClose, &IsValidCrtFind>;
// A run-time library stream of fopen/_wfopen.
using UniqueFile = UniqueAny<FILE*, &detail::CrtFileClose>;

// Closes the stream now and answers whether fclose succeeded (for a written file: whether what
// was buffered reached the system); the owner is empty afterwards, false when it held nothing.
inline bool CloseFile(UniqueFile& file) {
    FILE* f = file.release();
    return f && ::fclose(f) == 0;
}

// Registry, service manager, event log, LocalAlloc memory.
using UniqueHkey = UniqueAny<HKEY, &::RegCloseKey>;
using UniqueScHandle = UniqueAny<SC_HANDLE, &::CloseServiceHandle>;
using UniqueEventSource = UniqueAny<HANDLE, &::DeregisterEventSource>;
using UniqueLocalMem = UniqueAny<HLOCAL, &::LocalFree>;

// Window stations and desktops opened by name (never those of GetProcessWindowStation or
// GetThreadDesktop, which must not be closed).
using UniqueWinsta = UniqueAny<HWINSTA, &::CloseWindowStation>;
using UniqueDesktop = UniqueAny<HDESK, &::CloseDesktop>;

// GDI objects, a DC of CreateDC or CreateCompatibleDC, icons of CreateIcon* or LoadImage.
using UniqueBrush = UniqueAny<HBRUSH, &detail::DeleteGdiObject<HBRUSH>>;
using UniqueFont = UniqueAny<HFONT, &detail::DeleteGdiObject<HFONT>>;
using UniquePen = UniqueAny<HPEN, &detail::DeleteGdiObject<HPEN>>;
using UniqueBitmap = UniqueAny<HBITMAP, &detail::DeleteGdiObject<HBITMAP>>;
using UniqueRegion = UniqueAny<HRGN, &detail::DeleteGdiObject<HRGN>>;
using UniqueDc = UniqueAny<HDC, &::DeleteDC>;
using UniqueIcon = UniqueAny<HICON, &::DestroyIcon>;

// OLE Automation.
using UniqueBstr = UniqueAny<BSTR, &::SysFreeString>;
using UniqueSafeArray = UniqueAny<SAFEARRAY*, &::SafeArrayDestroy>;

// A new BSTR copy of text, or std::bad_alloc when memory runs out; text may hold NUL characters.
BSTR AllocBstr(const wchar_t* text, size_t length);
inline BSTR AllocBstr(const std::wstring& text) { return AllocBstr(text.data(), text.size()); }

// Selects an object into a DC and selects the previous one back when it ends, so the object can
// be deleted afterwards (a selected object is not freed by DeleteObject).
class SelectGuard {
public:
    SelectGuard(HDC dc, HGDIOBJ object) : dc_(dc), previous_(object ? ::SelectObject(dc, object) : nullptr) {}
    ~SelectGuard() {
        if (previous_) ::SelectObject(dc_, previous_);
    }
    SelectGuard(const SelectGuard&) = delete;
    SelectGuard& operator=(const SelectGuard&) = delete;

private:
    HDC dc_;
    HGDIOBJ previous_;
};

// A window's DC from GetDC, given back with ReleaseDC. hwnd may be NULL (the screen).
class WindowDc {
public:
    explicit WindowDc(HWND hwnd) : hwnd_(hwnd), dc_(::GetDC(hwnd)) {}
    // A DC of GetDCEx with these flags (DCX_WINDOW: the whole window, frame included).
    WindowDc(HWND hwnd, DWORD flags) : hwnd_(hwnd), dc_(::GetDCEx(hwnd, nullptr, flags)) {}
    ~WindowDc() {
        if (dc_) ::ReleaseDC(hwnd_, dc_);
    }
    WindowDc(const WindowDc&) = delete;
    WindowDc& operator=(const WindowDc&) = delete;
    HDC get() const { return dc_; }
    explicit operator bool() const { return dc_ != nullptr; }

private:
    HWND hwnd_;
    HDC dc_;
};

// BeginPaint and EndPaint of one WM_PAINT: the window is validated on every path.
class PaintDc {
public:
    explicit PaintDc(HWND hwnd) : hwnd_(hwnd), dc_(::BeginPaint(hwnd, &ps_)) {}
    ~PaintDc() { ::EndPaint(hwnd_, &ps_); }
    PaintDc(const PaintDc&) = delete;
    PaintDc& operator=(const PaintDc&) = delete;
    HDC get() const { return dc_; }

private:
    HWND hwnd_;
    PAINTSTRUCT ps_;
    HDC dc_;
};

// A critical section for the life of the object. It has lock and unlock, so std::lock_guard holds
// it for a scope; like every critical section it may be entered again by the thread that holds it.
class CriticalSection {
public:
    CriticalSection() { ::InitializeCriticalSection(&cs_); }
    ~CriticalSection() { ::DeleteCriticalSection(&cs_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void lock() { ::EnterCriticalSection(&cs_); }
    void unlock() { ::LeaveCriticalSection(&cs_); }

private:
    CRITICAL_SECTION cs_;
};

}  // namespace base
