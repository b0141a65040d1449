// The COM owners: a counted interface pointer, a VARIANT and a per-thread COM initialisation. The
// owners of every other resource kind (BSTR and SAFEARRAY among them) are in base/owners.h.
#pragma once
#include <windows.h>
#include <oleauto.h>
#include <objbase.h>
#include <winsvc.h>

#include "base/owners.h"

#include <string>
#include <utility>

namespace platform {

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
