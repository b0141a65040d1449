// An engine the test controls, behind the port through which the service's objects and the
// automatic-update worker reach the engine. Calls from COM arrive on the test's main thread; the
// log and the public key are also used from the worker's thread.
#pragma once
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_port.h"

class ScriptedEngine : public EnginePort {
public:
    void PurgeFinished() override {
        if (purgeFails) throw std::runtime_error("purge failed");
        ++purges;
    }
    void SyncInfoWithServer(bool forced) override { syncs.push_back(forced); }
    bool IsSyncInProgress() override { return syncing; }
    bool GetInstalledPacketsAndUpdates(std::vector<UpdatesInfoEntry>& out) override {
        out = updates;
        return !lastSyncFailed;
    }
    bool GetNewInstalls(std::vector<std::wstring>& out) override {
        out = newInstalls;
        return !lastSyncFailed;
    }
    void DownloadAndInstallPackets(const std::vector<std::string>& names) override {
        if (selfUpdateArmed) throw std::runtime_error("self-update armed");
        requested.push_back(names);
    }
    std::wstring GetDownloadingStatus() override { return status; }
    bool IsUpdateForUpdaterExists() override { return updaterUpdate; }
    std::string DoSelfUpdate(long pid, const std::wstring& station, long hwnd) override {
        if (selfUpdateArmed) throw std::runtime_error("already armed");
        selfUpdateArmed = true;
        selfUpdateArgs = {pid, station, hwnd};
        return "Orvan.Updater.Самообновление_2.0";
    }
    UpdateConfig* GetConfig() override { return config; }
    bool TestUpdateServer(const std::wstring& url, std::string& name) override {
        testedUrls.push_back(url);
        if (url != L"http://127.0.0.1:1/") return false;
        name = "Тестовый сервер";
        return true;
    }
    bool IsPacketInstalled(const std::string& fullName) override {
        if (fullName.find('_') == std::string::npos) throw std::invalid_argument("not a full name");
        return fullName == "Orvan.Map_1.0";
    }
    // The worker writes from its own thread.
    void Log(const std::wstring& text) override {
        std::lock_guard<std::mutex> lock(logMutex);
        if (failingLogLines > 0) {
            --failingLogLines;
            throw std::runtime_error("invalid handle");
        }
        log.push_back(text);
    }
    std::string PublicKey() override { return publicKey; }
    std::vector<std::wstring> LogLines() {
        std::lock_guard<std::mutex> lock(logMutex);
        return log;
    }

    int purges = 0;
    bool purgeFails = false;
    std::vector<bool> syncs;
    bool syncing = false;
    bool lastSyncFailed = false;
    std::vector<UpdatesInfoEntry> updates;
    std::vector<std::wstring> newInstalls;
    std::vector<std::vector<std::string>> requested;
    std::wstring status = L"<download_state/>";
    bool updaterUpdate = false;
    bool selfUpdateArmed = false;
    struct {
        long pid;
        std::wstring station;
        long hwnd;
    } selfUpdateArgs = {};
    UpdateConfig* config = nullptr;
    std::vector<std::wstring> testedUrls;
    std::mutex logMutex;
    std::vector<std::wstring> log;
    int failingLogLines = 0;  // so many writes fail, as when a reader holds the file (under logMutex)
    std::string publicKey;
};

