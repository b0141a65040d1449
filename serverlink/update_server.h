// The six requests of the update server and their replies:
//   "/serverinfo"       GET   XML server_info                  GetServerInfo
//   "/infolist"         GET   line reply of rv_il              GetInfoList
//   "/filteredinfolist" POST  compressed count, sizes, files   GetFilteredInfoList
//   "/download/<file>"  GET   the file, streamed               DownloadFile
//   "/querydeltalist"   POST  line reply of rv_deltadesc       QueryDeltaList
//   "/prepare"          POST  line reply of rv_prepare         PreparePackets
// Every function throws basalt::exception (or the reader's standard exception) on failure and
// returns nothing then.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "connection_settings.h"
#include "http_request.h"
#include "info_file.h"
#include "sign_file.h"

class TiXmlElement;

namespace UpdateServerLib {
class IDataRecvListener;
}

// Element texts of the "/serverinfo" reply, UTF-8 as the XML reader gives them.
struct ServerInfo {
    std::string tag;
    std::string name;
    std::string city;
    std::string organization;
    std::string phone;
    std::string person;
};

struct DeltaDescRequest {
    std::string src_pkg;  // full name of the stored installer a delta would start from
    FileDigest digest;    // of that installer
};

struct DeltaDesc {
    std::string pkg;      // full name the delta leads to
    std::string src_ver;  // version it starts from
    int delta_size = 0;
};

struct PrepareRequest {
    std::string pkg;      // full name of the wanted packet
    std::string src_ver;  // version of the stored installer a delta would start from; empty: whole packet
    FileDigest digest;    // of that installer; sent only with src_ver
};

enum PrepareStatus { PrepareStatusReady = 0, PrepareStatusDownload = 1, PrepareStatusPrepare = 2, PrepareStatusFault = 3 };

struct PrepareResult {
    std::string pkg;
    std::string src_ver;  // source version of a prepared delta; empty for a whole packet
    int status = PrepareStatusFault;
    // Of the prepared file: size_text read as AnnouncedFileSize reads it, 0 when it is no such size.
    int size = 0;
    std::string size_text;  // the "size" attribute as the server sent it, for the log
    std::string msg;
};

// The size of a prepared file, which its download may not pass: only decimal digits (no sign, no
// blank, nothing after them) of a number from 1 to 2147483647; 0 for any other text, which
// announces no size at all. Never clamped: a number beyond the range is no size either.
int AnnouncedFileSize(const std::string& text);

namespace UpdateServerLib {

// Told, on the caller's thread, of each entry of a reply that is passed over while the rest is
// taken: the name it carries and why, as a phrase for the log.
typedef std::function<void(const std::string& name, const std::string& why)> PassedOverHook;

// Every request takes a limit (see ExchangeLimit); the default one holds only the floor of every
// request, RequestRateFloor. Every request also ends at the stop of the whole link
// (StopAllRequests).
ServerInfo GetServerInfo(const ConnectionSettings& settings, const ExchangeLimit& limit = ExchangeLimit());
// A listed name that cannot name a packet's files (IsPacketFileName) is passed over.
std::vector<std::string> GetInfoList(const ConnectionSettings& settings,
                                     const PassedOverHook& passedOver = PassedOverHook(),
                                     const ExchangeLimit& limit = ExchangeLimit());
// Told of each description written whole to its file: the path and the description as checked.
// Called on the caller's thread once every file is written, in the order they were written (for
// one name, the order of the reply); not called when a description fails its check, but called
// for the files written whole when another file could not be.
typedef std::function<void(const std::wstring& path, const CInfoFile& info)> StoredInfoHook;

// Also writes each description into folder (with its trailing separator) under its own full name
// and ".info" when folder is not empty.
std::vector<PackageInfo> GetFilteredInfoList(const ConnectionSettings& settings, const std::vector<std::string>& names,
                                             const std::string& publicKey, const std::wstring& folder,
                                             const StoredInfoHook& stored = StoredInfoHook(),
                                             const PassedOverHook& passedOver = PassedOverHook(),
                                             const ExchangeLimit& limit = ExchangeLimit());
// The local file is made anew before any connection (CreateFreshFile: what stood at its name is
// removed, never followed, or the download fails); on failure it stays as it is and removing it
// is the caller's business. A file longer than announcedSize (when it is not 0) fails the
// download as soon as it passes that size, before the bytes past it reach the file (it takes the
// place of the limit's largest body); a transfer below the limit's floor fails with
// SlowTransferMessage.
void DownloadFile(const ConnectionSettings& settings, const std::string& remoteName, const std::wstring& localPath,
                  IDataRecvListener* outer, uint64_t announcedSize = 0, const ExchangeLimit& limit = ExchangeLimit());
// An entry whose target is no packet file name, or whose source version could not be part of a
// file name, is passed over.
std::vector<DeltaDesc> QueryDeltaList(const ConnectionSettings& settings, const std::vector<DeltaDescRequest>& requests,
                                      const PassedOverHook& passedOver = PassedOverHook(),
                                      const ExchangeLimit& limit = ExchangeLimit());
std::vector<PrepareResult> PreparePackets(const ConnectionSettings& settings, const std::vector<PrepareRequest>& requests,
                                          const ExchangeLimit& limit = ExchangeLimit());

}  // namespace UpdateServerLib

// The binary reply of "/filteredinfolist": a compressed count N, N compressed sizes, N signed
// descriptions. Each description is verified; description files written before a failure stay.
// Each file is written under a temporary name and renamed when whole. A description whose own
// name cannot name its file (IsPacketFileName, or too long for folder) is passed over, and so is
// one whose name holds something that may not be replaced (a folder with entries, a link to a
// folder, a file held open), with why, once the others are written; neither is in the result. A
// staging or final folder that cannot take the files (missing, blocked, unwritable) and a full
// disk fail the reply instead, with FolderUnwritable naming the folder or the file; so does a stop
// of the link (kRequestsStopped), looked at between descriptions, after which no file is begun.
// A large reply's files are written on a few threads while the next descriptions are checked.
std::vector<PackageInfo> ReadFilteredInfoList(const char* body, uint32_t length, const std::string& publicKey,
                                              const std::wstring& folder,
                                              const UpdateServerLib::StoredInfoHook& stored = UpdateServerLib::StoredInfoHook(),
                                              const UpdateServerLib::PassedOverHook& passedOver =
                                                  UpdateServerLib::PassedOverHook());

// "ready", "download", "prepare", "fault"; anything else throws "Некорректный статус пакета: ".
PrepareStatus ParsePrepareStatus(const std::string& word);

// The text of the first child element called name; throws when it is missing or has no text.
void ReadServerInfoField(const TiXmlElement& parent, const char* name, std::string& out);

