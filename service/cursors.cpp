/*
 * Implements the three COM objects the updater hands to clients. Two are cursors that step through
 * a copied list, one entry per call. The third is a settings object that reads and writes the
 * engine's configuration. Every method runs its work as a lambda inside ComMethod, with the output
 * pointers passed after it. The cursors convert an entry to COM types only when it is fetched. The
 * settings getters convert UTF-8 to UTF-16 on the way out and the setters convert back, and
 * SaveConfigFile is the only method here that calls Save.
 */
#include "cursors.h"

#include "base/strings.h"
#include "bstr_array.h"
#include "com_error.h"
#include "update_config.h"

using base::AllocBstr;
using platform::ComMethod;
using platform::ComPtr;

namespace {
// Maps true to VARIANT_TRUE, the all-bits-set value, and not to 1.
VARIANT_BOOL ToVariantBool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }
}  // namespace

// ---- VeskUpdatesInfoCursor -------------------------------------------------------------------

VeskUpdatesInfoCursor::VeskUpdatesInfoCursor(IVeskClientUpdater* parent, const std::vector<UpdatesInfoEntry>& entries)
    : parent_(parent), entries_(entries) {}

// Forwards to DispatchObject::Create, which reaches the private constructor through the friend
// declaration in the header. The entries are copied into the new cursor, so later changes in the
// engine do not show in it.
ComPtr<IVeskUpdatesInfoCursor> VeskUpdatesInfoCursor::Create(IVeskClientUpdater* parent,
                                                             const std::vector<UpdatesInfoEntry>& entries) {
    return DispatchObject::Create(parent, entries);
}

STDMETHODIMP VeskUpdatesInfoCursor::GetNextPacketInfo(BSTR* packet_info_path, VARIANT_BOOL* isUpdate,
                                                      LONG* delta_size, VARIANT_BOOL* pVal) {
    return ComMethod(
        [&]() -> HRESULT {
            // At the end of the list it returns S_FALSE and the lambda writes none of the outputs.
            // With two entries, the first two calls return S_OK and the third and every later call
            // return S_FALSE, since next_ never passes the size.
            if (next_ >= entries_.size()) return S_FALSE;
            const UpdatesInfoEntry& entry = entries_[next_];
            *packet_info_path = AllocBstr(entry.packet_info_path);
            *isUpdate = ToVariantBool(entry.isUpdate);
            *delta_size = entry.delta_size;
            *pVal = VARIANT_TRUE;
            ++next_;  // only once every output is filled: a failure leaves the index where it was
            return S_OK;
        },
        packet_info_path, isUpdate, delta_size, pVal);
}

// ---- VeskNewInstallsInfoCursor ---------------------------------------------------------------

VeskNewInstallsInfoCursor::VeskNewInstallsInfoCursor(IVeskClientUpdater* parent, const std::vector<std::wstring>& paths)
    : parent_(parent), paths_(paths) {}

ComPtr<IVeskNewInstallsInfoCursor> VeskNewInstallsInfoCursor::Create(IVeskClientUpdater* parent,
                                                                     const std::vector<std::wstring>& paths) {
    // Uses the same pattern as the updates cursor: the path list is copied, so the cursor reads a
    // snapshot.
    return DispatchObject::Create(parent, paths);
}

STDMETHODIMP VeskNewInstallsInfoCursor::GetNextPacketInfo(BSTR* packet_info_path, VARIANT_BOOL* pVal) {
    return ComMethod(
        [&]() -> HRESULT {
            // Past the last path every call returns S_FALSE, and next_ stays at the size.
            if (next_ >= paths_.size()) return S_FALSE;
            *packet_info_path = AllocBstr(paths_[next_]);
            *pVal = VARIANT_TRUE;
            ++next_;
            return S_OK;
        },
        packet_info_path, pVal);
}

// ---- VeskUpdateConfig ------------------------------------------------------------------------
// The configuration keeps its texts in UTF-8: every character a client sends comes back, which the
// ANSI code page could not promise (a character outside it would be saved as "?").

VeskUpdateConfig::VeskUpdateConfig(IVeskClientUpdater* parent, UpdateConfig* config)
    : parent_(parent), config_(config) {}

ComPtr<IVeskUpdateConfig> VeskUpdateConfig::Create(IVeskClientUpdater* parent, UpdateConfig* config) {
    // The config pointer is stored as it is; this object takes no ownership of it.
    return DispatchObject::Create(parent, config);
}

STDMETHODIMP VeskUpdateConfig::get_UseDefaultServer(VARIANT_BOOL* pVal) {
    return ComMethod([&] { *pVal = ToVariantBool(config_->GetUseDefaultServer()); return S_OK; }, pVal);
}

STDMETHODIMP VeskUpdateConfig::get_CustomServers(SAFEARRAY** pVal) {
    return ComMethod(
        [&] {
            // Takes the list into a local copy before any conversion.
            const std::vector<std::string> servers = config_->CustomServers();
            if (servers.empty()) return S_OK;  // an empty list crosses as a NULL array
            std::vector<std::wstring> wide;
            // Converts each server from UTF-8 to UTF-16 and keeps the order of the stored list.
            for (const std::string& server : servers) wide.push_back(base::Utf8ToWide(server));
            *pVal = platform::MakeBstrArray(wide).release();
            return S_OK;
        },
        pVal);
}

