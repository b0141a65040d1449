#include "uplink_dispatcher.h"

#include <algorithm>
#include <climits>
#include <string>

#include "base/exception.h"
#include "base/log_text.h"
#include "basalt/file_utils.h"
#include "base/strings.h"

CUpLinkDispatcher::CUpLinkDispatcher(IUpLinkCore* core, int pollIntervalMs, const RateFloor& floor)
    : download_listener_(new DownloadListener(this)),
      core_(core),
      poll_interval_ms_(pollIntervalMs),
      floor_(floor),
      stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!stop_) throw basalt::exception("Не могу создать событие остановки опроса");
    downloader_.reset(new CDownloader(core, download_listener_.get(), floor));
}

CUpLinkDispatcher::~CUpLinkDispatcher() {
    ::SetEvent(stop_.get());
    poll_.Stop();
    downloader_.reset();
}

bool CUpLinkDispatcher::Stopping() const {
    return ::WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0 || UpdateServerLib::RequestsStopped();
}

void CUpLinkDispatcher::RequestPacket(const std::string& fullName, bool deltaAllowed) {
    AddRequest(fullName, deltaAllowed);
    AnnounceRequest(fullName);
}

void CUpLinkDispatcher::AddRequest(const std::string& fullName, bool deltaAllowed) {
    boost::lock_guard<boost::mutex> lock(lock_);
    PacketId id(fullName);
    if (id.is_delta) throw basalt::exception("Препаристу запрошен для подготовки дельта-пакет: " + fullName);
    if (entries_.count(fullName)) throw basalt::exception("Пакет уже запрошен для загрузки: " + fullName);

    UpLinkEntry entry;
    PacketId stored;
    if (core_->FindNewestStoredMsi(id.name, stored)) {
        if (deltaAllowed && NaturalGreater(id.version, stored.version)) entry.src_ver = stored.version;
        // The digest goes to the server only with src_ver, but is taken either way.
        std::string path = base::WideToAnsi(core_->GetStoredMsiPath(stored.GetFullName()));
        entry.digest = FileDigest(FileSizeByPath(path), "sha256", FileSha256Hex(path));
    }
    entries_[fullName] = entry;
}

void CUpLinkDispatcher::AnnounceRequest(const std::string& fullName) {
    std::wstring line = L"Пакет добавлен в список для подготовки: " + base::AnsiToWide(fullName);
    {
        boost::lock_guard<boost::mutex> lock(lock_);
        auto it = entries_.find(fullName);
        if (it == entries_.end() || it->second.announced)
            throw basalt::exception("Пакет неожиданно пропал из списка CUpLinkDispatcher: " + fullName);
        if (!it->second.src_ver.empty()) line += L"; src_ver=" + base::AnsiToWide(it->second.src_ver);
    }
    try {
        core_->Log(line + L"\r\n");
    } catch (...) {
        // No poll has asked for it, so nothing else has touched the entry.
        boost::lock_guard<boost::mutex> lock(lock_);
        entries_.erase(fullName);
        throw;
    }
    boost::lock_guard<boost::mutex> lock(lock_);
    entries_[fullName].announced = true;
}

bool CUpLinkDispatcher::HasRequests() {
    boost::lock_guard<boost::mutex> lock(lock_);
    return !entries_.empty();
}

void CUpLinkDispatcher::StartThread() {
    if (poll_.Started()) return;
    poll_.Start();
    poll_.Post([this] { ThreadLoop(); });
}

