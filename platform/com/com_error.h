// The one barrier between the exceptions of a COM method's body and the HRESULT it returns.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "base/failure_report.h"
#include "base/owners.h"

namespace platform {

// A failure that must reach the caller as this very HRESULT (anything else becomes E_FAIL).
class ComError : public std::runtime_error {
public:
    explicit ComError(HRESULT hr) : std::runtime_error("COM error"), hr_(hr) {}
    HRESULT hr() const { return hr_; }

private:
    HRESULT hr_;
};

inline HRESULT ThrowIfFailed(HRESULT hr) {
    if (FAILED(hr)) throw ComError(hr);
    return hr;
}

// A required [in] pointer (BSTR, SAFEARRAY) of a COM method.
template <typename T>
inline void RequireInput(T* p) {
    if (p == nullptr) throw ComError(E_INVALIDARG);
}

// Clearing an [out] parameter: before the body runs, and again after a failure, so that a client
// never receives a half-filled output (marshalling sends outputs back whatever the result).
inline void ClearOut(BSTR* p) { base::UniqueBstr{std::exchange(*p, nullptr)}; }
inline void ClearOut(SAFEARRAY** p) { base::UniqueSafeArray{std::exchange(*p, nullptr)}; }
inline void ClearOut(VARIANT_BOOL* p) { *p = VARIANT_FALSE; }
inline void ClearOut(LONG* p) { *p = 0; }
template <typename I, typename = decltype(std::declval<I*>()->Release())>
inline void ClearOut(I** p) {
    if (*p) (*p)->Release();
    *p = nullptr;
}
template <typename E, typename = std::enable_if_t<std::is_enum<E>::value>>
inline void ClearOut(E* p) { *p = static_cast<E>(0); }

namespace detail {
template <typename T>
void PrepareOut(T* p) {
    *p = T();
}

// The client sees only E_FAIL: the cause goes to the program's log (base::SetFailureSink), with
// the method named by where its body was written.
inline void ReportMethodFailure(const std::type_info& body) noexcept {
    try {
        base::ReportCurrentException("COM-метод " + base::CodeName(body) + " вернул E_FAIL");
    } catch (...) {
        // No memory for the line: the client still gets its E_FAIL.
    }
}
}  // namespace detail

// Runs a COM method's body: E_POINTER for a NULL [out] pointer before anything else, then the
// outputs start empty, then the body; ComError gives its code, any other exception E_FAIL (and a
// line in the program's log with the method and the exception's text), and a failure clears
// every output again. The body returns its own success code (S_OK, S_FALSE).
template <typename Body, typename... Outs>
HRESULT ComMethod(Body&& body, Outs*... outs) noexcept {
    if (((outs == nullptr) || ...)) return E_POINTER;
    (detail::PrepareOut(outs), ...);
    HRESULT hr;
    try {
        hr = body();
    } catch (const ComError& e) {
        hr = e.hr();
    } catch (...) {
        hr = E_FAIL;
        detail::ReportMethodFailure(typeid(std::decay_t<Body>));
    }
    if (FAILED(hr)) (ClearOut(outs), ...);
    return hr;
}

}  // namespace platform
