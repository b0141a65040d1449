#include "update_server.h"

#include <windows.h>
#include <tinyxml.h>

#include <algorithm>
#include <boost/thread/mutex.hpp>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>
#include <stdexcept>
#include <utility>

#include "base/exception.h"
#include "base/numbers.h"
#include "base/owners.h"
#include "base/strings.h"
#include "base/worker.h"
#include "basalt/fs.h"
#include "compressed_int.h"
#include "http_request.h"
#include "info_line.h"
#include "packet_id.h"
#include "xml_depth.h"

namespace {

typedef std::vector<std::pair<std::string, std::string>> Attributes;

// "<tag k1="v1" k2="v2" />" and a line feed: every pair, the last one included, is followed by a
// blank. Values go as they stand.
std::string RequestLine(const std::string& tag, const Attributes& attributes) {
    std::string line = "<" + tag + " ";
    for (const auto& a : attributes) line += a.first + "=\"" + a.second + "\" ";
    return line + "/>\n";
}

std::string SizeText(int size) { return std::to_string(static_cast<unsigned>(size)); }

std::string Attribute(const InfoLineMap& line, const char* key) {
    auto it = line.find(key);
    return it == line.end() ? std::string() : it->second;
}

// A name or version from a reply that a later step turns into a file name.
std::string CheckedName(const std::string& value, const std::string& path) {
    if (!IsSafeNamePart(value)) throw basalt::exception("Недопустимое имя в ответе на запрос " + path + ": " + value);
    return value;
}

// Why a name from a reply is passed over.
const char* const kNotAFileName = "недопустимое имя файла";

std::unique_ptr<HttpRequest> PostLines(const ConnectionSettings& settings, const std::string& path,
                                       const std::string& body, const ExchangeLimit& limit) {
    return HttpRequest::Post(settings.server_url + base::AnsiToWide(path), settings.proxy, body, limit);
}

}  // namespace

int AnnouncedFileSize(const std::string& text) {
    int value = 0;
    // TryParseInt refuses blanks, junk and overflow; a sign it would take is refused here.
    if (text.empty() || text[0] < '0' || text[0] > '9' || !base::TryParseInt(text, value)) return 0;
    return value > 0 ? value : 0;
}

PrepareStatus ParsePrepareStatus(const std::string& word) {
    if (word == "ready") return PrepareStatusReady;
    if (word == "download") return PrepareStatusDownload;
    if (word == "prepare") return PrepareStatusPrepare;
    if (word == "fault") return PrepareStatusFault;
    throw basalt::exception("Некорректный статус пакета: " + word);
}

void ReadServerInfoField(const TiXmlElement& parent, const char* name, std::string& out) {
    const TiXmlElement* element = parent.FirstChildElement(name);
    const TiXmlNode* first = element ? element->FirstChild() : nullptr;
    if (!first || !first->ToText()) throw basalt::exception(std::string("элемент не найден или пустой: ") + name);
    out = first->ToText()->Value();
}

