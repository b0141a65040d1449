/*
 * Helpers for the pipeline tests that work in the machine's shared data folder under common
 * application data, building paths in it and staging fixture installers and signatures there as an
 * earlier download would. CleanMachine uses msiexec to remove fixture products still installed,
 * then deletes the folder's parent. Engine wraps a ServiceCore set over a sandbox pointed at a
 * test server. Its status text comes from the downloads master, and StateOf reads a packet's state
 * from it by matching the name element directly followed by the state element.
 */
#include "pipeline_test_support.h"

#include <windows.h>
#include <msi.h>
#include <shlobj.h>

#include <sstream>
#include <stdexcept>

#include "downloads_master.h"
#include "install_queue.h"

using testsupport::Ansi;
using testsupport::ReadFileBytes;
using testsupport::Wide;

namespace pipelinetest {

std::wstring MachineBase() {
    wchar_t buf[MAX_PATH + 1] = {};
    SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf);
    return std::wstring(buf) + L"\\Orvan\\OrvanUpdate";
}

std::wstring Installed(const std::wstring& file) { return MachineBase() + L"\\Installed\\" + file; }
std::wstring Store(const std::wstring& file) { return MachineBase() + L"\\Repository\\Install\\" + file; }
std::wstring Sign(const std::wstring& file) { return MachineBase() + L"\\Repository\\Sign\\" + file; }
std::wstring Temp(const std::wstring& file) { return MachineBase() + L"\\Temp\\" + file; }

void CleanMachine() {
    // products.txt holds whitespace-separated pairs of full name and product code; the loop stops
    // at the first incomplete pair.
    std::istringstream products(ReadFileBytes(enginetest::Fixture("products.txt")));
    std::string fullName, code;
    while (products >> fullName >> code) {
        // Only products in INSTALLSTATE_DEFAULT are uninstalled; products in any other state are
        // left.
        if (MsiQueryProductStateW(Wide(code).c_str()) == INSTALLSTATE_DEFAULT) RunMsiexec(L"/quiet /x " + Wide(code));
    }
    // The whole "Orvan" folder: the service gives the folders it creates an access list of its
    // own, which folders left behind by these tests would lack.
    const std::wstring base = MachineBase();
    // Cutting at the last backslash removes the parent folder, e.g. ...\Orvan\OrvanUpdate becomes
    // ...\Orvan.
    testsupport::RemoveTree(base.substr(0, base.rfind(L'\\')));
}

std::wstring FixtureMsi(const std::string& fullName) { return enginetest::Fixture("repo/msi/" + fullName + ".msi"); }
std::wstring FixtureDownload(const std::string& fileName) { return enginetest::Fixture("repo/download/" + fileName); }

void StoreInstaller(const std::string& fullName, const std::wstring& subfolder, bool withSign) {
    // An empty subfolder puts the installer directly in Repository\Install.
    const std::wstring folder = MachineBase() + L"\\Repository\\Install" + (subfolder.empty() ? L"" : L"\\" + subfolder);
    SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    SHCreateDirectoryExW(nullptr, (MachineBase() + L"\\Repository\\Sign").c_str(), nullptr);
    enginetest::CopyFileOrThrow(FixtureMsi(fullName), folder + L"\\" + Wide(fullName) + L".msi");
    if (withSign) enginetest::CopyFileOrThrow(FixtureDownload(fullName + ".sign"), Sign(Wide(fullName) + L".sign"));
}

std::wstring LogText() { return testsupport::ReadUtf16Text(MachineBase() + L"\\Log\\update_service_log.txt"); }

std::wstring StateOf(const std::wstring& status, const std::string& fullName) {
    const std::wstring head = L"<name>" + Wide(fullName) + L"</name><state>";
    const size_t at = status.find(head);
    if (at == std::wstring::npos) return std::wstring();
    const size_t begin = at + head.size();
    // With no closing tag after it, find gives npos and substr returns the rest of the text.
    return status.substr(begin, status.find(L"</state>", begin) - begin);
}

Engine::Engine(const std::wstring& serverUrl) {
    sandbox_.UseServer(serverUrl);
    // The test packets install into the machine's folders, so the engine works there too.
    core_.reset(new ServiceCore(LayoutRoots{sandbox_.roots().program_path, std::wstring()}));
    core_->GetDownloadsMaster()->SetPollInterval(100);
}

// The core is reset first, so its threads end while sandbox_ still exists; after Destroy this
// reset does nothing.
Engine::~Engine() { core_.reset(); }

void Engine::Request(const std::vector<std::string>& names) { core_->GetDownloadsMaster()->RequestList(names); }

std::wstring Engine::Status() const { return core_->GetDownloadsMaster()->GetDownloadingStatus(); }

std::wstring Engine::WaitForState(const std::string& fullName, const std::wstring& states) {
    // Bars around both sides make only whole names match: "complete|download_error" becomes
    // "|complete|download_error|", so a state "error" finds no "|error|".
    const std::wstring wanted = L"|" + states + L"|";
    std::wstring state;
    // About 600 polls of 50 ms; on timeout the last state seen is returned, possibly empty or
    // unwanted.
    for (int waited = 0; waited < 30000; waited += 50) {
        state = StateOf(Status(), fullName);
        if (!state.empty() && wanted.find(L"|" + state + L"|") != std::wstring::npos) return state;
        Sleep(50);
    }
    return state;
}

}  // namespace pipelinetest
