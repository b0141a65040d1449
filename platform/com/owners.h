// Owners for the Windows and COM resources of the service: one template for the handle-like kinds
// and one line per kind, a COM pointer, a VARIANT and a per-thread COM initialisation.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <objbase.h>
#include <winsvc.h>

#include <string>
#include <utility>

namespace platform {

template <typename T>
constexpr bool IsNonNull(T value) { return value != T(); }
inline bool IsValidFileHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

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

using UniqueBstr = UniqueAny<BSTR, &::SysFreeString>;
using UniqueSafeArray = UniqueAny<SAFEARRAY*, &::SafeArrayDestroy>;
using UniqueHandle = UniqueAny<HANDLE, &::CloseHandle>;                       // NULL means none
using UniqueFileHandle = UniqueAny<HANDLE, &::CloseHandle, &IsValidFileHandle>;  // CreateFile's
using UniqueHkey = UniqueAny<HKEY, &::RegCloseKey>;
using UniqueScHandle = UniqueAny<SC_HANDLE, &::CloseServiceHandle>;
using UniqueEventSource = UniqueAny<HANDLE, &::DeregisterEventSource>;
using UniqueLocalMem = UniqueAny<HLOCAL, &::LocalFree>;

// A new BSTR copy of text, or an exception when memory runs out; text may hold NUL characters.
BSTR AllocBstr(const wchar_t* text, size_t length);
inline BSTR AllocBstr(const std::wstring& text) { return AllocBstr(text.data(), text.size()); }

// A counted COM interface pointer.
template <typename I>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    // Adds a reference of its own; the caller keeps its reference.
    explicit ComPtr(I* p) : p_(p) { if (p_) p_->AddRef(); }
    ComPtr(const ComPtr& other) : ComPtr(other.p_) {}
    ComPtr(ComPtr&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~ComPtr() { reset(); }

    // Takes over a reference the caller already owns.
    static ComPtr Attach(I* p) {
        ComPtr result;
        result.p_ = p;
        return result;
    }
    [[nodiscard]] I* Detach() {
        I* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() {
        if (p_) {
            I* p = p_;
            p_ = nullptr;
            p->Release();
        }
    }
    I* get() const { return p_; }
    I* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For an [out] interface parameter.
    I** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }

    template <typename Other>
    HRESULT As(ComPtr<Other>& out) const {
        if (!p_) return E_POINTER;
        return p_->QueryInterface(__uuidof(Other), out.put_void());
    }

private:
    I* p_ = nullptr;
};

// A VARIANT that is cleared on every path.
class UniqueVariant {
public:
    UniqueVariant() { ::VariantInit(&v_); }
    ~UniqueVariant() { ::VariantClear(&v_); }
    UniqueVariant(const UniqueVariant&) = delete;
    UniqueVariant& operator=(const UniqueVariant&) = delete;
    VARIANT* get() { return &v_; }
    const VARIANT& operator*() const { return v_; }
    VARIANT* put() {
        ::VariantClear(&v_);
        return &v_;
    }

private:
    VARIANT v_;
};

// COM on the current thread for the life of the object; made once at the top of a thread's body.
class ScopedComInit {
public:
    explicit ScopedComInit(DWORD model = COINIT_APARTMENTTHREADED) : hr_(::CoInitializeEx(nullptr, model)) {}
    ~ScopedComInit() { if (SUCCEEDED(hr_)) ::CoUninitialize(); }
    ScopedComInit(const ScopedComInit&) = delete;
    ScopedComInit& operator=(const ScopedComInit&) = delete;
    HRESULT result() const { return hr_; }
    bool ok() const { return SUCCEEDED(hr_); }

private:
    HRESULT hr_;
};

}  // namespace platform
