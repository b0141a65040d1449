// The part of InstallRepository that produces installers in Temp for the download-and-install
// pipeline: unpacking downloaded ".msiz" files and rebuilding installers from deltas.
#include <io.h>

#include "base/exception.h"
#include "basalt/fs.h"
#include "delta_file.h"
#include "install_repository.h"
#include "repository_layout.h"
#include "service_core.h"
#include "sign_file.h"

namespace {
bool IsReadable(const std::wstring& path) { return _waccess(path.c_str(), 4) == 0; }
}  // namespace

bool InstallRepository::HasDeltaFile(const PacketId& delta) const {
    return IsReadable(core_->GetLayout()->GetDownloadFilePath(delta));
}

void InstallRepository::UnpackPacket(const PacketId& packet) const {
    const RepositoryLayout* layout = core_->GetLayout();
    const std::wstring msiz = layout->GetDownloadFilePath(packet);
    const std::wstring msi = layout->GetMsiFilePath(packet);
    TempFilesGuard download;  // never dismissed: the download has served its purpose either way
    download.AddFile(msiz);
    TempFilesGuard result;
    result.AddFile(msi);
    GunzipFile(msiz, msi);
    CSignFile sign(layout->GetSignFilePath(packet), core_->GetPublicKey());
    if (!sign.CheckFile(msi)) throw basalt::exception("Неправильная подпись распакованного файла");
    result.Dismiss();
}

bool InstallRepository::ApplyDelta(const PacketId& delta) const {
    try {
        const RepositoryLayout* layout = core_->GetLayout();
        const std::wstring deltaPath = layout->GetDownloadFilePath(delta);
        TempFilesGuard download;  // never dismissed
        download.AddFile(deltaPath);

        const PacketId source(delta.name, delta.from_version);
        const PacketId target(delta.name, delta.version);
        UpdateServerLib::CDeltaFile file(deltaPath, core_->GetPublicKey());
        const std::wstring sourcePath = GetStoredMsiPath(source.GetFullName());
        // The stored installer lies in a folder others may write: its own descriptor, or else
        // the digest that the signed delta records, must vouch for it.
        const std::wstring sourceSign = layout->GetSignFilePath(source);
        if (IsReadable(sourceSign)) {
            CSignFile sign(sourceSign, core_->GetPublicKey());
            if (!sign.CheckFile(sourcePath)) throw basalt::exception("Неправильная подпись исходного MSI-файла");
        } else {
            file.CheckSource(sourcePath);
        }

        const std::wstring targetPath = layout->GetMsiFilePath(target);
        TempFilesGuard result;
        result.AddFile(targetPath);
        file.Apply(sourcePath, targetPath);
        CSignFile sign(layout->GetSignFilePath(target), core_->GetPublicKey());
        if (!sign.CheckFile(targetPath)) throw basalt::exception("Неправильная подпись восстановленного файла");
        result.Dismiss();
        return true;
    } catch (...) {
        return false;
    }
}
