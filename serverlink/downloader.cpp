#include "downloader.h"

#include <climits>
#include <exception>

#include "base/exception.h"
#include "basalt/fs.h"
#include "base/strings.h"
#include "update_server.h"

namespace {
// A ".sign" descriptor is a signature line of at most 1 KB and one short info line.
const uint64_t kMaxDescriptorSize = 64 * 1024;
}  // namespace

CDownloader::CDownloader(IUpLinkCore* core, IDownloadListener* listener, const RateFloor& floor)
    : listener_(listener), core_(core), floor_(floor), stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (!stop_) throw basalt::exception("Не могу создать событие остановки загрузки");
    worker_.Start();
}

CDownloader::~CDownloader() {
    ::SetEvent(stop_.get());
    worker_.Stop();
}

bool CDownloader::Stopping() const {
    return worker_.Stopping() || ::WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0 ||
           UpdateServerLib::RequestsStopped();
}

void CDownloader::Add(const std::string& name, int announcedSize) {
    // The line is written before the name is queued: the download it announces cannot log first.
    // The packet is on its way already, so the name is queued whether the line is written or not.
    worker_.Post(
        [this, name, announcedSize] {
            try {
                DownloadOne(Queued{name, announcedSize});
            } catch (const std::exception& e) {
                // One failed pass (the listener's report) does not end the downloader.
                LogQuietly(core_, L"Поток загрузки пакетов: ошибка: " + base::AnsiToWide(e.what()) + L"\r\n");
            } catch (...) {
                LogQuietly(core_, L"Поток загрузки пакетов: ошибка: неизвестная ошибка\r\n");
            }
        },
        [this, &name] { LogQuietly(core_, L"Пакет добавлен в очередь загрузки: " + base::AnsiToWide(name) + L"\r\n"); });
}

std::string CDownloader::GetCurrentName() {
    boost::lock_guard<boost::mutex> lock(progress_mutex_);
    return current_name_;
}

int CDownloader::GetBytesReceived() {
    boost::lock_guard<boost::mutex> lock(progress_mutex_);
    return bytes_received_;
}

bool CDownloader::OnDataReceived(int bytes) {
    {
        boost::lock_guard<boost::mutex> lock(progress_mutex_);
        // A file of nearly 2 GiB with its headers passes the range of the count.
        bytes_received_ = bytes > INT_MAX - bytes_received_ ? INT_MAX : bytes_received_ + bytes;
    }
    return !Stopping();
}

void CDownloader::DownloadOne(const Queued& next) {
    const std::string& name = next.name;
    {
        boost::lock_guard<boost::mutex> lock(progress_mutex_);
        current_name_ = name;
    }
    // The current name empties whatever happens below, so the percentage never names a packet
    // that has ended.
    struct ClearCurrent {
        CDownloader* self;
        ~ClearCurrent() {
            boost::lock_guard<boost::mutex> lock(self->progress_mutex_);
            self->current_name_.clear();
        }
    } clearCurrent{this};

    bool ok = false;
    std::wstring cause;  // why the transfer failed, for its line in the log
    {
        TempFilesGuard guard;  // deletes what this transfer wrote unless it succeeds
        try {
            PacketId id(name);
            if (!IsSafeNamePart(name)) throw basalt::exception("Недопустимое полное имя пакета: " + name);
            std::string target = PacketId(id.name, id.version).GetFullName();
            std::string signName = target + ".sign";
            std::wstring signPath = core_->GetSignDir() + L"\\" + base::AnsiToWide(signName);
            std::string fileName = name + (id.is_delta ? ".delta" : ".msiz");
            // The announced size is the one bound of the transfer: a server that keeps sending
            // would otherwise fill the disk.
            if (next.announced_size <= 0)
                throw basalt::exception("не объявлен размер файла " + fileName + ", а без предела он не загружается");
            std::wstring filePath = core_->GetTempDir() + L"\\" + base::AnsiToWide(fileName);
            // Folders that cannot take the files fail the packet before a byte is fetched, with a
            // cause that names the folder.
            CheckOwnFolder(core_->GetSignDir());
            CheckOwnFolder(core_->GetTempDir());
            // Both files arrive under staging names and take their final names only when whole:
            // the service may be killed mid-transfer, and the next request takes a file under its
            // final name as complete. Each staging name is held from the moment it is given.
            const std::wstring signPart = StagingPathFor(signPath);
            guard.AddFile(signPart);
            const std::wstring filePart = StagingPathFor(filePath);
            guard.AddFile(filePart);
            {
                boost::lock_guard<boost::mutex> lock(progress_mutex_);
                bytes_received_ = 0;
            }
            ConnectionSettings settings = core_->GetConnectionSettings();
            ExchangeLimit limit;
            limit.min_rate = floor_;
            limit.stop = stop_.get();
            // The descriptor is neither counted nor watched; it is one signed line, and a reply
            // that goes on past any such line is not one.
            UpdateServerLib::DownloadFile(settings, signName, signPart, nullptr, kMaxDescriptorSize, limit);
            UpdateServerLib::DownloadFile(settings, fileName, filePart, this, static_cast<uint64_t>(next.announced_size),
                                          limit);
            PublishStagedFile(signPart, signPath);
            guard.AddFile(signPath);  // a packet file that cannot be published takes it along
            PublishStagedFile(filePart, filePath);
            ok = true;
            guard.Dismiss();
        } catch (const std::exception& e) {
            ok = false;
            cause = base::AnsiToWide(e.what());
        } catch (...) {
            ok = false;
            cause = L"неизвестная ошибка";
        }
    }
    LogQuietly(core_, L"Загрузка пакета " + base::AnsiToWide(name) + L" завершена " +
                          (ok ? L"успешно" : L"с ошибками: " + cause) + L"\r\n");
    // A packet cut by a stop stays as it was before it was asked for: the next request fetches it.
    if (!Stopping() && listener_) listener_->OnDownloadFinished(name, ok);
}
