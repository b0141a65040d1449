#include "com_security.h"

#include <objbase.h>
#include <sddl.h>

#include "base/owners.h"

namespace platform {

std::vector<BYTE> MakeLocalCallersDescriptor() {
    // COM_RIGHTS_EXECUTE | COM_RIGHTS_EXECUTE_LOCAL (0x3): local calls only; without
    // COM_RIGHTS_EXECUTE_REMOTE a caller from another machine is refused even when it belongs to
    // one of the groups. SY = LocalSystem, BA = Administrators, IU = interactive users.
    static const wchar_t kSddl[] = L"O:BAG:BAD:(A;;0x3;;;SY)(A;;0x3;;;BA)(A;;0x3;;;IU)";
    base::UniqueLocalMem descriptor;
    ULONG size = 0;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kSddl, SDDL_REVISION_1, &raw, &size))
        return std::vector<BYTE>();
    descriptor.reset(raw);
    const BYTE* bytes = static_cast<const BYTE*>(raw);
    return std::vector<BYTE>(bytes, bytes + size);
}

HRESULT InitializeLocalCallersSecurity() {
    std::vector<BYTE> descriptor = MakeLocalCallersDescriptor();
    if (descriptor.empty()) return HRESULT_FROM_WIN32(::GetLastError());
    return ::CoInitializeSecurity(
        descriptor.data(),
        -1, nullptr,                    // authentication services: whatever the machine offers
        nullptr,
        RPC_C_AUTHN_LEVEL_PKT_PRIVACY,  // every call authenticated, signed and sealed
        RPC_C_IMP_LEVEL_IDENTIFY,       // the service may learn who calls, never act as the caller
        nullptr,
        EOAC_DISABLE_AAA |              // never start another server under this account for a caller
            EOAC_NO_CUSTOM_MARSHAL,     // no foreign unmarshaller code inside a LocalSystem process
        nullptr);
}

}  // namespace platform
