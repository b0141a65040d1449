// The engine's access to installer files. The installers that installed packets left under
// Repository\Install (any depth) are only ever read here; the service never writes that folder.
// It also turns a downloaded ".msiz" into Temp\<full name>.msi and rebuilds that installer from a
// stored older one and a downloaded ".delta"; every installer produced here has been accepted by
// the packet's descriptor in Repository\Sign (install_repository_pipeline.cpp).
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
    // The stored installer of exactly that version into path; false when there is none, or when
    // the full name could not name a file. Reports nothing by exception.
    bool FindStoredMsi(const std::string& fullName, std::wstring& path) const;
    // The same, throwing basalt::exception "Не найден MSI: " + full name + ".msi" when there is
    // none (and CheckFullNameForPath's error for an unsafe name).
    std::wstring GetStoredMsiPath(const std::string& fullName) const;

    // Why the packet's descriptor in Repository\Sign does not vouch for file (no descriptor, one
    // that does not verify, or a size or SHA-256 that differs); empty when it does.
    std::wstring SignRefusal(const PacketId& packet, const std::wstring& file) const;

    // Whether Temp holds that ".delta" as a plain file (no folder, no link) that can be read.
    bool HasDeltaFile(const PacketId& delta) const;
    // Frees the delta's name in Temp for a download (an empty folder or a file there goes); empty
    // when it is free, else what stands there and stays.
    std::string FreeDeltaName(const PacketId& delta) const;
    // Temp\<full name>.msiz -> Temp\<full name>.msi, checked against Repository\Sign\<full name>.sign.
    // Like the rebuild below, the installer gets its name only once it has passed the check.
    // The ".msiz" is deleted in every case, the ".msi" on failure; throws basalt::exception
    // "Неправильная подпись распакованного файла" on a mismatch, or the reader's own error.
    void UnpackPacket(const PacketId& packet) const;
    // Temp\<name-new-from-old>.delta and the stored name-old.msi -> Temp\name-new.msi, checked
    // against its descriptor. The delta is deleted in every case, the new installer on failure.
    // False on any failure, with its reason when asked; never throws.
    bool ApplyDelta(const PacketId& delta, std::string* failure = nullptr) const;

private:
    ServiceCore* core_;
};
