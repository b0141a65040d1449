// The packet descriptions the engine works with: those the update server offers (Repository\Info,
// "*.info") and those installed packets left behind (Installed, "*.mark", any depth).
#pragma once
#include <boost/noncopyable.hpp>
#include <boost/ptr_container/ptr_map.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "info_file.h"
#include "packet_id.h"

class ServiceCore;
class PassedOverLog;

class PacketInfoStorage : boost::noncopyable {
public:
    // Packet name -> the description with the greatest version of that name.
    typedef boost::ptr_map<std::string, UpdateServerLib::CInfoFile> InfoMap;
    // A map that readers can reach is complete and never changes again: a reload puts a new one
    // in place, and the old one lives as long as somebody holds it.
    typedef boost::shared_ptr<const InfoMap> InfoMapPtr;

    explicit PacketInfoStorage(ServiceCore* core);

    InfoMapPtr GetServerInfos() const;
    InfoMapPtr GetInstalledInfos() const;
    // When found and installed is given, it receives the installed packet's identity.
    bool IsInstalled(const std::string& packetName, PacketId* installed = nullptr) const;
    void ReloadInstalled();

    // Fetches the descriptions that are new or newer than those in the server map, deletes those
    // the server no longer lists, and reloads both maps from disk. Throws basalt::exception "error
    // sync info" when the exchange with the server failed; its cause goes to failure when asked.
    // Descriptions that could not be written (a folder that cannot take them, a full disk) fail
    // it too, and then no stale description is deleted. The work after the exchanges looks at the
    // stop of the link between its entries: a stopped synchronisation deletes and reloads nothing
    // more, and the next one does what is left.
    void SyncWithServer(std::string* failure = nullptr);

private:
    // The server's list without the names that differ from an earlier one only in letter case;
    // each one left out goes to log.
    std::vector<std::string> WithoutCaseTwins(const std::vector<std::string>& listed, PassedOverLog& log) const;
    // The server's list without the names that are no full names or whose description file would
    // not fit in the Info folder; each one left out goes to log.
    std::vector<std::string> Usable(const std::vector<std::string>& listed, PassedOverLog& log) const;
    static void LogPassedOverListed(PassedOverLog& log, const std::string& fullName, const std::string& why);
    void LoadServerInfos();  // caller holds the mutex; a stop of the link ends it with the map unchanged
    void LoadInstalled();    // caller holds the mutex
    void LoadInstalledDir(const std::wstring& folder, InfoMap& map);

    // What the last reload of the server map made of each file of the Info folder, by file
    // name, with the file's size and time then; info points into server_infos_.
    // A description just received and written (received, fresh) stands for what its file holds.
    struct ServerFileRead {
        uint64_t size = 0;
        uint64_t written = 0;
        bool fresh = false;
        bool refused = false;
        const UpdateServerLib::CInfoFile* info = nullptr;
        std::shared_ptr<const UpdateServerLib::CInfoFile> received;
    };
    typedef std::map<std::string, ServerFileRead> ServerFileReads;
    static void Received(const std::wstring& path, const UpdateServerLib::CInfoFile& info, ServerFileReads& received);

    mutable boost::mutex mutex_;
    InfoMapPtr server_infos_;
    InfoMapPtr installed_infos_;
    ServiceCore* core_;
    ServerFileReads server_reads_;  // under mutex_, replaced together with server_infos_
};
