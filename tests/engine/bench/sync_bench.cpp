// Synchronises a fresh client with a test server that lists 2,000 packets and prints the wall
// time of the first and of a second (no-change) synchronisation, and how much of it the
// signature checks take. Run under Wine with the environment of the engine tests (see the
// engine README); prints figures, never fails on them.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

#include "engine_test_support.h"
#include "http_request.h"
#include "info_file.h"
#include "packet_info_storage.h"
#include "service_core.h"
#include "sign_utility.h"
#include "update_central.h"

namespace {

double Now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

bool SyncOnce(UpdateCentral* central, double& seconds) {
    const double start = Now();
    central->StartSync();
    while (central->IsSyncInProgress()) Sleep(1);
    seconds = Now() - start;
    std::vector<std::wstring> list;
    bool failed = true;
    central->GetNewInstallsList(list, failed);
    return !failed;
}

// One pass over every description in the folder: the signature alone, and the whole reader.
void VerifyPass(const std::wstring& dir, const std::string& key, double& signatureSeconds, double& readerSeconds,
                int& files) {
    signatureSeconds = readerSeconds = 0;
    files = 0;
    const std::string narrow(dir.begin(), dir.end());  // the sandbox path is plain ASCII
    for (const std::wstring& name : testsupport::FileNames(dir)) {
        if (name.size() < 5 || name.compare(name.size() - 5, 5, L".info") != 0) continue;
        const std::string path = narrow + "\\" + std::string(name.begin(), name.end());
        double t = Now();
        SignUtility::CSignedFileBase signature(path, key);
        signatureSeconds += Now() - t;
        t = Now();
        UpdateServerLib::CInfoFile info(path, key, false);
        readerSeconds += Now() - t;
        ++files;
    }
}

}  // namespace

int wmain() {
    try {
        enginetest::TestServer server("bench-repo");
        enginetest::Sandbox sandbox;
        sandbox.UseServer(server.url());
        std::unique_ptr<ServiceCore> core(new ServiceCore(sandbox.roots()));
        UpdateCentral* central = core->GetUpdateCentral();

        double first = 0, second = 0;
        const bool ok1 = SyncOnce(central, first);
        const size_t packets = core->GetInfoStorage()->GetServerInfos()->size();
        const int fetches1 = server.CountRequests("POST", "/filteredinfolist");
        const bool ok2 = SyncOnce(central, second);
        const int fetches2 = server.CountRequests("POST", "/filteredinfolist") - fetches1;

        double signature = 0, reader = 0;
        int files = 0;
        VerifyPass(core->GetLayout()->GetInfoDir(), core->GetPublicKey(), signature, reader, files);

        // The transfer alone: the same two requests with nothing done to their replies.
        std::string body;
        for (int i = 0; i < files; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "<req_pkginfo name=\"city%04d\" />\n", i);
            body += line;
        }
        body += "\n";
        double t = Now();
        uint32_t listBytes = HttpRequest::Get(server.url() + L"/infolist", ProxySettings(), nullptr)->GetBodyLength();
        uint32_t infoBytes = HttpRequest::Post(server.url() + L"/filteredinfolist", ProxySettings(), body)->GetBodyLength();
        const double transfer = Now() - t;

        std::printf("packets in the server map:        %zu (sync ok: %s, %s)\n", packets, ok1 ? "yes" : "no",
                    ok2 ? "yes" : "no");
        std::printf("first sync:                       %.3f s (description requests: %d)\n", first, fetches1);
        std::printf("second sync, nothing changed:     %.3f s (description requests: %d)\n", second, fetches2);
        std::printf("one pass over %d descriptions:    signature checks %.3f s, whole reader %.3f s\n", files,
                    signature, reader);
        std::printf("transfer alone (server included): %.3f s for %u + %u bytes\n", transfer, listBytes, infoBytes);
        // The first run reads every description twice (on receipt and when the map is reloaded),
        // the second once (the reload).
        const double own1 = first - transfer - 2 * reader;
        std::printf("first sync:  signature checks %4.1f %%, rest of description reading %4.1f %%, transfer %4.1f %%, "
                    "the engine and the link %4.1f %%\n",
                    100 * 2 * signature / first, 100 * 2 * (reader - signature) / first, 100 * transfer / first,
                    100 * own1 / first);
        std::printf("second sync: signature checks %4.1f %%, rest of description reading %4.1f %%, the rest %4.1f %%\n",
                    100 * signature / second, 100 * (reader - signature) / second, 100 * (second - reader) / second);
        return 0;
    } catch (const std::exception& e) {
        std::printf("benchmark failed: %s\n", e.what());
        return 1;
    }
}
