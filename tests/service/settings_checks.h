// What a settings object that a client holds says about the servers and the proxy, checked the
// same way by the tests that host the service's objects and by those that talk to Tannix.exe.
#pragma once
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "base/owners.h"
#include "TannixLib.h"
#include "bstr_array.h"

namespace servicetest {

// The alternative servers read back exactly, and the proxy host. Fatal failures end this call
// only: call it under ASSERT_NO_FATAL_FAILURE.
inline void ExpectServersAndProxyHost(IVeskUpdateConfig* settings, const std::vector<std::wstring>& servers,
                                      const std::wstring& proxyHost) {
    base::UniqueSafeArray read;
    ASSERT_EQ(S_OK, settings->get_CustomServers(read.put()));
    ASSERT_TRUE(read);
    EXPECT_EQ(servers, platform::ReadBstrArray(read.get()));
    base::UniqueBstr host;
    ASSERT_EQ(S_OK, settings->get_CustomProxyServer(host.put()));
    EXPECT_STREQ(proxyHost.c_str(), host.get());
}

}  // namespace servicetest
