// The engine's access to installer files. The installers that installed packets left under
// Repository\Install (any depth) are only ever read here; the service never writes that folder.
//
// This holds the searches of stored installers, which the synchronisation needs for its delta
// query. Unpacking downloaded ".msiz" files and rebuilding installers from deltas
// (HasDeltaFile, UnpackPacket, ApplyDelta) belong to the download-and-install pipeline and are
// added together with it.
#pragma once
#include <boost/noncopyable.hpp>
#include <string>

#include "packet_id.h"

class ServiceCore;

class InstallRepository : boost::noncopyable {
public:
    explicit InstallRepository(ServiceCore* core);

    // The stored installer with the greatest version of that packet name; no file is opened.
    // A stored ".msi" whose name does not parse as a full name fails the whole search.
    bool FindNewestStoredMsi(const std::string& packetName, PacketId& newest) const;
    // The first file named fileName in folder (ending in a backslash), else depth first in the
    // subfolders in listing order.
    bool FindFileRecursive(const std::wstring& folder, const std::string& fileName, std::wstring& found) const;
    // The stored installer of exactly that version; throws basalt::exception "Не найден MSI: "
    // + full name + ".msi" when there is none.
    std::wstring GetStoredMsiPath(const std::string& fullName) const;

private:
    ServiceCore* core_;
};
