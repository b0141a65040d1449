// The forward-only snapshots of the packet lists, and the settings object. Each keeps the updater
// that made it, and with it the lock, alive.
#pragma once
#include <string>
#include <vector>

#include "TannixLib.h"
#include "com_object.h"
#include "update_central.h"  // UpdatesInfoEntry, the entries of the installed-packets list

// Only a pointer to it is held here, so a forward declaration is enough.
class UpdateConfig;

// Hands out one UpdatesInfoEntry per GetNextPacketInfo call, in list order, from its own copy of
// the list.
class VeskUpdatesInfoCursor : public platform::DispatchObject<VeskUpdatesInfoCursor, IVeskUpdatesInfoCursor> {
public:
    static platform::ComPtr<IVeskUpdatesInfoCursor> Create(IVeskClientUpdater* parent,
                                                           const std::vector<UpdatesInfoEntry>& entries);
    STDMETHODIMP GetNextPacketInfo(BSTR* packet_info_path, VARIANT_BOOL* isUpdate, LONG* delta_size,
                                   VARIANT_BOOL* pVal) override;

private:
    // Lets the DispatchObject base build the object through the private constructor, so Create is
    // the only way in from outside.
    friend class platform::DispatchObject<VeskUpdatesInfoCursor, IVeskUpdatesInfoCursor>;
    VeskUpdatesInfoCursor(IVeskClientUpdater* parent, const std::vector<UpdatesInfoEntry>& entries);

    // A counted reference to the updater, held for the whole life of the cursor.
    platform::ComPtr<IVeskClientUpdater> parent_;
    // Filled at construction and only read afterwards.
    std::vector<UpdatesInfoEntry> entries_;
    // Index of the next entry to return. It equals entries_.size() once the list is used up, and
    // nothing here resets it, so a cursor cannot be rewound.
    size_t next_ = 0;
};

// Works like the updates cursor, but each entry is only a path.
class VeskNewInstallsInfoCursor
    : public platform::DispatchObject<VeskNewInstallsInfoCursor, IVeskNewInstallsInfoCursor> {
public:
    static platform::ComPtr<IVeskNewInstallsInfoCursor> Create(IVeskClientUpdater* parent,
                                                               const std::vector<std::wstring>& paths);
    STDMETHODIMP GetNextPacketInfo(BSTR* packet_info_path, VARIANT_BOOL* pVal) override;

private:
    friend class platform::DispatchObject<VeskNewInstallsInfoCursor, IVeskNewInstallsInfoCursor>;
    VeskNewInstallsInfoCursor(IVeskClientUpdater* parent, const std::vector<std::wstring>& paths);

    platform::ComPtr<IVeskClientUpdater> parent_;
    std::vector<std::wstring> paths_;
    // Plays the same role as next_ in the updates cursor: the next path to hand out, never reset.
    size_t next_ = 0;
};

// Each property reads or writes one setting of the engine's configuration. Texts cross COM as
// BSTRs and are held as UTF-8.
class VeskUpdateConfig : public platform::DispatchObject<VeskUpdateConfig, IVeskUpdateConfig> {
public:
    static platform::ComPtr<IVeskUpdateConfig> Create(IVeskClientUpdater* parent, UpdateConfig* config);

    STDMETHODIMP get_UseDefaultServer(VARIANT_BOOL* pVal) override;
    STDMETHODIMP get_CustomServers(SAFEARRAY** pVal) override;
    STDMETHODIMP get_SelProxyType(ProxyType* pVal) override;
    STDMETHODIMP get_CustomProxyServer(BSTR* pVal) override;
    STDMETHODIMP get_CustomProxyPort(LONG* pVal) override;
    STDMETHODIMP get_AutoUpdateEnabled(VARIANT_BOOL* pVal) override;
    STDMETHODIMP get_AutoUpdatePeriod(PeriodType* pVal) override;
    STDMETHODIMP get_NotificationsEnabled(VARIANT_BOOL* pVal) override;
    STDMETHODIMP get_AutoInstallEnabled(VARIANT_BOOL* pVal) override;
    STDMETHODIMP put_UseDefaultServer(VARIANT_BOOL value) override;
    STDMETHODIMP put_CustomServers(SAFEARRAY* value) override;
    STDMETHODIMP put_SelProxyType(ProxyType value) override;
    STDMETHODIMP put_CustomProxyServer(BSTR value) override;
    STDMETHODIMP put_CustomProxyPort(LONG value) override;
    STDMETHODIMP put_AutoUpdateEnabled(VARIANT_BOOL value) override;
    STDMETHODIMP put_AutoUpdatePeriod(PeriodType value) override;
    STDMETHODIMP put_NotificationsEnabled(VARIANT_BOOL value) override;
    STDMETHODIMP put_AutoInstallEnabled(VARIANT_BOOL value) override;
    STDMETHODIMP SaveConfigFile() override;

private:
    friend class platform::DispatchObject<VeskUpdateConfig, IVeskUpdateConfig>;
    VeskUpdateConfig(IVeskClientUpdater* parent, UpdateConfig* config);

    platform::ComPtr<IVeskClientUpdater> parent_;
    // Borrowed, not owned: the class declares no destructor that frees it, so the configuration
    // must outlive this object.
    UpdateConfig* config_;
};
