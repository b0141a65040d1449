// The request layer against the test update server on 127.0.0.1.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <boost/thread/thread.hpp>

#include "base/owners.h"
#include "base/exception.h"
#include "base/strings.h"
#include "http_request.h"
#include "test_server.h"
#include "testsupport.h"
#include "update_server.h"

using namespace serverlinktest;
using UpdateServerLib::FileWriteListener;
using UpdateServerLib::IDataRecvListener;

namespace {

const std::string kCannotRequest = "Не могу запросить URL";
const std::string kRequestError = "Ошибка при запросе";

// The message of the basalt::exception that fn throws, "" when it throws none.
std::string FailureOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const basalt::exception& e) {
        return e.what();
    }
    return "";
}

// Which of the two failures a message is, without the cause that follows it.
std::string KindOf(const std::string& failure) {
    for (const std::string& kind : {kCannotRequest, kRequestError})
        if (failure.compare(0, kind.size() + 2, kind + ": ") == 0) return kind;
    return failure;
}
std::string FailureKindOf(const std::function<void()>& fn) { return KindOf(FailureOf(fn)); }

std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xFF);
    return s;
}

// What the test server sends ahead of a file of n bytes.
std::string FileHeader(size_t n) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
}

class CountingListener : public IDataRecvListener {
public:
    bool OnDataReceived(int bytes) override {
        reads.push_back(bytes);
        if (throwAt && static_cast<int>(reads.size()) == throwAt) throw std::runtime_error("listener fails");
        return !stopAt || static_cast<int>(reads.size()) < stopAt;
    }
    long long Total() const {
        long long t = 0;
        for (int r : reads) t += r;
        return t;
    }
    std::vector<int> reads;
    int stopAt = 0;
    int throwAt = 0;
};

// Watches the receive buffer each time the hook runs.
class BufferWatchingListener : public FileWriteListener {
public:
    using FileWriteListener::FileWriteListener;
    bool OnDataReceivedInternal(HttpRequest& request, int bytes) override {
        largestBuffer = std::max(largestBuffer, request.Client().BufferedBody().size());
        return FileWriteListener::OnDataReceivedInternal(request, bytes);
    }
    size_t largestBuffer = 0;
};

// Streams url into path the way a download does.
void StreamTo(const std::wstring& url, const std::wstring& path, IDataRecvListener* outer,
              const ProxySettings& proxy = ProxySettings()) {
    FileWriteListener listener(path, outer);
    std::unique_ptr<HttpRequest> request = HttpRequest::Get(url, proxy, &listener);
    listener.Flush(*request);
}

class HttpRequestTest : public ServerTest {};

TEST_F(HttpRequestTest, GetHoldsTheWholeReplyAndSendsOnlyTheHost) {
    std::string body = Bytes(300000);  // NUL bytes included
    server.SetControl("\"routes\": {\"/blob\": {\"body_hex\": \"" + Hex(body) + "\"}}");
    std::unique_ptr<HttpRequest> request = HttpRequest::Get(server.BaseUrl() + L"/blob", ProxySettings(), nullptr);
    ASSERT_EQ(body.size(), request->GetBodyLength());
    EXPECT_EQ(body, std::string(request->GetBody(), request->GetBodyLength()));

    auto requests = Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("GET", requests[0].method);
    EXPECT_EQ("/blob", requests[0].target);
    // A direct request names the host without its port.
    EXPECT_EQ("127.0.0.1", requests[0].Header("Host"));
    EXPECT_EQ("", requests[0].Header("Content-Length"));
    EXPECT_EQ("", requests[0].body);
}

TEST_F(HttpRequestTest, PostSendsTheBodyWithLengthTypeAndHostInThatOrder) {
    std::string body = Bytes(10000) + "<req_prepare pkg=\"просмотр-1.0\" />\n\n";
    server.SetControl("\"routes\": {\"/p\": {\"body\": \"done\"}}");
    std::unique_ptr<HttpRequest> request = HttpRequest::Post(server.BaseUrl() + L"/p", ProxySettings(), body);
    EXPECT_EQ("done", std::string(request->GetBody(), request->GetBodyLength()));

    auto requests = Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    EXPECT_EQ(body, requests[0].body);
    EXPECT_EQ(0u, requests[0].headers.find("Content-Length: " + std::to_string(body.size()) +
                                           "\r\nContent-Type: text/plain\r\nHost: 127.0.0.1\r\n"))
        << requests[0].headers;
}

struct StatusCase {
    const char* method;
    int status;
    const char* extra;  // JSON members added to the route
    std::string failure;
    size_t exchanges;
};

// The failure names the status with the server's text for it.
TEST_F(HttpRequestTest, StatusesDecideBetweenTheTwoFailuresAndRedirects) {
    const StatusCase cases[] = {
        {"GET", 404, "", kRequestError + ": HTTP 404 Not Found", 1},
        {"GET", 500, "", kRequestError + ": HTTP 500 Internal Server Error", 1},
        {"GET", 204, "", kRequestError + ": HTTP 204 No Content", 1},
        // A GET never follows a redirect.
        {"GET", 302, ", \"headers\": [[\"Location\", \"/t\"]]", kRequestError + ": HTTP 302 Found", 1},
        {"GET", 301, ", \"headers\": [[\"Location\", \"/t\"]]", kRequestError + ": HTTP 301 Moved Permanently", 1},
        {"POST", 404, "", kCannotRequest + ": HTTP 404 Not Found", 1},
        {"POST", 500, "", kCannotRequest + ": HTTP 500 Internal Server Error", 1},
        {"POST", 401, "", kCannotRequest + ": HTTP 401 Unauthorized", 1},
        {"POST", 407, "", kCannotRequest + ": HTTP 407 Proxy Authentication Required", 1},
        {"POST", 400, "", kCannotRequest + ": HTTP 400 Bad Request", 1},
        // Accepted by the POST, but only 200 is success.
        {"POST", 204, "", kRequestError + ": HTTP 204 No Content", 1},
        {"POST", 206, "", kRequestError + ": HTTP 206 Partial Content", 1},
        {"POST", 304, "", kRequestError + ": HTTP 304 Not Modified", 1},
        // A POST follows 301, 302 and 303 to the Location, which answers 200.
        {"POST", 301, ", \"headers\": [[\"Location\", \"/t\"]]", "", 2},
        {"POST", 302, ", \"headers\": [[\"Location\", \"/t\"]]", "", 2},
        {"POST", 303, ", \"headers\": [[\"Location\", \"http://127.0.0.1:PORT/t\"]]", "", 2},
        {"POST", 302, "", kCannotRequest + ": HTTP 302 Found без Location", 1},  // nowhere to go
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) + c.extra);
        std::string extra = c.extra;
        size_t port = extra.find("PORT");
        if (port != std::string::npos) extra.replace(port, 4, std::to_string(server.Port()));
        server.SetControl("\"routes\": {\"/s\": {\"status\": " + std::to_string(c.status) + ", \"body\": \"page\"" +
                          extra + "}, \"/t\": {\"body\": \"moved here\"}}");
        size_t mark = server.LogSize();
        std::unique_ptr<HttpRequest> request;
        std::string failure = FailureOf([&] {
            request = std::string(c.method) == "GET"
                          ? HttpRequest::Get(server.BaseUrl() + L"/s", ProxySettings(), nullptr)
                          : HttpRequest::Post(server.BaseUrl() + L"/s", ProxySettings(), "payload");
        });
        EXPECT_EQ(c.failure, failure);
        auto requests = server.RequestsSince(mark);
        ASSERT_EQ(c.exchanges, requests.size());
        if (c.exchanges == 2) {
            EXPECT_EQ("/t", requests[1].target);
            EXPECT_EQ("POST", requests[1].method);
            EXPECT_EQ("payload", requests[1].body);
            EXPECT_EQ("moved here", std::string(request->GetBody(), request->GetBodyLength()));
        }
    }
}

