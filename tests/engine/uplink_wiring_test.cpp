#include <windows.h>

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <vector>

#include "engine_test_support.h"
#include "service_core.h"
#include "update_central.h"
#include "uplink_dispatcher.h"

using enginetest::CopyFileOrThrow;
using enginetest::Fixture;
using testsupport::PathExists;

namespace {

// Whether the dispatcher's packet has ended, and how.
bool Ended(CUpLinkDispatcher& dispatcher, const std::string& key, int& state) {
    return dispatcher.GetPacketState(key, &state, false) && state != UpLinkWaiting && state != UpLinkDownloading;
}

// The dispatcher and downloader of the update server link, run against the engine's real parts:
// the engine object is what they take from the engine.
TEST(UpLinkWiringTest, DispatcherUsesTheEnginesFoldersLogDeltaSizesAndStoredInstallers) {
    enginetest::TestServer server;
    enginetest::Sandbox sandbox;
    sandbox.UseServer(server.url());
    ServiceCore core(sandbox.roots());
    const std::wstring base = sandbox.base();
    CreateDirectoryW((base + L"\\Repository\\Install\\shell").c_str(), nullptr);
    CopyFileOrThrow(Fixture("repo/msi/viewer-1.1.msi"), base + L"\\Repository\\Install\\shell\\viewer-1.1.msi");

    int viewer = UpLinkWaiting, addons = UpLinkWaiting;
    {
        CUpLinkDispatcher dispatcher(&core, 100);
        dispatcher.RequestPacket("viewer-2.0");  // a delta from the stored 1.1
        dispatcher.RequestPacket("addons-0.9");  // no stored installer: the whole packet
        dispatcher.StartThread();
        for (int i = 0; i < 300 && !(Ended(dispatcher, "viewer-2.0", viewer) && Ended(dispatcher, "addons-0.9", addons));
             ++i)
            Sleep(50);
    }
    // Both arrived whole (the download book, which hears of them too, has no request of its own
    // for them and leaves them alone).
    EXPECT_EQ(UpLinkDownloaded, viewer);
    EXPECT_EQ(UpLinkDownloaded, addons);

    // The prepared delta's size went to the synchronisation's map.
    int size = 0;
    ASSERT_TRUE(core.GetUpdateCentral()->GetDeltaSize("viewer-2.0-from-1.1", size));
    EXPECT_EQ(testsupport::ReadFileBytes(Fixture("repo/download/viewer-2.0-from-1.1.delta")).size(),
              static_cast<size_t>(size));
    // The files landed in the engine's folders.
    EXPECT_EQ(testsupport::ReadFileBytes(Fixture("repo/download/viewer-2.0-from-1.1.delta")),
              testsupport::ReadFileBytes(base + L"\\Temp\\viewer-2.0-from-1.1.delta"));
    EXPECT_TRUE(PathExists(base + L"\\Repository\\Sign\\viewer-2.0.sign"));  // of the installer it rebuilds
    EXPECT_EQ(testsupport::ReadFileBytes(Fixture("repo/download/addons-0.9.msiz")),
              testsupport::ReadFileBytes(base + L"\\Temp\\addons-0.9.msiz"));
    EXPECT_TRUE(PathExists(base + L"\\Repository\\Sign\\addons-0.9.sign"));
    // And the dispatcher wrote into this engine's service log, UTF-16 without a byte-order mark.
    const std::wstring text = testsupport::ReadUtf16Text(base + L"\\Log\\update_service_log.txt");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(0u, text.find(L"Пакет добавлен в список для подготовки: viewer-2.0; src_ver=1.1\r\n"));
    EXPECT_NE(std::wstring::npos, text.find(L"addons-0.9"));
}

}  // namespace
