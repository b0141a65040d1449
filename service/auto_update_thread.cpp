#include "auto_update_thread.h"

#include <ctime>
#include <string>
#include <vector>

#include "TannixLib.h"
#include "base/failure_report.h"
#include "base/strings.h"
#include "bstr_array.h"
#include "info_file.h"
#include "service_core.h"
#include "tannix_ids.h"
#include "update_config.h"

using platform::ComPtr;
using base::UniqueBstr;

namespace {

std::wstring LockDescription() {
    wchar_t buffer[256] = {};
    const int length = ::LoadStringW(::GetModuleHandleW(nullptr), IDS_AUTO_UPDATE_LOCK_DESCR, buffer, 256);
    return std::wstring(buffer, length > 0 ? static_cast<size_t>(length) : 0);
}

void Log(const std::wstring& text) {
    try {
        ServiceCoreAccess::Instance()->Log(text + L"\r\n");
    } catch (...) {
        // The log is only a journal: a line that cannot be written (someone holds the file) must
        // cost neither the pass nor the worker, which nothing would start again.
    }
}

const int64_t kDay = 24 * 60 * 60;

}  // namespace

bool IsAutoUpdateDue(int period, int64_t lastUpdateTime, int64_t now) {
    int64_t length = kDay;
    if (period == 2) length = 7 * kDay;
    if (period == 3) length = 30 * kDay;
    const int64_t elapsed = now - lastUpdateTime;
    return elapsed < 0 || elapsed >= length;
}

CAutoUpdateThread::CAutoUpdateThread(DWORD checkIntervalMs, DWORD startDelayMs)
    : checkIntervalMs_(checkIntervalMs), startDelayMs_(startDelayMs) {}

CAutoUpdateThread::~CAutoUpdateThread() { Stop(); }

void CAutoUpdateThread::Start() {
    try {
        worker_.Start();
        worker_.Post([this] { ThreadProc(); });
    } catch (const boost::thread_resource_error&) {
        // No thread: the service runs without automatic updates.
    }
}

void CAutoUpdateThread::Stop() { worker_.Stop(base::Worker::kServeMessages); }

void CAutoUpdateThread::ThreadProc() {
    platform::ScopedComInit com(COINIT_APARTMENTTHREADED);
    if (com.ok()) Loop();
}

void CAutoUpdateThread::Loop() {
    // The first line also builds the engine object.
    Log(L"Запущен поток авто-обновления");
    UpdateConfig* config = nullptr;
    const DWORD start = ::GetTickCount();
    while (worker_.SleepFor(checkIntervalMs_)) {
        try {
            // An engine that could not be built yet is asked for again at every check.
            if (config == nullptr) config = ServiceCoreAccess::Instance()->GetConfig();
            if (config == nullptr || !config->GetAutoUpdateEnabled() || !config->GetAutoInstallEnabled()) continue;
            if (::GetTickCount() - start <= startDelayMs_) continue;
            if (config->HasLastUpdateTime() &&
                !IsAutoUpdateDue(config->GetAutoUpdatePeriod(), config->GetLastUpdateTime(), _time64(nullptr)))
                continue;
            // A self-update under way replaces this process, or ends in an error and is under
            // way no more: the passes wait for either, and a pass after a failed one finds the
            // updater's packet again and starts it anew.
            if (ServiceCoreAccess::Instance()->IsSelfUpdateUnderWay()) continue;
            RunAutoUpdate();
        } catch (...) {
            // A failed pass leaves nothing recorded; the next check tries again.
            Log(L"Авто-обновление прервано: " + base::AnsiToWide(base::CurrentExceptionText()));
        }
    }
}

void CAutoUpdateThread::RunAutoUpdate() {
    Log(L"---Запущено авто-обновление");

    ComPtr<IUnknown> unknown;
    // The class object of this very process answers; the calls below are marshalled to the
    // service's COM thread like any client's.
    if (FAILED(::CoCreateInstance(CLSID_VeskClientUpdaterLock, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                  unknown.put_void())))
        return;
    if (FAILED(::OleRun(unknown.get()))) return;
    ComPtr<IVeskClientUpdaterLock> lock;
    if (FAILED(unknown.As(lock))) return;

    UniqueBstr description(base::AllocBstr(LockDescription()));
    UniqueBstr holder;
    ComPtr<IVeskClientUpdater> updater;
    lock->GetVeskClientUpdater(description.get(), holder.put(), updater.put());
    if (!updater) {
        Log(L"*Интерфейс обновления заблокирован: " + platform::BstrText(holder.get()));
        return;
    }
    Log(L"*COM-интерфейс получен");

    if (updater->SyncInfoWithServer(VARIANT_TRUE) != S_OK) return;
    VARIANT_BOOL syncing = VARIANT_FALSE;
    while (updater->IsSyncInProgress(&syncing) == S_OK && syncing == VARIANT_TRUE) {
        if (!worker_.SleepFor(3000)) return;  // stopping: the pass ends unrecorded
    }

    VARIANT_BOOL selfUpdate = VARIANT_FALSE;
    if (updater->IsUpdateForUpdaterExists(&selfUpdate) == S_OK && selfUpdate == VARIANT_TRUE) {
        Log(L"*Обнаружено самообновление, выполняю");
        UniqueBstr station(base::AllocBstr(L""));
        UniqueBstr packet;
        // Accepted or refused, the pass ends unrecorded: the checks wait while the self-update is
        // under way, and the next due one tries again once it is not.
        updater->DoSelfUpdate(0, station.get(), 0, packet.put());
        return;
    }

    ComPtr<IVeskUpdatesInfoCursor> cursor;
    if (updater->GetInstalledPacketsAndUpdates(cursor.put()) != S_OK || !cursor) return;  // failed sync

    const std::string publicKey = ServiceCoreAccess::Instance()->GetPublicKey();
    std::vector<std::wstring> packets;
    for (;;) {
        UniqueBstr path;
        VARIANT_BOOL isUpdate = VARIANT_FALSE, more = VARIANT_FALSE;
        LONG delta = 0;
        if (cursor->GetNextPacketInfo(path.put(), &isUpdate, &delta, &more) != S_OK || more != VARIANT_TRUE) break;
        if (isUpdate != VARIANT_TRUE) continue;
        // The description is read and its signature verified before its name goes anywhere.
        const UpdateServerLib::CInfoFile info(base::WideToAnsi(platform::BstrText(path.get())), publicKey, true);
        const std::wstring fullName = base::AnsiToWide(info.GetInfoFileName());
        Log(L"*Пакет для обновления: " + fullName);
        packets.push_back(fullName);
    }

    if (!packets.empty()) {
        Log(L"*Обновляю " + std::to_wstring(packets.size()) + L" пакетов");
        base::UniqueSafeArray list = platform::MakeBstrArray(packets);
        // A list the service did not take is no successful pass: nothing is recorded, and the
        // next check offers it again.
        if (FAILED(updater->DownloadAndInstallPackets(list.get()))) return;
    }
    Log(L">>>Обновление прошло успешно");

    UpdateConfig* config = ServiceCoreAccess::Instance()->GetConfig();
    config->SetLastUpdateTime(_time64(nullptr));
    // Not the user's save: a configuration that could not be read at the start stays as it is.
    config->SaveUnasked();
}
