#include "downloads_master.h"

#include <exception>
#include <utility>

#include "base/exception.h"
#include "base/log_text.h"
#include "base/strings.h"
#include "install_queue.h"
#include "install_repository.h"
#include "packet_id.h"
#include "repository_layout.h"
#include "service_log.h"
#include "uplink_dispatcher.h"

std::string GetPacketStateName(int state) {
    static const char* const kNames[] = {"prepare",  "download",      "install",          "complete",
                                         "download_error", "install_error", "apply_delta_error"};
    if (state < 0 || state >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return std::string();
    return kNames[state];
}

DownloadsMaster::DownloadsMaster(const InstallParts& parts, IUpLinkCore* uplink, InstallQueue::TakeOver selfUpdate,
                                 RoadFailed roadFailed)
    : layout_(parts.layout),
      repository_(parts.repository),
      uplink_(uplink),
      road_failed_(std::move(roadFailed)),
      install_queue_(new InstallQueue(parts, std::move(selfUpdate), this)),
      poll_interval_ms_(15000) {}

DownloadsMaster::~DownloadsMaster() {
    // The dispatcher's threads call back into this object: take it out under the mutex, end it
    // without the mutex (its downloader may be waiting for it in OnDownloadFinished).
    std::unique_ptr<CUpLinkDispatcher> dispatcher;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        dispatcher.swap(dispatcher_);
    }
    dispatcher.reset();
    // Then the installer thread, which finishes the installation it runs.
    install_queue_.reset();
}

void DownloadsMaster::SetPollInterval(int milliseconds) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    poll_interval_ms_ = milliseconds;
}

void DownloadsMaster::SetDownloadRateFloor(const RateFloor& floor) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    download_floor_ = floor;
}

void DownloadsMaster::RequestList(const std::vector<std::string>& fullNames) {
    if (fullNames.empty()) return;
    std::exception_ptr refused;
    try {
        for (const std::string& name : fullNames) Take(name);
    } catch (...) {
        // The names taken before the one that failed are on their way: without the poll thread
        // they would wait, "prepare", for some later request to start it.
        refused = std::current_exception();
    }
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (dispatcher_) dispatcher_->StartThread();
    }
    if (refused) std::rethrow_exception(refused);
}

void DownloadsMaster::RequestAndStart(const std::string& fullName) { RequestList(std::vector<std::string>{fullName}); }

void DownloadsMaster::Take(const std::string& fullName) {
    Road road;
    std::exception_ptr refused;  // the request's own failure, after the lines of what it did
    {
        // Declared before the lock, so that replaced dispatchers are destroyed after its release.
        std::vector<std::unique_ptr<CUpLinkDispatcher>> retired;
        boost::lock_guard<boost::mutex> lock(mutex_);
        try {
            Request(fullName, retired, road);
        } catch (...) {
            refused = std::current_exception();
        }
    }
    for (const std::wstring& line : road.lines) TryAppendToServiceLog(layout_->GetLogFilePath(), line);
    if (refused) std::rethrow_exception(refused);
    if (road.ended_in_error) TellFailed(fullName);
    Follow(fullName, road);
}

void DownloadsMaster::Follow(const std::string& fullName, const Road& road) {
    if (!road.enqueue && !road.announce) return;
    try {
        // The request's own line takes the packet: until it is written nothing works on it.
        if (road.enqueue) install_queue_->EnqueueRequest(fullName);
        // The dispatcher cannot be replaced meanwhile: it holds this packet's entry.
        if (road.announce) road.announce->AnnounceRequest(fullName);
    } catch (...) {
        // Nothing works on the packet: the book shows what it showed before the request. Nobody
        // else has changed the entry meanwhile: it was on its way, so requests left it alone, and
        // no thread reports on a packet that no poll has asked for and that was not queued.
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (road.had_entry)
            states_[fullName] = road.previous;
        else
            states_.erase(fullName);
        throw;
    }
}

bool DownloadsMaster::FindState(const std::string& fullName, int& state) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    const Entries::const_iterator it = states_.find(fullName);
    if (it == states_.end()) return false;
    state = it->second.state;
    return true;
}

namespace {

// Whether the installer thread will accept the stored installer of exactly that version.
bool StoredInstallerVouchedFor(const InstallRepository& repository, const PacketId& id) {
    std::wstring path;
    // None found: stored under another spelling of the version, which natural order equates.
    return repository.FindStoredMsi(id.GetFullName(), path) && repository.SignRefusal(id, path).empty();
}

}  // namespace

