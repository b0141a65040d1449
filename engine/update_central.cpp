/*
 * Runs the synchronisation with the update server on a worker thread and answers queries built
 * from the stored packet descriptions. StartSync raises running_ and posts SyncThread, which calls
 * Synchronise: it refreshes the server descriptions through the storage, asks the server for the
 * delta sizes of installed packets that have a newer offer, and swaps them into delta_sizes_.
 * mutex_ guards running_, failed_ and delta_sizes_, while thread_mutex_ orders starts and joins of
 * the worker. The list queries answer empty while a run is under way or after a failed one.
 */
#include "update_central.h"

#include <boost/thread/lock_guard.hpp>

#include "base/exception.h"
#include "base/log_text.h"
#include "basalt/file_utils.h"
#include "base/strings.h"
#include "http_request.h"
#include "install_repository.h"
#include "packet_info_storage.h"
#include "passed_over_log.h"
#include "update_server.h"
#include "service_core.h"
#include "service_log.h"
#include "sign_file.h"
#include "update_config.h"

const char* const kUpdaterPacketName = "ZephelWin32";

namespace {
typedef boost::lock_guard<boost::mutex> Lock;
}  // namespace

UpdateCentral::UpdateCentral(ServiceCore* core) : core_(core) {}

// The posted task calls back into this object, so the join must finish before the members go.
UpdateCentral::~UpdateCentral() { WaitForSync(); }

bool UpdateCentral::IsSyncInProgress() const {
    Lock lock(mutex_);
    return running_;
}

// thread_mutex_ is always taken before mutex_, never the other way. The flag is raised before the
// thread exists, so a second call returns at once and IsSyncInProgress is true from this call on.
void UpdateCentral::StartSync() {
    Lock threadLock(thread_mutex_);
    {
        Lock lock(mutex_);
        if (running_) return;
        running_ = true;
        failed_ = false;
    }
    try {
        // The previous thread cleared the running flag as its last act; joining it is immediate.
        sync_.Join();
        // Queued and closed before the thread exists: a start that fails leaves nothing running,
        // and the next Join drops the run.
        sync_.Post([this] { SyncThread(); });
        sync_.Close();
        sync_.Start();
    } catch (...) {
        Lock lock(mutex_);
        running_ = false;
        failed_ = true;
        throw;
    }
}

void UpdateCentral::WaitForSync() {
    Lock threadLock(thread_mutex_);
    sync_.Join();
}

void UpdateCentral::SyncThread() {
    bool failed = true;
    std::string failure;
    try {
        Synchronise(failure);
        failed = false;
    } catch (const std::exception& e) {
        // A cause that Synchronise wrote before throwing wins over the exception's own text.
        if (failure.empty()) failure = e.what();
    } catch (...) {
        failure = "неизвестная ошибка";
    }
    // Clients see only the failure flag; the log keeps the cause. A line that cannot be written
    // changes nothing.
    if (failed)
        TryAppendToServiceLog(core_->GetLayout()->GetLogFilePath(),
                              L"Синхронизация с сервером завершена с ошибками: " + base::logtext::Fragment(failure) + L"\r\n");
    // The flags change only after the log line, as the thread's last act, so that StartSync's Join
    // returns at once.
    Lock lock(mutex_);
    running_ = false;
    failed_ = failed;
}

