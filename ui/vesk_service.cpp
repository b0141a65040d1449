/*
 * Implements the typed wrappers over the service interfaces. Each method calls the interface
 * through Itf(), turns [out] BSTRs into wide strings and VARIANT_BOOLs into bool, and passes the
 * HRESULT to Check, which throws VeskServiceError tagged with that interface's IID. [out] strings,
 * arrays and interfaces are put into owners before the code is checked, so they are freed even
 * when the call fails. Cursors and the config object returned by the updater go through Require,
 * which turns a successful call with a null pointer into E_POINTER.
 */
#include "vesk_service.h"

#include "bstr_array.h"
#include "com_error.h"

namespace {

// The owner frees the BSTR on every path. The length comes from SysStringLen, so embedded null
// characters are kept, and a null BSTR gives an empty string.
std::wstring TakeBstr(BSTR text) {
    base::UniqueBstr owner(text);
    if (!text) return std::wstring();
    return std::wstring(text, ::SysStringLen(text));
}

base::UniqueBstr MakeBstr(const std::wstring& text) { return base::UniqueBstr(base::AllocBstr(text)); }

// Attach takes over the reference the call returned without adding one. Callers pass the updater's
// IID here, not the returned interface's, so an E_POINTER error names the interface that was
// called.
template <typename I>
platform::ComPtr<I> Require(I* p, const IID& iid) {
    if (!p) throw VeskServiceError(E_POINTER, iid);
    return platform::ComPtr<I>::Attach(p);
}

}  // namespace

// The message text is fixed; the HRESULT and IID are what tell one failure from another.
VeskServiceError::VeskServiceError(HRESULT hr, const IID& iid)
    : std::runtime_error("service call failed"), hr_(hr), iid_(iid) {}

HRESULT CheckVeskCall(HRESULT hr, const IID& iid) {
    if (FAILED(hr)) throw VeskServiceError(hr, iid);
    return hr;
}

bool VeskUpdatesInfoCursorPtr::GetNextPacketInfo(std::wstring& packet_info_path, bool& is_update,
                                                 LONG& delta_size) const {
    BSTR path = nullptr;
    VARIANT_BOOL update = VARIANT_FALSE;
    VARIANT_BOOL more = VARIANT_FALSE;
    LONG size = 0;
    const HRESULT hr = Itf()->GetNextPacketInfo(&path, &update, &size, &more);
    // The path is taken before Check so the BSTR is freed even on failure. The caller's outputs
    // are written only after a successful call and stay untouched when it throws.
    std::wstring text = TakeBstr(path);
    Check(hr);
    packet_info_path = std::move(text);
    is_update = update != VARIANT_FALSE;
    delta_size = size;
    // The return value is the service's "more" flag, not whether this call produced an entry.
    return more != VARIANT_FALSE;
}

bool VeskNewInstallsInfoCursorPtr::GetNextPacketInfo(std::wstring& packet_info_path) const {
    BSTR path = nullptr;
    VARIANT_BOOL more = VARIANT_FALSE;
    const HRESULT hr = Itf()->GetNextPacketInfo(&path, &more);
    std::wstring text = TakeBstr(path);
    Check(hr);
    packet_info_path = std::move(text);
    return more != VARIANT_FALSE;
}

// Defines a getter and setter pair for each boolean property. Any nonzero VARIANT_BOOL reads as
// true, and true is always sent as VARIANT_TRUE.
#define VESK_GET_BOOL(Name)                                 \
    bool VeskUpdateConfigPtr::Get##Name() const {           \
        VARIANT_BOOL value = VARIANT_FALSE;                 \
        Check(Itf()->get_##Name(&value));                   \
        return value != VARIANT_FALSE;                      \
    }                                                       \
    void VeskUpdateConfigPtr::Put##Name(bool value) const { \
        Check(Itf()->put_##Name(value ? VARIANT_TRUE : VARIANT_FALSE)); \
    }
