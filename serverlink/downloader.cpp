#include "downloader.h"

#include <exception>

#include "basalt/fs.h"
#include "base/strings.h"
#include "update_server.h"

namespace {
// A ".sign" descriptor is a signature line of at most 1 KB and one short info line.
const uint64_t kMaxDescriptorSize = 64 * 1024;
}  // namespace

CDownloader::CDownloader(IUpLinkCore* core, IDownloadListener* listener, const RateFloor& floor)
    : listener_(listener), core_(core), floor_(floor), thread_(&CDownloader::ThreadLoop, this) {}

CDownloader::~CDownloader() {
    {
        boost::lock_guard<boost::mutex> lock(queue_mutex_);
        stop_ = true;
    }
    Wake();
    thread_.join();
}

void CDownloader::Wake() {
    // Under the wait mutex, so the wake-up cannot fall between the thread's check and its sleep.
    boost::lock_guard<boost::mutex> lock(wait_mutex_);
    wake_.notify_all();
}

void CDownloader::Add(const std::string& name, int announcedSize) {
    std::exception_ptr failure;
    {
        boost::lock_guard<boost::mutex> lock(queue_mutex_);
        queue_.push_back(Queued{name, announcedSize});
        try {
            core_->Log(L"Пакет добавлен в очередь загрузки: " + AnsiToWide(name) + L"\r\n");
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Woken outside the queue mutex: the thread takes the wait mutex before the queue mutex.
    Wake();
    if (failure) std::rethrow_exception(failure);
}

std::string CDownloader::GetCurrentName() {
    boost::lock_guard<boost::mutex> lock(queue_mutex_);
    return current_name_;
}

int CDownloader::GetBytesReceived() {
    boost::lock_guard<boost::mutex> lock(queue_mutex_);
    return bytes_received_;
}

bool CDownloader::IsStopping() {
    boost::lock_guard<boost::mutex> lock(queue_mutex_);
    return stop_;
}

bool CDownloader::OnDataReceived(int bytes) {
    boost::lock_guard<boost::mutex> lock(queue_mutex_);
    bytes_received_ += bytes;
    return !stop_;
}

void CDownloader::ThreadLoop() {
    for (;;) {
        try {
            {
                boost::unique_lock<boost::mutex> wait(wait_mutex_);
                for (;;) {
                    bool work;
                    {
                        boost::lock_guard<boost::mutex> lock(queue_mutex_);
                        if (stop_) return;
                        work = !queue_.empty();
                    }
                    if (work) break;
                    wake_.wait(wait);
                }
            }
            DownloadOne();
        } catch (...) {
            // One failed pass (a log line, the listener's report) does not end the downloader.
        }
    }
}

CDownloader::Queued CDownloader::PopNext() {
    boost::lock_guard<boost::mutex> lock(queue_mutex_);
    const Queued next = queue_.front();
    queue_.pop_front();
    current_name_ = next.name;
    return next;
}

void CDownloader::DownloadOne() {
    const Queued next = PopNext();
    const std::string& name = next.name;
    // The current name empties whatever happens below, so the percentage never names a packet
    // that has ended.
    struct ClearCurrent {
        CDownloader* self;
        ~ClearCurrent() {
            boost::lock_guard<boost::mutex> lock(self->queue_mutex_);
            self->current_name_.clear();
        }
    } clearCurrent{this};

    bool ok = false;
    std::string cause;
    {
        TempFilesGuard guard;  // deletes what this transfer wrote unless it succeeds
        try {
            PacketId id(name);
            if (!IsSafeNamePart(name)) throw std::runtime_error("unsafe packet name");
            std::string target = PacketId(id.name, id.version).GetFullName();
            std::string signName = target + ".sign";
            std::wstring signPath = core_->GetSignDir() + L"\\" + AnsiToWide(signName);
            std::string fileName = name + (id.is_delta ? ".delta" : ".msiz");
            std::wstring filePath = core_->GetTempDir() + L"\\" + AnsiToWide(fileName);
            // Both files arrive under a name of their own and take their final names only when
            // whole: the service may be killed mid-transfer, and the next request takes a file
            // under its final name as complete.
            const std::wstring signPart = PartialFilePath(signPath);
            const std::wstring filePart = PartialFilePath(filePath);
            guard.AddFile(signPart);
            guard.AddFile(filePart);
            {
                boost::lock_guard<boost::mutex> lock(queue_mutex_);
                bytes_received_ = 0;
            }
            ConnectionSettings settings = core_->GetConnectionSettings();
            // The descriptor is neither counted nor watched; it is one signed line, and a reply
            // that goes on past any such line is not one.
            UpdateServerLib::DownloadFile(settings, signName, signPart, nullptr, kMaxDescriptorSize, floor_);
            UpdateServerLib::DownloadFile(settings, fileName, filePart, this,
                                          next.announced_size > 0 ? static_cast<uint64_t>(next.announced_size) : 0,
                                          floor_);
            PublishPartialFile(signPart, signPath);
            guard.AddFile(signPath);  // a packet file that cannot be published takes it along
            PublishPartialFile(filePart, filePath);
            ok = true;
            guard.Dismiss();
        } catch (const std::exception& e) {
            ok = false;
            cause = e.what();
        } catch (...) {
            ok = false;
        }
    }
    core_->Log(L"Загрузка пакета " + AnsiToWide(name) + L" завершена " +
               (ok ? L"успешно" : L"с ошибками" + (cause.empty() ? std::wstring() : L": " + AnsiToWide(cause))) +
               L"\r\n");
    if (!IsStopping() && listener_) listener_->OnDownloadFinished(name, ok);
}