TEST_F(HttpRequestTest, PostRedirectLoopEnds) {
    server.SetControl("\"routes\": {\"/loop\": {\"status\": 302, \"headers\": [[\"Location\", \"/loop\"]]}}");
    EXPECT_EQ(kCannotRequest, FailureKindOf([&] { HttpRequest::Post(server.BaseUrl() + L"/loop", ProxySettings(), "x"); }));
    size_t n = Requests().size();
    EXPECT_GT(n, 2u);
    EXPECT_LE(n, 11u);
}

TEST_F(HttpRequestTest, StreamedDownloadCountsEveryReadAndKeepsOneBlock) {
    testsupport::TempDir dir;
    std::string expected = server.RepoFile(L"download\\viewer-2.0.msiz");
    CountingListener counter;
    BufferWatchingListener listener(dir.file(L"f.msiz"), &counter);
    std::unique_ptr<HttpRequest> request =
        HttpRequest::Get(server.BaseUrl() + L"/download/viewer-2.0.msiz", ProxySettings(), &listener);
    listener.Flush(*request);
    EXPECT_EQ(expected.size(), request->GetBodyLength());
    request.reset();

    EXPECT_EQ(expected, testsupport::ReadFileBytes(dir.file(L"f.msiz")));
    // Status line and headers are counted as well as the body.
    EXPECT_EQ(static_cast<long long>(FileHeader(expected.size()).size() + expected.size()), counter.Total());
    ASSERT_FALSE(counter.reads.empty());
    EXPECT_LE(counter.reads.front(), static_cast<int>(UpdateServerLib::kHeaderReadBlock));
    EXPECT_LE(*std::max_element(counter.reads.begin(), counter.reads.end()),
              static_cast<int>(UpdateServerLib::kBodyReadBlock));
    EXPECT_LE(listener.largestBuffer, UpdateServerLib::kBodyReadBlock);
}

TEST_F(HttpRequestTest, OnlyStreamedRepliesMayBeLarge) {
    const std::wstring url = server.BaseUrl() + L"/download/synthetic-70000000.bin";
    EXPECT_EQ(kCannotRequest, FailureKindOf([&] { HttpRequest::Get(url, ProxySettings(), nullptr); }));

    testsupport::TempDir dir;
    CountingListener counter;
    StreamTo(url, dir.file(L"big"), &counter);
    WIN32_FILE_ATTRIBUTE_DATA attributes = {};
    ASSERT_TRUE(GetFileAttributesExW(dir.file(L"big").c_str(), GetFileExInfoStandard, &attributes));
    EXPECT_EQ(70000000u, attributes.nFileSizeLow);
    EXPECT_EQ(static_cast<long long>(FileHeader(70000000).size() + 70000000), counter.Total());
}

TEST_F(HttpRequestTest, BodyFormsReachTheFileDecoded) {
    std::string expected = server.RepoFile(L"download\\viewer-1.1.msiz");
    const char* knobs[] = {
        "{\"chunked\": true, \"chunk_size\": 777}",
        "{\"chunked\": true, \"chunk_size\": 5000}",
        "{\"no_length\": true}",  // body until the connection closes
    };
    for (const char* k : knobs) {
        SCOPED_TRACE(k);
        testsupport::TempDir dir;
        server.SetControl(std::string("\"routes\": {\"/download/viewer-1.1.msiz\": ") + k + "}");
        StreamTo(server.BaseUrl() + L"/download/viewer-1.1.msiz", dir.file(L"f"), nullptr);
        EXPECT_EQ(expected, testsupport::ReadFileBytes(dir.file(L"f")));
    }

    // A chunked reply held in memory is decoded too.
    std::string plain;
    {
        auto request = HttpRequest::Get(server.BaseUrl() + L"/infolist", ProxySettings(), nullptr);
        plain.assign(request->GetBody(), request->GetBodyLength());
    }
    server.SetControl("\"routes\": {\"/infolist\": {\"chunked\": true, \"chunk_size\": 10}}");
    auto request = HttpRequest::Get(server.BaseUrl() + L"/infolist", ProxySettings(), nullptr);
    EXPECT_EQ(plain, std::string(request->GetBody(), request->GetBodyLength()));
    EXPECT_NE(std::string::npos, plain.find("viewer-2.0"));
}

