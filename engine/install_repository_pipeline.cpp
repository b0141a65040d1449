// The part of InstallRepository that produces installers in Temp for the download-and-install
// pipeline: unpacking downloaded ".msiz" files and rebuilding installers from deltas.
#include <io.h>

#include <exception>

#include "base/exception.h"
#include "base/strings.h"
#include "basalt/fs.h"
#include "delta_file.h"
#include "install_repository.h"
#include "repository_layout.h"
#include "service_core.h"
#include "sign_file.h"

namespace {
// The size an installer must have to pass its descriptor's check; no file passes a negative one.
uint64_t ExpectedSize(const CSignFile& sign) { return sign.GetDigest().size < 0 ? 0 : sign.GetDigest().size; }

bool IsReadable(const std::wstring& path) { return _waccess(path.c_str(), 4) == 0; }
}  // namespace

bool InstallRepository::HasDeltaFile(const PacketId& delta) const {
    const std::wstring path = core_->GetLayout()->GetDownloadFilePath(delta);
    return IsPlainFile(path) && IsReadable(path);
}

std::string InstallRepository::FreeDeltaName(const PacketId& delta) const {
    try {
        ClearFileName(core_->GetLayout()->GetDownloadFilePath(delta));
        return std::string();
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::wstring InstallRepository::SignRefusal(const PacketId& packet, const std::wstring& file) const {
    const std::wstring signPath = core_->GetLayout()->GetSignFilePath(packet);
    if (!IsReadable(signPath)) return L"нет файла подписи " + signPath;
    try {
        CSignFile sign(signPath, core_->GetPublicKey());
        if (!sign.CheckFile(file)) return L"MSI-файл не соответствует файлу подписи " + signPath;
    } catch (const std::exception& e) {
        return L"файл подписи " + signPath + L" не принят: " + base::AnsiToWide(e.what());
    }
    return std::wstring();
}

void InstallRepository::UnpackPacket(const PacketId& packet) const {
    const RepositoryLayout* layout = core_->GetLayout();
    const std::wstring msiz = layout->GetDownloadFilePath(packet);
    const std::wstring msi = layout->GetMsiFilePath(packet);
    TempFilesGuard download;  // never dismissed: the download has served its purpose either way
    download.AddFile(msiz);
    TempFilesGuard result;
    result.AddFile(msi);
    const std::wstring partial = StagingPathFor(msi);
    result.AddFile(partial);
    // The descriptor first: the unpacking stops as soon as it passes the size that its check will
    // demand, instead of filling the disk with what a small stream of zeros can become.
    CSignFile sign(layout->GetSignFilePath(packet), core_->GetPublicKey());
    GunzipFile(msiz, partial, 0, ExpectedSize(sign));
    if (!sign.CheckFile(partial)) throw basalt::exception("Неправильная подпись распакованного файла");
    PublishStagedFile(partial, msi);
    result.Dismiss();
}

bool InstallRepository::ApplyDelta(const PacketId& delta, std::string* failure) const {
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
        const std::wstring partial = StagingPathFor(targetPath);
        result.AddFile(partial);
        CSignFile sign(layout->GetSignFilePath(target), core_->GetPublicKey());
        file.Apply(sourcePath, partial, ExpectedSize(sign));
        if (!sign.CheckFile(partial)) throw basalt::exception("Неправильная подпись восстановленного файла");
        PublishStagedFile(partial, targetPath);
        result.Dismiss();
        return true;
    } catch (const std::exception& e) {
        if (failure) *failure = e.what();
        return false;
    } catch (...) {
        if (failure) *failure = "неизвестная ошибка";
        return false;
    }
}
