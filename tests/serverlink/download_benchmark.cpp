// Download throughput on the loopback: UpdateServerLib::DownloadFile against a bare Winsock loop
// with the same reads (up to kBodyReadBlock bytes each), both writing the body to a file, and the
// process's peak working set. Not a test: run by tools/testserver/benchmark.sh, which starts the
// test update server.
//
//   download_benchmark.exe PORT SIZE_MB [ROUNDS [--nul]]
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "basalt/fs.h"
#include "base/owners.h"
#include "http_request.h"
#include "update_server.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double PeakWorkingSetMB() {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters.PeakWorkingSetSize / (1024.0 * 1024.0);
}

// With --nul both clients write to the null device: the figures then leave the disk out.
bool g_toNul = false;

// Each client writes a file that does not exist yet and removes it after the round: a write over
// an earlier round's file also waits for that file's data still on its way to the disk, a cost
// that would swing from one round to the next.
std::wstring TempFile(const wchar_t* name) {
    if (g_toNul) return L"NUL";
    wchar_t dir[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, dir);
    const std::wstring path = std::wstring(dir) + name;
    DeleteFileW(path.c_str());  // a leftover of a run that was stopped
    return path;
}

// The least a client can do: one GET, recv calls of the size DownloadFile asks for, every body
// byte written to a file as DownloadFile makes and writes its own: CreateFreshFile (CREATE_NEW)
// with the same access and sharing, one WriteFile per recv. CREATE_ALWAYS would cost what
// DownloadFile does not pay: Wine truncates even a new file opened so, and ext4 then writes it
// out at its close.
long long BareLoop(int port, const std::string& remote, const std::wstring& path) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    std::string request = "GET /download/" + remote + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(s, request.data(), static_cast<int>(request.size()), 0);
    const base::UniqueFileHandle file(
        CreateFreshFile(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));
    std::vector<char> block(UpdateServerLib::kBodyReadBlock);
    char* buf = block.data();
    std::string head;
    long long expected = -1, body = 0;
    for (;;) {
        int n = recv(s, buf, static_cast<int>(block.size()), 0);
        if (n <= 0) break;
        const char* data = buf;
        if (expected < 0) {
            head.append(buf, n);
            size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            size_t cl = head.find("Content-Length: ");
            expected = cl == std::string::npos ? 0 : std::atoll(head.c_str() + cl + 16);
            data = head.data() + end + 4;
            n = static_cast<int>(head.size() - end - 4);
        }
        DWORD written = 0;
        if (n > 0) WriteFile(file.get(), data, n, &written, nullptr);
        body += n;
        if (body >= expected) break;
    }
    closesocket(s);
    return body;
}


struct Run {
    double seconds = 0;
    long long bytes = 0;
};

// Counts what the hook saw; without a file to measure, the body is that less the test server's
// header (synthetic-<size>.bin gives size).
class Counter : public UpdateServerLib::IDataRecvListener {
public:
    bool OnDataReceived(int bytes) override {
        total += bytes;
        return true;
    }
    long long total = 0;
};

Run Ours(const ConnectionSettings& settings, const std::string& remote) {
    Counter counter;
    std::wstring path = TempFile(L"orvan-bench-ours.bin");
    auto start = std::chrono::steady_clock::now();
    UpdateServerLib::DownloadFile(settings, remote, path, &counter);
    Run run;
    run.seconds = Seconds(start);
    WIN32_FILE_ATTRIBUTE_DATA attributes = {};
    GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes);
    run.bytes = (static_cast<long long>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
    if (g_toNul) {
        std::string header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             remote.substr(10, remote.size() - 14) + "\r\n\r\n";
        run.bytes = counter.total - static_cast<long long>(header.size());
    }
    else DeleteFileW(path.c_str());
    return run;
}

Run Bare(int port, const std::string& remote) {
    std::wstring path = TempFile(L"orvan-bench-bare.bin");
    auto start = std::chrono::steady_clock::now();
    Run run;
    run.bytes = BareLoop(port, remote, path);
    run.seconds = Seconds(start);
    if (!g_toNul) DeleteFileW(path.c_str());
    return run;
}


double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

// download_benchmark.exe PORT SIZE_MB [ROUNDS [--nul]]: the two clients take turns, the order swapped
// every round. The machine's load changes between rounds, seldom within one, so each round's
// ratio is taken and the median of those is the figure.
int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: download_benchmark PORT SIZE_MB [ROUNDS [--nul]]\n");
        return 2;
    }
    int port = _wtoi(argv[1]);
    long long size = _wtoi64(argv[2]) * 1024 * 1024;
    int rounds = argc > 3 ? _wtoi(argv[3]) : 7;
    g_toNul = argc > 4 && std::wstring(argv[4]) == L"--nul";
    std::string remote = "synthetic-" + std::to_string(size) + ".bin";
    ConnectionSettings settings(L"http://127.0.0.1:" + std::to_wstring(port), ProxySettings());
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    double mb = size / (1024.0 * 1024.0);

    std::vector<double> ours, bare, ratios;
    bool complete = true;
    for (int round = 0; round < rounds; ++round) {
        Run a, b;
        if (round % 2 == 0) {
            a = Ours(settings, remote);
            b = Bare(port, remote);
        } else {
            b = Bare(port, remote);
            a = Ours(settings, remote);
        }
        complete = complete && a.bytes == size && b.bytes == size;
        ours.push_back(mb / a.seconds);
        bare.push_back(mb / b.seconds);
        ratios.push_back(b.seconds / a.seconds);
        std::printf("  round %d: DownloadFile %.1f MB/s, bare Winsock loop %.1f MB/s, ratio %.2f\n", round + 1,
                    ours.back(), bare.back(), ratios.back());
    }
    std::printf("size %.0f MB, median of %d rounds: DownloadFile %.1f MB/s, bare Winsock loop %.1f MB/s, "
                "ratio %.2f; peak working set %.1f MB%s\n",
                mb, rounds, Median(ours), Median(bare), Median(ratios), PeakWorkingSetMB(),
                complete ? "" : " (A TRANSFER WAS INCOMPLETE)");
    return complete ? 0 : 1;
}
