// How a request body fares against a server that reads it slowly, with the service's own limits
// (the floor of 1 KB/s over 2 minutes and the 10 s wait of each send and receive). Not a test: run
// by tools/testserver/slow_request_probe.sh, which starts the test update server.
//
// First it measures how much a client can hand to the socket while the server reads nothing: the
// send buffer of the client and the receive window of the server together. Those bytes leave the
// client at once and are read by the server only later; while the server drains them the client
// sees nothing move and waits for the head, and a wait longer than 10 s fails. Then it sends a
// body of SIZE_MB with HttpRequest::Post at each RATE (KB/s the server reads) and tells how the
// request ended.
//
//   slow_request_probe.exe STATE_DIR PORT SIZE_MB RATE_KB...
#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/exception.h"
#include "http_request.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The test server's knobs; it reads them again at every request.
void SetRoute(const std::string& state, const std::string& knobs) {
    static int id = 0;
    std::ofstream out(state + "\\control.json", std::ios::binary | std::ios::trunc);
    out << "{\"id\": " << ++id << ", \"routes\": {\"/probe\": {\"status\": 200, \"body\": \"ok\", " << knobs << "}}}";
}

// Bytes a non-blocking socket takes before it would block, and again within the next 2 s, while
// the server has read one byte of the body and sleeps.
void MeasureInFlight(const std::string& state, int port) {
    SetRoute(state, "\"read_throttle_ms\": 600000, \"read_chunk_size\": 1");
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::printf("connect failed: %d\n", WSAGetLastError());
        return;
    }
    int sndbuf = 0, len = sizeof sndbuf;
    getsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&sndbuf), &len);
    const std::string head = "POST /probe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000000\r\n\r\n";
    send(s, head.data(), static_cast<int>(head.size()), 0);
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    const std::string block(4096, 'x');
    long long total = 0, atFirstBlock = -1;
    const auto start = std::chrono::steady_clock::now();
    while (Seconds(start) < 2.0) {
        const int n = send(s, block.data(), static_cast<int>(block.size()), 0);
        if (n > 0) {
            total += n;
            continue;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK) break;
        if (atFirstBlock < 0) atFirstBlock = total;
        Sleep(10);
    }
    std::printf("in flight: SO_SNDBUF %d; %lld bytes taken before the first would-block, %lld within 2 s\n", sndbuf,
                atFirstBlock, total);
    closesocket(s);
}

void PostAtRate(const std::string& state, int port, int sizeMb, int rateKb) {
    // Pieces of 4 KB, a pause after each that gives the rate.
    const int pauseMs = std::max(1, 4 * 1000 / rateKb);
    SetRoute(state, "\"read_throttle_ms\": " + std::to_string(pauseMs) + ", \"read_chunk_size\": 4096");
    const std::string body(static_cast<size_t>(sizeMb) << 20, 'y');
    const std::wstring url = L"http://127.0.0.1:" + std::to_wstring(port) + L"/probe";
    std::string outcome = "200 OK";
    const auto start = std::chrono::steady_clock::now();
    try {
        HttpRequest::Post(url, ProxySettings(), body);
    } catch (const std::exception& e) {
        outcome = e.what();
    }
    const double seconds = Seconds(start);
    std::printf("%d MB read at %d KB/s (%.0f KB/s measured): %.1f s, %s\n", sizeMb, rateKb,
                body.size() / 1024.0 / seconds, seconds, outcome.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 5) {
        std::printf("usage: slow_request_probe.exe STATE_DIR PORT SIZE_MB RATE_KB...\n");
        return 2;
    }
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    std::wstring wideState = argv[1];
    const std::string state(wideState.begin(), wideState.end());
    const int port = _wtoi(argv[2]);
    const int sizeMb = _wtoi(argv[3]);
    MeasureInFlight(state, port);
    std::fflush(stdout);
    for (int i = 4; i < argc; ++i) {
        PostAtRate(state, port, sizeMb, _wtoi(argv[i]));
        std::fflush(stdout);
    }
    return 0;
}
