#include "service_core.h"

#include <atomic>
#include <mutex>

#include "basalt/file_utils.h"
#include "base/exception.h"
#include "base/failure_report.h"
#include "base/strings.h"
#include "default_servers.h"
#include "downloads_master.h"
#include "install_queue.h"
#include "install_repository.h"
#include "packet_info_storage.h"
#include "self_updater.h"
#include "service_log.h"
#include "update_server.h"
#include "update_central.h"
#include "update_config.h"

ServiceCore::ServiceCore(const LayoutRoots& roots) {
    layout_.reset(new RepositoryLayout(roots));
    layout_->ClearStaging();
    public_key_ = ReadFileToString(layout_->GetPublicKeyPath().c_str());
    const std::wstring logPath = layout_->GetLogFilePath();
    // What the worker threads and the COM methods end without a caller to tell goes to this log.
    base::SetFailureSink([logPath](const std::string& what, const std::string& cause) {
        TryAppendToServiceLog(logPath, base::AnsiToWide(what) + L": " + base::AnsiToWide(cause) + L"\r\n");
    });
    storage_.reset(new PacketInfoStorage(this));
    config_.reset(new UpdateConfig(layout_->GetConfigPath(), ChooseDefaultServerUrl(),
                                   [logPath](const std::wstring& line) { TryAppendToServiceLog(logPath, line); }));
    install_repository_.reset(new InstallRepository(this));
    // The self-update is built after the download book; the book's threads ask it only once a
    // packet is queued or requested, which needs the whole engine.
    downloads_master_.reset(new DownloadsMaster(
        InstallParts{layout_.get(), install_repository_.get(), storage_.get()}, this,
        [this](const std::string& fullName) { return self_updater_ && self_updater_->TryInstall(fullName); },
        [this](const std::string& fullName) {
            if (self_updater_) self_updater_->OnPacketFailed(fullName);
        }));
    self_updater_.reset(new SelfUpdater(this));
    update_central_.reset(new UpdateCentral(this));
}

ServiceCore::~ServiceCore() {
    // Every thread that uses a part ends before any part goes.
    update_central_->WaitForSync();
    // Its threads (dispatcher, downloader, installer) reach every other part, and the dispatcher's
    // threads report their ends to it through this object until its destructor has joined them:
    // the pointer stays set while it is destroyed.
    delete downloads_master_.get();
    downloads_master_.release();
    update_central_.reset();
    self_updater_.reset();
    config_.reset();  // saves the configuration file
    public_key_.clear();
    install_repository_.reset();
    storage_.reset();
    layout_.reset();
    base::SetFailureSink(nullptr);
}

ConnectionSettings ServiceCore::GetConnectionSettings() { return config_->GetConnectionSettings(); }

std::wstring ServiceCore::GetSignDir() { return layout_->GetSignDir(); }

std::wstring ServiceCore::GetTempDir() { return layout_->GetTempDir(); }

void ServiceCore::Log(const std::wstring& text) { AppendToServiceLog(layout_->GetLogFilePath(), text); }

bool ServiceCore::FindNewestStoredMsi(const std::string& packetName, PacketId& newest) {
    return install_repository_->FindNewestStoredMsi(packetName, newest);
}

std::wstring ServiceCore::GetStoredMsiPath(const std::string& fullName) {
    return install_repository_->GetStoredMsiPath(fullName);
}

void ServiceCore::SetDeltaSize(const std::string& deltaFullName, int size) {
    update_central_->SetDeltaSize(deltaFullName, size);
}

bool ServiceCore::GetDeltaSize(const std::string& deltaFullName, int& size) {
    return update_central_->GetDeltaSize(deltaFullName, size);
}

int ServiceCore::GetServerDataSize(const std::string& packetName) {
    PacketInfoStorage::InfoMapPtr server = storage_->GetServerInfos();
    PacketInfoStorage::InfoMap::const_iterator it = server->find(packetName);
    return it == server->end() ? 0 : it->second->GetPackageInfo().data_size;
}

void ServiceCore::OnDownloadFinished(const std::string& name, bool ok) { downloads_master_->OnDownloadFinished(name, ok); }

namespace {
// Constant-initialised: they hold before any thread starts, whichever thread asks first.
std::mutex g_instance_mutex;
std::atomic<ServiceCoreAccess*> g_instance{nullptr};
LayoutRoots* g_roots = nullptr;  // guarded by g_instance_mutex
bool g_tearing_down = false;      // guarded by g_instance_mutex
std::atomic<ServiceCoreAccess*> g_stand_in{nullptr};
}  // namespace

ServiceCoreAccess::ServiceCoreAccess() = default;

ServiceCoreAccess::ServiceCoreAccess(const LayoutRoots& roots) : core_(new ServiceCore(roots)) {}

ServiceCoreAccess::~ServiceCoreAccess() = default;

ServiceCoreAccess* ServiceCoreAccess::Instance() {
    if (ServiceCoreAccess* standIn = g_stand_in.load(std::memory_order_acquire)) return standIn;
    ServiceCoreAccess* existing = g_instance.load(std::memory_order_acquire);
    if (existing) return existing;
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    existing = g_instance.load(std::memory_order_relaxed);
    if (existing) return existing;
    if (g_tearing_down) throw basalt::exception("Сервис обновлений завершает работу");
    ServiceCoreAccess* built = new ServiceCoreAccess(g_roots ? *g_roots : LayoutRoots());
    g_instance.store(built, std::memory_order_release);
    return built;
}

