#include "updater_lock.h"

#include <chrono>
#include <cwctype>
#include <stdexcept>
#include <boost/thread/thread.hpp>

#include "apartment_wait.h"
#include "base/strings.h"
#include "bstr_array.h"
#include "com_error.h"
#include "cursors.h"
#include "self_update_caller.h"
#include "service_core.h"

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
// The module has built the engine before it registered the class object, so this finds it.
ServiceCoreAccess& Engine() { return *ServiceCoreAccess::Instance(); }
}  // namespace

bool IsHttpUrl(const std::wstring& url) {
    static const wchar_t kScheme[] = L"http://";
    if (url.size() <= 7) return false;
    for (size_t i = 0; i < 7; ++i)
        if (std::towlower(url[i]) != kScheme[i]) return false;
    return true;
}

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
                bool failed = false;
                Engine().GetInstalledPacketsAndUpdates(entries, failed);
                if (failed) return S_OK;  // failed sync: no cursor
                *info_cur = VeskUpdatesInfoCursor::Create(this, entries).Detach();
                return S_OK;
            },
            info_cur);
    }

    STDMETHODIMP GetNewInstalls(IVeskNewInstallsInfoCursor** info_cur) override {
        return ComMethod(
            [&] {
                std::vector<std::wstring> paths;
                bool failed = false;
                Engine().GetNewInstalls(paths, failed);
                if (failed) return S_OK;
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
                const bool answered = TestServerServingCalls(platform::BstrText(server_url), name);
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

    // False without a connection for anything but a plain "http://" address; otherwise the
    // engine's test, on a thread of its own.
    static bool TestServerServingCalls(const std::wstring& serverUrl, std::string& serverName) {
        // A client may not make the service (LocalSystem) open other kinds of address.
        if (!IsHttpUrl(serverUrl)) return false;
        // The request runs on a thread of its own while this thread, the service's only COM
        // thread, goes on answering the other callers and a stop: a server that drips its reply
        // must hold neither. The caller itself waits for its answer, at most the whole test's
        // deadline.
        const ServiceCoreAccess& access = Engine();
        base::UniqueEvent stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        base::UniqueEvent done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stop || !done) return false;
        ExchangeLimit limit;
        limit.deadline = std::chrono::steady_clock::now() + kServerTestDeadline;
        limit.stop = stop.get();
        bool answered = false;
        std::string name;
        boost::thread request([&] {
            answered = access.TestUpdateServer(serverUrl, name, limit);
            ::SetEvent(done.get());
        });
        const bool quit = !platform::WaitServingCalls(done.get());
        // Told to stop: the request ends at its next wait, and the answer is no.
        if (quit) ::SetEvent(stop.get());
        request.join();
        if (quit || !answered) return false;
        serverName = name;
        return true;
    }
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