bool CUpLinkDispatcher::GetPacketState(const std::string& key, int* state, bool remove) {
    boost::lock_guard<boost::mutex> lock(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    if (state) {
        *state = it->second.state;
        if (remove && (it->second.state == UpLinkDownloaded || it->second.state == UpLinkFailed)) entries_.erase(it);
    }
    return true;
}

int CUpLinkDispatcher::GetDownloadPercent(const std::string& key) {
    std::string current = downloader_->GetCurrentName();
    if (current.empty()) return 0;
    int total = 0;
    try {
        PacketId id(current);
        if (PacketId(id.name, id.version).GetFullName() != key) return 0;
        if (!id.is_delta || !core_->GetDeltaSize(current, total)) total = core_->GetServerDataSize(id.name);
    } catch (const std::exception&) {
        return 0;
    }
    if (total == 0) return 0;
    // The received bytes count the reply's status line and headers, and a ".msiz" of data that
    // does not compress is larger than the description's size: either passes the whole.
    return std::min(100, MulDiv(downloader_->GetBytesReceived(), 100, total));
}

void CUpLinkDispatcher::ThreadLoop() {
    for (;;) {
        try {
            std::vector<PrepareRequest> waiting = CollectWaiting();
            if (!waiting.empty()) PollServer(waiting);
        } catch (const std::exception& e) {
            // A poll's failure is reported through the packets' states; the thread goes on.
            LogQuietly(core_, L"Опрос сервера о подготовке пакетов завершён с ошибками: " + base::AnsiToWide(e.what()) + L"\r\n");
        } catch (...) {
            LogQuietly(core_, L"Опрос сервера о подготовке пакетов завершён с ошибками: неизвестная ошибка\r\n");
        }
        if (!poll_.SleepFor(static_cast<unsigned long>(poll_interval_ms_))) return;
    }
}

std::vector<PrepareRequest> CUpLinkDispatcher::CollectWaiting() {
    boost::lock_guard<boost::mutex> lock(lock_);
    std::vector<PrepareRequest> requests;
    for (const auto& e : entries_) {
        if (e.second.state != UpLinkWaiting || !e.second.announced) continue;
        PrepareRequest r;
        r.pkg = e.first;
        r.src_ver = e.second.src_ver;
        r.digest = e.second.digest;
        requests.push_back(r);
    }
    return requests;
}

void CUpLinkDispatcher::PollServer(const std::vector<PrepareRequest>& requests) {
    try {
        ExchangeLimit limit;
        limit.min_rate = floor_;
        limit.stop = stop_.get();
        std::vector<PrepareResult> answers = UpdateServerLib::PreparePackets(core_->GetConnectionSettings(), requests, limit);
        for (const PrepareResult& a : answers) {
            if (a.status == PrepareStatusReady) {
                const std::string name = QueuedName(a);
                if (a.size <= 0) {
                    // The announced size is the one bound of the download: without it a server
                    // that keeps sending would fill the disk.
                    if (!TakeAnswer(requests, a.pkg, UpLinkFailed)) continue;
                    LogQuietly(core_, L"Пакет " + base::AnsiToWide(name) + L" не загружается: сервер объявил размер файла \"" +
                                          base::logtext::Fragment(a.size_text) + L"\", а это не целое число от 1 до " +
                                          std::to_wstring(INT_MAX) + L"\r\n");
                    core_->OnDownloadFinished(a.pkg, false);
                    continue;
                }
                if (!TakeAnswer(requests, a.pkg, UpLinkDownloading)) continue;
                QueueDownload(name, a);
            } else if (a.status == PrepareStatusFault) {
                if (!TakeAnswer(requests, a.pkg, UpLinkFailed)) continue;
                LogQuietly(core_, L"Сервер отказал в подготовке пакета " + base::AnsiToWide(a.pkg) + L": " +
                                      base::logtext::Fragment(a.msg) + L"\r\n");
                core_->OnDownloadFinished(a.pkg, false);
            }
            // "download" and "prepare": asked about again in the next poll.
        }
    } catch (const std::exception& e) {
        FailPoll(requests, base::logtext::Fragment(std::string(e.what())));
    } catch (...) {
        FailPoll(requests, L"неизвестная ошибка");
    }
}

void CUpLinkDispatcher::FailPoll(const std::vector<PrepareRequest>& requests, const std::wstring& reason) {
    LogQuietly(core_, L"Запрос подготовки пакетов завершён с ошибками: " + reason + L"\r\n");
    // Cut by a stop: the packets stay waiting, as they were before this poll, and end with the
    // dispatcher without a report; the next request asks for them again.
    if (Stopping()) return;
    // A failed exchange ends the packets of this poll that are still waiting. Those this poll
    // already handed to the downloader or refused have been dealt with: failing them again would
    // report them twice and lose the downloader's own report.
    for (const PrepareRequest& r : requests) {
        if (!IsWaiting(r.pkg)) continue;
        SetPacketState(r.pkg, UpLinkFailed);
        core_->OnDownloadFinished(r.pkg, false);
    }
}

bool CUpLinkDispatcher::TakeAnswer(const std::vector<PrepareRequest>& asked, const std::string& key, int state) {
    boost::lock_guard<boost::mutex> lock(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) throw basalt::exception("Пакет неожиданно пропал из списка CUpLinkDispatcher: " + key);
    // A reply that names a packet twice, or a packet that this poll did not ask about, must not
    // start a second transfer: it would truncate the files of the first while they are used.
    if (it->second.state != UpLinkWaiting) return false;
    if (std::none_of(asked.begin(), asked.end(), [&](const PrepareRequest& r) { return r.pkg == key; })) return false;
    it->second.state = state;
    return true;
}

bool CUpLinkDispatcher::IsWaiting(const std::string& key) {
    boost::lock_guard<boost::mutex> lock(lock_);
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.state == UpLinkWaiting;
}

std::string CUpLinkDispatcher::QueuedName(const PrepareResult& answer) {
    if (answer.src_ver.empty()) return answer.pkg;
    PacketId target(answer.pkg);
    return target.DeltaFrom(PacketId(target.name, answer.src_ver)).GetFullName();
}

void CUpLinkDispatcher::QueueDownload(const std::string& name, const PrepareResult& answer) {
    if (!answer.src_ver.empty()) core_->SetDeltaSize(name, answer.size);
    downloader_->Add(name, answer.size);
}

void CUpLinkDispatcher::SetPacketState(const std::string& key, int state) {
    boost::lock_guard<boost::mutex> lock(lock_);
    auto it = entries_.find(key);
    if (it == entries_.end()) throw basalt::exception("Пакет неожиданно пропал из списка CUpLinkDispatcher: " + key);
    it->second.state = state;
}

void CUpLinkDispatcher::OnDownloadFinished(const std::string& name, bool ok) {
    PacketId id(name);
    SetPacketState(PacketId(id.name, id.version).GetFullName(), ok ? UpLinkDownloaded : UpLinkFailed);
    core_->OnDownloadFinished(name, ok);
}
