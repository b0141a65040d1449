// The user a token stands for, as the service compares owners and callers.
#pragma once
#include <windows.h>

#include <vector>

namespace platform {

// The bytes of the token's user SID (TokenUser), or empty when they cannot be read; GetLastError
// then tells why. The token needs TOKEN_QUERY.
std::vector<BYTE> TokenUserSid(HANDLE token);

}  // namespace platform
