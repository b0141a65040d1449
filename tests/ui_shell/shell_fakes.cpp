/*
 * Implements the fake updater, its settings object and the lock. Each getter and setter appends a
 * line to the shared CallLog before it touches its public field, so a test can read back both the
 * stored values and the order of calls. The updater owns one FakeConfig and hands out added
 * references to it through GetConfig. The lock either hands out its updater or refuses with a
 * holder's description. Pump and MakeHost drive and host windows on the test's thread.
 */
#include "shell_fakes.h"

#include "bstr_array.h"
#include "platform/com/com_owners.h"

namespace shelltest {

namespace {
// Formats a VARIANT_BOOL for the log. VARIANT_TRUE gives "1" and VARIANT_FALSE gives "0". Any
// other value, such as a C++ true (1), gives "?", so a wrongly encoded boolean is visible in the
// log.
std::wstring Bool(VARIANT_BOOL v) { return v == VARIANT_TRUE ? L"1" : v == VARIANT_FALSE ? L"0" : L"?"; }
}  // namespace

// The log line comes before the failure check, so a failing get still appears in the log. Only an
// exact match of the property name against failing_get fails.
HRESULT FakeConfig::Get(const wchar_t* name) {
    log_->push_back(std::wstring(L"get ") + name);
    return failing_get == name ? E_FAIL : S_OK;
}

// Each generated getter goes through Get first, so on failure the out value is left untouched. L##
// #Name turns UseDefaultServer into L"UseDefaultServer", the name that failing_get is compared
// with.
#define FAKE_GET(Name, field)                                          \
    HRESULT FakeConfig::get_##Name(decltype(field)* v) {               \
        const HRESULT hr = Get(L## #Name);                             \
        if (FAILED(hr)) return hr;                                     \
        *v = field;                                                    \
        return S_OK;                                                   \
    }
FAKE_GET(UseDefaultServer, use_default)
FAKE_GET(SelProxyType, proxy)
FAKE_GET(CustomProxyPort, proxy_port)
FAKE_GET(AutoUpdateEnabled, auto_update)
FAKE_GET(AutoUpdatePeriod, period)
FAKE_GET(NotificationsEnabled, notifications)
FAKE_GET(AutoInstallEnabled, auto_install)
#undef FAKE_GET

HRESULT FakeConfig::get_CustomServers(SAFEARRAY** v) {
    const HRESULT hr = Get(L"CustomServers");
    if (FAILED(hr)) return hr;
    *v = servers.empty() ? nullptr : platform::MakeBstrArray(servers).release();
    return S_OK;
}

HRESULT FakeConfig::get_CustomProxyServer(BSTR* v) {
    const HRESULT hr = Get(L"CustomProxyServer");
    if (FAILED(hr)) return hr;
    *v = proxy_host.empty() ? nullptr : ::SysAllocStringLen(proxy_host.data(), static_cast<UINT>(proxy_host.size()));
    return S_OK;
}

HRESULT FakeConfig::put_UseDefaultServer(VARIANT_BOOL v) {
    log_->push_back(L"put UseDefaultServer=" + Bool(v));
    use_default = v;
    return S_OK;
}
HRESULT FakeConfig::put_CustomServers(SAFEARRAY* v) {
    std::wstring text = L"put CustomServers=";
    // A null array is logged as "NULL" and clears the list. Otherwise the entries are joined with
    // "|", so {"a","b"} logs "put CustomServers=a|b".
    if (!v) {
        text += L"NULL";
        servers.clear();
    } else {
        servers = platform::ReadBstrArray(v);
        for (size_t i = 0; i < servers.size(); ++i) text += (i ? L"|" : L"") + servers[i];
    }
    log_->push_back(text);
    return S_OK;
}
HRESULT FakeConfig::put_SelProxyType(ProxyType v) {
    log_->push_back(L"put SelProxyType=" + std::to_wstring(v));
    proxy = v;
    return S_OK;
}
HRESULT FakeConfig::put_CustomProxyServer(BSTR v) {
    // A null BSTR is logged and stored as an empty string.
    log_->push_back(L"put CustomProxyServer=" + std::wstring(v ? v : L""));
    proxy_host = v ? v : L"";
    return S_OK;
}
HRESULT FakeConfig::put_CustomProxyPort(LONG v) {
    log_->push_back(L"put CustomProxyPort=" + std::to_wstring(v));
    proxy_port = v;
    return S_OK;
}
HRESULT FakeConfig::put_AutoUpdateEnabled(VARIANT_BOOL v) {
    log_->push_back(L"put AutoUpdateEnabled=" + Bool(v));
    auto_update = v;
    return S_OK;
}
HRESULT FakeConfig::put_AutoUpdatePeriod(PeriodType v) {
    log_->push_back(L"put AutoUpdatePeriod=" + std::to_wstring(v));
    period = v;
    return S_OK;
}
HRESULT FakeConfig::put_NotificationsEnabled(VARIANT_BOOL v) {
    log_->push_back(L"put NotificationsEnabled=" + Bool(v));
    notifications = v;
    return S_OK;
}
HRESULT FakeConfig::put_AutoInstallEnabled(VARIANT_BOOL v) {
    log_->push_back(L"put AutoInstallEnabled=" + Bool(v));
    auto_install = v;
    return S_OK;
}
HRESULT FakeConfig::SaveConfigFile() {
    log_->push_back(L"save");
    return S_OK;
}

// The updater's reference to config is FakeDispatch's starting count of 1, which the destructor
// drops. A FakeConfig obtained through GetConfig therefore lives on after the updater is gone.
FakeUpdater::FakeUpdater(CallLog* log) : config(new FakeConfig(log)), log_(log) {}
FakeUpdater::~FakeUpdater() { config->Release(); }

HRESULT FakeUpdater::SyncInfoWithServer(VARIANT_BOOL forced) {
    log_->push_back(L"SyncInfoWithServer " + Bool(forced));
    return sync_result;
}
HRESULT FakeUpdater::IsSyncInProgress(VARIANT_BOOL* v) {
    log_->push_back(L"IsSyncInProgress");
    *v = in_progress ? VARIANT_TRUE : VARIANT_FALSE;
    return in_progress_result;
}
// These unused members return E_NOTIMPL and write nothing to the log.
HRESULT FakeUpdater::GetInstalledPacketsAndUpdates(IVeskUpdatesInfoCursor**) { return E_NOTIMPL; }
HRESULT FakeUpdater::GetNewInstalls(IVeskNewInstallsInfoCursor**) { return E_NOTIMPL; }
HRESULT FakeUpdater::DownloadAndInstallPackets(SAFEARRAY*) { return E_NOTIMPL; }
HRESULT FakeUpdater::GetDownloadingStatus(BSTR*) { return E_NOTIMPL; }
HRESULT FakeUpdater::IsUpdateForUpdaterExists(VARIANT_BOOL* v) {
    log_->push_back(L"IsUpdateForUpdaterExists");
    *v = update_for_updater ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}
HRESULT FakeUpdater::DoSelfUpdate(LONG, BSTR, LONG, BSTR*) { return E_NOTIMPL; }
HRESULT FakeUpdater::GetConfig(IVeskUpdateConfig** v) {
    log_->push_back(L"GetConfig");
    config->AddRef();
    *v = config;
    return S_OK;
}
HRESULT FakeUpdater::TestUpdateServer(BSTR url, BSTR* name, VARIANT_BOOL* v) {
    log_->push_back(L"TestUpdateServer " + std::wstring(url ? url : L""));
    // The events let a test on another thread see the call start, hold it while the gate is unset
    // (for at most 20 seconds), and see it leave before the out values are written.
    if (test_entered) ::SetEvent(test_entered);
    if (test_gate) ::WaitForSingleObject(test_gate, 20000);
    if (test_left) ::SetEvent(test_left);
    *name = ::SysAllocStringLen(server_name.data(), static_cast<UINT>(server_name.size()));
    *v = server_answers ? VARIANT_TRUE : VARIANT_FALSE;
    return test_result;
}
HRESULT FakeUpdater::IsPacketInstalled(BSTR, VARIANT_BOOL*) { return E_NOTIMPL; }

FakeLock::FakeLock(IVeskClientUpdater* updater, const std::wstring& holder, HRESULT result)
    : updater_(updater), holder_(holder), result_(result) {
    // The lock holds its own reference to the updater for its whole life, released in the
    // destructor.
    if (updater_) updater_->AddRef();
}
FakeLock::~FakeLock() {
    if (updater_) updater_->Release();
}
HRESULT FakeLock::GetVeskClientUpdater(BSTR lock_descr, BSTR* existing, IVeskClientUpdater** v) {
    // The description is recorded before result_ is checked, so even a failing call shows what the
    // caller passed.
    description = lock_descr ? lock_descr : L"";
    if (FAILED(result_)) return result_;
    if (updater_) {
        updater_->AddRef();
        *v = updater_;
        *existing = nullptr;
    } else {
        *v = nullptr;
        *existing = ::SysAllocString(holder_.c_str());
    }
    return S_OK;
}

// PeekMessageW with PM_REMOVE returns at once on an empty queue, so this drains only the messages
// already queued and never blocks.
void Pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
}

// The window lacks WS_VISIBLE, so it stays hidden. WS_CLIPCHILDREN keeps its own painting off the
// child views.
HWND MakeHost(int width, int height) {
    return ::CreateWindowExW(0, L"STATIC", L"host", WS_POPUP | WS_CLIPCHILDREN, 0, 0, width, height, nullptr,
                             nullptr, ::GetModuleHandleW(nullptr), nullptr);
}

}  // namespace shelltest
