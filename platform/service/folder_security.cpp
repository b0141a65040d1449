#include "folder_security.h"

#include <aclapi.h>
#include <sddl.h>

#include "../com/owners.h"

namespace platform {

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
    if (descriptor.empty()) return HRESULT_FROM_WIN32(::GetLastError());
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), descriptor.data(), FALSE};
    if (::CreateDirectoryW(path.c_str(), &attributes)) return S_OK;
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS) return HRESULT_FROM_WIN32(error);
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return HRESULT_FROM_WIN32(ERROR_DIRECTORY);

    // Made before us, maybe by someone else: take it over and put our list on it.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    ::GetSecurityDescriptorDacl(descriptor.data(), &present, &dacl, &defaulted);
    ::GetSecurityDescriptorOwner(descriptor.data(), &owner, &defaulted);
    std::wstring mutablePath = path;
    const DWORD result = ::SetNamedSecurityInfoW(&mutablePath[0], SE_FILE_OBJECT,
                                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                                     PROTECTED_DACL_SECURITY_INFORMATION,
                                                 owner, nullptr, dacl, nullptr);
    return HRESULT_FROM_WIN32(result);
}

}  // namespace platform