void DownloadsMaster::Request(const std::string& fullName, std::vector<std::unique_ptr<CUpLinkDispatcher>>& retired,
                              Road& road) {
    // A dispatcher that holds no packet any more is replaced by a fresh one, whose poll thread
    // starts with this request.
    if (!dispatcher_ || !dispatcher_->HasRequests()) {
        std::unique_ptr<CUpLinkDispatcher> fresh(new CUpLinkDispatcher(uplink_, poll_interval_ms_, download_floor_));
        if (dispatcher_) retired.push_back(std::move(dispatcher_));
        dispatcher_ = std::move(fresh);
    }
    // The name comes from a client and names files of the service (and msiexec's argument).
    RepositoryLayout::CheckFullNameForPath(fullName);
    const PacketId id(fullName);
    // A second road for the same packet would write the files that the first one is using, and
    // could report an end while the first still runs. A packet whose road has ended starts afresh
    // below and shows at once where the new road stands: its old end, kept meanwhile, would tell
    // the user that the new work had failed already.
    const Entries::const_iterator existing = states_.find(fullName);
    if (existing != states_.end() && OnItsWay(existing->second)) return;
    if (existing != states_.end()) {
        road.had_entry = true;
        road.previous = existing->second;
    }
    InstallRepository* repository = repository_;

    // A delta needs its name in Temp; when something there can neither be used nor removed, the
    // whole packet is asked for instead of failing at every request.
    std::string deltaBlocked;
    PacketId stored;
    if (repository->FindNewestStoredMsi(id.name, stored)) {
        if (NaturalEqual(stored.version, id.version)) {
            // An installer placed by the product's own setup comes without a descriptor, and one
            // that was changed no longer matches it: neither may be run, so the packet is fetched.
            if (StoredInstallerVouchedFor(*repository, id)) {
                Enter(fullName, PacketStateInstall);
                road.enqueue = true;
                return;
            }
        } else {
            const PacketId delta = id.DeltaFrom(stored);
            if (repository->HasDeltaFile(delta)) {
                std::string failure;
                if (repository->ApplyDelta(delta, &failure)) {
                    Enter(fullName, PacketStateInstall);
                    road.enqueue = true;
                    return;
                }
                road.lines.push_back(FailureLine(L"Сборка пакета ", fullName, L" из дельты", failure));
                // A failed delta goes with the failure, so the next request fetches another; one
                // that stays would fail every request the same way.
                deltaBlocked = repository->FreeDeltaName(delta);
                if (deltaBlocked.empty()) {
                    Enter(fullName, PacketStateApplyDeltaError);
                    road.ended_in_error = true;
                    return;
                }
            } else {
                deltaBlocked = repository->FreeDeltaName(delta);
            }
        }
    }
    if (!deltaBlocked.empty())
        road.lines.push_back(L"Пакет " + base::AnsiToWide(fullName) + L" будет загружен целиком: " +
                             base::AnsiToWide(deltaBlocked) + L"\r\n");
    // The dispatcher may refuse the name (an unreadable stored installer; a log that cannot be
    // written, once its line is written): then no entry is made that would stay "download" with
    // nothing working on it.
    dispatcher_->AddRequest(fullName, deltaBlocked.empty());
    road.announce = dispatcher_.get();
    Enter(fullName, PacketStateDownload);
}

bool DownloadsMaster::StateOnItsWay(int state) { return state == PacketStateDownload || state == PacketStateInstall; }

void DownloadsMaster::Enter(const std::string& fullName, int state) { states_[fullName] = Entry{state, false}; }

std::wstring DownloadsMaster::FailureLine(const wchar_t* what, const std::string& fullName, const wchar_t* from,
                                          const std::string& reason) {
    return what + base::AnsiToWide(fullName) + from + L" завершена с ошибками: " + base::logtext::Fragment(reason) + L"\r\n";
}

void DownloadsMaster::LogFailure(const wchar_t* what, const std::string& fullName, const wchar_t* from,
                                 const std::string& reason) {
    // A line that cannot be written changes nothing of the outcome it reports.
    TryAppendToServiceLog(layout_->GetLogFilePath(), FailureLine(what, fullName, from, reason));
}

