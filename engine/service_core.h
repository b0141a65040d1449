// The engine object, which owns every part of the update engine and through which the parts find
// each other, and its process-wide access point.
#pragma once
#include <boost/noncopyable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "http_request.h"
#include "repository_layout.h"
#include "uplink_core.h"

class PacketInfoStorage;
class InstallRepository;
class UpdateConfig;
class UpdateCentral;
class DownloadsMaster;
class SelfUpdater;
struct UpdatesInfoEntry;

// The preparation dispatchers and their downloaders take what they need from the engine through
// it (IUpLinkCore): its parts serve them, and the ends of downloads go to the download book.
class ServiceCore : public IUpLinkCore, boost::noncopyable {
public:
    // Builds the parts in order: layout (creating missing data folders), public-key text,
    // description repository, configuration (loading the file with one of the default servers),
    // installer repository, download book (its installer thread starts), self-update,
    // synchronisation. A failure destroys the parts built so far in reverse
    // order and goes to the caller ("invalid handle" for a missing key file, the configuration's
    // errors for a bad file).
    explicit ServiceCore(const LayoutRoots& roots = LayoutRoots());
    // Waits for a running synchronisation, ends the download book's threads, then destroys the
    // other parts from the synchronisation down to the layout; the configuration saves its file on
    // the way. A caller that must not wait on a server (the service's stop) stops the link's
    // requests first (UpdateServerLib::StopRequestsScope), which also ends a synchronisation's own
    // work after its exchanges between two of its entries.
    ~ServiceCore();

    RepositoryLayout* GetLayout() const { return layout_.get(); }
    PacketInfoStorage* GetInfoStorage() const { return storage_.get(); }
    InstallRepository* GetInstallRepository() const { return install_repository_.get(); }
    const std::string& GetPublicKey() const { return public_key_; }
    UpdateConfig* GetConfig() const { return config_.get(); }
    DownloadsMaster* GetDownloadsMaster() const { return downloads_master_.get(); }
    SelfUpdater* GetSelfUpdater() const { return self_updater_.get(); }
    UpdateCentral* GetUpdateCentral() const { return update_central_.get(); }

private:
    ConnectionSettings GetConnectionSettings() override;
    std::wstring GetSignDir() override;
    std::wstring GetTempDir() override;
    // The log of this engine: the same file as the process-wide one in the service, and the right
    // one for an engine of its own (the second stage of a self-update, the tests).
    void Log(const std::wstring& text) override;
    bool FindNewestStoredMsi(const std::string& packetName, PacketId& newest) override;
    std::wstring GetStoredMsiPath(const std::string& fullName) override;
    void SetDeltaSize(const std::string& deltaFullName, int size) override;
    bool GetDeltaSize(const std::string& deltaFullName, int& size) override;
    int GetServerDataSize(const std::string& packetName) override;
    void OnDownloadFinished(const std::string& name, bool ok) override;

    // Declared in building order, so that a constructor that fails midway destroys in reverse.
    std::unique_ptr<RepositoryLayout> layout_;
    std::string public_key_;
    std::unique_ptr<PacketInfoStorage> storage_;
    std::unique_ptr<UpdateConfig> config_;
    std::unique_ptr<InstallRepository> install_repository_;
    std::unique_ptr<DownloadsMaster> downloads_master_;
    std::unique_ptr<SelfUpdater> self_updater_;
    std::unique_ptr<UpdateCentral> update_central_;
};

// The process-wide access point: builds the engine on first use and destroys it at process exit.
// Its operations are the one way in for the COM objects and the automatic-update worker; they run
// on the COM thread (the log, the configuration and the public key also on the worker's). A test
// of those objects puts a stand-in of its own in place of the process-wide one (UseStandIn).
class ServiceCoreAccess : boost::noncopyable {
public:
    // Builds the access point and its engine on the first call, once, under a process-wide lock;
    // a concurrent caller waits and gets the same one. A failed build goes to the caller and the
    // next call tries again. While Destroy tears the engine down, throws basalt::exception.
    static ServiceCoreAccess* Instance();
    // Process exit: destroys the engine (threads joined, configuration saved). Only after every
    // thread that could reach the engine has ended.
    static void Destroy();
    // Roots the engine that Instance builds somewhere else than the machine's own folders. Takes
    // effect for the next build; production never calls it.
    static void UseLayoutRoots(const LayoutRoots& roots);
    // Instance answers with standIn, building nothing, until it is called again with nullptr.
    // The stand-in stays the caller's. For tests of the COM objects; production never calls it.
    static void UseStandIn(ServiceCoreAccess* standIn);

    // Null for a stand-in.
    ServiceCore* GetCore() const { return core_.get(); }

    // Every operation may throw (except where said); the COM objects turn that into E_FAIL.
    // A synchronisation unless one runs; the forced flag changes nothing.
    virtual void SyncInfoWithServer(bool forced);
    virtual bool IsSyncInProgress() const;
    virtual bool IsUpdateForUpdaterExists() const;
    // The engine's one configuration; it lives as long as the engine.
    virtual UpdateConfig* GetConfig() const;
    // Asks the server at that address, through the configured proxy, for its name, within limit.
    // Never throws: any failure gives false, leaves serverName as it was and is logged with its cause.
    virtual bool TestUpdateServer(const std::wstring& serverUrl, std::string& serverName,
                                  const ExchangeLimit& limit = ExchangeLimit()) const;
    // Rereads the installed descriptions; true when that very version is installed. Throws for a
    // full name that does not parse.
    virtual bool IsPacketInstalled(const std::string& fullName) const;

    // The two lists: refused with "выполняется самообновление" while a self-update is armed; while
    // a synchronisation runs, empty and lastFailed left as it was.
    virtual void GetInstalledPacketsAndUpdates(std::vector<UpdatesInfoEntry>& list, bool& lastFailed) const;
    virtual void GetNewInstalls(std::vector<std::wstring>& list, bool& lastFailed) const;
    // Refused while a self-update is armed; otherwise the download book takes the names.
    virtual void DownloadAndInstallPackets(const std::vector<std::string>& fullNames);
    virtual std::wstring GetDownloadingStatus() const;
    // Arms the self-update with the server's updater packet and requests it; returns its full
    // name. A request that fails takes the self-update back (with a line of the log), unless the
    // packet got on its way all the same; so does the packet's road when it ends in an error.
    virtual std::string DoSelfUpdate(int uiProcessId, const std::wstring& uiWindowStation, int uiWindow);
    // Whether a self-update is under way (its packet requested or on its way, its first stage, its
    // copy started); for the automatic-update worker, on its own thread.
    virtual bool IsSelfUpdateUnderWay() const;
    // Drops finished downloads; whenever a new client takes the updater.
    virtual void PurgeFinished();

    // For the automatic-update worker: one append to the engine's service log (the text ends in
    // CR LF; throws when it cannot be written), and the public-key text that descriptions are
    // verified with.
    virtual void Log(const std::wstring& text);
    virtual std::string GetPublicKey() const;

protected:
    // A stand-in: no engine behind it.
    ServiceCoreAccess();
    virtual ~ServiceCoreAccess();

private:
    explicit ServiceCoreAccess(const LayoutRoots& roots);

    std::unique_ptr<ServiceCore> core_;
    friend struct std::default_delete<ServiceCoreAccess>;
};
