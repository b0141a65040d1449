// The test update server (tools/testserver) as the tests see it: ctest starts it before the test
// program and stops it afterwards; its state folder (port, request log, control file, repository)
// is named by ORVAN_TESTSERVER_STATE.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/owners.h"
#include "connection_settings.h"
#include "testsupport.h"

namespace serverlinktest {

struct LoggedRequest {
    std::string method;
    std::string target;   // as it stood in the request line
    std::string headers;  // "Name: value\r\n" each, in the order received
    std::string body;

    // The value of the first header called name (case as sent), or "" when absent.
    std::string Header(const std::string& name) const {
        std::istringstream in(headers);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.compare(0, name.size() + 2, name + ": ") == 0) return line.substr(name.size() + 2);
        }
        return "";
    }
};

using testsupport::Hex;

class TestServer {
public:
    TestServer() {
        const char* state = std::getenv("ORVAN_TESTSERVER_STATE");
        if (!state) throw std::runtime_error("ORVAN_TESTSERVER_STATE is not set");
        state_ = testsupport::UnixToWindowsPath(state);
        std::istringstream in(testsupport::ReadFileBytes(state_ + L"\\port"));
        in >> port_ >> silentPort_;
        if (!port_) throw std::runtime_error("the test server wrote no port");
    }

    int Port() const { return port_; }
    // A listener whose backlog is full: connecting to it gets no answer.
    int SilentPort() const { return silentPort_; }
    std::wstring BaseUrl() const { return L"http://127.0.0.1:" + std::to_wstring(port_); }
    ConnectionSettings Settings() const { return ConnectionSettings(BaseUrl(), ProxySettings()); }

    std::wstring StatePath(const std::wstring& relative) const { return state_ + L"\\" + relative; }
    std::wstring RepoPath(const std::wstring& relative) const { return state_ + L"\\repo\\" + relative; }
    std::string RepoFile(const std::wstring& relative) const { return testsupport::ReadFileBytes(RepoPath(relative)); }
    std::string PublicKey() const { return RepoFile(L"rsa_public_key"); }

    // Replaces the server's knobs: fields is the inside of a JSON object ("" for none). Every call
    // also starts the server's prepare counters again.
    void SetControl(const std::string& fields) {
        static int generation = 0;
        std::string json = "{\"id\": " + std::to_string(++generation) + (fields.empty() ? "" : ", " + fields) + "}";
        testsupport::WriteFileBytes(StatePath(L"control.json"), json);
    }

    // Without reading the log: it holds every request body, some of them many megabytes.
    size_t LogSize() const {
        WIN32_FILE_ATTRIBUTE_DATA data = {};
        if (!GetFileAttributesExW(StatePath(L"requests.log").c_str(), GetFileExInfoStandard, &data))
            throw std::runtime_error("the test server's request log is missing");
        return static_cast<size_t>((static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    }

    std::vector<LoggedRequest> RequestsSince(size_t mark) const {
        const std::string log = LogFrom(mark);
        std::vector<LoggedRequest> out;
        size_t pos = 0;
        while (pos < log.size()) {
            size_t eol = log.find('\n', pos);
            if (eol == std::string::npos) break;
            std::istringstream head(log.substr(pos, eol - pos));
            LoggedRequest r;
            size_t headerLength = 0, bodyLength = 0;
            head >> r.method >> r.target >> headerLength >> bodyLength;
            pos = eol + 1;
            r.headers = log.substr(pos, headerLength);
            pos += headerLength;
            r.body = log.substr(pos, bodyLength);
            pos += bodyLength + 1;
            out.push_back(r);
        }
        return out;
    }

private:
    // The request log from offset on.
    std::string LogFrom(size_t offset) const {
        base::UniqueFileHandle file(CreateFileW(StatePath(L"requests.log").c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        if (!file || !SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN))
            throw std::runtime_error("the test server's request log is unreadable");
        std::string out;
        char buffer[65536];
        DWORD got = 0;
        while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
        return out;
    }

    std::wstring state_;
    int port_ = 0;
    int silentPort_ = 0;
};

// Each test starts from a server without knobs and sees only its own requests.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.SetControl("");
        mark_ = server.LogSize();
    }
    std::vector<LoggedRequest> Requests() const { return server.RequestsSince(mark_); }

    TestServer server;

private:
    size_t mark_ = 0;
};

}  // namespace serverlinktest