void DownloadsMaster::OnDownloadFinished(const std::string& name, bool ok) {
    const PacketId id(name);
    const PacketId whole(id.name, id.version);
    const std::string key = whole.GetFullName();
    {
        // The dispatcher that reports holds the entry, so it cannot have been replaced meanwhile;
        // during tear-down there is none any more.
        boost::lock_guard<boost::mutex> lock(mutex_);
        int state = 0;
        if (dispatcher_) dispatcher_->GetPacketState(key, &state, true);
    }
    SetState(key, ok ? PacketStateInstall : PacketStateDownloadError);
    if (!ok) return;

    // The rebuild or unpacking runs without the mutex; meanwhile the packet shows "install". The
    // transfer's own line said it arrived whole; what became of it is said here.
    InstallRepository* repository = repository_;
    if (id.is_delta) {
        std::string failure;
        if (repository->ApplyDelta(id, &failure)) {
            install_queue_->Enqueue(key);
            return;
        }
        LogFailure(L"Сборка пакета ", key, L" из дельты", failure);
        SetState(key, PacketStateApplyDeltaError);
        return;
    }
    std::string failure;
    try {
        repository->UnpackPacket(whole);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "неизвестная ошибка";
    }
    if (failure.empty()) {
        install_queue_->Enqueue(key);
        return;
    }
    LogFailure(L"Распаковка пакета ", key, L"", failure);
    SetState(key, PacketStateDownloadError);
}

void DownloadsMaster::SetState(const std::string& fullName, int state) { ChangeState(fullName, state, false); }

void DownloadsMaster::ChangeState(const std::string& fullName, int state, bool installerAccepted) {
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        Entries::iterator it = states_.find(fullName);
        if (it == states_.end()) throw basalt::exception("Пакет неожиданно пропал из списка DownloadsMaster: " + fullName);
        it->second = Entry{state, state == PacketStateInstallError && installerAccepted};
    }
    if (state == PacketStateDownloadError || state == PacketStateInstallError || state == PacketStateApplyDeltaError)
        TellFailed(fullName);
}

void DownloadsMaster::TellFailed(const std::string& fullName) {
    if (!road_failed_) return;
    try {
        road_failed_(fullName);
    } catch (...) {
        // The packet's end stands as it was set: a listener's failure is its own.
    }
}

void DownloadsMaster::SetInstallResult(const std::string& fullName, bool ok, bool installerAccepted) {
    ChangeState(fullName, ok ? PacketStateComplete : PacketStateInstallError, installerAccepted);
}

void DownloadsMaster::PurgeFinished() {
    Entries old;  // freed after the mutex is released
    boost::lock_guard<boost::mutex> lock(mutex_);
    Entries kept;
    for (const auto& entry : states_)
        if (OnItsWay(entry.second)) kept.insert(entry);
    old.swap(states_);
    states_.swap(kept);
}

std::wstring DownloadsMaster::GetDownloadingStatus() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    const RepositoryLayout* layout = layout_;
    std::wstring text = L"<download_state>\n";
    for (const auto& entry : states_) {
        int reported = entry.second.state;
        int uplinkState = 0;
        if (reported == PacketStateDownload && dispatcher_ && dispatcher_->GetPacketState(entry.first, &uplinkState, false) &&
            uplinkState == UpLinkWaiting)
            reported = PacketStatePrepare;
        text += L"<packet>\n";
        if (reported == PacketStateDownload) {
            const int percent = dispatcher_ ? dispatcher_->GetDownloadPercent(entry.first) : 0;
            text += L"<cur_percent>" + std::to_wstring(percent) + L"</cur_percent>";
        }
        text += L"<name>" + base::AnsiToWide(entry.first) + L"</name>";
        text += L"<state>" + base::AnsiToWide(GetPacketStateName(reported)) + L"</state>";
        // A refused installer is gone: only one that passed its check is offered for a manual
        // installation.
        if (reported == PacketStateInstallError && entry.second.installer_accepted)
            text += L"<msi_path>" + layout->GetMsiFilePath(PacketId(entry.first)) + L"</msi_path>";
        text += L"<info_path>" + layout->GetInfoDir() + L"\\" + base::AnsiToWide(entry.first) + L".info</info_path>";
        text += L"</packet>\n";
    }
    text += L"</download_state>\n";
    return text;
}
