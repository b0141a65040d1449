// Synchronises a fresh client with a test server that lists ENGINE_BENCH_PACKETS packets (2,000
// unless the build sets another count, -DENGINE_BENCH_PACKETS=N, to show how a synchronisation
// grows) and prints the wall time of the first and of a second (no-change) synchronisation and of
// the first one after a restart of the service (files on disk, map empty), then the first one's
// steps taken one by one outside the engine, to show where the client's time goes. Each figure is
// the median of ROUNDS rounds (default 5), every round with a fresh engine and data folders. Run
// under Wine with the environment of the engine tests (see the engine README); prints figures,
// never fails on them.
//
//   engine_bench.exe [ROUNDS]
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <boost/thread/thread.hpp>
#include <vector>

#include "basalt/fs.h"
#include "base/owners.h"
#include "base/strings.h"
#include "engine_test_support.h"
#include "http_request.h"
#include "info_file.h"
#include "packet_info_storage.h"
#include "service_core.h"
#include "update_central.h"
#include "update_server.h"

#ifndef ENGINE_BENCH_PACKETS
#define ENGINE_BENCH_PACKETS 2000
#endif

namespace {

// As many packets as the build asked the benchmark's repository to list.
constexpr size_t kPackets = ENGINE_BENCH_PACKETS;

double Now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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

struct Round {
    double first = 0, second = 0, restarted = 0;
    double transfer = 0;        // the two requests, their replies taken as bytes (server included)
    double checkInMemory = 0;   // every received description checked and parsed, nothing written
    double checkAndWrite = 0;   // the same, each written to its file
    double reload = 0;          // each file read, checked and parsed again
    double filesAlone = 0;      // as many files of the same total size, nothing else done
    size_t packets = 0;
    int fetches1 = 0, fetches2 = 0;
    bool ok = false;
};

Round RunRound(enginetest::TestServer& server) {
    Round r;
    {
        enginetest::Sandbox sandbox;
        sandbox.UseServer(server.url());
        std::unique_ptr<ServiceCore> core(new ServiceCore(sandbox.roots()));
        UpdateCentral* central = core->GetUpdateCentral();
        const int before = server.CountRequests("POST", "/filteredinfolist");
        const bool ok1 = SyncOnce(central, r.first);
        r.packets = core->GetInfoStorage()->GetServerInfos()->size();
        r.fetches1 = server.CountRequests("POST", "/filteredinfolist") - before;
        const bool ok2 = SyncOnce(central, r.second);
        r.fetches2 = server.CountRequests("POST", "/filteredinfolist") - before - r.fetches1;
        // A restarted service: its map is empty again, the files are on disk.
        core.reset(new ServiceCore(sandbox.roots()));
        const bool ok3 = SyncOnce(core->GetUpdateCentral(), r.restarted);
        r.ok = ok1 && ok2 && ok3 && core->GetInfoStorage()->GetServerInfos()->size() == r.packets;
    }

    enginetest::Sandbox sandbox;
    sandbox.UseServer(server.url());
    std::unique_ptr<ServiceCore> core(new ServiceCore(sandbox.roots()));
    const std::string& key = core->GetPublicKey();
    const std::wstring folder = core->GetLayout()->GetInfoDir() + L"\\";
    ConnectionSettings settings(server.url(), ProxySettings());

    double t = Now();
    const std::vector<std::string> listed = UpdateServerLib::GetInfoList(settings);
    std::string body;
    for (const std::string& fullName : listed)
        body += "<req_pkginfo name=\"" + fullName.substr(0, fullName.find('-')) + "\" />\n";
    body += "\n";
    std::unique_ptr<HttpRequest> reply = HttpRequest::Post(server.url() + L"/filteredinfolist", ProxySettings(), body);
    r.transfer = Now() - t;

    t = Now();
    ReadFilteredInfoList(reply->GetBody(), reply->GetBodyLength(), key, std::wstring());
    r.checkInMemory = Now() - t;
    t = Now();
    ReadFilteredInfoList(reply->GetBody(), reply->GetBodyLength(), key, folder);
    r.checkAndWrite = Now() - t;

    // The floor for a client that keeps one file per description: files of the descriptions'
    // average size written alone into an empty folder, on four threads as the client writes them.
    {
        const std::wstring empty = folder + L"floor\\";
        CreateDirectoryW(empty.c_str(), nullptr);
        const std::string bytes(reply->GetBodyLength() / std::max<size_t>(1, listed.size()), 'x');
        std::atomic<size_t> next(0);
        t = Now();
        std::vector<boost::thread> writers;
        for (int k = 0; k < 4; ++k)
            writers.emplace_back([&] {
                for (size_t i; (i = next++) < listed.size();) {
                    base::UniqueFileHandle file(CreateFileW((empty + base::AnsiToWide(listed[i]) + L".info").c_str(), GENERIC_WRITE,
                                                            0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
                    DWORD written = 0;
                    WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
                }
            });
        for (boost::thread& writer : writers) writer.join();
        r.filesAlone = Now() - t;
    }

    t = Now();
    const std::string narrow = base::WideToAnsi(folder);
    for (const _finddata64i32_t& f : EnumFiles::EnumSubFiles(narrow + "*.info", EnumFiles::FilesOnly))
        UpdateServerLib::CInfoFile info(narrow + f.name, key, false);
    r.reload = Now() - t;
    return r;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const int rounds = argc > 1 ? _wtoi(argv[1]) : 5;
    try {
        enginetest::TestServer server("bench-repo");
        std::vector<Round> all;
        for (int i = 0; i < rounds; ++i) all.push_back(RunRound(server));
        auto median = [&](double Round::*field) {
            std::vector<double> v;
            for (const Round& r : all) v.push_back(r.*field);
            return Median(v);
        };
        bool ok = true;
        for (const Round& r : all) ok = ok && r.ok && r.packets == kPackets && r.fetches1 == 1 && r.fetches2 == 0;
        const double first = median(&Round::first), second = median(&Round::second);
        const double transfer = median(&Round::transfer);
        std::printf("medians of %d rounds; every round: %zu packets in the map, one description request in the "
                    "first sync and none in the second: %s\n",
                    rounds, kPackets, ok ? "yes" : "NO");
        std::printf("first sync:                          %.3f s\n", first);
        std::printf("  the two requests alone, server included: %.3f s\n", transfer);
        std::printf("  in the client (first sync less that):    %.3f s\n", first - transfer);
        std::printf("second sync, nothing changed:        %.3f s\n", second);
        std::printf("first sync of a restarted service, the files already on disk: %.3f s\n",
                    median(&Round::restarted));
        std::printf("steps of the first sync, one by one:\n");
        std::printf("  check and parse every received description in memory: %.3f s\n", median(&Round::checkInMemory));
        std::printf("  the same, each written to its file:                   %.3f s\n", median(&Round::checkAndWrite));
        std::printf("  reload: every file read, checked and parsed again:    %.3f s\n", median(&Round::reload));
        std::printf("the floor: %zu files of the same size written alone into an empty folder, four threads: %.3f s\n",
                    kPackets, median(&Round::filesAlone));
        for (size_t i = 0; i < all.size(); ++i)
            std::printf("  round %zu: %zu packets in the map, first %.3f s, second %.3f s, restarted %.3f s, transfer %.3f s\n",
                        i + 1, all[i].packets, all[i].first, all[i].second, all[i].restarted, all[i].transfer);
        return 0;
    } catch (const std::exception& e) {
        std::printf("benchmark failed: %s\n", e.what());
        return 1;
    }
}