void ServiceCoreAccess::Destroy() {
    std::unique_ptr<ServiceCoreAccess> doomed;
    {
        std::lock_guard<std::mutex> lock(g_instance_mutex);
        doomed.reset(g_instance.exchange(nullptr));
        if (!doomed) return;
        g_tearing_down = true;
    }
    // Without the lock: the teardown joins the engine's threads, which may take long (msiexec, a
    // transfer), and whoever asks for the engine meanwhile is refused at once rather than left
    // waiting to build a second engine on the same folders.
    doomed.reset();
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    g_tearing_down = false;
}

void ServiceCoreAccess::UseLayoutRoots(const LayoutRoots& roots) {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    delete g_roots;
    g_roots = new LayoutRoots(roots);
}

void ServiceCoreAccess::UseStandIn(ServiceCoreAccess* standIn) { g_stand_in.store(standIn, std::memory_order_release); }

void ServiceCoreAccess::SyncInfoWithServer(bool /*forced*/) {
    UpdateCentral* central = core_->GetUpdateCentral();
    if (!central->IsSyncInProgress()) central->StartSync();
}

bool ServiceCoreAccess::IsSyncInProgress() const { return core_->GetUpdateCentral()->IsSyncInProgress(); }

bool ServiceCoreAccess::IsUpdateForUpdaterExists() const { return core_->GetUpdateCentral()->IsUpdateForUpdaterExists(); }

UpdateConfig* ServiceCoreAccess::GetConfig() const { return core_->GetConfig(); }

bool ServiceCoreAccess::TestUpdateServer(const std::wstring& serverUrl, std::string& serverName,
                                         const ExchangeLimit& limit) const {
    try {
        const ConnectionSettings settings(serverUrl, core_->GetConfig()->GetConnectionSettings().proxy);
        const ServerInfo info = UpdateServerLib::GetServerInfo(settings, limit);
        serverName = info.name;
        return true;
    } catch (...) {
        // The caller learns only that the server did not answer; the log says why.
        try {
            TryAppendToServiceLog(core_->GetLayout()->GetLogFilePath(), L"Проверка сервера обновлений " + serverUrl +
                                                                           L" не удалась: " +
                                                                           base::AnsiToWide(base::CurrentExceptionText()) +
                                                                           L"\r\n");
        } catch (...) {
            // No memory for the line: the answer stays false.
        }
        return false;
    }
}

bool ServiceCoreAccess::IsPacketInstalled(const std::string& fullName) const {
    const PacketId requested(fullName);
    PacketInfoStorage* storage = core_->GetInfoStorage();
    storage->ReloadInstalled();
    PacketId installed;
    return storage->IsInstalled(requested.name, &installed) && NaturalEqual(installed.version, requested.version);
}

namespace {
void RefuseWhileSelfUpdating(const ServiceCore* core) {
    if (core->GetSelfUpdater()->IsArmed()) throw basalt::exception("выполняется самообновление");
}
}  // namespace

void ServiceCoreAccess::GetInstalledPacketsAndUpdates(std::vector<UpdatesInfoEntry>& list, bool& lastFailed) const {
    RefuseWhileSelfUpdating(core_.get());
    list.clear();
    UpdateCentral* central = core_->GetUpdateCentral();
    if (central->IsSyncInProgress()) return;
    central->GetUpdatesList(list, lastFailed);
}

void ServiceCoreAccess::GetNewInstalls(std::vector<std::wstring>& list, bool& lastFailed) const {
    RefuseWhileSelfUpdating(core_.get());
    list.clear();
    UpdateCentral* central = core_->GetUpdateCentral();
    if (central->IsSyncInProgress()) return;
    central->GetNewInstallsList(list, lastFailed);
}

void ServiceCoreAccess::DownloadAndInstallPackets(const std::vector<std::string>& fullNames) {
    RefuseWhileSelfUpdating(core_.get());
    core_->GetDownloadsMaster()->RequestList(fullNames);
}

std::wstring ServiceCoreAccess::GetDownloadingStatus() const { return core_->GetDownloadsMaster()->GetDownloadingStatus(); }

std::string ServiceCoreAccess::DoSelfUpdate(int uiProcessId, const std::wstring& uiWindowStation, int uiWindow) {
    const PacketId packet = core_->GetUpdateCentral()->GetSelfPacket();
    SelfUpdater* updater = core_->GetSelfUpdater();
    DownloadsMaster* downloads = core_->GetDownloadsMaster();
    updater->Arm(packet, uiProcessId, uiWindowStation, uiWindow);
    try {
        downloads->RequestAndStart(packet.GetFullName());
    } catch (...) {
        // Armed with nothing on its way, the lists and downloads would stay refused until the
        // service restarts. A packet that got on its way all the same reaches the first stage,
        // which decides; taken back, it would be installed by the running service.
        updater->Requested(base::CurrentExceptionText());
        throw;
    }
    // The request may have ended the packet's road at once (a delta in Temp that fails), or its
    // road may have ended since: then nothing is under way.
    updater->Requested(std::string());
    return packet.GetFullName();
}

bool ServiceCoreAccess::IsSelfUpdateUnderWay() const { return core_->GetSelfUpdater()->IsArmed(); }

void ServiceCoreAccess::PurgeFinished() { core_->GetDownloadsMaster()->PurgeFinished(); }

void ServiceCoreAccess::Log(const std::wstring& text) { AppendToServiceLog(core_->GetLayout()->GetLogFilePath(), text); }

std::string ServiceCoreAccess::GetPublicKey() const { return core_->GetPublicKey(); }
