// The engine port of the running service: the process-wide engine object (ServiceCoreAccess).
#pragma once
#include <chrono>

#include "engine_port.h"

class CoreEnginePort : public EnginePort {
public:
    void PurgeFinished() override;
    void SyncInfoWithServer(bool forced) override;
    bool IsSyncInProgress() override;
    bool GetInstalledPacketsAndUpdates(std::vector<UpdatesInfoEntry>& entries) override;
    bool GetNewInstalls(std::vector<std::wstring>& paths) override;
    void DownloadAndInstallPackets(const std::vector<std::string>& fullNames) override;
    std::wstring GetDownloadingStatus() override;
    bool IsUpdateForUpdaterExists() override;
    std::string DoSelfUpdate(long uiProcessId, const std::wstring& winStaName, long uiHwnd) override;
    UpdateConfig* GetConfig() override;
    bool TestUpdateServer(const std::wstring& serverUrl, std::string& serverName) override;
    bool IsPacketInstalled(const std::string& fullName) override;
    void Log(const std::wstring& text) override;
    std::string PublicKey() override;
};

// Only a plain "http://" address is ever contacted for a client's test (case aside).
bool IsHttpUrl(const std::wstring& url);

// The most a client's server test may last, whatever the server does.
constexpr std::chrono::seconds kServerTestDeadline{30};
