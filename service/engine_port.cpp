#include "engine_port.h"

#include "com_error.h"

namespace {

// Until the program connects the engine object, every request is refused as not implemented: a
// client sees a plain failure, never an answer that was not computed.
class NoEngine : public EnginePort {
public:
    void PurgeFinished() override {}  // nothing is listed, so nothing is finished
    void SyncInfoWithServer(bool) override { Refuse(); }
    bool IsSyncInProgress() override { return Refuse(); }
    bool GetInstalledPacketsAndUpdates(std::vector<UpdatesInfoEntry>&) override { return Refuse(); }
    bool GetNewInstalls(std::vector<std::wstring>&) override { return Refuse(); }
    void DownloadAndInstallPackets(const std::vector<std::string>&) override { Refuse(); }
    std::wstring GetDownloadingStatus() override { Refuse(); return std::wstring(); }
    bool IsUpdateForUpdaterExists() override { return Refuse(); }
    std::string DoSelfUpdate(long, const std::wstring&, long) override { Refuse(); return std::string(); }
    UpdateConfig* GetConfig() override { Refuse(); return nullptr; }
    bool TestUpdateServer(const std::wstring&, std::string&) override { return Refuse(); }
    bool IsPacketInstalled(const std::string&) override { return Refuse(); }
    void Log(const std::wstring&) override { Refuse(); }
    std::string PublicKey() override { Refuse(); return std::string(); }

private:
    [[noreturn]] static bool Refuse() { throw platform::ComError(E_NOTIMPL); }
};

NoEngine g_noEngine;
EnginePort* g_port = &g_noEngine;

}  // namespace

EnginePort& Engine() { return *g_port; }

void SetEnginePort(EnginePort* port) { g_port = port ? port : &g_noEngine; }
