// What the preparation dispatcher and the downloader of the update server link take from the
// engine, served by the engine's own parts: the configuration's connection settings, the Sign and
// Temp folders, the service log, the stored installers, the delta sizes and the packet sizes of
// the server descriptions. The end of each download goes to the handler that the dispatcher's
// owner gives.
#pragma once
#include <functional>
#include <string>

#include "uplink_core.h"

class ServiceCore;

class EngineUpLinkCore : public IUpLinkCore {
public:
    typedef std::function<void(const std::string& name, bool ok)> FinishedHandler;

    // onFinished is required: it is how the dispatcher's owner learns that a packet has ended.
    EngineUpLinkCore(ServiceCore* core, FinishedHandler onFinished);

    ConnectionSettings GetConnectionSettings() override;
    std::wstring GetSignDir() override;
    std::wstring GetTempDir() override;
    void Log(const std::wstring& text) override;
    bool FindNewestStoredMsi(const std::string& packetName, PacketId& newest) override;
    std::wstring GetStoredMsiPath(const std::string& fullName) override;
    void SetDeltaSize(const std::string& deltaFullName, int size) override;
    bool GetDeltaSize(const std::string& deltaFullName, int& size) override;
    int GetServerDataSize(const std::string& packetName) override;
    void OnDownloadFinished(const std::string& name, bool ok) override;

private:
    ServiceCore* core_;
    FinishedHandler on_finished_;
};
