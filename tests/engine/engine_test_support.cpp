/*
 * Helpers for the engine tests under Wine: fixture paths taken from environment variables,
 * recursive folder copies, a sandbox holding the public key and an update config, and a test
 * server run as a Unix Python program. TestServer copies a repository into its own state folder,
 * starts the script through start /unix, reads back the port file the script writes, and stops it
 * through its pid file with TERM and then KILL. The requests the server logs are parsed into
 * records for counting and for looking up bodies. ClosedPortUrl gives a loopback URL on a port
 * that was bound and then closed again.
 */
#include "engine_test_support.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "base/owners.h"

namespace enginetest {

using testsupport::Ansi;
using testsupport::PathExists;
using testsupport::ReadFileBytes;
using testsupport::UnixToWindowsPath;
using testsupport::Wide;

namespace {

// Throws when the variable is unset, so a missing environment fails the test at once instead of
// building paths from nothing.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) throw std::runtime_error(std::string("environment variable missing: ") + name);
    return v;
}

// Starts a Unix program through Wine's start /unix and waits for start itself, which returns as
// soon as the program runs.
void RunUnix(const std::string& commandLine) {
    PROCESS_INFORMATION pi = {};
    if (!testsupport::StartProcess(L"start.exe /unix " + Wide(commandLine), pi))
        throw std::runtime_error("cannot start " + commandLine + ": error " + std::to_string(GetLastError()));
    const base::UniqueThread thread(pi.hThread);
    const base::UniqueProcess process(pi.hProcess);
    // Waits up to 30 s for start.exe alone, not for the Unix program; the owners close both
    // handles on return.
    WaitForSingleObject(process.get(), 30000);
}

// Checks every 50 ms until ms has passed, then checks once more, so a condition met right at the
// deadline still counts: 20000 ms gives up to 400 checks plus that last one.
bool WaitFor(bool (*condition)(const std::wstring&), const std::wstring& path, int ms) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (condition(path)) return true;
        Sleep(50);
    }
    return condition(path);
}

bool Exists(const std::wstring& p) { return PathExists(p); }
bool Gone(const std::wstring& p) { return !PathExists(p); }

}  // namespace

std::string FixtureUnix(const std::string& relative) { return Env("ORVAN_ENGINE_FIXTURES") + "/" + relative; }
std::wstring Fixture(const std::string& relative) { return UnixToWindowsPath(FixtureUnix(relative)); }

void CopyFileOrThrow(const std::wstring& from, const std::wstring& to) {
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) throw std::runtime_error("cannot copy " + Ansi(from));
}

// Recursive: the destination is made first (failure, such as it already existing, is ignored), and
// a missing source throws before anything is listed.
void CopyTree(const std::wstring& from, const std::wstring& to) {
    CreateDirectoryW(to.c_str(), nullptr);
    if (!testsupport::PathExists(from)) throw std::runtime_error("cannot list " + Ansi(from));
    for (const testsupport::FolderEntry& entry : testsupport::ListFolder(from)) {
        if (entry.folder)
            CopyTree(from + L"\\" + entry.name, to + L"\\" + entry.name);
        else
            CopyFileOrThrow(from + L"\\" + entry.name, to + L"\\" + entry.name);
    }
}

Sandbox::Sandbox() {
    CopyFileOrThrow(testsupport::FixturePath("keys/rsa_public_key"), program_.file(L"rsa_public_key"));
}

LayoutRoots Sandbox::roots() const { return LayoutRoots{program_.file(L"Tannix.exe"), data_.path()}; }

// Replaces the sandbox config with one that names only this server and no proxy.
void Sandbox::UseServer(const std::wstring& url) {
    testsupport::WriteFileBytes(configPath(),
                                "<update_config><server><use_default>false</use_default><custom_servers>"
                                "<custom_server>" + Ansi(url) + "</custom_server></custom_servers></server>"
                                "<proxy sel_type=\"none\"/></update_config>");
}

TestServer::TestServer(const std::string& repoFixture) : TestServer(Fixture(repoFixture)) {}

