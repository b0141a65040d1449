// What the preparation dispatcher and the downloader take from the update engine. The engine
// object implements it over its parts; the tests implement it over a scratch folder.
#pragma once
#include <string>

#include "connection_settings.h"
#include "packet_id.h"

class IUpLinkCore {
public:
    // UpdateConfig::GetConnectionSettings: a copy, taken at the start of every request.
    virtual ConnectionSettings GetConnectionSettings() = 0;
    // RepositoryLayout::GetSignDir and GetTempDir: folders without a trailing separator.
    virtual std::wstring GetSignDir() = 0;
    virtual std::wstring GetTempDir() = 0;
    // ServiceLog: appends one text; throws when the log cannot be written. Only a request's own
    // line relies on it (the request fails with it); every other line goes through LogQuietly.
    virtual void Log(const std::wstring& text) = 0;
    // InstallRepository::FindNewestStoredMsi (without verification) and GetStoredMsiPath.
    virtual bool FindNewestStoredMsi(const std::string& packetName, PacketId& newest) = 0;
    virtual std::wstring GetStoredMsiPath(const std::string& fullName) = 0;
    // UpdateCentral::SetDeltaSize and GetDeltaSize.
    virtual void SetDeltaSize(const std::string& deltaFullName, int size) = 0;
    virtual bool GetDeltaSize(const std::string& deltaFullName, int& size) = 0;
    // data_size of the packet's description in the server map (PacketInfoStorage::GetServerInfos),
    // looked up by packet name; 0 when there is none.
    virtual int GetServerDataSize(const std::string& packetName) = 0;
    // DownloadsMaster::OnDownloadFinished: a packet's end, on the thread that saw it.
    virtual void OnDownloadFinished(const std::string& name, bool ok) = 0;

protected:
    ~IUpLinkCore() = default;
};

// A line that tells of a packet on its way: one that cannot be written (a full disk, a reader
// that lets no writer in) is lost, and the packet goes on exactly as it would have. A line that
// threw past a packet's next step would leave it waiting for ever.
inline void LogQuietly(IUpLinkCore* core, const std::wstring& text) noexcept {
    try {
        core->Log(text);
    } catch (...) {
    }
}
