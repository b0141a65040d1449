// The COM object base of the service: reference counting, the module lock that keeps a local
// server alive while objects exist, and IDispatch answered from the program's type library.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <new>
#include <utility>

#include "com_error.h"
#include "platform/com/com_owners.h"

namespace platform {

// The count of live objects and server locks of the process. When it drops to zero the handler set
// by the module runs (a local server then starts its idle countdown).
class ModuleLock {
public:
    static LONG Lock();
    static LONG Unlock();
    static LONG Count();
    using ZeroHandler = void (*)();
    static void SetZeroHandler(ZeroHandler handler);
};

// Where the objects' type information comes from: the type library of a file (the program's own
// TYPELIB resource, or a .tlb). Set once before the first object answers IDispatch.
class TypeLibrary {
public:
    static void SetSource(const std::wstring& path);
    // The description of one interface of that library; throws ComError when it is not there.
    static ComPtr<ITypeInfo> InfoOf(REFIID iid);
};

// Base of every object of the service: one dual interface Itf, answered with IUnknown, IDispatch and
// Itf (and whatever the derived class adds in QueryExtra). Objects start with no reference; Create
// hands out the first one.
template <typename Derived, typename Itf>
class DispatchObject : public Itf {
public:
    // Makes an object (module locked) and hands out its first reference as Itf.
    template <typename... Args>
    static ComPtr<Itf> Create(Args&&... args) {
        Derived* object = new Derived(std::forward<Args>(args)...);
        ComPtr<Itf> result(static_cast<Itf*>(object));
        return result;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == __uuidof(Itf)) {
            *ppv = static_cast<Itf*>(this);
        } else {
            *ppv = static_cast<Derived*>(this)->QueryExtra(riid);
        }
        if (*ppv == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG refs = ::InterlockedDecrement(&refs_);
        if (refs == 0) delete static_cast<Derived*>(this);
        return static_cast<ULONG>(refs);
    }

    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return Guard([&] {
            *info = TypeLibrary::InfoOf(__uuidof(Itf)).Detach();
            return S_OK;
        });
    }
    STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        return Guard([&] { return TypeLibrary::InfoOf(__uuidof(Itf))->GetIDsOfNames(names, count, ids); });
    }
    STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* excepInfo, UINT* argErr) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        return Guard([&] {
            // The type information calls our own vtable slot, so a call by DISPID runs the same
            // method, with the same rules, as a call through the interface.
            return TypeLibrary::InfoOf(__uuidof(Itf))
                ->Invoke(static_cast<Itf*>(this), id, flags, params, result, excepInfo, argErr);
        });
    }

    // Further interfaces of the derived class; none by default.
    void* QueryExtra(REFIID) { return nullptr; }

protected:
    DispatchObject() { ModuleLock::Lock(); }
    virtual ~DispatchObject() { ModuleLock::Unlock(); }
    DispatchObject(const DispatchObject&) = delete;
    DispatchObject& operator=(const DispatchObject&) = delete;

private:
    template <typename F>
    static HRESULT Guard(F&& f) noexcept {
        try {
            return f();
        } catch (const ComError& e) {
            return e.hr();
        } catch (...) {
            return E_FAIL;
        }
    }

    LONG refs_ = 0;
};

}  // namespace platform
