#include "core_engine_port.h"

#include <chrono>
#include <boost/thread/thread.hpp>
#include <cwctype>

#include "apartment_wait.h"
#include "service_core.h"
#include "service_log.h"
#include "update_central.h"

namespace {
ServiceCoreAccess& Access() { return *ServiceCoreAccess::Instance(); }
}  // namespace

bool IsHttpUrl(const std::wstring& url) {
    static const wchar_t kScheme[] = L"http://";
    if (url.size() <= 7) return false;
    for (size_t i = 0; i < 7; ++i)
        if (std::towlower(url[i]) != kScheme[i]) return false;
    return true;
}

void CoreEnginePort::PurgeFinished() { Access().PurgeFinished(); }

void CoreEnginePort::SyncInfoWithServer(bool forced) { Access().SyncInfoWithServer(forced); }

bool CoreEnginePort::IsSyncInProgress() { return Access().IsSyncInProgress(); }

bool CoreEnginePort::GetInstalledPacketsAndUpdates(std::vector<UpdatesInfoEntry>& entries) {
    bool failed = false;
    Access().GetInstalledPacketsAndUpdates(entries, failed);
    if (failed) entries.clear();
    return !failed;
}

bool CoreEnginePort::GetNewInstalls(std::vector<std::wstring>& paths) {
    bool failed = false;
    Access().GetNewInstalls(paths, failed);
    if (failed) paths.clear();
    return !failed;
}

void CoreEnginePort::DownloadAndInstallPackets(const std::vector<std::string>& fullNames) {
    Access().DownloadAndInstallPackets(fullNames);
}

std::wstring CoreEnginePort::GetDownloadingStatus() { return Access().GetDownloadingStatus(); }

bool CoreEnginePort::IsUpdateForUpdaterExists() { return Access().IsUpdateForUpdaterExists(); }

std::string CoreEnginePort::DoSelfUpdate(long uiProcessId, const std::wstring& winStaName, long uiHwnd) {
    return Access().DoSelfUpdate(static_cast<int>(uiProcessId), winStaName, static_cast<int>(uiHwnd));
}

UpdateConfig* CoreEnginePort::GetConfig() { return Access().GetConfig(); }

bool CoreEnginePort::TestUpdateServer(const std::wstring& serverUrl, std::string& serverName) {
    // A client may not make the service (LocalSystem) open other kinds of address.
    if (!IsHttpUrl(serverUrl)) return false;
    // The request runs on a thread of its own while this thread, the service's only COM thread,
    // goes on answering the other callers and a stop: a server that drips its reply must hold
    // neither. The caller itself waits for its answer, at most the whole test's deadline.
    const ServiceCoreAccess& access = Access();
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

bool CoreEnginePort::IsPacketInstalled(const std::string& fullName) { return Access().IsPacketInstalled(fullName); }

void CoreEnginePort::Log(const std::wstring& text) { ServiceLog(text); }

std::string CoreEnginePort::PublicKey() { return Access().GetCore()->GetPublicKey(); }
