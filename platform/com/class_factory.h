// The class factory of a creatable class, and its registration with COM for the life of the object.
#pragma once
#include <windows.h>
#include <objbase.h>

#include <typeinfo>

#include "base/failure_report.h"
#include "com_object.h"

namespace platform {

// Creates a new Object (a DispatchObject) for every CreateInstance. The factory itself does not
// keep the server alive; LockServer does.
template <typename Object>
class ClassFactory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG refs = ::InterlockedDecrement(&refs_);
        if (refs == 0) delete this;
        return static_cast<ULONG>(refs);
    }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        try {
            auto object = Object::Create();  // the new object dies with this pointer if riid fails
            return object->QueryInterface(riid, ppv);
        } catch (...) {
            // The client sees only E_OUTOFMEMORY; the log gets the cause.
            try {
                base::ReportCurrentException("Объект " + base::CodeName(typeid(Object)) + " не создан");
            } catch (...) {
                // No memory for the line either.
            }
            return E_OUTOFMEMORY;
        }
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock) ModuleLock::Lock();
        else ModuleLock::Unlock();
        return S_OK;
    }

private:
    LONG refs_ = 1;
};

// A class object registered with COM while this lives (revoked by the destructor).
class ClassRegistration {
public:
    ClassRegistration() = default;
    ~ClassRegistration() { Revoke(); }
    ClassRegistration(const ClassRegistration&) = delete;
    ClassRegistration& operator=(const ClassRegistration&) = delete;

    template <typename Object>
    HRESULT Register(REFCLSID clsid, DWORD context, DWORD flags) {
        Revoke();
        ComPtr<IClassFactory> factory = ComPtr<IClassFactory>::Attach(new (std::nothrow) ClassFactory<Object>());
        if (!factory) return E_OUTOFMEMORY;
        return ::CoRegisterClassObject(clsid, factory.get(), context, flags, &cookie_);
    }
    void Revoke() {
        if (cookie_ != 0) {
            ::CoRevokeClassObject(cookie_);
            cookie_ = 0;
        }
    }
    bool registered() const { return cookie_ != 0; }

private:
    DWORD cookie_ = 0;
};

}  // namespace platform
