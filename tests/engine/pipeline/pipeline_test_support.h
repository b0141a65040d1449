// Helpers of the pipeline tests: the machine's data folders (where the test packets install), the
// engine's log and status text, and the fixture packets.
#pragma once
#include <memory>
#include <string>

#include "engine_test_support.h"
#include "service_core.h"

namespace pipelinetest {

// <common application data>\Orvan\OrvanUpdate and its folders.
std::wstring MachineBase();
std::wstring Installed(const std::wstring& file);
std::wstring Store(const std::wstring& file);  // Repository\Install
std::wstring Sign(const std::wstring& file);   // Repository\Sign
std::wstring Temp(const std::wstring& file);

// Uninstalls every fixture product that is registered and removes the data folders.
void CleanMachine();

// The fixture's files of a packet: repo/msi/<full>.msi and repo/download/<full>.<ext>.
std::wstring FixtureMsi(const std::string& fullName);
std::wstring FixtureDownload(const std::string& fileName);
// Puts the fixture installer of fullName under Repository\Install (in subfolder when given) and,
// when withSign, its descriptor into Repository\Sign, as an earlier download would have left it.
void StoreInstaller(const std::string& fullName, const std::wstring& subfolder, bool withSign);

// The engine's service log as text ("" when there is none).
std::wstring LogText();

// The state element of the packet in a status text; "" when the packet is not listed.
std::wstring StateOf(const std::wstring& status, const std::string& fullName);

// An engine rooted in a program folder of its own (key, configuration) and the machine's data
// folders, with a short poll interval.
class Engine {
public:
    explicit Engine(const std::wstring& serverUrl);
    ~Engine();
    ServiceCore* core() const { return core_.get(); }
    // Tears the engine down now (threads joined).
    void Destroy() { core_.reset(); }
    void Request(const std::vector<std::string>& names);
    std::wstring Status() const;
    // Polls the status until the packet's state is one of those given ('|'-separated), or 30 s.
    std::wstring WaitForState(const std::string& fullName, const std::wstring& states);

private:
    enginetest::Sandbox sandbox_;
    std::unique_ptr<ServiceCore> core_;
};

}  // namespace pipelinetest
