// Typed calls into Tannix through its type library: every failed HRESULT becomes a
// VeskServiceError carrying the code and the interface's IID, [out] strings come back as wide
// strings and [out] interfaces as counted pointers. S_FALSE counts as success; a NULL interface
// pointer is the failure E_POINTER. Nothing here shows a message: each caller decides.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "TannixLib.h"
#include "platform/com/com_owners.h"

class VeskServiceError : public std::runtime_error {
public:
    VeskServiceError(HRESULT hr, const IID& iid);
    HRESULT hr() const { return hr_; }
    const IID& iid() const { return iid_; }

private:
    HRESULT hr_;
    IID iid_;
};

// Throws VeskServiceError for a failed code; returns the code otherwise.
HRESULT CheckVeskCall(HRESULT hr, const IID& iid);

// The common part of the wrappers: a counted pointer to one interface.
template <typename I>
class VeskPtr {
public:
    VeskPtr() = default;
    explicit VeskPtr(platform::ComPtr<I> p) : p_(std::move(p)) {}
    I* get() const { return p_.get(); }
    explicit operator bool() const { return static_cast<bool>(p_); }
    void reset() { p_.reset(); }
    const platform::ComPtr<I>& com() const { return p_; }

protected:
    // The interface to call, or E_POINTER thrown when there is none.
    I* Itf() const {
        if (!p_) throw VeskServiceError(E_POINTER, __uuidof(I));
        return p_.get();
    }
    static HRESULT Check(HRESULT hr) { return CheckVeskCall(hr, __uuidof(I)); }

private:
    platform::ComPtr<I> p_;
};

class VeskUpdatesInfoCursorPtr : public VeskPtr<IVeskUpdatesInfoCursor> {
public:
    using VeskPtr::VeskPtr;
    // False when the cursor is at its end.
    bool GetNextPacketInfo(std::wstring& packet_info_path, bool& is_update, LONG& delta_size) const;
};

class VeskNewInstallsInfoCursorPtr : public VeskPtr<IVeskNewInstallsInfoCursor> {
public:
    using VeskPtr::VeskPtr;
    bool GetNextPacketInfo(std::wstring& packet_info_path) const;
};

class VeskUpdateConfigPtr : public VeskPtr<IVeskUpdateConfig> {
public:
    using VeskPtr::VeskPtr;
    bool GetUseDefaultServer() const;
    std::vector<std::wstring> GetCustomServers() const;
    ProxyType GetSelProxyType() const;
    std::wstring GetCustomProxyServer() const;
    LONG GetCustomProxyPort() const;
    bool GetAutoUpdateEnabled() const;
    PeriodType GetAutoUpdatePeriod() const;
    bool GetNotificationsEnabled() const;
    bool GetAutoInstallEnabled() const;

    void PutUseDefaultServer(bool value) const;
    void PutCustomServers(const std::vector<std::wstring>& servers) const;
    void PutSelProxyType(ProxyType value) const;
    void PutCustomProxyServer(const std::wstring& value) const;
    void PutCustomProxyPort(LONG value) const;
    void PutAutoUpdateEnabled(bool value) const;
    void PutAutoUpdatePeriod(PeriodType value) const;
    void PutNotificationsEnabled(bool value) const;
    void PutAutoInstallEnabled(bool value) const;
    void SaveConfigFile() const;
};

class VeskClientUpdaterPtr : public VeskPtr<IVeskClientUpdater> {
public:
    using VeskPtr::VeskPtr;
    void SyncInfoWithServer(bool forced) const;
    bool IsSyncInProgress() const;
    VeskUpdatesInfoCursorPtr GetInstalledPacketsAndUpdates() const;
    VeskNewInstallsInfoCursorPtr GetNewInstalls() const;
    void DownloadAndInstallPackets(const std::vector<std::wstring>& packets) const;
    std::wstring GetDownloadingStatus() const;
    bool IsUpdateForUpdaterExists() const;
    std::wstring DoSelfUpdate(LONG ui_process_id, const std::wstring& win_sta_name, LONG ui_hwnd) const;
    VeskUpdateConfigPtr GetConfig() const;
    // True when the address answered as an update server; its name comes back in server_name.
    bool TestUpdateServer(const std::wstring& server_url, std::wstring& server_name) const;
    bool IsPacketInstalled(const std::wstring& full_name) const;
};

class VeskClientUpdaterLockPtr : public VeskPtr<IVeskClientUpdaterLock> {
public:
    using VeskPtr::VeskPtr;
    // The updater, or an empty pointer with the holder's description when the lock is taken.
    VeskClientUpdaterPtr GetVeskClientUpdater(const std::wstring& lock_descr, std::wstring& existing_lock_descr) const;
};
