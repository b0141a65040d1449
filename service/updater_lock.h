// The exclusive lock of the service (one client at a time), the creatable lock object and the
// updater object that the lock hands out.
#pragma once
#include <windows.h>

#include <chrono>
#include <string>

#include "TannixLib.h"
#include "com_object.h"

// Whether a client holds the service, and its description. Touched only on the COM thread.
class UpdaterLock {
public:
    static bool IsTaken();
    static const std::wstring& HolderDescription();
    static void Take(const std::wstring& description);
    static void Free();
    // Process exit: the description goes with the engine object.
    static void Reset();
};

// The coclass VeskClientUpdaterLock (the generated header already uses that name for the class).
class CVeskClientUpdaterLock : public platform::DispatchObject<CVeskClientUpdaterLock, IVeskClientUpdaterLock>,
                               public ISupportErrorInfo {
public:
    void* QueryExtra(REFIID riid);

    // IUnknown through the second base.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return DispatchObject::QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return DispatchObject::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return DispatchObject::Release(); }

    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override;
    STDMETHODIMP GetVeskClientUpdater(BSTR lock_descr, BSTR* existing_lock_descr, IVeskClientUpdater** pVal) override;

private:
    friend class platform::DispatchObject<CVeskClientUpdaterLock, IVeskClientUpdaterLock>;
    CVeskClientUpdaterLock() = default;
};

// Only a plain "http://" address is ever contacted for a client's test (case aside).
bool IsHttpUrl(const std::wstring& url);

// The most a client's server test may last, whatever the server does.
constexpr std::chrono::seconds kServerTestDeadline{30};

// Makes the updater of a new holder (the lock is already taken) and drops the finished packets
// from the download list.
platform::ComPtr<IVeskClientUpdater> CreateVeskClientUpdater();
