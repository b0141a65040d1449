// Helpers of the engine tests: the generated fixtures, an engine sandbox (program folder with the
// public key, data root) and the test update server on 127.0.0.1, started and stopped by pid.
#pragma once
#include <string>

#include "repository_layout.h"
#include "testsupport.h"

namespace enginetest {

// The folder of fixtures made by make_fixtures.py, as a Unix path and as Wine sees it.
std::string FixtureUnix(const std::string& relative);
std::wstring Fixture(const std::string& relative);

void CopyFileOrThrow(const std::wstring& from, const std::wstring& to);
// Copies every file of a folder tree; creates the target folders.
void CopyTree(const std::wstring& from, const std::wstring& to);

// A program folder holding "rsa_public_key" and a data root, both removed at the end.
class Sandbox {
public:
    Sandbox();
    LayoutRoots roots() const;
    std::wstring programDir() const { return program_.path(); }
    std::wstring configPath() const { return program_.file(L"OrvanUpdate.config"); }
    std::wstring base() const { return data_.path() + L"\\Orvan\\OrvanUpdate"; }
    // Writes a configuration that sends every request to url.
    void UseServer(const std::wstring& url);

private:
    testsupport::TempDir program_;
    testsupport::TempDir data_;
};

// The test update server over a copy of a repository, so that a test may change what it lists.
class TestServer {
public:
    // repoFixture: a repository under the fixtures folder ("repo").
    explicit TestServer(const std::string& repoFixture = "repo");
    // repoFolder: a repository anywhere (Windows path), such as another test program's fixtures.
    explicit TestServer(const std::wstring& repoFolder);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::wstring url() const;
    // The info folder of the served repository (Wine path): add or remove descriptions here.
    std::wstring infoDir() const { return state_ + L"\\repo\\info"; }
    // Knobs of the server (control.json).
    void Control(const std::string& json);
    // Everything the server received so far, as its requests.log holds it.
    std::string Requests() const;
    // How many requests went to that path.
    int CountRequests(const std::string& method, const std::string& path) const;
    // The body of the n-th request (0-based) to that path.
    std::string RequestBody(const std::string& method, const std::string& path, int n) const;
    void Stop();

private:
    std::string stateUnix_;
    std::wstring state_;
    int port_ = 0;
    bool running_ = false;
};

// A port on 127.0.0.1 where nothing listens: connections are refused at once.
std::wstring ClosedPortUrl();

}  // namespace enginetest
