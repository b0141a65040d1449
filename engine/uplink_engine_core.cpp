/*
 * Implements the link-core interface by handing each call to the part of the service core that
 * owns the data: the configuration, the repository layout, the install repository, the update
 * central and the packet info storage. The object keeps no state of its own beyond the core
 * pointer and the end-of-download handler.
 */
#include "uplink_engine_core.h"

#include "install_repository.h"
#include "packet_info_storage.h"
#include "repository_layout.h"
#include "service_core.h"
#include "service_log.h"
#include "update_central.h"
#include "update_config.h"

EngineUpLinkCore::EngineUpLinkCore(ServiceCore* core, FinishedHandler onFinished)
    : core_(core), on_finished_(std::move(onFinished)) {}

// The settings come back as a copy taken under the configuration's lock, so a download keeps the
// values it started with even when the user saves new ones meanwhile.
ConnectionSettings EngineUpLinkCore::GetConnectionSettings() { return core_->GetConfig()->GetConnectionSettings(); }

std::wstring EngineUpLinkCore::GetSignDir() { return core_->GetLayout()->GetSignDir(); }

std::wstring EngineUpLinkCore::GetTempDir() { return core_->GetLayout()->GetTempDir(); }

// The log of this engine: the same file as the process-wide one in the service, and the right one
// for an engine of its own (the second stage of a self-update, the tests).
void EngineUpLinkCore::Log(const std::wstring& text) { AppendToServiceLog(core_->GetLayout()->GetLogFilePath(), text); }

bool EngineUpLinkCore::FindNewestStoredMsi(const std::string& packetName, PacketId& newest) {
    return core_->GetInstallRepository()->FindNewestStoredMsi(packetName, newest);
}

std::wstring EngineUpLinkCore::GetStoredMsiPath(const std::string& fullName) {
    return core_->GetInstallRepository()->GetStoredMsiPath(fullName);
}

void EngineUpLinkCore::SetDeltaSize(const std::string& deltaFullName, int size) {
    core_->GetUpdateCentral()->SetDeltaSize(deltaFullName, size);
}

bool EngineUpLinkCore::GetDeltaSize(const std::string& deltaFullName, int& size) {
    return core_->GetUpdateCentral()->GetDeltaSize(deltaFullName, size);
}

// A packet that the server descriptions do not list gives 0 rather than an error, so a caller
// cannot tell it from a listed packet whose data size is 0.
int EngineUpLinkCore::GetServerDataSize(const std::string& packetName) {
    PacketInfoStorage::InfoMapPtr server = core_->GetInfoStorage()->GetServerInfos();
    PacketInfoStorage::InfoMap::const_iterator it = server->find(packetName);
    return it == server->end() ? 0 : it->second->GetPackageInfo().data_size;
}

// The handler runs on the caller's thread, and no lock is taken here around it.
void EngineUpLinkCore::OnDownloadFinished(const std::string& name, bool ok) {
    on_finished_(name, ok);
}
