// The preparation dispatcher: keeps the packets the download book wants, asks the update server
// about all waiting ones in one "/prepare" request as soon as its poll thread starts and then
// after every poll interval, hands ready packets to its downloader and reports every packet's end.
#pragma once
#include <windows.h>

#include <boost/thread/mutex.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/worker.h"
#include "downloader.h"
#include "sign_file.h"
#include "update_server.h"
#include "uplink_core.h"

enum UpLinkState { UpLinkDownloaded = 0, UpLinkDownloading = 1, UpLinkWaiting = 2, UpLinkFailed = 3 };

struct UpLinkEntry {
    std::string src_ver;  // version of the stored installer a delta would start from; "" for a whole packet
    FileDigest digest;    // of the newest stored installer; empty when none is stored
    int state = UpLinkWaiting;
    bool announced = false;  // its line is in the log: only then does a poll ask for it
};

class CUpLinkDispatcher {
public:
    // The downloader's thread starts at once, the poll thread with StartThread. floor is that of
    // the "/prepare" request and of the downloads; the service keeps the default, tests shorten it.
    explicit CUpLinkDispatcher(IUpLinkCore* core, int pollIntervalMs = 15000, const RateFloor& floor = DownloadRateFloor());
    // Ends the poll thread (a "/prepare" exchange in progress ends at once, and its packets stay
    // waiting), then the downloader (a transfer in progress is stopped and not reported). The
    // owner must not hold a lock that these threads' reports take.
    ~CUpLinkDispatcher();
    CUpLinkDispatcher(const CUpLinkDispatcher&) = delete;
    CUpLinkDispatcher& operator=(const CUpLinkDispatcher&) = delete;

    // Adds a whole packet by its full name; throws basalt::exception for a delta name, a name
    // already requested, a malformed name, an unreadable stored installer or an unwritable log.
    // Without deltaAllowed the server is not offered the stored installer as a delta's source.
    // AddRequest and then AnnounceRequest.
    void RequestPacket(const std::string& fullName, bool deltaAllowed = true);
    // The two halves of RequestPacket, for an owner that takes the first under a lock of its own
    // and the second after releasing it: a log line may wait for its file, and no lock should be
    // held meanwhile. AddRequest makes the entry (waiting, shown as such, but not yet asked for)
    // and throws for everything but the log; AnnounceRequest writes its line, with no lock of the
    // dispatcher held, and only then lets a poll ask for it. When the line cannot be written the
    // entry goes and the error is thrown.
    void AddRequest(const std::string& fullName, bool deltaAllowed = true);
    void AnnounceRequest(const std::string& fullName);
    bool HasRequests();
    void StartThread();
    // Whether key has an entry; its state through state when given. With remove, an entry that
    // has ended (downloaded or failed) is erased.
    bool GetPacketState(const std::string& key, int* state, bool remove);
    // Progress of the packet being downloaded now, by the bytes received against the expected
    // size, at most 100; 0 for any other packet.
    int GetDownloadPercent(const std::string& key);

private:
    class DownloadListener : public CDownloader::IDownloadListener {
    public:
        explicit DownloadListener(CUpLinkDispatcher* dispatcher) : dispatcher_(dispatcher) {}
        void OnDownloadFinished(const std::string& name, bool ok) override { dispatcher_->OnDownloadFinished(name, ok); }

    private:
        CUpLinkDispatcher* dispatcher_;
    };

    void ThreadLoop();
    std::vector<PrepareRequest> CollectWaiting();
    void PollServer(const std::vector<PrepareRequest>& requests);
    // The name the downloader fetches for a ready answer: the delta's "-from-" name for a delta.
    static std::string QueuedName(const PrepareResult& answer);
    // answer.size, a size the server announced, is recorded for a delta and bounds the download.
    void QueueDownload(const std::string& name, const PrepareResult& answer);
    void SetPacketState(const std::string& key, int state);
    // Moves a packet that this poll asked about and that still waits to state; false for any
    // other packet. Throws when the key has no entry.
    bool TakeAnswer(const std::vector<PrepareRequest>& asked, const std::string& key, int state);
    // Ends the packets of a poll whose exchange failed that still wait, and logs why.
    void FailPoll(const std::vector<PrepareRequest>& requests, const std::wstring& reason);
    // The destructor has begun, or the whole link is stopped.
    bool Stopping() const;
    bool IsWaiting(const std::string& key);
    void OnDownloadFinished(const std::string& name, bool ok);

    std::unique_ptr<DownloadListener> download_listener_;
    std::map<std::string, UpLinkEntry> entries_;
    IUpLinkCore* core_;
    std::unique_ptr<CDownloader> downloader_;
    boost::mutex lock_;  // the entries only
    int poll_interval_ms_;
    RateFloor floor_;
    base::UniqueEvent stop_;  // set by the destructor: ends a "/prepare" exchange in progress
    base::Worker poll_;  // one task, the poll loop; woken only by the interval and the stop
};
