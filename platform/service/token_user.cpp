/*
 * Reads the user SID of a token in two GetTokenInformation calls, the first only for the size and
 * the second for the data, and returns a copy of the SID's bytes.
 */
#include "token_user.h"

namespace platform {

std::vector<BYTE> TokenUserSid(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    // The SID points into buffer, which is freed on return, so its GetLengthSid bytes are copied
    // out.
    return std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + ::GetLengthSid(sid));
}

}  // namespace platform
