/*
 * Helpers for the Tannix integration tests: running Tannix.exe and taking its exit code, finding
 * its processes from a snapshot, reading keys under HKEY_CLASSES_ROOT, and querying, starting and
 * stopping the service named kServiceName. WaitUntil polls a condition, so tests can wait for a
 * state the program reaches on its own. EndTannix is the teardown that uses the rest in order. It
 * stops the service, waits for every Tannix process to end, terminates any left, and then
 * unregisters. Last, it deletes the files and data folders the runs left.
 */
#include "tannix_process.h"

#include <gtest/gtest.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <thread>

#include "platform/com/com_owners.h"
#include "testsupport.h"

using base::UniqueHandle;
using base::UniqueHkey;
using base::UniqueScHandle;

namespace tannixtest {

// Without the extern, a namespace-scope const array would have internal linkage, and other files
// could not link to this definition.
extern const wchar_t kServiceName[];
const wchar_t kServiceName[] = L"Orvan Tannix";

std::wstring TannixPath() { return testsupport::BinaryPath("service/Tannix.exe"); }

namespace {

// The processes whose program file name (without folder) passes match.
std::vector<DWORD> ProcessesWhere(const std::function<bool(const wchar_t* exe)>& match) {
    std::vector<DWORD> pids;
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    // A failed snapshot is INVALID_HANDLE_VALUE, which UniqueHandle does not take for none.
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) return pids;
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless dwSize is set before the first call.
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok; ok = Process32NextW(snapshot.get(), &entry))
        if (match(entry.szExeFile)) pids.push_back(entry.th32ProcessID);
    return pids;
}

}  // namespace

std::vector<DWORD> ProcessesNamed(const wchar_t* exe) {
    return ProcessesWhere([exe](const wchar_t* name) { return _wcsicmp(name, exe) == 0; });
}

// Compares only the first 10 characters, ignoring case, so "Tannix.exe" and "Tannix.exe.copy.exe"
// both match.
std::vector<DWORD> TannixProcesses() {
    // The program and the copy that a self-update runs ("Tannix.exe.copy.exe").
    return ProcessesWhere([](const wchar_t* name) { return _wcsnicmp(name, L"Tannix.exe", 10) == 0; });
}

// Checks the condition before each 50 ms sleep, so a condition already true returns at once. False
// comes only after the limit has passed and one more check has failed. A 30 s limit gives about
// 600 checks.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

DWORD RunTannix(const std::wstring& arguments) { return RunProgram(TannixPath(), arguments); }

DWORD RunProgram(const std::wstring& program, const std::wstring& arguments) {
    // The path is quoted so a folder with spaces stays one argument. Empty arguments leave a
    // trailing space, which the program sees as no switch.
    const std::wstring command = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION info = {};
    if (!testsupport::StartProcess(command, info)) {
        // -1 is also what a program may end with: the cause goes beside it.
        const DWORD error = GetLastError();
        ADD_FAILURE() << "CreateProcess failed with error " << error << ": " << testsupport::Ansi(command);
        return static_cast<DWORD>(-1);
    }
    UniqueHandle process(info.hProcess), thread(info.hThread);
    // A run that hangs past 60 s is killed with code 99 and reported as -2. That keeps it apart
    // from -1, which means the process never started.
    if (WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 99);
        return static_cast<DWORD>(-2);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return code;
}

// Only REG_SZ values are read. A missing key or value, another type, or text over 1024 characters
// all give "<missing>". An empty name reads the key's default value.
std::wstring RegText(const std::wstring& path, const wchar_t* name) {
    wchar_t data[1024] = {};
    DWORD size = sizeof(data);
    if (RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return L"<missing>";
    return data;
}

bool RegKeyExists(const std::wstring& path) {
    UniqueHkey key;
    return RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// exists turns true as soon as the service opens. The other fields are filled only when their
// query succeeds, and otherwise keep ServiceInfo's defaults.
ServiceInfo QueryTannixService() {
    ServiceInfo result;
    UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return result;
    UniqueScHandle service(OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
    if (!service) return result;
    result.exists = true;
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    if (QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                            static_cast<DWORD>(buffer.size()), &needed)) {
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        result.startType = config->dwStartType;
        result.serviceType = config->dwServiceType;
        result.path = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
    }
    SERVICE_STATUS_PROCESS status = {};
    DWORD size = 0;
    if (QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status),
                             &size)) {
        result.state = status.dwCurrentState;
        result.processId = status.dwProcessId;
    }
    return result;
}

DWORD StartTannixService() {
    UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueScHandle service(manager ? OpenServiceW(manager.get(), kServiceName, SERVICE_START) : nullptr);
    // The error is whichever open failed last, the manager's or the service's.
    if (!service) return GetLastError();
    return StartServiceW(service.get(), 0, nullptr) ? 0 : GetLastError();
}

bool StopTannixService() {
    UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueScHandle service(manager ? OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS)
                                   : nullptr);
    if (!service) return false;
    SERVICE_STATUS status = {};
    // Reports only that the stop control was accepted, not that the service has stopped. That is
    // why callers then wait for SERVICE_STOPPED.
    return ControlService(service.get(), SERVICE_CONTROL_STOP, &status) != FALSE;
}

void EndTannix() {
    // The result is ignored: the service may not exist, and a local server is not a service.
    StopTannixService();
    const bool ended = WaitUntil([] { return TannixProcesses().empty(); }, std::chrono::seconds(30));
    EXPECT_TRUE(ended) << "a Tannix process outlived the test";
    // Processes still alive after 30 s are terminated, so unregistration and the deletions below
    // meet no running Tannix.
    for (DWORD pid : TannixProcesses()) {
        UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        if (process) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 5000);
        }
    }
    EXPECT_EQ(0u, RunTannix(L"/UnregServer"));
    EXPECT_FALSE(QueryTannixService().exists);
    // What the runs left: the self-update copy, the configuration beside the program and the
    // data folders, so that the next test (of this program or another) starts from nothing.
    DeleteFileW((TannixPath() + L".copy.exe").c_str());
    DeleteFileW(testsupport::BinaryPath("service/OrvanUpdate.config").c_str());
    wchar_t common[MAX_PATH + 1] = {};
    SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common);
    testsupport::RemoveTree(std::wstring(common) + L"\\Orvan");
}

}  // namespace tannixtest
