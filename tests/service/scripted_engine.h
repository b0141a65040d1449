// An engine the test controls, put in place of the access point through which the service's
// objects and the automatic-update worker reach the engine. Calls from COM arrive on the test's
// main thread, a server test on a thread of its own while the main thread waits; the log and the
// public key are also used from the worker's thread.
#pragma once
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "service_core.h"
#include "update_central.h"

class ScriptedEngine : public ServiceCoreAccess {
public:
    void PurgeFinished() override {
        if (purgeFails) throw std::runtime_error("purge failed");
        ++purges;
    }
    void SyncInfoWithServer(bool forced) override { syncs.push_back(forced); }
    bool IsSyncInProgress() const override { return syncing; }
    void GetInstalledPacketsAndUpdates(std::vector<UpdatesInfoEntry>& out, bool& failed) const override {
        out = updates;
        failed = lastSyncFailed;
    }
    void GetNewInstalls(std::vector<std::wstring>& out, bool& failed) const override {
        out = newInstalls;
        failed = lastSyncFailed;
    }
    void DownloadAndInstallPackets(const std::vector<std::string>& names) override {
        if (selfUpdateArmed) throw std::runtime_error("self-update armed");
        if (downloadsRefused) throw std::runtime_error("invalid handle");  // the request's line
        requested.push_back(names);
    }
    std::wstring GetDownloadingStatus() const override { return status; }
    bool IsUpdateForUpdaterExists() const override { return updaterUpdate; }
    std::string DoSelfUpdate(int pid, const std::wstring& station, int hwnd) override {
        ++selfUpdateCalls;
        if (selfUpdateArmed) throw std::runtime_error("already armed");
        if (selfUpdateRefused) throw std::runtime_error("invalid handle");  // its request's line
        selfUpdateArmed = true;
        selfUpdateArgs = {pid, station, hwnd};
        return "Orvan.Updater.Самообновление_2.0";
    }
    // Read by the automatic-update worker on its own thread.
    bool IsSelfUpdateUnderWay() const override { return selfUpdateArmed; }
    UpdateConfig* GetConfig() const override { return config; }
    bool TestUpdateServer(const std::wstring& url, std::string& name, const ExchangeLimit&) const override {
        testedUrls.push_back(url);
        if (url != L"http://127.0.0.1:1/") return false;
        name = "Тестовый сервер";
        return true;
    }
    bool IsPacketInstalled(const std::string& fullName) const override {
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
    std::string GetPublicKey() const override { return publicKey; }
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
    std::atomic<bool> selfUpdateArmed{false};  // cleared by a test: the self-update ended in an error
    bool selfUpdateRefused = false;            // DoSelfUpdate fails and arms nothing
    bool downloadsRefused = false;             // DownloadAndInstallPackets fails
    std::atomic<int> selfUpdateCalls{0};
    struct {
        long pid;
        std::wstring station;
        long hwnd;
    } selfUpdateArgs = {};
    UpdateConfig* config = nullptr;
    mutable std::vector<std::wstring> testedUrls;
    std::mutex logMutex;
    std::vector<std::wstring> log;
    int failingLogLines = 0;  // so many writes fail, as when a reader holds the file (under logMutex)
    std::string publicKey;
};