namespace {

// Exact reads over bytes that lie elsewhere: the reply is read where the request holds it.
class BodyCursor {
public:
    BodyCursor(const char* data, uint32_t length) : data_(data), length_(length) {}
    uint32_t read(void* buffer, uint32_t count) {
        if (count > left()) {
            position_ = length_;
            throw std::runtime_error("read beyond EOF");
        }
        std::memcpy(buffer, data_ + position_, count);
        position_ += count;
        return count;
    }
    const char* here() const { return data_ + position_; }
    uint32_t left() const { return length_ - position_; }
    void skip(uint32_t count) { position_ += count; }

private:
    const char* data_;
    uint32_t length_;
    uint32_t position_ = 0;
};

// What became of one description's file.
struct WriteOutcome {
    enum Kind { Written, EntryRefused, FolderFailed, Stopped } kind = Written;
    std::string why;  // for the log, naming the file or the folder
};

// Written under a staging name and moved over its own only when whole: a full disk or a kill
// midway leaves no cut description under a name that the repository reads; the staging file is
// gone either way. Only what stands at the description's own name is a fault of that entry; a
// staging or final folder that cannot take the file, or a full disk, is the folder's.
WriteOutcome WriteWhole(const std::wstring& path, const char* data, uint32_t size) {
    WriteOutcome outcome;
    const auto failed = [&](WriteOutcome::Kind kind, const std::string& why) {
        outcome.kind = kind;
        outcome.why = why;
        return outcome;
    };
    const std::string cannotWrite = "Не могу записать файл " + base::WideToAnsi(path) + ", ошибка ";
    std::unique_ptr<StagedFile> file;
    try {
        // Made anew in the staging folder: nothing that stands at a name is followed.
        file.reset(new StagedFile(path));
    } catch (const FolderUnwritable& e) {
        return failed(WriteOutcome::FolderFailed, e.what());
    } catch (const std::exception&) {
        // Something that may not be removed stands at the name beside it (no staging folder).
        return failed(WriteOutcome::EntryRefused, cannotWrite + std::to_string(ERROR_FILE_EXISTS));
    }
    if (!file->Handle()) {
        const DWORD error = GetLastError();
        return failed(WriteOutcome::FolderFailed,
                      "Не могу создать файл " + base::WideToAnsi(file->Path()) + ", ошибка " + std::to_string(error));
    }
    DWORD written = 0;
    if (size != 0 && !WriteFile(file->Handle(), data, size, &written, nullptr)) {
        const DWORD error = GetLastError();
        return failed(WriteOutcome::FolderFailed, cannotWrite + std::to_string(error));
    }
    if (written != size) return failed(WriteOutcome::FolderFailed, cannotWrite + std::to_string(ERROR_DISK_FULL));
    try {
        file->Publish();
        return outcome;
    } catch (const FolderUnwritable& e) {
        return failed(WriteOutcome::FolderFailed, e.what());
    } catch (const std::exception&) {
        // A final folder on another volume is written by a copy, which a full disk stops.
        DWORD error = GetLastError();
        if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL)
            return failed(WriteOutcome::FolderFailed, cannotWrite + std::to_string(error));
        if (error == 0) error = ERROR_WRITE_FAULT;
        return failed(WriteOutcome::EntryRefused, cannotWrite + std::to_string(error));
    }
}

// Writes files on a few threads while the caller goes on. Under Wine creating a file costs about
// a millisecond in a folder of thousands (the name is looked up in the whole folder without
// regard to case), and the lookups of several threads overlap; checking signatures does not gain
// from threads (they contend for the heap), so that stays on the caller's thread. Files of one
// name, in any letter case, always go to the same thread, in the order given, so the last one
// given is what stays.
class FileWriters {
public:
    explicit FileWriters(size_t threads) {
        try {
            for (size_t i = 0; i < threads; ++i) lanes_.emplace_back(new base::Worker);
            for (auto& lane : lanes_) lane->Start();
        } catch (const boost::thread_resource_error&) {
            Finish();
            lanes_.clear();  // the caller's thread writes them all
        }
    }
    ~FileWriters() { Finish(); }
    FileWriters(const FileWriters&) = delete;
    FileWriters& operator=(const FileWriters&) = delete;

    // done with what became of the file. The bytes must stay in place until Finish. A file whose
    // turn comes once the link is stopped is not written.
    void Add(const std::wstring& path, const char* data, uint32_t size, std::function<void(const WriteOutcome&)> done) {
        Job job{path, data, size, std::move(done)};
        if (lanes_.empty()) return Run(job);
        lanes_[LaneOf(path)]->Post([job] { Run(job); });
    }
    // Waits until every file given has been written.
    void Finish() {
        for (auto& lane : lanes_) {
            lane->Close();
            lane->Join();
        }
    }

private:
    struct Job {
        std::wstring path;
        const char* data;
        uint32_t size;
        std::function<void(const WriteOutcome&)> done;
    };
    // Paths that differ only in letter case name one file, so they must share a lane: two lanes
    // would write it at once (the second open fails on the sharing) and in no given order. The
    // others are dealt out in turn: the last lane to finish ends the writing, so none may get
    // more than its share, as a hash of the names would give some.
    size_t LaneOf(std::wstring path) {
        if (!path.empty()) CharUpperBuffW(&path[0], static_cast<DWORD>(path.size()));
        const auto known = laneOfName_.insert(std::make_pair(std::move(path), nextLane_));
        if (known.second) nextLane_ = (nextLane_ + 1) % lanes_.size();
        return known.first->second;
    }
    static void Run(const Job& job) {
        WriteOutcome outcome;
        if (UpdateServerLib::RequestsStopped())
            outcome.kind = WriteOutcome::Stopped;
        else
            outcome = WriteWhole(job.path, job.data, job.size);
        try {
            job.done(outcome);
        } catch (const std::exception&) {
            // Not told: the caller treats the file as one it knows nothing about.
        }
    }