STDMETHODIMP VeskUpdateConfig::get_SelProxyType(ProxyType* pVal) {
    // Passes the stored integer through as the enum value, unchanged.
    return ComMethod([&] { *pVal = static_cast<ProxyType>(config_->GetSelProxyType()); return S_OK; }, pVal);
}

STDMETHODIMP VeskUpdateConfig::get_CustomProxyServer(BSTR* pVal) {
    return ComMethod(
        [&] {
            *pVal = AllocBstr(base::Utf8ToWide(config_->CustomProxyServer()));
            return S_OK;
        },
        pVal);
}

STDMETHODIMP VeskUpdateConfig::get_CustomProxyPort(LONG* pVal) {
    return ComMethod([&] { *pVal = config_->GetCustomProxyPort(); return S_OK; }, pVal);
}

STDMETHODIMP VeskUpdateConfig::get_AutoUpdateEnabled(VARIANT_BOOL* pVal) {
    return ComMethod([&] { *pVal = ToVariantBool(config_->GetAutoUpdateEnabled()); return S_OK; }, pVal);
}

STDMETHODIMP VeskUpdateConfig::get_AutoUpdatePeriod(PeriodType* pVal) {
    // Uses the same integer pass-through as the proxy type.
    return ComMethod([&] { *pVal = static_cast<PeriodType>(config_->GetAutoUpdatePeriod()); return S_OK; }, pVal);
}

STDMETHODIMP VeskUpdateConfig::get_NotificationsEnabled(VARIANT_BOOL* pVal) {
    return ComMethod([&] { *pVal = ToVariantBool(config_->GetNotificationsEnabled()); return S_OK; }, pVal);
}

STDMETHODIMP VeskUpdateConfig::get_AutoInstallEnabled(VARIANT_BOOL* pVal) {
    return ComMethod([&] { *pVal = ToVariantBool(config_->GetAutoInstallEnabled()); return S_OK; }, pVal);
}

STDMETHODIMP VeskUpdateConfig::put_UseDefaultServer(VARIANT_BOOL value) {
    // Any nonzero value counts as true. A client that sends 1 instead of VARIANT_TRUE (-1) still
    // enables the option, and get_UseDefaultServer then reports VARIANT_TRUE.
    return ComMethod([&] { config_->SetUseDefaultServer(value != VARIANT_FALSE); return S_OK; });
}

STDMETHODIMP VeskUpdateConfig::put_CustomServers(SAFEARRAY* value) {
    return ComMethod([&] {
        // The whole new list is built before the stored one is touched: a bad array changes nothing.
        std::vector<std::string> servers;
        // A NULL array stores an empty list, which clears the custom servers. get_CustomServers in
        // turn returns nothing for an empty list, so the two agree.
        if (value != nullptr) {
            for (const std::wstring& server : platform::ReadBstrArray(value))
                servers.push_back(base::WideToUtf8(server));
        }
        config_->SetCustomServers(servers);
        return S_OK;
    });
}

STDMETHODIMP VeskUpdateConfig::put_SelProxyType(ProxyType value) {
    // Stores the enum as its integer value, as given.
    return ComMethod([&] { config_->SetSelProxyType(static_cast<int>(value)); return S_OK; });
}

STDMETHODIMP VeskUpdateConfig::put_CustomProxyServer(BSTR value) {
    return ComMethod([&] {
        // Runs before the conversion, so an input it rejects reaches neither WideToUtf8 nor the
        // stored setting.
        platform::RequireInput(value);
        config_->SetCustomProxyServer(base::WideToUtf8(platform::BstrText(value)));
        return S_OK;
    });
}

STDMETHODIMP VeskUpdateConfig::put_CustomProxyPort(LONG value) {
    return ComMethod([&] { config_->SetCustomProxyPort(value); return S_OK; });
}

STDMETHODIMP VeskUpdateConfig::put_AutoUpdateEnabled(VARIANT_BOOL value) {
    return ComMethod([&] { config_->SetAutoUpdateEnabled(value != VARIANT_FALSE); return S_OK; });
}

STDMETHODIMP VeskUpdateConfig::put_AutoUpdatePeriod(PeriodType value) {
    // Stores the enum as its integer value, like the proxy type.
    return ComMethod([&] { config_->SetAutoUpdatePeriod(static_cast<int>(value)); return S_OK; });
}

STDMETHODIMP VeskUpdateConfig::put_NotificationsEnabled(VARIANT_BOOL value) {
    return ComMethod([&] { config_->SetNotificationsEnabled(value != VARIANT_FALSE); return S_OK; });
}

STDMETHODIMP VeskUpdateConfig::put_AutoInstallEnabled(VARIANT_BOOL value) {
    return ComMethod([&] { config_->SetAutoInstallEnabled(value != VARIANT_FALSE); return S_OK; });
}

STDMETHODIMP VeskUpdateConfig::SaveConfigFile() {
    // This is the only method in these objects that calls Save; none of the setters above calls
    // it.
    return ComMethod([&] { config_->Save(); return S_OK; });
}