void UpdateCentral::Synchronise(std::string& failure) {
    // A proxy that cannot be used leaves the requests to go direct, which may well succeed: the
    // log says so once for each synchronisation, not only in the line of one that fails.
    const std::string proxyPassedOver = UpdateServerLib::ProxyPassedOver(core_->GetConfig()->GetConnectionSettings().proxy);
    if (!proxyPassedOver.empty())
        TryAppendToServiceLog(core_->GetLayout()->GetLogFilePath(),
                              L"Синхронизация с сервером идёт напрямую: " + base::logtext::Fragment(proxyPassedOver) + L"\r\n");

    // The server descriptions read below come from this exchange, and its cause of failure goes to
    // failure.
    PacketInfoStorage* storage = core_->GetInfoStorage();
    storage->SyncWithServer(&failure);

    PacketInfoStorage::InfoMapPtr server = storage->GetServerInfos();
    PacketInfoStorage::InfoMapPtr installed = storage->GetInstalledInfos();

    std::vector<DeltaDescRequest> query;
    // A request is built only for an installed packet that the server offers in a greater version
    // and that has a stored installer. For example, installed 1.2 with 1.3 offered and a stored
    // MSI gives a request; 1.2 offered is skipped.
    for (PacketInfoStorage::InfoMap::const_iterator it = installed->begin(); it != installed->end(); ++it) {
        // Each stored installer is read whole for its digest: a stop does not wait for the rest.
        UpdateServerLib::ThrowIfRequestsStopped();
        PacketInfoStorage::InfoMap::const_iterator offered = server->find(it->first);
        if (offered == server->end() ||
            !NaturalGreater(offered->second->GetPacketId().version, it->second->GetPacketId().version))
            continue;
        PacketId stored;
        if (!core_->GetInstallRepository()->FindNewestStoredMsi(it->first, stored)) continue;
        const std::string fullName = stored.GetFullName();
        const std::string path = base::WideToAnsi(core_->GetInstallRepository()->GetStoredMsiPath(fullName));
        DeltaDescRequest request;
        request.src_pkg = fullName;
        request.digest = FileDigest(FileSizeByPath(path), "sha256", FileSha256Hex(path));
        query.push_back(request);
    }

    // With nothing to ask, the sizes of an earlier run are dropped rather than left standing.
    if (query.empty()) {
        Lock lock(mutex_);
        delta_sizes_.clear();
        return;
    }
    // One entry that names no delta is passed over with a line in the log; the others stand.
    PassedOverLog deltaLog(core_->GetLayout()->GetLogFilePath(), L"Сведения о дельта-пакетах из ответа сервера пропущены ещё: ");
    // Serves both the entries that QueryDeltaList rejects and the replies below whose names do not
    // parse.
    const auto passedOver = [&deltaLog](const std::string& deltaName, const std::string& why) {
        deltaLog.Add(L"Сведения о дельта-пакете " + base::logtext::Fragment(deltaName) + L" из ответа сервера пропущены: " +
                     base::logtext::Fragment(why) + L"\r\n");
    };
    const std::vector<DeltaDesc> replies =
        UpdateServerLib::QueryDeltaList(core_->GetConfig()->GetConnectionSettings(), query, passedOver);
    std::map<std::string, int> sizes;
    for (const DeltaDesc& reply : replies) {
        UpdateServerLib::ThrowIfRequestsStopped();
        // Replies without a source version or with a zero size are dropped without a log line.
        if (reply.src_ver.empty() || reply.delta_size == 0) continue;
        std::string key;
        try {
            const PacketId target(reply.pkg);
            // The key is built as GetUpdatesList looks it up: the delta from the source version to
            // the target packet.
            key = target.DeltaFrom(PacketId(target.name, reply.src_ver)).GetFullName();
        } catch (const std::exception& e) {
            passedOver(reply.pkg + "-from-" + reply.src_ver, e.what());
            continue;
        }
        sizes.insert(std::make_pair(key, reply.delta_size));  // the first reply of a key stays
    }
    // A single swap, so readers see either the whole old map or the whole new one.
    Lock lock(mutex_);
    delta_sizes_.swap(sizes);
}