    std::vector<std::unique_ptr<base::Worker>> lanes_;
    std::unordered_map<std::wstring, size_t> laneOfName_;  // upper-case path: its lane
    size_t nextLane_ = 0;
};

}  // namespace

std::vector<PackageInfo> ReadFilteredInfoList(const char* body, uint32_t length, const std::string& publicKey,
                                              const std::wstring& folder, const UpdateServerLib::StoredInfoHook& stored,
                                              const UpdateServerLib::PassedOverHook& passedOver) {
    BodyCursor sizes(body, length);
    const uint32_t count = ReadCompressedUInt(sizes);
    // The sizes are read twice rather than kept: a table as long as the reply's own count would
    // be memory that the reply decides. The first pass finds where the files begin, and a count
    // that the body cannot hold fails there, before any file is written.
    BodyCursor files = sizes;
    for (uint32_t i = 0; i < count; ++i) ReadCompressedUInt(files);

    // Files are written while the next descriptions are checked; a failure ends the checking, and
    // the files of the descriptions before it are written as a reading one by one writes them.
    const uint32_t kWriterThreads = 4, kFewestForThreads = 64;
    std::vector<std::unique_ptr<UpdateServerLib::CInfoFile>> infos;  // those taken, in reply order
    std::vector<std::pair<std::wstring, size_t>> written;            // path, description, in writing order
    std::vector<std::pair<size_t, std::string>> unwritten;           // description, why, in writing order
    std::string folderFailure;  // the first file that a folder (or a full disk) refused
    bool stopped = false;
    boost::mutex writtenMutex;
    {
        FileWriters writers(folder.empty() || count < kFewestForThreads ? 0 : kWriterThreads);
        for (uint32_t i = 0; i < count; ++i) {
            // A stop, or a folder that refuses files, ends the checking: what is not written now is
            // fetched again by the next synchronisation.
            if (UpdateServerLib::RequestsStopped()) break;
            {
                boost::lock_guard<boost::mutex> lock(writtenMutex);
                if (!folderFailure.empty()) break;
            }
            const uint32_t size = ReadCompressedUInt(sizes);
            if (size > files.left()) throw basalt::exception("Неправильный формат файла информационных пакетов");
            const char* data = files.here();
            files.skip(size);
            std::unique_ptr<UpdateServerLib::CInfoFile> info(
                new UpdateServerLib::CInfoFile(std::string(data, size), publicKey));
            // Its own name becomes the file's: one that cannot be is passed over like a file that
            // cannot be written, and the reply goes on.
            const std::string fullName = info->GetPackageInfo().full_name;
            if (!IsPacketFileName(fullName)) {
                if (passedOver) passedOver(fullName, kNotAFileName);
                continue;
            }
            if (!folder.empty() && !PacketFileFits(folder, fullName, L".info")) {
                if (passedOver) passedOver(fullName, "имя файла слишком длинное для папки " + base::WideToAnsi(folder));
                continue;
            }
            const size_t index = infos.size();
            infos.push_back(std::move(info));
            if (!folder.empty()) {
                const std::wstring path = folder + base::AnsiToWide(fullName + ".info");
                writers.Add(path, data, size, [&, index, path](const WriteOutcome& outcome) {
                    boost::lock_guard<boost::mutex> lock(writtenMutex);
                    switch (outcome.kind) {
                    case WriteOutcome::Written:
                        written.emplace_back(path, index);
                        return;
                    case WriteOutcome::EntryRefused:
                        unwritten.emplace_back(index, outcome.why);
                        return;
                    case WriteOutcome::FolderFailed:
                        if (folderFailure.empty()) folderFailure = outcome.why;
                        return;
                    case WriteOutcome::Stopped:
                        stopped = true;
                        return;
                    }
                });
            }
        }
    }
    if (stored) {
        for (const auto& file : written) stored(file.first, *infos[file.second]);
    }
    std::vector<bool> taken(infos.size(), true);
    for (const auto& file : unwritten) {
        taken[file.first] = false;
        if (passedOver) passedOver(infos[file.first]->GetPackageInfo().full_name, file.second);
    }
    // After the others are told of: what was written stays in use. A folder that cannot take the
    // files, or a full disk, is no fault of one description: every one after it would fail alike,
    // so the reply fails with its cause instead of the packets passing for ones never offered.
    if (!folderFailure.empty()) throw FolderUnwritable(folderFailure);
    if (stopped || UpdateServerLib::RequestsStopped()) throw basalt::exception(UpdateServerLib::kRequestsStopped);
    std::vector<PackageInfo> result;
    for (size_t i = 0; i < infos.size(); ++i)
        if (taken[i]) result.push_back(infos[i]->GetPackageInfo());
    return result;
}

