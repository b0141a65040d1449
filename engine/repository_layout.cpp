#include "repository_layout.h"

#include <windows.h>
#include <shlobj.h>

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

    const std::wstring base = (roots.data_root.empty() ? CommonAppData() : roots.data_root) + L"\\Orvan\\OrvanUpdate";
    info_dir_ = base + L"\\Repository\\Info";
    temp_dir_ = base + L"\\Temp";
    sign_dir_ = base + L"\\Repository\\Sign";
    install_dir_ = base + L"\\Repository\\Install";
    log_dir_ = base + L"\\Log";
    log_file_path_ = log_dir_ + L"\\update_service_log.txt";
    installed_dir_ = base + L"\\Installed";

    for (const std::wstring* dir : {&installed_dir_, &info_dir_, &temp_dir_, &sign_dir_, &install_dir_, &log_dir_}) {
        if (!FileExists(*dir)) CreateDirectoryRecursive(*dir);
    }
}

void RepositoryLayout::CheckFullNameForPath(const std::string& fullName) {
    if (fullName.empty() || !IsSafeNamePart(fullName)) throw basalt::exception("Недопустимое полное имя пакета: " + fullName);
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