// mutex_ is held for the whole walk, including ReloadInstalled, so a sync cannot swap the sizes in
// the middle of it.
void UpdateCentral::GetUpdatesList(std::vector<UpdatesInfoEntry>& list, bool& lastFailed) {
    list.clear();
    Lock lock(mutex_);
    lastFailed = failed_;
    // lastFailed is set before the early return, as the header promises.
    if (running_ || failed_) return;

    PacketInfoStorage* storage = core_->GetInfoStorage();
    storage->ReloadInstalled();
    PacketInfoStorage::InfoMapPtr server = storage->GetServerInfos();
    PacketInfoStorage::InfoMapPtr installed = storage->GetInstalledInfos();
    for (PacketInfoStorage::InfoMap::const_iterator it = installed->begin(); it != installed->end(); ++it) {
        const PacketId& have = it->second->GetPacketId();
        UpdatesInfoEntry entry;
        entry.packet_info_path = base::AnsiToWide(it->second->GetFilePath());
        PacketInfoStorage::InfoMap::const_iterator offered = server->find(it->first);
        if (offered != server->end()) {
            const PacketId& offer = offered->second->GetPacketId();
            // For example, with 2.0 installed and 2.0 offered, the path is the server's but
            // isUpdate stays false.
            if (NaturalGreaterOrEqual(offer.version, have.version))
                entry.packet_info_path = base::AnsiToWide(offered->second->GetFilePath());
            if (NaturalGreater(offer.version, have.version)) {
                entry.isUpdate = true;
                PacketId stored;
                // A size is attached only when a stored installer exists and a delta from it was
                // reported. Otherwise delta_size stays 0.
                if (core_->GetInstallRepository()->FindNewestStoredMsi(it->first, stored)) {
                    std::map<std::string, int>::const_iterator size =
                        delta_sizes_.find(offer.DeltaFrom(stored).GetFullName());
                    if (size != delta_sizes_.end()) entry.delta_size = size->second;
                }
            }
        }
        list.push_back(entry);
    }
}

void UpdateCentral::GetNewInstallsList(std::vector<std::wstring>& list, bool& lastFailed) {
    list.clear();
    Lock lock(mutex_);
    lastFailed = failed_;
    if (running_ || failed_) return;

    PacketInfoStorage* storage = core_->GetInfoStorage();
    PacketInfoStorage::InfoMapPtr server = storage->GetServerInfos();
    // There is no version check here: every server packet that the storage does not report as
    // installed is listed.
    for (PacketInfoStorage::InfoMap::const_iterator it = server->begin(); it != server->end(); ++it) {
        if (!storage->IsInstalled(it->first)) list.push_back(base::AnsiToWide(it->second->GetFilePath()));
    }
}

PacketId UpdateCentral::GetSelfPacket() const {
    PacketInfoStorage::InfoMapPtr server = core_->GetInfoStorage()->GetServerInfos();
    PacketInfoStorage::InfoMap::const_iterator it = server->find(kUpdaterPacketName);
    if (it == server->end()) throw basalt::exception("В списке инфо-файлов нет пакета клиента обновлений");
    return PacketId(it->second->GetInfoFileName());
}

bool UpdateCentral::IsUpdateForUpdaterExists() const {
    {
        Lock lock(mutex_);
        // The lock is released before GetSelfPacket, which reads the storage without mutex_.
        if (running_ || failed_) return false;
    }
    try {
        const PacketId offered = GetSelfPacket();
        PacketId installed;
        if (core_->GetInfoStorage()->IsInstalled(offered.name, &installed))
            return NaturalGreater(offered.version, installed.version);
        // An updater that is offered but not installed counts as an update. Any std::exception,
        // including an unlisted packet, gives false.
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void UpdateCentral::SetDeltaSize(const std::string& deltaFullName, int size) {
    Lock lock(mutex_);
    // This overwrites any earlier size. The next Synchronise swaps in a whole new map, so entries
    // set here do not survive it.
    delta_sizes_[deltaFullName] = size;
}

bool UpdateCentral::GetDeltaSize(const std::string& deltaFullName, int& size) const {
    Lock lock(mutex_);
    std::map<std::string, int>::const_iterator it = delta_sizes_.find(deltaFullName);
    // When the name is not found, size is left untouched.
    if (it == delta_sizes_.end()) return false;
    size = it->second;
    return true;
}
