// The downloader thread: fetches the packet files that the preparation dispatcher found ready,
// one packet at a time in the order they were added, the ".sign" descriptor into the Sign folder
// and then the ".msiz" (whole packet) or ".delta" file into the Temp folder.
#pragma once
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <string>

#include "base/worker.h"
#include "http_request.h"
#include "uplink_core.h"

// The floor of the downloader's transfers and of the preparation poll: that of every request, so
// that a server that drips a byte now and then cannot hold the queue behind it for ever; one that
// keeps above it may take as long as the file needs.
inline RateFloor DownloadRateFloor() { return UpdateServerLib::RequestRateFloor(); }

class CDownloader : public UpdateServerLib::IDataRecvListener {
public:
    // Told of each packet's end on the download thread; never after the downloader began to stop.
    class IDownloadListener {
    public:
        virtual void OnDownloadFinished(const std::string& name, bool ok) = 0;

    protected:
        ~IDownloadListener() = default;
    };

    // Starts the download thread at once. The service keeps the floor's default; tests shorten it.
    CDownloader(IUpLinkCore* core, IDownloadListener* listener, const RateFloor& floor = DownloadRateFloor());
    // Stops the thread: a transfer in progress ends at its present wait and its files are
    // deleted; neither it nor the queued names are reported.
    ~CDownloader();
    CDownloader(const CDownloader&) = delete;
    CDownloader& operator=(const CDownloader&) = delete;

    // Queues a full name (a delta's "-from-" name for a delta) with the size the server announced
    // for its file, which the file may not pass. A size below 1 bounds nothing: that packet fails
    // before anything is fetched. The downloader's log lines only tell: one that cannot be written
    // is lost, and the name is queued, fetched and reported all the same.
    void Add(const std::string& name, int announcedSize);
    // The name being downloaded, "" between downloads; a copy.
    std::string GetCurrentName();
    // Bytes read for the current packet file, its status line and headers included; held at
    // INT_MAX.
    int GetBytesReceived();

private:
    bool OnDataReceived(int bytes) override;
    struct Queued {
        std::string name;
        int announced_size;
    };
    void DownloadOne(const Queued& next);
    // The destructor has begun, or the whole link is stopped: a transfer that fails now was cut by
    // the stop, and is not reported.
    bool Stopping() const;

    IDownloadListener* listener_;
    IUpLinkCore* core_;
    const RateFloor floor_;
    boost::mutex progress_mutex_;  // the byte count and the current name
    int bytes_received_ = 0;
    std::string current_name_;
    base::UniqueEvent stop_;  // set by the destructor: ends the transfer in progress at once
    base::Worker worker_;  // one packet per task, in the order added; its stop also cuts a transfer
};