TEST_F(HttpRequestTest, StreamedDownloadFileOutcomes) {
    testsupport::TempDir dir;
    // An empty body leaves an empty file.
    server.SetControl("\"routes\": {\"/empty\": {\"body\": \"\"}}");
    StreamTo(server.BaseUrl() + L"/empty", dir.file(L"empty"), nullptr);
    ASSERT_TRUE(testsupport::PathExists(dir.file(L"empty")));
    EXPECT_EQ("", testsupport::ReadFileBytes(dir.file(L"empty")));

    // A folder that does not exist: the request succeeds and no file appears.
    server.SetControl("");
    StreamTo(server.BaseUrl() + L"/download/viewer-1.0.sign", dir.file(L"missing\\f.sign"), nullptr);
    EXPECT_FALSE(testsupport::PathExists(dir.file(L"missing\\f.sign")));

    // An error page goes into the file.
    server.SetControl("\"routes\": {\"/gone\": {\"status\": 404, \"body\": \"no such file\"}}");
    EXPECT_EQ(kRequestError, FailureKindOf([&] { StreamTo(server.BaseUrl() + L"/gone", dir.file(L"gone"), nullptr); }));
    EXPECT_EQ("no such file", testsupport::ReadFileBytes(dir.file(L"gone")));

    // A connection closed in the middle of the body fails; what came stays.
    std::string expected = server.RepoFile(L"download\\viewer-2.0.msiz");
    server.SetControl("\"routes\": {\"/download/viewer-2.0.msiz\": {\"drop_after\": 50000}}");
    EXPECT_EQ(kCannotRequest, FailureKindOf([&] {
                  StreamTo(server.BaseUrl() + L"/download/viewer-2.0.msiz", dir.file(L"dropped"), nullptr);
              }));
    std::string got = testsupport::ReadFileBytes(dir.file(L"dropped"));
    EXPECT_LE(got.size(), 50000u);
    EXPECT_EQ(expected.substr(0, got.size()), got);
}

// A file whose writes fail, as on a full disk: a pipe whose reading end has closed stands for it.
// The download fails whether the failure comes while blocks arrive (the transfer stops) or with
// the last block, which only the caller's Flush writes.
TEST_F(HttpRequestTest, FailedWritesFailTheDownload) {
    const std::wstring pipe = L"\\\\.\\pipe\\orvan-http-request-test-" + std::to_wstring(GetCurrentProcessId());
    auto readingEnd = [&] {
        return base::UniqueFileHandle(
            CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 1 << 16, 0, nullptr));
    };
    {
        base::UniqueFileHandle reader = readingEnd();
        ASSERT_TRUE(reader);
        FileWriteListener listener(pipe, nullptr);
        reader.reset();
        EXPECT_EQ(kCannotRequest, FailureKindOf([&] {
                      HttpRequest::Get(server.BaseUrl() + L"/download/synthetic-70000000.bin", ProxySettings(), &listener);
                  }));
    }
    {
        server.SetControl("\"routes\": {\"/small\": {\"body\": \"abc\"}}");
        base::UniqueFileHandle reader = readingEnd();
        ASSERT_TRUE(reader);
        FileWriteListener listener(pipe, nullptr);
        std::unique_ptr<HttpRequest> request = HttpRequest::Get(server.BaseUrl() + L"/small", ProxySettings(), &listener);
        reader.reset();
        EXPECT_EQ("Не могу записать файл " + base::WideToAnsi(pipe), FailureOf([&] { listener.Flush(*request); }));
    }
}

TEST_F(HttpRequestTest, MalformedResponsesFailCleanly) {
    struct Case {
        const char* what;
        std::string raw;  // the whole response
        std::string failure;
        std::string body;
    } cases[] = {
        {"not HTTP", "garbage\r\n\r\n", kCannotRequest, ""},
        {"nothing at all", "", kCannotRequest, ""},
        {"headers without their end", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", kCannotRequest, ""},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", kCannotRequest, ""},
        {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nabc",
         kCannotRequest, ""},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", kCannotRequest, ""},
        {"chunk size beyond 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\nab",
         kCannotRequest, ""},
        {"chunked body cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", kCannotRequest, ""},
        {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", kCannotRequest, ""},
        {"header block too long", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a') + "\r\nContent-Length: 1\r\n\r\na",
         kCannotRequest, ""},
        {"unknown status", "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n", kRequestError, ""},
        {"body until the connection closes", "HTTP/1.1 200 OK\r\n\r\nuntil close", "", "until close"},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", "", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetControl("\"routes\": {\"/raw\": {\"raw_hex\": \"" + Hex(c.raw) + "\"}}");
        std::string body;
        EXPECT_EQ(c.failure, FailureKindOf([&] {
                      auto request = HttpRequest::Get(server.BaseUrl() + L"/raw", ProxySettings(), nullptr);
                      body.assign(request->GetBody(), request->GetBodyLength());
                  }));
        EXPECT_EQ(c.body, body);
    }
}

TEST_F(HttpRequestTest, ListenerStopsTheTransfer) {
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(mode == 0 ? "answers false" : "throws");
        testsupport::TempDir dir;
        CountingListener counter;
        (mode == 0 ? counter.stopAt : counter.throwAt) = 3;
        EXPECT_EQ(kCannotRequest, FailureKindOf([&] {
                      StreamTo(server.BaseUrl() + L"/download/viewer-2.0.msiz", dir.file(L"f"), &counter);
                  }));
        EXPECT_EQ(3u, counter.reads.size());
    }
}

TEST_F(HttpRequestTest, TimeOutsEndStalledAndUnansweredExchanges) {
    struct Case {
        const char* what;
        std::wstring url;
    } cases[] = {
        {"reply stalls mid-body", server.BaseUrl() + L"/download/viewer-2.0.msiz"},
        {"connect gets no answer", L"http://127.0.0.1:" + std::to_wstring(server.SilentPort()) + L"/infolist"},
    };
    server.SetControl(
        "\"routes\": {\"/download/viewer-2.0.msiz\": {\"stall_after\": 20000, \"stall_seconds\": 40}}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(kCannotRequest, FailureKindOf([&] { HttpRequest::Get(c.url, ProxySettings(), nullptr); }));
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(seconds, 9.5);
        EXPECT_LT(seconds, 30.0);
    }
    // Nobody listening: fails at once.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kCannotRequest, FailureKindOf([&] { HttpRequest::Get(L"http://127.0.0.1:1/x", ProxySettings(), nullptr); }));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
}