TestServer::TestServer(const std::wstring& repoFolder) {
    // The counter, together with the process id, gives each server of a run its own folder, such
    // as "1234-1" then "1234-2".
    static int counter = 0;
    stateUnix_ = Env("ORVAN_BINARY_DIR") + "/tests/engine/state/" + std::to_string(GetCurrentProcessId()) + "-" +
                 std::to_string(++counter);
    state_ = UnixToWindowsPath(stateUnix_);
    // Clears what an earlier run with the same name left behind.
    testsupport::RemoveTree(state_);
    // The parent is made first, since CreateDirectoryW does not create missing intermediate
    // folders.
    CreateDirectoryW(UnixToWindowsPath(Env("ORVAN_BINARY_DIR") + "/tests/engine/state").c_str(), nullptr);
    CreateDirectoryW(state_.c_str(), nullptr);
    CopyTree(repoFolder, state_ + L"\\repo");

    RunUnix("/usr/bin/python3 " + Env("ORVAN_SOURCE_DIR") + "/tests/engine/engine_testserver.py --state " +
            stateUnix_ + " --repo " + stateUnix_ + "/repo --idle-timeout 120");
    // The port file's appearance is the sign that the server has bound its socket.
    if (!WaitFor(Exists, state_ + L"\\port", 20000)) throw std::runtime_error("the test server did not start");
    Sleep(50);  // the file is written whole by a rename, but give the reader a settled view
    std::istringstream in(ReadFileBytes(state_ + L"\\port"));
    in >> port_;
    if (port_ <= 0) throw std::runtime_error("the test server wrote no port");
    running_ = true;
}

TestServer::~TestServer() {
    try {
        Stop();
    } catch (...) {
        // A server that will not stop ends by its own idle time-out; a destructor must not throw.
    }
    if (!std::getenv("ORVAN_KEEP_SERVER_STATE")) testsupport::RemoveTree(state_);
}

void TestServer::Stop() {
    // running_ is cleared before the kill, so a later Stop, such as the destructor's after an
    // explicit one, does nothing.
    if (!running_) return;
    running_ = false;
    std::istringstream in(ReadFileBytes(state_ + L"\\pid"));
    int pid = 0;
    in >> pid;
    if (pid <= 0) return;
    RunUnix("/bin/kill -TERM " + std::to_string(pid));
    // The pid file going away is taken as the server's exit; after 10 s without that, it is killed
    // outright.
    if (!WaitFor(Gone, state_ + L"\\pid", 10000)) RunUnix("/bin/kill -KILL " + std::to_string(pid));
}

std::wstring TestServer::url() const { return L"http://127.0.0.1:" + std::to_wstring(port_); }

// Written to a temporary name and renamed over, so the server never reads a half-written control
// file.
void TestServer::Control(const std::string& json) {
    const std::wstring tmp = state_ + L"\\control.json.tmp";
    testsupport::WriteFileBytes(tmp, json);
    MoveFileExW(tmp.c_str(), (state_ + L"\\control.json").c_str(), MOVEFILE_REPLACE_EXISTING);
}

std::string TestServer::Requests() const { return ReadFileBytes(state_ + L"\\requests.log"); }

namespace {
struct Record {
    std::string method, target, body;
};

// Offsets for "POST /x 10 5\n": the newline is at 12, the body starts at 12+1+10 = 23, and the
// next record at 23+5+1 = 29. A last header without a newline ends the parse.
std::vector<Record> ParseRecords(const std::string& log) {
    // "<method> <target> <header bytes> <body bytes>\n", the headers, the body, "\n".
    std::vector<Record> out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t nl = log.find('\n', pos);
        if (nl == std::string::npos) break;
        std::istringstream head(log.substr(pos, nl - pos));
        Record r;
        size_t headers = 0, length = 0;
        head >> r.method >> r.target >> headers >> length;
        r.body = log.substr(nl + 1 + headers, length);
        out.push_back(r);
        pos = nl + 1 + headers + length + 1;
    }
    return out;
}
}  // namespace

int TestServer::CountRequests(const std::string& method, const std::string& path) const {
    int n = 0;
    for (const Record& r : ParseRecords(Requests()))
        if (r.method == method && r.target == path) ++n;
    return n;
}

// n counts from zero among matching requests; it throws when fewer than n+1 of them exist.
std::string TestServer::RequestBody(const std::string& method, const std::string& path, int n) const {
    for (const Record& r : ParseRecords(Requests()))
        if (r.method == method && r.target == path && n-- == 0) return r.body;
    throw std::runtime_error("no such request: " + method + " " + path);
}

// Binding to port 0 lets the system pick a free loopback port; closing the socket right away
// leaves that port with no listener.
std::wstring ClosedPortUrl() {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closesocket(s);
    return L"http://127.0.0.1:" + std::to_wstring(ntohs(a.sin_port));
}

}  // namespace enginetest