namespace UpdateServerLib {

ServerInfo GetServerInfo(const ConnectionSettings& settings, const ExchangeLimit& limit) {
    std::unique_ptr<HttpRequest> request =
        HttpRequest::Get(settings.server_url + L"/serverinfo", settings.proxy, nullptr, limit);
    // The parser sees the text up to a NUL byte, and so does the message.
    std::string text = std::string(request->GetBody(), request->GetBodyLength()).c_str();
    ServerInfo info;
    try {
        TiXmlDocument document;
        // The reply is unsigned: a deeply nested one would exhaust the parser's stack.
        if (!XmlNestingWithinLimit(text.c_str())) throw basalt::exception("ошибка при разборе XML: " + text);
        document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
        if (document.Error()) throw basalt::exception("ошибка при разборе XML: " + text);
        const TiXmlElement* root = document.FirstChildElement("server_info");
        if (!root) throw basalt::exception("не найден базовый элемент server_info");
        ReadServerInfoField(*root, "tag", info.tag);
        ReadServerInfoField(*root, "name", info.name);
        ReadServerInfoField(*root, "city", info.city);
        ReadServerInfoField(*root, "organization", info.organization);
        const TiXmlElement* contact = root->FirstChildElement("contact_info");
        if (!contact) throw basalt::exception("не найден элемент contact_info");
        ReadServerInfoField(*contact, "phone", info.phone);
        ReadServerInfoField(*contact, "person", info.person);
    } catch (const std::exception& e) {
        throw basalt::exception(std::string("Ошибка при разборе server info: ") + e.what());
    }
    return info;
}

std::vector<std::string> GetInfoList(const ConnectionSettings& settings, const PassedOverHook& passedOver,
                                     const ExchangeLimit& limit) {
    std::unique_ptr<HttpRequest> request =
        HttpRequest::Get(settings.server_url + L"/infolist", settings.proxy, nullptr, limit);
    std::vector<std::string> names;
    for (const InfoLineMap& line : ParseLineReply(request->GetBody(), request->GetBodyLength(), "/infolist", "rv_il")) {
        ThrowIfRequestsStopped();
        std::string name = Attribute(line, "full_name");
        if (IsPacketFileName(name))
            names.push_back(std::move(name));
        else if (passedOver)
            passedOver(name, kNotAFileName);
    }
    return names;
}

std::vector<PackageInfo> GetFilteredInfoList(const ConnectionSettings& settings, const std::vector<std::string>& names,
                                             const std::string& publicKey, const std::wstring& folder,
                                             const StoredInfoHook& stored, const PassedOverHook& passedOver,
                                             const ExchangeLimit& limit) {
    if (names.empty()) throw basalt::exception("Пустой список пакетов в запросе /filteredinfolist");
    std::string body;
    for (const std::string& name : names) body += RequestLine("req_pkginfo", {{"name", name}});
    body += "\n";
    std::unique_ptr<HttpRequest> request = PostLines(settings, "/filteredinfolist", body, limit);
    return ReadFilteredInfoList(request->GetBody(), request->GetBodyLength(), publicKey, folder, stored, passedOver);
}

void DownloadFile(const ConnectionSettings& settings, const std::string& remoteName, const std::wstring& localPath,
                  IDataRecvListener* outer, uint64_t announcedSize, const ExchangeLimit& given) {
    FileWriteListener listener(localPath, outer);
    ExchangeLimit limit = given;
    if (announcedSize != 0) limit.max_body = announcedSize;
    std::unique_ptr<HttpRequest> request = HttpRequest::Get(
        settings.server_url + L"/download/" + base::AnsiToWide(remoteName), settings.proxy, &listener, limit);
    // The hook wrote every block but the last one.
    listener.Flush(*request);
}

std::vector<DeltaDesc> QueryDeltaList(const ConnectionSettings& settings, const std::vector<DeltaDescRequest>& requests,
                                      const PassedOverHook& passedOver, const ExchangeLimit& limit) {
    if (requests.empty()) throw basalt::exception("Пустой список пакетов в запросе /querydeltalist");
    std::string body;
    for (const DeltaDescRequest& r : requests)
        body += RequestLine("req_deltadesc", {{"src_pkg", r.src_pkg},
                                              {"src_size", SizeText(r.digest.size)},
                                              {"hash", r.digest.hash},
                                              {"src_hash_value", r.digest.hash_value}});
    body += "\n";
    std::unique_ptr<HttpRequest> request = PostLines(settings, "/querydeltalist", body, limit);
    std::vector<DeltaDesc> result;
    for (const InfoLineMap& line :
         ParseLineReply(request->GetBody(), request->GetBodyLength(), "/querydeltalist", "rv_deltadesc")) {
        ThrowIfRequestsStopped();
        DeltaDesc d;
        d.pkg = Attribute(line, "pkg");
        d.src_ver = Attribute(line, "src_ver");
        // The delta's name, made of both, becomes a file name.
        if (!IsPacketFileName(d.pkg) || !IsSafeNamePart(d.src_ver)) {
            if (passedOver) passedOver(d.pkg + "-from-" + d.src_ver, kNotAFileName);
            continue;
        }
        d.delta_size = base::LeadingIntClamped(Attribute(line, "delta_size"));
        result.push_back(d);
    }
    return result;
}

std::vector<PrepareResult> PreparePackets(const ConnectionSettings& settings, const std::vector<PrepareRequest>& requests,
                                          const ExchangeLimit& limit) {
    if (requests.empty()) throw basalt::exception("Пустой список пакетов в запросе /prepare");
    std::string body;
    for (const PrepareRequest& r : requests) {
        Attributes attributes{{"pkg", r.pkg}};
        if (!r.src_ver.empty()) {
            attributes.push_back({"src_ver", r.src_ver});
            attributes.push_back({"src_size", SizeText(r.digest.size)});
            attributes.push_back({"hash", r.digest.hash});
            attributes.push_back({"src_hash_value", r.digest.hash_value});
        }
        body += RequestLine("req_prepare", attributes);
    }
    body += "\n";
    std::unique_ptr<HttpRequest> request = PostLines(settings, "/prepare", body, limit);
    std::vector<PrepareResult> result;
    for (const InfoLineMap& line : ParseLineReply(request->GetBody(), request->GetBodyLength(), "/prepare", "rv_prepare")) {
        PrepareResult r;
        r.pkg = CheckedName(Attribute(line, "pkg"), "/prepare");
        r.status = ParsePrepareStatus(Attribute(line, "status"));
        r.src_ver = CheckedName(Attribute(line, "src_ver"), "/prepare");
        r.size_text = Attribute(line, "size");
        r.size = AnnouncedFileSize(r.size_text);
        r.msg = Attribute(line, "msg");
        result.push_back(r);
    }
    return result;
}

}  // namespace UpdateServerLib
