// What the COM objects and the automatic-update worker ask of the update engine. The service's
// objects reach the engine only through this port, so the engine behind it can be the process-wide
// engine object or, in tests, a stand-in the test controls.
#pragma once
#include <string>
#include <vector>

#include "update_central.h"  // UpdatesInfoEntry, the entries of the installed-packets list

class UpdateConfig;

class EnginePort {
public:
    virtual ~EnginePort() = default;

    // Every operation may throw; the COM objects turn that into E_FAIL.
    virtual void PurgeFinished() = 0;
    virtual void SyncInfoWithServer(bool forced) = 0;
    virtual bool IsSyncInProgress() = 0;
    // False when the last synchronisation failed (the list is then left empty).
    virtual bool GetInstalledPacketsAndUpdates(std::vector<UpdatesInfoEntry>& entries) = 0;
    virtual bool GetNewInstalls(std::vector<std::wstring>& paths) = 0;
    virtual void DownloadAndInstallPackets(const std::vector<std::string>& fullNames) = 0;
    virtual std::wstring GetDownloadingStatus() = 0;
    virtual bool IsUpdateForUpdaterExists() = 0;
    // Arms the self-update; returns the full name of the updater's own packet.
    virtual std::string DoSelfUpdate(long uiProcessId, const std::wstring& winStaName, long uiHwnd) = 0;
    // The engine's one configuration; it lives as long as the engine.
    virtual UpdateConfig* GetConfig() = 0;
    // Never throws for an unreachable server: false, serverName untouched.
    virtual bool TestUpdateServer(const std::wstring& serverUrl, std::string& serverName) = 0;
    // Throws for a full name that does not parse.
    virtual bool IsPacketInstalled(const std::string& fullName) = 0;

    // For the automatic-update worker: one append to the service log (the text ends in CR LF),
    // and the public-key text that descriptions are verified with.
    virtual void Log(const std::wstring& text) = 0;
    virtual std::string PublicKey() = 0;
};

// The port the service's objects use; set by the program before its class object is registered.
EnginePort& Engine();
void SetEnginePort(EnginePort* port);