VESK_GET_BOOL(UseDefaultServer)
VESK_GET_BOOL(AutoUpdateEnabled)
VESK_GET_BOOL(NotificationsEnabled)
VESK_GET_BOOL(AutoInstallEnabled)
#undef VESK_GET_BOOL

std::vector<std::wstring> VeskUpdateConfigPtr::GetCustomServers() const {
    SAFEARRAY* array = nullptr;
    const HRESULT hr = Itf()->get_CustomServers(&array);
    // The owner is created before Check so a returned array is released even when the call reports
    // failure.
    base::UniqueSafeArray owner(array);
    Check(hr);
    // A successful call with no array means an empty list, the same form PutCustomServers uses to
    // send an empty list.
    if (!array) return {};
    try {
        return platform::ReadBstrArray(array);
    } catch (const platform::ComError& e) {
        // Errors from reading the array are reported as service errors under the config
        // interface's IID, so callers need to catch only VeskServiceError.
        throw VeskServiceError(e.hr(), __uuidof(IVeskUpdateConfig));
    }
}

void VeskUpdateConfigPtr::PutCustomServers(const std::vector<std::wstring>& servers) const {
    // No servers travel as no array at all.
    base::UniqueSafeArray array;
    // For an empty list the array stays null, and a null SAFEARRAY is what the service receives.
    if (!servers.empty()) array = platform::MakeBstrArray(servers);
    Check(Itf()->put_CustomServers(array.get()));
}

ProxyType VeskUpdateConfigPtr::GetSelProxyType() const {
    ProxyType value = ProxyTypeNone;
    Check(Itf()->get_SelProxyType(&value));
    return value;
}

void VeskUpdateConfigPtr::PutSelProxyType(ProxyType value) const { Check(Itf()->put_SelProxyType(value)); }

std::wstring VeskUpdateConfigPtr::GetCustomProxyServer() const {
    BSTR value = nullptr;
    const HRESULT hr = Itf()->get_CustomProxyServer(&value);
    // The text is taken before Check, as in the cursors, so the BSTR never leaks.
    std::wstring text = TakeBstr(value);
    Check(hr);
    return text;
}

void VeskUpdateConfigPtr::PutCustomProxyServer(const std::wstring& value) const {
    base::UniqueBstr text = MakeBstr(value);
    Check(Itf()->put_CustomProxyServer(text.get()));
}

LONG VeskUpdateConfigPtr::GetCustomProxyPort() const {
    LONG value = 0;
    Check(Itf()->get_CustomProxyPort(&value));
    return value;
}

void VeskUpdateConfigPtr::PutCustomProxyPort(LONG value) const { Check(Itf()->put_CustomProxyPort(value)); }

PeriodType VeskUpdateConfigPtr::GetAutoUpdatePeriod() const {
    PeriodType value = PeriodTypeDay;
    Check(Itf()->get_AutoUpdatePeriod(&value));
    return value;
}

void VeskUpdateConfigPtr::PutAutoUpdatePeriod(PeriodType value) const { Check(Itf()->put_AutoUpdatePeriod(value)); }

void VeskUpdateConfigPtr::SaveConfigFile() const { Check(Itf()->SaveConfigFile()); }

void VeskClientUpdaterPtr::SyncInfoWithServer(bool forced) const {
    Check(Itf()->SyncInfoWithServer(forced ? VARIANT_TRUE : VARIANT_FALSE));
}

bool VeskClientUpdaterPtr::IsSyncInProgress() const {
    VARIANT_BOOL value = VARIANT_FALSE;
    Check(Itf()->IsSyncInProgress(&value));
    return value != VARIANT_FALSE;
}

VeskUpdatesInfoCursorPtr VeskClientUpdaterPtr::GetInstalledPacketsAndUpdates() const {
    IVeskUpdatesInfoCursor* cursor = nullptr;
    Check(Itf()->GetInstalledPacketsAndUpdates(&cursor));
    return VeskUpdatesInfoCursorPtr(Require(cursor, __uuidof(IVeskClientUpdater)));
}

