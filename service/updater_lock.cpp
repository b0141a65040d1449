#include "updater_lock.h"

#include <stdexcept>

#include "base/strings.h"
#include "bstr_array.h"
#include "com_error.h"
#include "cursors.h"
#include "engine_port.h"
#include "self_update_caller.h"

using base::AllocBstr;
using platform::ComMethod;
using platform::ComPtr;

// ---- UpdaterLock ---------------------------------------------------------------------------

namespace {
bool g_taken = false;
std::wstring& Holder() {
    static std::wstring* holder = new std::wstring();  // outlives every object, see Reset
    return *holder;
}
VARIANT_BOOL ToVariantBool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }
}  // namespace

bool UpdaterLock::IsTaken() { return g_taken; }
const std::wstring& UpdaterLock::HolderDescription() { return Holder(); }
void UpdaterLock::Take(const std::wstring& description) {
    Holder() = description;
    g_taken = true;
}
void UpdaterLock::Free() {
    g_taken = false;
    Holder().clear();
}
void UpdaterLock::Reset() {
    g_taken = false;
    std::wstring().swap(Holder());
}

// ---- VeskClientUpdater -----------------------------------------------------------------------

namespace {

class VeskClientUpdater : public platform::DispatchObject<VeskClientUpdater, IVeskClientUpdater> {
public:
    STDMETHODIMP SyncInfoWithServer(VARIANT_BOOL forced) override {
        return ComMethod([&] {
            Engine().SyncInfoWithServer(forced != VARIANT_FALSE);
            return S_OK;
        });
    }

    STDMETHODIMP IsSyncInProgress(VARIANT_BOOL* pVal) override {
        return ComMethod([&] { *pVal = ToVariantBool(Engine().IsSyncInProgress()); return S_OK; }, pVal);
    }

    STDMETHODIMP GetInstalledPacketsAndUpdates(IVeskUpdatesInfoCursor** info_cur) override {
        return ComMethod(
            [&] {
                std::vector<UpdatesInfoEntry> entries;
                if (!Engine().GetInstalledPacketsAndUpdates(entries)) return S_OK;  // failed sync: no cursor
                *info_cur = VeskUpdatesInfoCursor::Create(this, entries).Detach();
                return S_OK;
            },
            info_cur);
    }

    STDMETHODIMP GetNewInstalls(IVeskNewInstallsInfoCursor** info_cur) override {
        return ComMethod(
            [&] {
                std::vector<std::wstring> paths;
                if (!Engine().GetNewInstalls(paths)) return S_OK;
                *info_cur = VeskNewInstallsInfoCursor::Create(this, paths).Detach();
                return S_OK;
            },
            info_cur);
    }

    STDMETHODIMP DownloadAndInstallPackets(SAFEARRAY* packets_list) override {
        return ComMethod([&] {
            platform::RequireInput(packets_list);
            std::vector<std::string> names;
            for (const std::wstring& name : platform::ReadBstrArray(packets_list))
                names.push_back(base::WideToAnsi(name));
            Engine().DownloadAndInstallPackets(names);
            return S_OK;
        });
    }

    STDMETHODIMP GetDownloadingStatus(BSTR* pVal) override {
        return ComMethod([&] { *pVal = AllocBstr(Engine().GetDownloadingStatus()); return S_OK; }, pVal);
    }

    STDMETHODIMP IsUpdateForUpdaterExists(VARIANT_BOOL* pVal) override {
        return ComMethod([&] { *pVal = ToVariantBool(Engine().IsUpdateForUpdaterExists()); return S_OK; }, pVal);
    }

    STDMETHODIMP DoSelfUpdate(LONG ui_process_id, BSTR win_sta_name, LONG ui_hwnd, BSTR* self_update_packet) override {
        return ComMethod(
            [&] {
                const std::wstring station = platform::BstrText(win_sta_name);
                CheckSelfUpdateCaller(ui_process_id, station, ui_hwnd);
                const std::string packet = Engine().DoSelfUpdate(ui_process_id, station, ui_hwnd);
                *self_update_packet = AllocBstr(base::AnsiToWide(packet));
                return S_OK;
            },
            self_update_packet);
    }

    STDMETHODIMP GetConfig(IVeskUpdateConfig** config_reader) override {
        return ComMethod(
            [&] {
                UpdateConfig* config = Engine().GetConfig();
                if (config == nullptr) throw std::logic_error("no configuration");
                *config_reader = VeskUpdateConfig::Create(this, config).Detach();
                return S_OK;
            },
            config_reader);
    }

    STDMETHODIMP TestUpdateServer(BSTR server_url, BSTR* server_name, VARIANT_BOOL* pVal) override {
        return ComMethod(
            [&] {
                platform::RequireInput(server_url);
                // The test serves other calls while the server answers; one of them may drop the
                // last reference to this object, which must outlive its own call.
                const platform::ComPtr<IVeskClientUpdater> self(this);
                std::string name;
                const bool answered = Engine().TestUpdateServer(platform::BstrText(server_url), name);
                if (answered) *server_name = AllocBstr(base::AnsiToWide(name));
                *pVal = ToVariantBool(answered);
                return S_OK;
            },
            server_name, pVal);
    }

    STDMETHODIMP IsPacketInstalled(BSTR full_name, VARIANT_BOOL* pVal) override {
        return ComMethod(
            [&] {
                platform::RequireInput(full_name);
                *pVal = ToVariantBool(Engine().IsPacketInstalled(base::WideToAnsi(platform::BstrText(full_name))));
                return S_OK;
            },
            pVal);
    }

private:
    friend class platform::DispatchObject<VeskClientUpdater, IVeskClientUpdater>;
    VeskClientUpdater() = default;
    // The only place where the lock is freed: the holder's updater and everything made from it
    // are gone.
    ~VeskClientUpdater() override { UpdaterLock::Free(); }
};

}  // namespace

ComPtr<IVeskClientUpdater> CreateVeskClientUpdater() {
    ComPtr<IVeskClientUpdater> updater = VeskClientUpdater::Create();
    Engine().PurgeFinished();
    return updater;
}

// ---- CVeskClientUpdaterLock ------------------------------------------------------------------

void* CVeskClientUpdaterLock::QueryExtra(REFIID riid) {
    if (riid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
    return nullptr;
}

STDMETHODIMP CVeskClientUpdaterLock::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID_IVeskClientUpdaterLock ? S_OK : S_FALSE;
}

STDMETHODIMP CVeskClientUpdaterLock::GetVeskClientUpdater(BSTR lock_descr, BSTR* existing_lock_descr,
                                                          IVeskClientUpdater** pVal) {
    return ComMethod(
        [&] {
            platform::RequireInput(lock_descr);
            if (UpdaterLock::IsTaken()) {
                *existing_lock_descr = AllocBstr(UpdaterLock::HolderDescription());
                return S_FALSE;
            }
            UpdaterLock::Take(std::wstring(lock_descr, ::SysStringLen(lock_descr)));
            try {
                *pVal = CreateVeskClientUpdater().Detach();
            } catch (...) {
                // A half-made updater frees the lock as it goes; make sure nothing stays taken.
                UpdaterLock::Free();
                throw;
            }
            return S_OK;
        },
        existing_lock_descr, pVal);
}
