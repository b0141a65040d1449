#include "folder_security.h"

#include <aclapi.h>
#include <sddl.h>

#include "platform/com/com_owners.h"
#include "token_user.h"

namespace platform {

namespace {

HRESULT LastError() { return HRESULT_FROM_WIN32(::GetLastError()); }

// SYSTEM, the Administrators and the user this process runs as (the service's own account; the
// tester under a test): a folder that one of them owns was made by us or by an administrator.
HRESULT IsOwnOwner(PSID owner, bool& own) {
    own = false;
    for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD size = sizeof(sid);
        if (!::CreateWellKnownSid(type, nullptr, sid, &size)) return LastError();
        if (::EqualSid(owner, sid)) {
            own = true;
            return S_OK;
        }
    }
    base::UniqueToken token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return LastError();
    std::vector<BYTE> user = TokenUserSid(token.get());
    if (user.empty()) return LastError();
    own = ::EqualSid(owner, user.data()) != FALSE;
    return S_OK;
}

// Renames the folder out of the way, under a name that is not taken yet.
HRESULT MoveAside(const std::wstring& path) {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    const unsigned long long stamp = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    for (unsigned attempt = 0; attempt < 8; ++attempt) {
        const std::wstring aside = path + L".foreign-" + std::to_wstring(stamp + attempt);
        if (::MoveFileExW(path.c_str(), aside.c_str(), 0)) return S_OK;
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return HRESULT_FROM_WIN32(error);
    }
    return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
}

}  // namespace

std::vector<BYTE> MakeProtectedFolderDescriptor() {
    // P: protected, AI: entries inherited below; OICI: to subfolders and files.
    // 0x1200a9 = FILE_GENERIC_READ | FILE_GENERIC_EXECUTE.
    static const wchar_t kSddl[] = L"O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)";
    PSECURITY_DESCRIPTOR raw = nullptr;
    ULONG size = 0;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kSddl, SDDL_REVISION_1, &raw, &size))
        return std::vector<BYTE>();
    base::UniqueLocalMem owner(raw);
    const BYTE* bytes = static_cast<const BYTE*>(raw);
    return std::vector<BYTE>(bytes, bytes + size);
}

HRESULT CreateProtectedFolder(const std::wstring& path) {
    std::vector<BYTE> descriptor = MakeProtectedFolderDescriptor();
    if (descriptor.empty()) return LastError();
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted) ||
        !::GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted))
        return LastError();
    if (!present || dacl == nullptr || owner == nullptr) return HRESULT_FROM_WIN32(ERROR_INVALID_SECURITY_DESCR);

    // What stands at the path may change while we look: someone creates it between our look and
    // our creation, or a foreign folder has just been moved away. A few rounds settle it.
    for (int round = 0; round < 4; ++round) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            // A missing parent is a failure, not something to create here.
            if (::GetLastError() != ERROR_FILE_NOT_FOUND) return LastError();
            SECURITY_ATTRIBUTES security = {sizeof(security), descriptor.data(), FALSE};
            if (::CreateDirectoryW(path.c_str(), &security)) return S_OK;
            if (::GetLastError() != ERROR_ALREADY_EXISTS) return LastError();
            continue;
        }
        // Wine opens the target of a symbolic link even when asked for the link itself, and then
        // every setting and every rename reaches the target: only these attributes, read by path,
        // show the link there.
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return HRESULT_FROM_WIN32(kReparsePointRefused);
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return HRESULT_FROM_WIN32(ERROR_DIRECTORY);
        {
            // The checks and the settings concern the very object opened here, not whatever the
            // path names a moment later.
            base::UniqueFileHandle folder(::CreateFileW(
                path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            if (!folder) return LastError();
            FILE_ATTRIBUTE_TAG_INFO tag = {};
            if (!::GetFileInformationByHandleEx(folder.get(), FileAttributeTagInfo, &tag, sizeof(tag))) return LastError();
            if (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return HRESULT_FROM_WIN32(kReparsePointRefused);
            if (!(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return HRESULT_FROM_WIN32(ERROR_DIRECTORY);

            PSID current = nullptr;
            PSECURITY_DESCRIPTOR raw = nullptr;
            DWORD error = ::GetSecurityInfo(folder.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &current, nullptr,
                                            nullptr, nullptr, &raw);
            if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
            base::UniqueLocalMem held(raw);
            bool own = false;
            const HRESULT hr = IsOwnOwner(current, own);
            if (FAILED(hr)) return hr;
            if (own) {
                error = ::SetSecurityInfo(folder.get(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                              PROTECTED_DACL_SECURITY_INFORMATION,
                                          owner, nullptr, dacl, nullptr);
                return HRESULT_FROM_WIN32(error);
            }
        }
        // Someone else's: its owner could grant itself access again whatever list it carried.
        const HRESULT hr = MoveAside(path);
        if (FAILED(hr)) return hr;
    }
    return HRESULT_FROM_WIN32(ERROR_RETRY);
}

}  // namespace platform
