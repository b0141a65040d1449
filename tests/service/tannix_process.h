// Tannix.exe seen from a test: running it, finding its processes, its Windows service, and the
// clean end that every test makes (service stopped, processes gone, registration removed).
#pragma once
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tannixtest {

extern const wchar_t kServiceName[];

std::wstring TannixPath();
// Tannix.exe and its self-update copy.
std::vector<DWORD> TannixProcesses();
// The processes running a program of this file name ("msiexec.exe"; any case, no folder).
std::vector<DWORD> ProcessesNamed(const wchar_t* exe);
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);
// Runs a program with a command line and waits for it (a minute at most); returns its exit code.
DWORD RunProgram(const std::wstring& program, const std::wstring& arguments);
// The same with the build's Tannix.exe.
DWORD RunTannix(const std::wstring& arguments);

// A string value under HKEY_CLASSES_ROOT ("<missing>" when there is none), and whether a key is there.
std::wstring RegText(const std::wstring& path, const wchar_t* name);
bool RegKeyExists(const std::wstring& path);

struct ServiceInfo {
    bool exists = false;
    DWORD startType = 0;
    DWORD serviceType = 0;
    std::wstring path;
    DWORD state = 0;
    DWORD processId = 0;
};
ServiceInfo QueryTannixService();
// StartServiceW of the registered service: 0, or its error.
DWORD StartTannixService();
bool StopTannixService();

// The end of every test: stops the service, expects every Tannix process to end by itself (one
// that does not is ended by its pid and fails the test), unregisters everything and removes the
// configuration beside the program and the "Orvan" data folder.
void EndTannix();

}  // namespace tannixtest
