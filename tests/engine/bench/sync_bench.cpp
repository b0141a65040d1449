// Synchronises a fresh client with a test server that lists ENGINE_BENCH_PACKETS packets (2,000
// unless the build sets another count, -DENGINE_BENCH_PACKETS=N, to show how a synchronisation
// grows) and prints the wall time of the first and of a second (no-change) synchronisation and of
// the first one after a restart of the service (files on disk, map empty), then the first one's
// steps taken one by one outside the engine, to show where the client's time goes, and the two
// floors of a client that keeps one file per description: the files alone, written as the service
// writes a received description, first into an empty folder (as the first synchronisation) and
// then once more over the names that now exist (as the restarted service's first one). Each
// figure is the median of ROUNDS rounds (default 5), every round with a fresh engine and data
// folders. Run under Wine with the environment of the engine tests (see the engine README);
// prints figures, never fails on them.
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
    double filesAlone = 0;      // as many files of the same total size into an empty folder, nothing else done
    double filesReplaced = 0;   // the same names written again, each replacing its file
    bool floorsWritten = false;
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

    // The floors for a client that keeps one file per description: files of the descriptions'
    // average size, each written as the service writes a received description (a StagedFile: made
    // by CreateFreshFile in the small staging folder, written, renamed over its name), on four
    // threads with the names dealt out in turn, as the service's writers take them. The first
    // writes into an empty folder, as a first synchronisation does; the second writes the same
    // names again, each move now replacing a file, as the first synchronisation of a restarted
    // service does.
    {
        const std::wstring floorFolder = folder + L"floor\\";
        CreateDirectoryW(floorFolder.c_str(), nullptr);
        const std::string bytes(reply->GetBodyLength() / std::max<size_t>(1, listed.size()), 'x');
        std::vector<std::wstring> paths;
        for (const std::string& fullName : listed) paths.push_back(floorFolder + base::AnsiToWide(fullName) + L".info");
        std::atomic<size_t> failures(0);
        auto writeAll = [&] {
            const size_t kWriters = 4;
            const double start = Now();
            std::vector<boost::thread> writers;
            for (size_t k = 0; k < kWriters; ++k)
                writers.emplace_back([&, k] {
                    for (size_t i = k; i < paths.size(); i += kWriters) {
                        try {
                            StagedFile file(paths[i]);
                            DWORD written = 0;
                            if (!file.Handle() ||
                                !WriteFile(file.Handle(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
                                written != bytes.size()) {
                                ++failures;
                                continue;
                            }
                            file.Publish();
                        } catch (const std::exception&) {
                            ++failures;
                        }
                    }
                });
            for (boost::thread& writer : writers) writer.join();
            return Now() - start;
        };
        r.filesAlone = writeAll();
        r.filesReplaced = writeAll();
        r.floorsWritten = failures == 0;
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
        for (const Round& r : all)
            ok = ok && r.ok && r.packets == kPackets && r.fetches1 == 1 && r.fetches2 == 0 && r.floorsWritten;
        const double first = median(&Round::first), second = median(&Round::second);
        const double restarted = median(&Round::restarted);
        const double transfer = median(&Round::transfer);
        const double floorNew = median(&Round::filesAlone), floorReplaced = median(&Round::filesReplaced);
        std::printf("medians of %d rounds; every round: %zu packets in the map, one description request in the "
                    "first sync and none in the second, every floor file written: %s\n",
                    rounds, kPackets, ok ? "yes" : "NO");
        std::printf("first sync:                          %.3f s (%.2f x its floor)\n", first, first / floorNew);
        std::printf("  the two requests alone, server included: %.3f s\n", transfer);
        std::printf("  in the client (first sync less that):    %.3f s\n", first - transfer);
        std::printf("second sync, nothing changed:        %.3f s\n", second);
        std::printf("first sync of a restarted service, the files already on disk: %.3f s (%.2f x its floor)\n",
                    restarted, restarted / floorReplaced);
        std::printf("steps of the first sync, one by one:\n");
        std::printf("  check and parse every received description in memory: %.3f s\n", median(&Round::checkInMemory));
        std::printf("  the same, each written to its file:                   %.3f s\n", median(&Round::checkAndWrite));
        std::printf("  reload: every file read, checked and parsed again:    %.3f s\n", median(&Round::reload));
        std::printf("floor of the first sync: %zu files of the same size written alone into an empty folder, four "
                    "threads: %.3f s\n",
                    kPackets, floorNew);
        std::printf("floor of the restarted one: the same names written again, each replacing its file: %.3f s\n",
                    floorReplaced);
        for (size_t i = 0; i < all.size(); ++i)
            std::printf("  round %zu: %zu packets in the map, first %.3f s, second %.3f s, restarted %.3f s, transfer "
                        "%.3f s, floors %.3f s and %.3f s\n",
                        i + 1, all[i].packets, all[i].first, all[i].second, all[i].restarted, all[i].transfer,
                        all[i].filesAlone, all[i].filesReplaced);
        return 0;
    } catch (const std::exception& e) {
        std::printf("benchmark failed: %s\n", e.what());
        return 1;
    }
}
