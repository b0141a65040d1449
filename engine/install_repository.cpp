/*
 * Locates installers stored under the layout's install directory, searching subfolders at any
 * depth. FindNewestStoredMsi gathers every stored .msi whose parsed packet name matches exactly
 * and keeps the greatest version. FindStoredMsi and GetStoredMsiPath look for one exact file name:
 * the first returns false when it is missing, the second throws. Both searches look at a folder's
 * files before going down into its subfolders.
 */
#include "install_repository.h"

#include <algorithm>
#include <vector>

#include "base/exception.h"
#include "basalt/file_utils.h"
#include "basalt/fs.h"
#include "base/strings.h"
#include "repository_layout.h"
#include "service_core.h"

namespace {

// Appends each matching .msi of folder and its subfolders to out, a folder's files before its
// subfolders' files; folder must end in a backslash.
void CollectStoredMsis(const std::string& folder, const std::string& packetName, std::vector<PacketId>& out) {
    for (const _finddata64i32_t& f : EnumFiles::EnumSubFiles(folder + packetName + "*.msi", EnumFiles::FilesOnly)) {
        // The pattern for Atlas also lists AtlasPro-2.msi: keep exact names only.
        PacketId id = ParsePackageFullName(FileNameFromPath(f.name));
        if (id.name == packetName) out.push_back(id);
    }
    for (const _finddata64i32_t& d : EnumFiles::EnumSubFiles(folder + "*", EnumFiles::FoldersOnly))
        CollectStoredMsis(folder + d.name + "\\", packetName, out);
}

}  // namespace

InstallRepository::InstallRepository(ServiceCore* core) : core_(core) {}

bool InstallRepository::FindNewestStoredMsi(const std::string& packetName, PacketId& newest) const {
    // The name becomes part of a search pattern.
    RepositoryLayout::CheckFullNameForPath(packetName);
    std::vector<PacketId> found;
    CollectStoredMsis(base::WideToAnsi(core_->GetLayout()->GetInstallDir()) + "\\", packetName, found);
    if (found.empty()) return false;
    // The sort compares versions only and is stable, so of equal versions the one found last ends
    // up at the back and is returned.
    std::stable_sort(found.begin(), found.end(),
                     [](const PacketId& a, const PacketId& b) { return NaturalLess(a.version, b.version); });
    newest = found.back();
    return true;
}

bool InstallRepository::FindFileRecursive(const std::wstring& folder, const std::string& fileName,
                                          std::wstring& found) const {
    const std::string narrow = base::WideToAnsi(folder);
    std::vector<_finddata64i32_t> files = EnumFiles::EnumSubFiles(narrow + fileName, EnumFiles::FilesOnly);
    // A match in this folder wins over any in its subfolders, which are searched only when there
    // is none here.
    if (!files.empty()) {
        found = folder + base::AnsiToWide(files.front().name);
        return true;
    }
    for (const _finddata64i32_t& d : EnumFiles::EnumSubFiles(narrow + "*", EnumFiles::FoldersOnly)) {
        if (FindFileRecursive(folder + base::AnsiToWide(d.name) + L"\\", fileName, found)) return true;
    }
    return false;
}

bool InstallRepository::FindStoredMsi(const std::string& fullName, std::wstring& path) const {
    if (fullName.empty() || !IsSafeNamePart(fullName)) return false;
    return FindFileRecursive(core_->GetLayout()->GetInstallDir() + L"\\", fullName + ".msi", path);
}

std::wstring InstallRepository::GetStoredMsiPath(const std::string& fullName) const {
    RepositoryLayout::CheckFullNameForPath(fullName);
    std::wstring path;
    if (!FindStoredMsi(fullName, path)) throw basalt::exception("Не найден MSI: " + fullName + ".msi");
    return path;
}