// A reply whose status line, header, chunk-size line or trailers never end: the request fails
// once more than a small fixed amount waits unparsed, long before the server stops sending. The
// hook counts what the client read.
TEST_F(HttpRequestTest, WhatWaitsUnparsedIsBounded) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* what;
        std::string start;
        std::string flood;
    } cases[] = {
        {"chunk-size line with an endless extension", chunked + "1;", "a"},
        {"endless trailers", chunked + "1\r\nx\r\n0\r\n", "X-Trailer: value\r\n"},
        {"endless status line", "HTTP/1.1 200 ", "a"},
        {"endless header", "HTTP/1.1 200 OK\r\nX-Header: ", "a"},
    };
    const long long flood = 16 << 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetControl("\"routes\": {\"/raw\": {\"raw_hex\": \"" + Hex(c.start) + "\", \"flood_hex\": \"" +
                          Hex(c.flood) + "\", \"flood_bytes\": " + std::to_string(flood) + "}}");
        CountingListener counter;
        EXPECT_EQ(kCannotRequest, FailureKindOf([&] { HttpRequest::Get(server.BaseUrl() + L"/raw", ProxySettings(), &counter); }));
        // One body read of up to a megabyte may arrive before the parser has looked at it.
        EXPECT_LT(counter.Total(), 2 << 20);
    }
}

// A file longer than its announced size fails as soon as it passes it: a Content-Length beyond
// it before any body byte, a body without one once the size is passed, long before the server
// has sent it all; nothing past the size reaches the file.
TEST_F(HttpRequestTest, DownloadStopsAsSoonAsTheFilePassesItsAnnouncedSize) {
    const std::string remote = "synthetic-" + std::to_string(64 << 20) + ".bin";
    const struct {
        const char* what;
        std::string knobs;
    } cases[] = {
        {"Content-Length", ""},
        {"chunked", "\"chunked\": true, \"chunk_size\": 65536"},
        {"until the connection closes", "\"no_length\": true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetControl("\"routes\": {\"/download/" + remote + "\": {" + c.knobs + "}}");
        testsupport::TempDir dir;
        CountingListener counter;
        EXPECT_EQ(kCannotRequest, FailureKindOf([&] {
                      UpdateServerLib::DownloadFile(server.Settings(), remote, dir.file(L"f"), &counter, 100000);
                  }));
        EXPECT_LE(testsupport::ReadFileBytes(dir.file(L"f")).size(), 100000u);
        EXPECT_LT(counter.Total(), 4 << 20);
    }
}

// Every lookup of a name in this program waits until the test lets it go, as with a name server
// that never answers: the program's imports of Winsock's lookups are pointed at a stand-in.
class UnansweredNameLookups {
public:
    UnansweredNameLookups() {
        release_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        g_release = release_.get();
        Patch("getaddrinfo", reinterpret_cast<void*>(&NeverAnsweredA), originalA_);
        Patch("GetAddrInfoW", reinterpret_cast<void*>(&NeverAnsweredW), originalW_);
    }
    ~UnansweredNameLookups() {
        Release();
        if (originalA_) Patch("getaddrinfo", originalA_, originalA_);
        if (originalW_) Patch("GetAddrInfoW", originalW_, originalW_);
    }
    // Lets every waiting and later lookup fail at once.
    void Release() { SetEvent(release_.get()); }
    bool patched() const { return originalA_ != nullptr; }

private:
    static INT WSAAPI NeverAnsweredA(PCSTR, PCSTR, const ADDRINFOA*, PADDRINFOA* result) {
        WaitForSingleObject(g_release, 120000);
        *result = nullptr;
        return WSAHOST_NOT_FOUND;
    }
    static INT WSAAPI NeverAnsweredW(PCWSTR, PCWSTR, const ADDRINFOW*, PADDRINFOW* result) {
        WaitForSingleObject(g_release, 120000);
        *result = nullptr;
        return WSAHOST_NOT_FOUND;
    }
    // Points the program's import of ws2_32's function at replacement; the old target goes to
    // previous (left as it is when the program does not import the function).
    static void Patch(const char* function, void* replacement, void*& previous) {
        BYTE* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
        auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
        const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); dll->Name; ++dll) {
            if (_stricmp(reinterpret_cast<const char*>(base + dll->Name), "ws2_32.dll") != 0) continue;
            auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
            auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
            for (; names->u1.AddressOfData; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
                auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
                DWORD protection = 0;
                VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &protection);
                previous = reinterpret_cast<void*>(slots->u1.Function);
                slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
                VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), protection, &protection);
                return;
            }
        }
    }

    static HANDLE g_release;
    base::UniqueHandle release_;
    void* originalA_ = nullptr;
    void* originalW_ = nullptr;
};
HANDLE UnansweredNameLookups::g_release = nullptr;

