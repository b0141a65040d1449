#include "packet_info_storage.h"

#include <windows.h>

#include <boost/thread/lock_guard.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/exception.h"
#include "base/log_text.h"
#include "base/owners.h"
#include "basalt/fs.h"
#include "base/strings.h"
#include "http_request.h"
#include "passed_over_log.h"
#include "repository_layout.h"
#include "update_server.h"
#include "service_core.h"
#include "service_log.h"
#include "update_config.h"

namespace {

typedef boost::lock_guard<boost::mutex> Lock;

// Keeps the description with the greatest version per packet name; of equal versions the first
// one read stays.
void PutNewest(PacketInfoStorage::InfoMap& map, std::unique_ptr<UpdateServerLib::CInfoFile> info) {
    std::string name = info->GetPacketId().name;
    PacketInfoStorage::InfoMap::iterator it = map.find(name);
    if (it == map.end()) {
        map.insert(name, info.release());
    } else if (NaturalGreater(info->GetPacketId().version, it->second->GetPacketId().version)) {
        map.replace(it, info.release());
    }
}

// A full name as the folders see it: they do not tell letter case apart.
std::wstring FoldedName(const std::string& fullName) {
    std::wstring folded = base::AnsiToWide(fullName);
    if (!folded.empty()) CharUpperBuffW(&folded[0], static_cast<DWORD>(folded.size()));
    return folded;
}

}  // namespace

// Of names that differ only in letter case the first listed is kept: the others would write the
// same description file, each synchronisation overwriting the other's and fetching both again.
std::vector<std::string> PacketInfoStorage::WithoutCaseTwins(const std::vector<std::string>& listed,
                                                             PassedOverLog& log) const {
    std::vector<std::string> kept;
    std::map<std::wstring, std::string> firstByFolded;
    for (const std::string& fullName : listed) {
        UpdateServerLib::ThrowIfRequestsStopped();
        const auto first = firstByFolded.insert(std::make_pair(FoldedName(fullName), fullName));
        if (first.second) {
            kept.push_back(fullName);
        } else if (first.first->second != fullName) {
            log.Add(L"Пакет " + base::logtext::Fragment(fullName) + L" из списка сервера пропущен: его имя "
                    L"отличается от имени пакета " + base::logtext::Fragment(first.first->second) +
                    L" только регистром букв\r\n");
        }
    }
    return kept;
}

void PacketInfoStorage::LogPassedOverListed(PassedOverLog& log, const std::string& fullName, const std::string& why) {
    log.Add(L"Пакет " + base::logtext::Fragment(fullName) + L" из списка сервера пропущен: " +
            base::logtext::Fragment(why) + L"\r\n");
}

// One bad entry is no reason to give up the others: it is passed over like a description that
// fails its check.
std::vector<std::string> PacketInfoStorage::Usable(const std::vector<std::string>& listed, PassedOverLog& log) const {
    const std::wstring folder = core_->GetLayout()->GetInfoDir() + L"\\";
    std::vector<std::string> usable;
    for (const std::string& fullName : listed) {
        UpdateServerLib::ThrowIfRequestsStopped();
        try {
            ParsePackageFullName(fullName);
        } catch (const std::exception& e) {
            LogPassedOverListed(log, fullName, e.what());
            continue;
        }
        if (!PacketFileFits(folder, fullName, L".info")) {
            LogPassedOverListed(log, fullName, "имя файла слишком длинное для папки " + base::WideToAnsi(folder));
            continue;
        }
        usable.push_back(fullName);
    }
    return usable;
}

// Remembers a description that the fetch wrote whole, as the strict reading of its file would
// give it. It stands for the file in the reload right after the fetch, whatever the file's time.
void PacketInfoStorage::Received(const std::wstring& path, const UpdateServerLib::CInfoFile& info,
                                 ServerFileReads& received) {
    ServerFileRead read;
    read.fresh = true;
    try {
        read.received = std::make_shared<const UpdateServerLib::CInfoFile>(info, base::WideToAnsi(path));
    } catch (const basalt::exception&) {
        read.refused = true;  // what reading the file would refuse
    }
    received[base::WideToAnsi(path.substr(path.find_last_of(L'\\') + 1))] = read;
}

PacketInfoStorage::PacketInfoStorage(ServiceCore* core)
    : server_infos_(new InfoMap), installed_infos_(new InfoMap), core_(core) {}

