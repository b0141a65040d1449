#include "repository_layout.h"

#include <windows.h>
#include <shlobj.h>

#include <algorithm>

#include "base/exception.h"
#include "basalt/fs.h"

// Pointers to literals: constant-initialised, so they hold before any constructor of the program
// runs, whichever thread builds the engine first.
const wchar_t* const kUiProgramFileName = L"Velcor.exe";
const wchar_t* const kConfigFileName = L"OrvanUpdate.config";

namespace {

std::wstring ModuleFileName() {
    wchar_t buf[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    return std::wstring(buf, n);
}

std::wstring CommonAppData() {
    wchar_t buf[MAX_PATH + 1] = {};
    SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf);
    return buf;
}

const wchar_t kUpdateFolder[] = L"\\Orvan\\OrvanUpdate";
const wchar_t kInstalledFolder[] = L"\\Installed";
const wchar_t kRepositoryFolder[] = L"\\Repository";
const wchar_t kInfoFolder[] = L"\\Repository\\Info";
const wchar_t kTempFolder[] = L"\\Temp";
const wchar_t kStagingFolder[] = L"\\Staging";
const wchar_t kSignFolder[] = L"\\Repository\\Sign";
const wchar_t kInstallFolder[] = L"\\Repository\\Install";
const wchar_t kLogFolder[] = L"\\Log";

std::wstring WithoutLastComponent(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

RepositoryLayout::RepositoryLayout(const LayoutRoots& roots) {
    exe_path_ = roots.program_path.empty() ? ModuleFileName() : roots.program_path;
    program_dir_ = WithoutLastComponent(exe_path_);
    ui_program_path_ = program_dir_ + L"\\" + kUiProgramFileName;
    public_key_path_ = program_dir_ + L"\\rsa_public_key";
    config_path_ = program_dir_ + L"\\" + kConfigFileName;

    const std::wstring dataRoot = roots.data_root.empty() ? CommonAppData() : roots.data_root;
    const std::wstring base = dataRoot + kUpdateFolder;
    info_dir_ = base + kInfoFolder;
    temp_dir_ = base + kTempFolder;
    sign_dir_ = base + kSignFolder;
    install_dir_ = base + kInstallFolder;
    log_dir_ = base + kLogFolder;
    log_file_path_ = LogFilePathUnder(dataRoot);
    installed_dir_ = base + kInstalledFolder;
    staging_dir_ = base + kStagingFolder;

    // Each folder after its parent, and nothing inside a junction or a link: it would lead the
    // service's writes wherever it points. (The service refuses to build its engine on such
    // folders, but its start-up check builds a layout before it gets that far.)
    std::vector<std::wstring> links;
    for (const std::wstring& dir : DataFolders(dataRoot)) {
        const bool inLink = std::any_of(links.begin(), links.end(), [&](const std::wstring& link) {
            return dir.compare(0, link.size() + 1, link + L"\\") == 0;
        });
        if (inLink) continue;
        const DWORD attributes = GetFileAttributesW(dir.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            // Not examined: the first writer into a folder that could not be made fails there.
            CreateDirectoryW(dir.c_str(), nullptr);
        } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            links.push_back(dir);
        }
    }
    // Every file written below the data folders is staged in a folder of the service's own; a
    // staging folder that is missing or a link serves nothing, and the files are staged beside
    // their final names instead.
    const DWORD staging = GetFileAttributesW(staging_dir_.c_str());
    staging_usable_ = staging != INVALID_FILE_ATTRIBUTES && (staging & FILE_ATTRIBUTE_DIRECTORY) &&
                      !(staging & FILE_ATTRIBUTE_REPARSE_POINT) && links.empty();
    update_dir_ = base;
    SetStagingFolder(base, staging_usable_ ? staging_dir_ : std::wstring());
}

RepositoryLayout::~RepositoryLayout() { ReleaseStagingFolder(update_dir_); }

// Checked again where it clears, by a handle to the folder: what was seen when the layout was
// built may have been swapped for a link since.
bool RepositoryLayout::ClearStaging() const { return staging_usable_ && ClearStagingFolder(staging_dir_); }

std::vector<std::wstring> RepositoryLayout::DataFolders(const std::wstring& dataRoot) {
    const std::wstring base = dataRoot + kUpdateFolder;
    return {WithoutLastComponent(base),     base,
            base + kInstalledFolder,        base + kRepositoryFolder,
            base + kInfoFolder,             base + kTempFolder,
            base + kStagingFolder,
            base + kSignFolder,             base + kInstallFolder,
            base + kLogFolder};
}

std::wstring RepositoryLayout::LogFilePathUnder(const std::wstring& dataRoot) {
    return dataRoot + kUpdateFolder + kLogFolder + L"\\update_service_log.txt";
}

void RepositoryLayout::CheckFullNameForPath(const std::string& fullName) {
    if (!IsPacketFileName(fullName)) throw basalt::exception("Недопустимое полное имя пакета: " + fullName);
}

namespace {
std::wstring FileIn(const std::wstring& dir, const PacketId& id, const wchar_t* extension) {
    RepositoryLayout::CheckFullNameForPath(id.GetFullName());
    return dir + L"\\" + id.GetFullNameW() + extension;
}
}  // namespace

std::wstring RepositoryLayout::GetSignFilePath(const PacketId& id) const { return FileIn(sign_dir_, id, L".sign"); }

std::wstring RepositoryLayout::GetDownloadFilePath(const PacketId& id) const {
    return FileIn(temp_dir_, id, id.is_delta ? L".delta" : L".msiz");
}

std::wstring RepositoryLayout::GetMsiFilePath(const PacketId& id) const { return FileIn(temp_dir_, id, L".msi"); }