VeskNewInstallsInfoCursorPtr VeskClientUpdaterPtr::GetNewInstalls() const {
    IVeskNewInstallsInfoCursor* cursor = nullptr;
    Check(Itf()->GetNewInstalls(&cursor));
    return VeskNewInstallsInfoCursorPtr(Require(cursor, __uuidof(IVeskClientUpdater)));
}

void VeskClientUpdaterPtr::DownloadAndInstallPackets(const std::vector<std::wstring>& packets) const {
    // An empty list still goes through MakeBstrArray here, unlike PutCustomServers.
    base::UniqueSafeArray array = platform::MakeBstrArray(packets);
    Check(Itf()->DownloadAndInstallPackets(array.get()));
}

std::wstring VeskClientUpdaterPtr::GetDownloadingStatus() const {
    BSTR value = nullptr;
    const HRESULT hr = Itf()->GetDownloadingStatus(&value);
    std::wstring text = TakeBstr(value);
    Check(hr);
    return text;
}

bool VeskClientUpdaterPtr::IsUpdateForUpdaterExists() const {
    VARIANT_BOOL value = VARIANT_FALSE;
    Check(Itf()->IsUpdateForUpdaterExists(&value));
    return value != VARIANT_FALSE;
}

std::wstring VeskClientUpdaterPtr::DoSelfUpdate(LONG ui_process_id, const std::wstring& win_sta_name,
                                                LONG ui_hwnd) const {
    base::UniqueBstr station = MakeBstr(win_sta_name);
    BSTR packet = nullptr;
    const HRESULT hr = Itf()->DoSelfUpdate(ui_process_id, station.get(), ui_hwnd, &packet);
    // The returned string is taken before Check, so the BSTR is freed even when the self-update
    // call fails.
    std::wstring text = TakeBstr(packet);
    Check(hr);
    return text;
}

VeskUpdateConfigPtr VeskClientUpdaterPtr::GetConfig() const {
    IVeskUpdateConfig* config = nullptr;
    Check(Itf()->GetConfig(&config));
    return VeskUpdateConfigPtr(Require(config, __uuidof(IVeskClientUpdater)));
}

bool VeskClientUpdaterPtr::TestUpdateServer(const std::wstring& server_url, std::wstring& server_name) const {
    base::UniqueBstr url = MakeBstr(server_url);
    BSTR name = nullptr;
    VARIANT_BOOL ok = VARIANT_FALSE;
    const HRESULT hr = Itf()->TestUpdateServer(url.get(), &name, &ok);
    // The server name is assigned only after a successful call. A false return with success means
    // the address did not answer as an update server.
    std::wstring text = TakeBstr(name);
    Check(hr);
    server_name = std::move(text);
    return ok != VARIANT_FALSE;
}

bool VeskClientUpdaterPtr::IsPacketInstalled(const std::wstring& full_name) const {
    base::UniqueBstr name = MakeBstr(full_name);
    VARIANT_BOOL value = VARIANT_FALSE;
    Check(Itf()->IsPacketInstalled(name.get(), &value));
    return value != VARIANT_FALSE;
}

VeskClientUpdaterPtr VeskClientUpdaterLockPtr::GetVeskClientUpdater(const std::wstring& lock_descr,
                                                                    std::wstring& existing_lock_descr) const {
    base::UniqueBstr descr = MakeBstr(lock_descr);
    BSTR existing = nullptr;
    IVeskClientUpdater* updater = nullptr;
    const HRESULT hr = Itf()->GetVeskClientUpdater(descr.get(), &existing, &updater);
    // The updater is attached before the HRESULT is checked, so one returned alongside a failing
    // code is still released.
    platform::ComPtr<IVeskClientUpdater> owner = platform::ComPtr<IVeskClientUpdater>::Attach(updater);
    std::wstring text = TakeBstr(existing);
    Check(hr);
    existing_lock_descr = std::move(text);
    // Unlike the other getters this does not use Require. A successful call without an updater
    // returns an empty pointer, with the holder's description in existing_lock_descr, for the
    // caller to test with operator bool.
    return VeskClientUpdaterPtr(std::move(owner));
}
