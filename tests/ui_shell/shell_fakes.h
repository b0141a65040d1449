// Fake service objects for the shell's tests: an updater, its settings object and the lock, all
// plain C++ COM objects that record every call in one log, plus a few window helpers.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "TannixLib.h"

namespace shelltest {

// Calls in the order they were made, e.g. L"put UseDefaultServer=1", L"save".
using CallLog = std::vector<std::wstring>;

template <typename I>
class FakeDispatch : public I {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == __uuidof(I)) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        // Handed to another apartment (the server test's thread) as the object itself, as no
        // proxy of these interfaces needs to be registered for the tests.
        if (iid == IID_IMarshal) {
            if (!ftm_ && FAILED(::CoCreateFreeThreadedMarshaler(static_cast<I*>(this), &ftm_))) ftm_ = nullptr;
            if (ftm_) return ftm_->QueryInterface(iid, out);
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    ULONG refs() const { return refs_; }

protected:
    virtual ~FakeDispatch() {
        if (ftm_) ftm_->Release();
    }

private:
    std::atomic<ULONG> refs_{1};
    IUnknown* ftm_ = nullptr;
};

class FakeConfig : public FakeDispatch<IVeskUpdateConfig> {
public:
    explicit FakeConfig(CallLog* log) : log_(log) {}

    VARIANT_BOOL use_default = VARIANT_TRUE;
    std::vector<std::wstring> servers;
    ProxyType proxy = ProxyTypeNone;
    std::wstring proxy_host;
    LONG proxy_port = 0;
    VARIANT_BOOL auto_update = VARIANT_FALSE;
    PeriodType period = PeriodTypeDay;
    VARIANT_BOOL notifications = VARIANT_TRUE;
    VARIANT_BOOL auto_install = VARIANT_FALSE;
    // A property name whose get fails with E_FAIL (empty: none).
    std::wstring failing_get;

    HRESULT STDMETHODCALLTYPE get_UseDefaultServer(VARIANT_BOOL* v) override;
    HRESULT STDMETHODCALLTYPE get_CustomServers(SAFEARRAY** v) override;
    HRESULT STDMETHODCALLTYPE get_SelProxyType(ProxyType* v) override;
    HRESULT STDMETHODCALLTYPE get_CustomProxyServer(BSTR* v) override;
    HRESULT STDMETHODCALLTYPE get_CustomProxyPort(LONG* v) override;
    HRESULT STDMETHODCALLTYPE get_AutoUpdateEnabled(VARIANT_BOOL* v) override;
    HRESULT STDMETHODCALLTYPE get_AutoUpdatePeriod(PeriodType* v) override;
    HRESULT STDMETHODCALLTYPE get_NotificationsEnabled(VARIANT_BOOL* v) override;
    HRESULT STDMETHODCALLTYPE get_AutoInstallEnabled(VARIANT_BOOL* v) override;
    HRESULT STDMETHODCALLTYPE put_UseDefaultServer(VARIANT_BOOL v) override;
    HRESULT STDMETHODCALLTYPE put_CustomServers(SAFEARRAY* v) override;
    HRESULT STDMETHODCALLTYPE put_SelProxyType(ProxyType v) override;
    HRESULT STDMETHODCALLTYPE put_CustomProxyServer(BSTR v) override;
    HRESULT STDMETHODCALLTYPE put_CustomProxyPort(LONG v) override;
    HRESULT STDMETHODCALLTYPE put_AutoUpdateEnabled(VARIANT_BOOL v) override;
    HRESULT STDMETHODCALLTYPE put_AutoUpdatePeriod(PeriodType v) override;
    HRESULT STDMETHODCALLTYPE put_NotificationsEnabled(VARIANT_BOOL v) override;
    HRESULT STDMETHODCALLTYPE put_AutoInstallEnabled(VARIANT_BOOL v) override;
    HRESULT STDMETHODCALLTYPE SaveConfigFile() override;

private:
    HRESULT Get(const wchar_t* name);
    CallLog* log_;
};

class FakeUpdater : public FakeDispatch<IVeskClientUpdater> {
public:
    explicit FakeUpdater(CallLog* log);

    FakeConfig* config;                 // handed out by GetConfig (the updater holds a reference)
    HRESULT sync_result = S_OK;
    HRESULT in_progress_result = S_OK;
    bool in_progress = false;
    bool update_for_updater = false;
    // TestUpdateServer: the answer, the name (as the service makes it) and the call's result;
    // with a gate, the call waits for it to be set (a server slow to answer), telling entered and
    // left.
    bool server_answers = true;
    std::wstring server_name;
    HRESULT test_result = S_OK;
    HANDLE test_gate = nullptr;
    HANDLE test_entered = nullptr;
    HANDLE test_left = nullptr;  // set as the call returns

    HRESULT STDMETHODCALLTYPE SyncInfoWithServer(VARIANT_BOOL forced) override;
    HRESULT STDMETHODCALLTYPE IsSyncInProgress(VARIANT_BOOL* v) override;
    HRESULT STDMETHODCALLTYPE GetInstalledPacketsAndUpdates(IVeskUpdatesInfoCursor** v) override;
    HRESULT STDMETHODCALLTYPE GetNewInstalls(IVeskNewInstallsInfoCursor** v) override;
    HRESULT STDMETHODCALLTYPE DownloadAndInstallPackets(SAFEARRAY* v) override;
    HRESULT STDMETHODCALLTYPE GetDownloadingStatus(BSTR* v) override;
    HRESULT STDMETHODCALLTYPE IsUpdateForUpdaterExists(VARIANT_BOOL* v) override;
    HRESULT STDMETHODCALLTYPE DoSelfUpdate(LONG pid, BSTR station, LONG hwnd, BSTR* packet) override;
    HRESULT STDMETHODCALLTYPE GetConfig(IVeskUpdateConfig** v) override;
    HRESULT STDMETHODCALLTYPE TestUpdateServer(BSTR url, BSTR* name, VARIANT_BOOL* v) override;
    HRESULT STDMETHODCALLTYPE IsPacketInstalled(BSTR name, VARIANT_BOOL* v) override;

protected:
    ~FakeUpdater() override;

private:
    CallLog* log_;
};

class FakeLock : public FakeDispatch<IVeskClientUpdaterLock> {
public:
    // updater NULL: the lock is refused with holder as the holder's description.
    FakeLock(IVeskClientUpdater* updater, const std::wstring& holder, HRESULT result = S_OK);
    std::wstring description;  // what the caller passed

    HRESULT STDMETHODCALLTYPE GetVeskClientUpdater(BSTR lock_descr, BSTR* existing, IVeskClientUpdater** v) override;

protected:
    ~FakeLock() override;

private:
    IVeskClientUpdater* updater_;
    std::wstring holder_;
    HRESULT result_;
};

// Runs every message waiting for this thread.
void Pump();
// A hidden top-level window to parent views and dialogs.
HWND MakeHost(int width, int height);

}  // namespace shelltest