// Runs fn on a thread of its own and answers whether it ended within the limit; if it did not,
// release is called so that it can end, and it is waited for.
bool EndsWithin(const std::function<void()>& fn, std::chrono::seconds limit, const std::function<void()>& release) {
    base::UniqueHandle ended(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    boost::thread worker([&] {
        fn();
        SetEvent(ended.get());
    });
    const bool inTime =
        WaitForSingleObject(ended.get(), static_cast<DWORD>(limit.count() * 1000)) == WAIT_OBJECT_0;
    if (!inTime) release();
    worker.join();
    return inTime;
}

// The stop of the whole link (the service's stop) ends every exchange in progress at its present
// wait, whichever thread made it, and fails every one begun meanwhile at once; requests go again
// once every stop has been resumed. The dripping replies would last 1000 s.
TEST_F(HttpRequestTest, TheStopOfTheWholeLinkEndsEveryExchangeAtOnce) {
    server.SetControl("\"routes\": {\"/drip\": {\"body\": \"" + std::string(1000, 'x') +
                      "\", \"throttle_ms\": 1000, \"chunk_size\": 1}, \"/head\": {\"drip_head_ms\": 1000}}");
    // Given to every request, so that one the link's stop fails to end can still be ended.
    base::UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ExchangeLimit limit;
    limit.stop = release.get();
    const std::wstring base = server.BaseUrl();
    const std::function<void()> requests[] = {
        [&] { HttpRequest::Get(base + L"/drip", ProxySettings(), nullptr, limit); },
        [&] { HttpRequest::Post(base + L"/drip", ProxySettings(), "x", limit); },
        [&] { HttpRequest::Get(base + L"/head", ProxySettings(), nullptr, limit); },
    };
    std::string failures[3];
    std::vector<std::unique_ptr<boost::thread>> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back(new boost::thread([&, i] { failures[i] = FailureOf(requests[i]); }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Requests().size() < 3 && std::chrono::steady_clock::now() < deadline) Sleep(20);
    EXPECT_EQ(3u, Requests().size());

    const std::string stopped = kCannotRequest + ": запрос остановлен";
    {
        UpdateServerLib::StopRequestsScope outer;
        EXPECT_TRUE(UpdateServerLib::RequestsStopped());
        EXPECT_TRUE(EndsWithin([&] { for (auto& t : threads) t->join(); }, std::chrono::seconds(5),
                               [&] { SetEvent(release.get()); }));
        for (const std::string& failure : failures) EXPECT_EQ(stopped, failure);
        {
            UpdateServerLib::StopRequestsScope inner;
        }
        // Still stopped: a request fails before it connects.
        const size_t mark = server.LogSize();
        EXPECT_EQ(stopped, FailureOf([&] { HttpRequest::Get(base + L"/serverinfo", ProxySettings(), nullptr); }));
        EXPECT_EQ(mark, server.LogSize());
    }
    EXPECT_FALSE(UpdateServerLib::RequestsStopped());
    EXPECT_EQ("", FailureOf([&] { HttpRequest::Get(base + L"/serverinfo", ProxySettings(), nullptr); }));
}

// A list the server drips, its body or its head, fails at the floor with the floor's reason while
// the server answers the other requests meanwhile. The floor is shortened to 1024 bytes a second
// over 2 s; the drip, a byte per 300 ms, would bring the list in half a minute. Without a limit
// of its own a request has the service's floor, 1 KB a second over two minutes.
TEST_F(HttpRequestTest, ADrippedListEndsAtTheFloorWhileOtherRequestsAreServed) {
    RateFloor floor;
    floor.bytes_per_second = 1024;
    floor.period = std::chrono::seconds(2);
    base::UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ExchangeLimit limit;
    limit.min_rate = floor;
    limit.stop = release.get();
    for (const char* drip : {"\"throttle_ms\": 300, \"chunk_size\": 1", "\"drip_head_ms\": 300"}) {
        SCOPED_TRACE(drip);
        server.SetControl(std::string("\"routes\": {\"/infolist\": {") + drip + "}}");
        std::string failure, served;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(EndsWithin(
            [&] {
                boost::thread other([&] {
                    Sleep(200);
                    served = UpdateServerLib::GetServerInfo(server.Settings()).name;
                });
                failure = FailureOf([&] { UpdateServerLib::GetInfoList(server.Settings(), {}, limit); });
                other.join();
            },
            std::chrono::seconds(15), [&] { SetEvent(release.get()); }));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(UpdateServerLib::SlowTransferMessage(floor), failure);
        EXPECT_GE(seconds, 1.5);
        EXPECT_FALSE(served.empty());
    }
    EXPECT_EQ(1024u, ExchangeLimit().min_rate.bytes_per_second);
    EXPECT_EQ(std::chrono::milliseconds(120000), ExchangeLimit().min_rate.period);
}

TEST_F(HttpRequestTest, ANameLookupIsBoundedLikeTheOtherWaits) {
    UnansweredNameLookups lookups;
    ASSERT_TRUE(lookups.patched());
    std::string failure;
    // Without a bound the lookup would wait for the name server; with it, the time-out of a wait
    // (10 s) ends the request.
    EXPECT_TRUE(EndsWithin(
        [&] {
            failure = FailureOf([] { HttpRequest::Get(L"http://updates.example.test/infolist", ProxySettings(), nullptr); });
        },
        std::chrono::seconds(40), [&] { lookups.Release(); }));
    EXPECT_EQ(kCannotRequest, KindOf(failure));
}

// A server that sends one byte a second never lets a wait time out: only the exchange's own
// deadline or its stop event ends it, at any wait, the lookup of a name included.
TEST_F(HttpRequestTest, ADeadlineOrAStopEndsAnExchangeThatNeverTimesOut) {
    server.SetControl("\"routes\": {\"/drip\": {\"body\": \"" + std::string(1000, 'x') +
                      "\", \"throttle_ms\": 1000, \"chunk_size\": 1}}");
    UnansweredNameLookups lookups;
    base::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const struct {
        const char* what;
        std::wstring url;
        bool byDeadline;
    } cases[] = {
        {"deadline, dripping body", server.BaseUrl() + L"/drip", true},
        {"stop, dripping body", server.BaseUrl() + L"/drip", false},
        {"stop, name lookup", L"http://updates.example.test/drip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetEvent(stop.get());
        // The stop event is given in every case, so that a request the deadline fails to end can
        // still be ended; it is set only in the cases that say so.
        ExchangeLimit limit;
        limit.stop = stop.get();
        if (c.byDeadline) limit.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        std::string failure;
        boost::thread stopper([&] {
            if (!c.byDeadline && WaitForSingleObject(stop.get(), 2000) == WAIT_TIMEOUT) SetEvent(stop.get());
        });
        // The drip would last 1000 s and the lookup until it is released.
        EXPECT_TRUE(EndsWithin(
            [&] { failure = FailureOf([&] { HttpRequest::Get(c.url, ProxySettings(), nullptr, limit); }); },
            std::chrono::seconds(8), [&] {
                SetEvent(stop.get());
                lookups.Release();
            }));
        stopper.join();
        EXPECT_EQ(kCannotRequest, KindOf(failure));
    }
}

TEST_F(HttpRequestTest, UrlsAreEscapedLimitedAndOnlyHttp) {
    std::wstring base = server.BaseUrl();
    std::wstring https = L"https://127.0.0.1:" + std::to_wstring(server.Port()) + L"/serverinfo";
    std::wstring prefix = base + L"/";
    struct Case {
        std::wstring url;
        std::string target;  // "" when nothing may reach the server
    } cases[] = {
        {https, ""},
        {L"ftp://127.0.0.1/serverinfo", ""},
        {L"http:/127.0.0.1/serverinfo", ""},
        {base + L"/download/a b\"<>^`{|}\\й%41?x=1 2#part", "/download/a%20b%22%3C%3E%5E%60%7B%7C%7D%5C%E9%41?x=1%202"},
        {base, "/"},
        {base + L"?q", "/?q"},
        // The base URL is taken as it stands: a trailing slash gives a double one.
        {base + L"//infolist", "//infolist"},
        // 2083 characters after escaping are sent, one more is refused.
        {prefix + std::wstring(2083 - prefix.size(), L'a'), "/" + std::string(2083 - prefix.size(), 'a')},
        {prefix + std::wstring(2084 - prefix.size(), L'a'), ""},
        {prefix + L" " + std::wstring(2082 - prefix.size() - 1, L'a'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testsupport::Ansi(c.url.substr(0, 80)));
        size_t mark = server.LogSize();
        std::string failure = FailureOf([&] { HttpRequest::Get(c.url, ProxySettings(), nullptr); });
        auto requests = server.RequestsSince(mark);
        if (c.target.empty()) {
            EXPECT_EQ(kCannotRequest, KindOf(failure));
            EXPECT_TRUE(requests.empty());
        } else {
            EXPECT_EQ(kRequestError, KindOf(failure));  // the server has no such file
            ASSERT_EQ(1u, requests.size());
            EXPECT_EQ(c.target, requests[0].target);
        }
    }
}

// A host name outside ASCII (a ".рф" address) cannot be reached without its IDN form, which this
// client does not make: the request fails at once and says which name and why, and nothing goes
// out under a mangled name. Nor does an address the ANSI code page cannot hold go out with "?" in
// place of its letters.
TEST_F(HttpRequestTest, NamesOutsideAsciiFailSayingWhichAndWhy) {
    const std::string idn = testsupport::Ansi(L"имя не в ASCII, а национальные доменные имена (IDN) не поддерживаются");
    const struct {
        const char* what;
        std::wstring url;
        std::string failure;
    } cases[] = {
        {"Cyrillic host", L"http://обновления.рф/infolist",
         kCannotRequest + ": " + testsupport::Ansi(L"сервер \"обновления.рф\": ") + idn},
        {"Cyrillic host with a port", L"http://сервер.local:8080/infolist",
         kCannotRequest + ": " + testsupport::Ansi(L"сервер \"сервер.local\": ") + idn},
        {"host in a script outside the code page", L"http://例え.jp/infolist",
         kCannotRequest + ": " + testsupport::Ansi(L"сервер \"\\x{4F8B}\\x{3048}.jp\": ") + idn},
        {"path outside the code page", server.BaseUrl() + L"/例/infolist",
         kCannotRequest + ": " + testsupport::Ansi(L"в адресе " + server.BaseUrl() +
                                                   L"/\\x{4F8B}/infolist есть знаки, которых нет в кодовой странице ANSI")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t mark = server.LogSize();
        EXPECT_EQ(c.failure, FailureOf([&] { HttpRequest::Get(c.url, ProxySettings(), nullptr); }));
        EXPECT_TRUE(server.RequestsSince(mark).empty());
    }
}

// Sets or removes the Internet Explorer proxy value of the current user for one test and puts
// back what was there.
class SystemProxyValue {
public:
    SystemProxyValue() {
        RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key_.put(), nullptr);
        wchar_t buf[1024];
        DWORD size = sizeof buf, type = 0;
        had_ = RegQueryValueExW(key_.get(), L"ProxyServer", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) == ERROR_SUCCESS;
        if (had_) old_.assign(buf, size / sizeof(wchar_t) - (size >= sizeof(wchar_t) ? 1 : 0));
    }
    ~SystemProxyValue() {
        if (had_) Set(old_.c_str());
        else Remove();
    }
    void Set(const std::wstring& value) {
        RegSetValueExW(key_.get(), L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    void Remove() { RegDeleteValueW(key_.get(), L"ProxyServer"); }

private:
    static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    base::UniqueHkey key_;
    bool had_ = false;
    std::wstring old_;
};

TEST_F(HttpRequestTest, ProxyChoice) {
    const std::wstring port = std::to_wstring(server.Port());
    // A server address where nothing listens: only a proxy can answer for it.
    const std::wstring elsewhere = L"http://127.0.0.1:1";
    SystemProxyValue registry;
    struct Case {
        const char* what;
        std::wstring server;
        ProxySettings proxy;
        const wchar_t* registryValue;  // nullptr: no value
        std::string target;
        std::string host;
    } cases[] = {
        {"custom proxy", elsewhere, ProxySettings(L"127.0.0.1", server.Port(), false), nullptr,
         "http://127.0.0.1:1/infolist", "127.0.0.1:1"},
        {"custom proxy, server on port 80", L"http://127.0.0.1", ProxySettings(L"127.0.0.1", server.Port(), false),
         nullptr, "http://127.0.0.1/infolist", "127.0.0.1"},
        {"custom proxy, port taken as 16 bits", elsewhere,
         ProxySettings(L"127.0.0.1", 0x10000u + server.Port(), false), nullptr, "http://127.0.0.1:1/infolist",
         "127.0.0.1:1"},
        {"proxy port 0 goes direct", server.BaseUrl(), ProxySettings(L"127.0.0.1", 0, false), nullptr, "/infolist",
         "127.0.0.1"},
        {"no proxy host goes direct", server.BaseUrl(), ProxySettings(L"", server.Port(), false), nullptr,
         "/infolist", "127.0.0.1"},
        {"system proxy without a value goes direct", server.BaseUrl(), ProxySettings(L"", 0, true), nullptr,
         "/infolist", "127.0.0.1"},
        {"system proxy host:port", elsewhere, ProxySettings(L"", 0, true), nullptr, "http://127.0.0.1:1/infolist",
         "127.0.0.1:1"},
        {"system proxy as a URL", elsewhere, ProxySettings(L"", 0, true), nullptr, "http://127.0.0.1:1/infolist",
         "127.0.0.1:1"},
        {"system proxy that cannot be applied goes direct", server.BaseUrl(), ProxySettings(L"", 0, true),
         L"http=a;https=b", "/infolist", "127.0.0.1"},
        // The custom proxy is not consulted when the system one is chosen.
        {"system choice ignores the custom proxy", server.BaseUrl(), ProxySettings(L"127.0.0.1", 1, true), nullptr,
         "/infolist", "127.0.0.1"},
    };
    std::wstring hostPort = L"127.0.0.1:" + port;
    std::wstring asUrl = L"http://127.0.0.1:" + port + L"/";
    cases[6].registryValue = hostPort.c_str();
    cases[7].registryValue = asUrl.c_str();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.registryValue) registry.Set(c.registryValue);
        else registry.Remove();
        size_t mark = server.LogSize();
        auto request = HttpRequest::Get(c.server + L"/infolist", c.proxy, nullptr);
        EXPECT_LT(0u, request->GetBodyLength());
        auto requests = server.RequestsSince(mark);
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ(c.target, requests[0].target);
        EXPECT_EQ(c.host, requests[0].Header("Host"));
    }
}


// A proxy named outside ASCII cannot be used either. As any proxy that cannot be applied it is
// passed over and the request goes direct; when that fails, the failure says which proxy was not
// used and why, for the user who set it.
TEST_F(HttpRequestTest, AProxyNamedOutsideAsciiIsPassedOverAndAFailureSaysSo) {
    const ProxySettings cyrillic(L"прокси.рф", 3128, false);
    size_t mark = server.LogSize();
    auto request = HttpRequest::Get(server.BaseUrl() + L"/infolist", cyrillic, nullptr);
    EXPECT_LT(0u, request->GetBodyLength());
    auto requests = server.RequestsSince(mark);
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("/infolist", requests[0].target);  // direct: no absolute URL for a proxy
    request.reset();

    const std::string passedOver =
        testsupport::Ansi(L" (прокси-сервер \"прокси.рф\" не использован: имя не в ASCII, а национальные доменные "
                          L"имена (IDN) не поддерживаются)");
    const std::string failure = FailureOf([&] { HttpRequest::Get(L"http://127.0.0.1:1/infolist", cyrillic, nullptr); });
    EXPECT_EQ(kCannotRequest, KindOf(failure));
    ASSERT_GE(failure.size(), passedOver.size());
    EXPECT_EQ(passedOver, failure.substr(failure.size() - passedOver.size())) << failure;

    // The same for the Internet Explorer setting.
    SystemProxyValue registry;
    registry.Set(L"прокси.рф:3128");
    const std::string system = FailureOf([&] { HttpRequest::Get(L"http://127.0.0.1:1/infolist", ProxySettings(L"", 0, true), nullptr); });
    EXPECT_NE(std::string::npos,
              system.find(testsupport::Ansi(L" (прокси-сервер \"прокси.рф:3128\" из настроек Internet Explorer не "
                                            L"использован: имя не в ASCII")))
        << system;
}

// Interim replies (1xx) before the reply are read past, whatever the method and however the
// reply is kept; 101 is a final status, and interim replies without end fail like any endless
// header.
TEST_F(HttpRequestTest, InterimRepliesBeforeTheReplyAreSkipped) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
    const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    const struct {
        const char* what;
        std::string raw;
        std::string failure;
    } cases[] = {
        {"100 Continue", cont + ok, ""},
        {"several, with headers", cont + "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" + ok,
         ""},
        {"then a chunked reply", cont + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", ""},
        {"then an error status", cont + "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc", kRequestError},
        {"and nothing after", cont, kCannotRequest},
        {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", kRequestError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetControl("\"routes\": {\"/raw\": {\"raw_hex\": \"" + Hex(c.raw) + "\"}}");
        std::string held, posted;
        EXPECT_EQ(c.failure, FailureKindOf([&] {
                      auto request = HttpRequest::Get(server.BaseUrl() + L"/raw", ProxySettings(), nullptr);
                      held.assign(request->GetBody(), request->GetBodyLength());
                  }));
        EXPECT_EQ(c.failure.empty() ? "abc" : "", held);
        // A POST fails every status but the accepted ones with the one message.
        EXPECT_EQ(c.failure.empty() ? "" : kCannotRequest, FailureKindOf([&] {
                      auto request = HttpRequest::Post(server.BaseUrl() + L"/raw", ProxySettings(), "x");
                      posted.assign(request->GetBody(), request->GetBodyLength());
                  }));
        EXPECT_EQ(c.failure.empty() ? "abc" : "", posted);
        // Streamed: only the reply's body reaches the file, every byte read is counted.
        testsupport::TempDir dir;
        CountingListener counter;
        EXPECT_EQ(c.failure, FailureKindOf([&] { StreamTo(server.BaseUrl() + L"/raw", dir.file(L"f"), &counter); }));
        if (c.failure.empty()) {
            EXPECT_EQ("abc", testsupport::ReadFileBytes(dir.file(L"f")));
            EXPECT_EQ(static_cast<long long>(c.raw.size()), counter.Total());
        }
    }

    server.SetControl("\"routes\": {\"/raw\": {\"raw_hex\": \"" + Hex(cont) + "\", \"flood_hex\": \"" + Hex(cont) +
                      "\", \"flood_bytes\": " + std::to_string(16 << 20) + "}}");
    CountingListener counter;
    EXPECT_EQ(kCannotRequest, FailureKindOf([&] { HttpRequest::Get(server.BaseUrl() + L"/raw", ProxySettings(), &counter); }));
    EXPECT_LT(counter.Total(), 2 << 20);
}

// The floor judged on made-up times: a period of 1 s at 1000 bytes a second.
TEST(TransferRateWatchTest, TooSlowOnceAWholePeriodBroughtLessThanTheFloor) {
    typedef std::chrono::steady_clock Clock;
    RateFloor floor;
    floor.bytes_per_second = 1000;
    floor.period = std::chrono::milliseconds(1000);
    const Clock::time_point t0 = Clock::now();
    const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
    const struct {
        const char* what;
        int bytesPer100ms;    // arriving every 100 ms from 100 ms on
        int burstAtStart;     // bytes at 10 ms
        int silentFromMs;     // nothing more from then on (-1: never)
        int earliestMs;       // the first judgement that finds it too slow lies here;
        int latestMs;         // -1: never within 6 s
    } cases[] = {
        {"nothing at all", 0, 0, -1, 1000, 1000},
        // Bytes come in pieces, so a judgement between two of them sees up to a piece less.
        {"half again the floor", 150, 0, -1, -1, -1},
        {"just below the floor", 90, 0, -1, 1000, 1130},
        // A period with nothing after the burst; samples lie a step (an eighth of the period)
        // apart, so the stretch judged may be that much longer.
        {"a burst, then silence", 0, 5000, -1, 1010, 1140},
        // The last piece comes at 2900: a period later at the latest, plus a step.
        {"fast, then silence", 1000, 0, 3000, 3800, 4030},
        {"fast, then a trickle", 1000, 0, 3000, 3800, 4030},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateServerLib::TransferRateWatch watch(floor, t0);
        if (c.burstAtStart) watch.Add(c.burstAtStart, at(10));
        int firstSlow = -1;
        // Judged every 5 ms, as waits that a step bounds would judge it at least.
        for (int ms = 5; ms <= 6000 && firstSlow < 0; ms += 5) {
            if (ms % 100 == 0) {
                const bool silent = c.silentFromMs >= 0 && ms >= c.silentFromMs;
                const int trickle = std::string(c.what).find("trickle") != std::string::npos ? 1 : 0;
                if (!silent && c.bytesPer100ms) watch.Add(c.bytesPer100ms, at(ms));
                if (silent && trickle) watch.Add(trickle, at(ms));
            }
            if (watch.TooSlow(at(ms))) firstSlow = ms;
        }
        if (c.latestMs < 0) {
            EXPECT_EQ(-1, firstSlow);
        } else {
            EXPECT_GE(firstSlow, c.earliestMs);
            EXPECT_LE(firstSlow, c.latestMs);
        }
    }
}

// A transfer under its floor fails with the reason, long before it would end; one above it
// finishes however many periods it lasts. The floor is a shortened one (2000 bytes a second over
// 500 ms); the server sends pieces with pauses between them.
TEST_F(HttpRequestTest, ATransferBelowItsRateFloorFailsWithTheReasonAndOneAboveItFinishes) {
    RateFloor floor;
    floor.bytes_per_second = 2000;
    floor.period = std::chrono::milliseconds(500);
    EXPECT_EQ("Передача прервана: меньше 2000 байт/с в течение 500 мс", UpdateServerLib::SlowTransferMessage(floor));
    const std::string body = Bytes(12000);
    const struct {
        const char* what;
        int piece;
        int pauseMs;
        bool finishes;
    } cases[] = {
        {"a byte a second", 1, 1000, false},      // would take hours
        {"1000 bytes a second", 100, 100, false},  // would take 12 s
        {"4000 bytes a second", 400, 100, true},   // 3 s: six periods
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetControl("\"routes\": {\"/slow\": {\"body_hex\": \"" + Hex(body) + "\", \"chunk_size\": " +
                          std::to_string(c.piece) + ", \"throttle_ms\": " + std::to_string(c.pauseMs) + "}}");
        testsupport::TempDir dir;
        std::string failure;
        const auto start = std::chrono::steady_clock::now();
        base::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ExchangeLimit limit;
        limit.min_rate = floor;
        limit.stop = stop.get();
        EXPECT_TRUE(EndsWithin(
            [&] {
                failure = FailureOf([&] {
                    FileWriteListener listener(dir.file(L"f"), nullptr);
                    auto request = HttpRequest::Get(server.BaseUrl() + L"/slow", ProxySettings(), &listener, limit);
                    listener.Flush(*request);
                });
            },
            std::chrono::seconds(20), [&] { SetEvent(stop.get()); }));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (c.finishes) {
            EXPECT_EQ("", failure);
            EXPECT_EQ(body, testsupport::ReadFileBytes(dir.file(L"f")));
            EXPECT_GE(seconds, 2.0);
        } else {
            EXPECT_EQ(UpdateServerLib::SlowTransferMessage(floor), failure);
            EXPECT_LT(seconds, 3.0);
        }
    }
    // DownloadFile hands its floor to the exchange. (Twenty bytes at a byte a second: a download
    // without the floor would end, after 20 s, without failing.)
    server.SetControl("\"routes\": {\"/download/drip.bin\": {\"body_hex\": \"" + Hex(body.substr(0, 20)) +
                      "\", \"chunk_size\": 1, \"throttle_ms\": 1000}}");
    testsupport::TempDir dir;
    ExchangeLimit limit;
    limit.min_rate = floor;
    EXPECT_EQ(UpdateServerLib::SlowTransferMessage(floor), FailureOf([&] {
                  UpdateServerLib::DownloadFile(server.Settings(), "drip.bin", dir.file(L"drip.bin"), nullptr, 0, limit);
              }));
}

// Bytes sent count for the floor as bytes received do, and the head's period starts once the
// request has gone out: a body that the server takes in steadily above the floor is not cut,
// however many periods its sending lasts, and one that it takes in below the floor is. The floor
// is shortened to 256 KB a second over 2 s. Under Wine the loopback's socket buffers take about
// 4 MB before a send would block (tools/testserver/slow_request_probe.sh); those bytes leave the
// client at once and reach the server only as it reads them, while the client waits for the head.
// So the steady server reads fast enough (8 MB a second at most: 64 KB every 8 ms) to take them in
// well within the period, and the body (24 MB) still takes it longer than the period.
TEST_F(HttpRequestTest, ARequestBodyIsJudgedByTheFloorAsAReplyIs) {
    RateFloor floor;
    floor.bytes_per_second = 256 * 1024;
    floor.period = std::chrono::seconds(2);
    const std::string body = Bytes(24 << 20);
    const struct {
        const char* what;
        int piece;
        int pauseMs;
        bool finishes;
    } cases[] = {
        {"8 MB a second", 65536, 8, true},
        {"64 KB a second", 4096, 64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetControl("\"routes\": {\"/slowread\": {\"status\": 200, \"body\": \"ok\", \"read_chunk_size\": " +
                          std::to_string(c.piece) + ", \"read_throttle_ms\": " + std::to_string(c.pauseMs) + "}}");
        const size_t mark = server.LogSize();
        base::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ExchangeLimit limit;
        limit.min_rate = floor;
        limit.stop = stop.get();
        std::string failure, reply;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(EndsWithin(
            [&] {
                failure = FailureOf([&] {
                    auto request = HttpRequest::Post(server.BaseUrl() + L"/slowread", ProxySettings(), body, limit);
                    reply.assign(request->GetBody(), request->GetBodyLength());
                });
            },
            std::chrono::seconds(30), [&] { SetEvent(stop.get()); }));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (c.finishes) {
            EXPECT_EQ("", failure);
            EXPECT_EQ("ok", reply);
            EXPECT_GE(seconds, 3.0);  // 24 MB at 8 MB a second at most: the sending outlasted the period
        } else {
            EXPECT_EQ(UpdateServerLib::SlowTransferMessage(floor), failure);
            EXPECT_LT(seconds, 5.0);
        }
        // The knob off, the server reads what is left at once and logs the request: nothing of
        // this case reaches the next one's log.
        server.SetControl("");
        std::vector<LoggedRequest> logged;
        for (int i = 0; i < 400 && logged.empty(); ++i, Sleep(50)) logged = server.RequestsSince(mark);
        ASSERT_EQ(1u, logged.size());
        if (c.finishes)
            EXPECT_TRUE(logged[0].body == body);
        else
            EXPECT_LT(logged[0].body.size(), body.size());
    }
}

}  // namespace