PacketInfoStorage::InfoMapPtr PacketInfoStorage::GetServerInfos() const {
    Lock lock(mutex_);
    return server_infos_;
}

PacketInfoStorage::InfoMapPtr PacketInfoStorage::GetInstalledInfos() const {
    Lock lock(mutex_);
    return installed_infos_;
}

bool PacketInfoStorage::IsInstalled(const std::string& packetName, PacketId* installed) const {
    Lock lock(mutex_);
    InfoMap::const_iterator it = installed_infos_->find(packetName);
    if (it == installed_infos_->end()) return false;
    if (installed) *installed = it->second->GetPacketId();
    return true;
}

void PacketInfoStorage::ReloadInstalled() {
    Lock lock(mutex_);
    LoadInstalled();
}

void PacketInfoStorage::LoadServerInfos() {
    boost::shared_ptr<InfoMap> map(new InfoMap);
    ServerFileReads reads;
    const std::wstring& dir = core_->GetLayout()->GetInfoDir();
    const std::string& key = core_->GetPublicKey();
    WIN32_FIND_DATAW found;
    const base::UniqueFindHandle search(FindFirstFileW((dir + L"\\*.info").c_str(), &found));
    if (search) {
        do {
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            const std::string name = base::WideToAnsi(found.cFileName);
            ServerFileRead& read = reads[name];
            read.size = (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
            read.written = (static_cast<uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
                           found.ftLastWriteTime.dwLowDateTime;
            // A file as it was at the last reload gives what it gave then: the description that
            // was read and checked then, or its refusal. Only new and rewritten files are read.
            ServerFileReads::const_iterator last = server_reads_.find(name);
            if (last != server_reads_.end() &&
                (last->second.fresh || (last->second.size == read.size && last->second.written == read.written))) {
                const UpdateServerLib::CInfoFile* known =
                    last->second.info ? last->second.info : last->second.received.get();
                if (known) PutNewest(*map, std::unique_ptr<UpdateServerLib::CInfoFile>(new UpdateServerLib::CInfoFile(*known)));
                read.refused = last->second.refused;
                if (known || read.refused) continue;
            }
            // Reading a file (its signature checked) is the slow part: a stop ends the reload
            // here, leaving the map as it was.
            UpdateServerLib::ThrowIfRequestsStopped();
            try {
                std::unique_ptr<UpdateServerLib::CInfoFile> info(
                    new UpdateServerLib::CInfoFile(base::WideToAnsi(dir) + "\\" + name, key, false));
                PutNewest(*map, std::move(info));
            } catch (const std::exception&) {
                // A damaged, badly signed or misnamed description stays on disk, out of the map.
                read.refused = true;
            }
        } while (FindNextFileW(search.get(), &found));
    }
    // Only descriptions that made it into the map are remembered; one that lost to a newer
    // version of its packet is read again next time.
    for (InfoMap::const_iterator it = map->begin(); it != map->end(); ++it) {
        const std::string& path = it->second->GetFilePath();
        ServerFileReads::iterator read = reads.find(path.substr(path.find_last_of('\\') + 1));
        if (read != reads.end()) read->second.info = it->second;
    }
    server_infos_ = map;
    server_reads_.swap(reads);
}

void PacketInfoStorage::LoadInstalled() {
    boost::shared_ptr<InfoMap> map(new InfoMap);
    LoadInstalledDir(core_->GetLayout()->GetInstalledDir() + L"\\", *map);
    installed_infos_ = map;
}

void PacketInfoStorage::LoadInstalledDir(const std::wstring& folder, InfoMap& map) {
    const std::string narrow = base::WideToAnsi(folder);
    const std::string& key = core_->GetPublicKey();
    for (const _finddata64i32_t& f : EnumFiles::EnumSubFiles(narrow + "*.mark", EnumFiles::FilesOnly)) {
        try {
            std::unique_ptr<UpdateServerLib::CInfoFile> info(new UpdateServerLib::CInfoFile(narrow + f.name, key, true));
            PutNewest(map, std::move(info));
        } catch (const std::exception&) {
            // Left out of the map, as if the packet were not installed.
        }
    }
    for (const _finddata64i32_t& d : EnumFiles::EnumSubFiles(narrow + "*", EnumFiles::FoldersOnly))
        LoadInstalledDir(folder + base::AnsiToWide(d.name) + L"\\", map);
}

void PacketInfoStorage::SyncWithServer(std::string* failure) {
    bool failed = false;
    const std::wstring logPath = core_->GetLayout()->GetLogFilePath();
    const std::wstring infoDir = core_->GetLayout()->GetInfoDir();
    // The descriptions this fetch wrote, as checked on receipt: the reload takes them instead of
    // reading the files again.
    ServerFileReads received;
    std::vector<std::wstring> stale;  // file names in the Info folder
    std::unique_ptr<OwnFolderFiles> infoFolder;
    bool deleteStale = false;
    {
        // Each closes with one line on what it did not name, whatever became of the synchronisation.
        PassedOverLog listedLog(logPath, L"Пакеты из списка сервера пропущены ещё: ");
        PassedOverLog describedLog(logPath, L"Описания пакетов пропущены ещё: ");
        try {
            const ConnectionSettings settings = core_->GetConfig()->GetConnectionSettings();
            const std::vector<std::string> listed = WithoutCaseTwins(
                Usable(UpdateServerLib::GetInfoList(settings,
                                                    [&listedLog](const std::string& fullName, const std::string& why) {
                                                        LogPassedOverListed(listedLog, fullName, why);
                                                    }),
                       listedLog),
                listedLog);

            std::vector<std::string> toFetch;
            {
                Lock lock(mutex_);
                for (const std::string& fullName : listed) {
                    PacketId id(fullName);
                    InfoMap::const_iterator it = server_infos_->find(id.name);
                    if (it == server_infos_->end() || NaturalGreater(id.version, it->second->GetPacketId().version))
                        toFetch.push_back(id.name);
                }
                // A file is stale only when no listed name names it, in any letter case: deleting a
                // case twin's file would delete the kept description.
                std::set<std::wstring> listedSet;
                for (const std::string& fullName : listed) listedSet.insert(FoldedName(fullName));
                for (InfoMap::const_iterator it = server_infos_->begin(); it != server_infos_->end(); ++it) {
                    if (!listedSet.count(FoldedName(it->second->GetInfoFileName()))) {
                        const std::string& path = it->second->GetFilePath();
                        stale.push_back(base::AnsiToWide(path.substr(path.find_last_of('\\') + 1)));
                    }
                }
            }
            // Written into and deleted from only while it is the service's own folder: one that has
            // gone, or that a link has taken the place of, fails the synchronisation here.
            infoFolder.reset(new OwnFolderFiles(infoDir));
            // Stale descriptions go also when the fetch below fails, unless it could not write its
            // own: then the packets keep the descriptions they have.
            deleteStale = true;
            if (!toFetch.empty()) {
                try {
                    UpdateServerLib::GetFilteredInfoList(
                        settings, toFetch, core_->GetPublicKey(), infoDir + L"\\",
                        [&](const std::wstring& path, const UpdateServerLib::CInfoFile& info) {
                            try {
                                Received(path, info, received);
                            } catch (const std::exception&) {
                                // Without it the reload reads the file itself.
                            }
                        },
                        [&describedLog](const std::string& fullName, const std::string& why) {
                            describedLog.Add(L"Описание пакета " + base::logtext::Fragment(fullName) + L" пропущено: " +
                                             base::logtext::Fragment(why) + L"\r\n");
                        });
                } catch (const FolderUnwritable&) {
                    deleteStale = false;
                    throw;
                }
            }
        } catch (const std::exception& e) {
            failed = true;
            if (failure) *failure = e.what();
        }
    }
    if (deleteStale) {
        for (const std::wstring& name : stale) {
            if (UpdateServerLib::RequestsStopped()) break;
            infoFolder->Remove(name);
        }
    }
    {
        Lock lock(mutex_);
        for (ServerFileReads::value_type& read : received) server_reads_[read.first] = read.second;
        // A stop ends the synchronisation with the maps as they were: the service is on its way
        // out, and the next synchronisation reloads them.
        if (UpdateServerLib::RequestsStopped()) {
            if (failure && !failed) *failure = UpdateServerLib::kRequestsStopped;
            failed = true;
        } else {
            LoadServerInfos();
            LoadInstalled();
        }
    }
    if (failed) throw basalt::exception("error sync info");
}
