#include "self_updater.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <exception>
#include <memory>
#include <sstream>
#include <vector>

#include "base/exception.h"
#include "basalt/fs.h"
#include "base/strings.h"
#include "install_queue.h"
#include "service_core.h"
#include "service_log.h"

const wchar_t* const kSelfUpdateCommand = L"self_update";

namespace {

const UINT kServiceNameResource = 100;  // "Orvan Tannix"

std::wstring ServiceName() {
    wchar_t buf[256] = {};
    const int n = LoadStringW(GetModuleHandleW(nullptr), kServiceNameResource, buf, 255);
    return std::wstring(buf, n > 0 ? n : 0);
}

// Closes the service handles in every case.
class ScHandle : boost::noncopyable {
public:
    explicit ScHandle(SC_HANDLE h) : h_(h) {}
    ~ScHandle() {
        if (h_) CloseServiceHandle(h_);
    }
    SC_HANDLE get() const { return h_; }

private:
    SC_HANDLE h_;
};

}  // namespace

std::wstring SelfUpdateCopyPath(const std::wstring& programPath) { return programPath + L".copy.exe"; }

SelfUpdater::SelfUpdater(ServiceCore* core) : core_(core) {}

void SelfUpdater::Arm(const PacketId& packet, int uiProcessId, const std::wstring& uiWindowStation, int uiWindow) {
    if (armed_.load()) throw basalt::exception("самообновление уже запущено");
    // The name travels in the second stage's command line, whose fields are separated by blanks.
    const std::string fullName = packet.GetFullName();
    RepositoryLayout::CheckFullNameForPath(fullName);
    if (fullName.find_first_of(" \t") != std::string::npos)
        throw basalt::exception("Недопустимое полное имя пакета: " + fullName);
    packet_ = packet;
    ui_process_id_ = uiProcessId;
    ui_window_station_ = uiWindowStation;
    ui_window_ = uiWindow;
    // Set last: the installer thread reads the values once it sees the flag.
    armed_.store(true);
}

std::wstring SelfUpdater::BuildCommandLine() const {
    return std::wstring(kSelfUpdateCommand) + L" " + packet_.GetFullNameW() + L" " +
           std::to_wstring(static_cast<long>(GetCurrentProcessId())) + L" " + std::to_wstring(ui_process_id_) + L" " +
           ui_window_station_ + L" " + std::to_wstring(ui_window_);
}

bool SelfUpdater::TryInstall(const std::string& fullName) {
    if (!armed_.load() || fullName != packet_.GetFullName()) return false;
    const std::wstring logPath = core_->GetLayout()->GetLogFilePath();
    try {
        FirstStage();
    } catch (const std::exception& e) {
        try {
            AppendToServiceLog(logPath, L"!!!Ошибка при самообновлении: " + AnsiToWide(e.what()) + L"\r\n");
        } catch (...) {
        }
    }
    return true;
}

void SelfUpdater::FirstStage() {
    const std::wstring logPath = core_->GetLayout()->GetLogFilePath();
    AppendToServiceLog(logPath, L"!!!Начинается самообновление, пакет: " + packet_.GetFullNameW() + L"\r\n");

    const std::wstring program = core_->GetLayout()->GetExePath();
    const std::wstring copy = SelfUpdateCopyPath(program);
    if (!CopyFileW(program.c_str(), copy.c_str(), FALSE))
        throw basalt::exception("не могу сделать копию файла сервиса обновлений");
    AppendToServiceLog(logPath, L"!!!Сервис скопировал себя по пути: " + copy + L"\r\n");

    const std::wstring commandLine = BuildCommandLine();
    AppendToServiceLog(logPath, L"!!!Запускаем копию сервиса с параметрами: " + commandLine + L"\r\n");
    // The copy waits for this process to end by itself.
    const HINSTANCE started = ShellExecuteW(nullptr, L"open", copy.c_str(), commandLine.c_str(), nullptr, SW_SHOWDEFAULT);
    if (reinterpret_cast<INT_PTR>(started) <= 32) throw basalt::exception("не могу запустить копию программы обновлений");

    ScHandle manager(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, GENERIC_EXECUTE));
    if (!manager.get()) throw basalt::exception("не могу открыть менеджер сервисов");
    const std::wstring serviceName = ServiceName();
    ScHandle service(OpenServiceW(manager.get(), serviceName.c_str(), SERVICE_STOP));
    if (!service.get()) throw basalt::exception("не могу открыть сервис");
    AppendToServiceLog(logPath, L"!!!Останавливаю сервис: " + serviceName + L"\r\n");
    SERVICE_STATUS status = {};
    ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
}

namespace {

long long ToNumber(const std::wstring& text) {
    wchar_t* end = nullptr;
    const long long value = std::wcstoll(text.c_str(), &end, 10);
    return (end && *end == L'\0' && !text.empty()) ? value : 0;
}

void DeleteLeftoverCopy(const LayoutRoots& roots) {
    RepositoryLayout layout(roots);  // also creates missing data folders
    const std::wstring copy = SelfUpdateCopyPath(layout.GetExePath());
    if (!FileExists(copy)) return;
    // The copy may still be held by its own process, which ends a moment after starting us.
    if (DeleteFileW(copy.c_str())) return;
    Sleep(1000);
    if (DeleteFileW(copy.c_str())) return;
    Sleep(3000);
    DeleteFileW(copy.c_str());
}

// Closes the user interface from inside its window station and input desktop, where its window
// lives; keeps its token to start it again later. Every step that fails is skipped.
HANDLE CloseUserInterface(DWORD processId, const std::wstring& windowStation, HWND window) {
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, processId);
    if (!process) return nullptr;
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY, &token))
        token = nullptr;

    HWINSTA station = OpenWindowStationW(windowStation.c_str(), FALSE, GENERIC_ALL);
    HWINSTA ownStation = GetProcessWindowStation();
    if (station) SetProcessWindowStation(station);
    HDESK desktop = OpenInputDesktop(0, FALSE, GENERIC_ALL);
    HDESK ownDesktop = GetThreadDesktop(GetCurrentThreadId());
    if (desktop) SetThreadDesktop(desktop);

    SendMessageW(window, WM_CLOSE, 0, 0);

    SetThreadDesktop(ownDesktop);
    if (desktop) CloseDesktop(desktop);
    SetProcessWindowStation(ownStation);
    if (station) CloseWindowStation(station);

    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    return token;
}

void StartService(const std::wstring& serviceName) {
    ScHandle manager(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, GENERIC_EXECUTE));
    if (!manager.get()) return;
    ScHandle service(OpenServiceW(manager.get(), serviceName.c_str(), SERVICE_START));
    if (!service.get()) return;
    StartServiceW(service.get(), 0, nullptr);
}

void StartUserInterface(HANDLE token, const std::wstring& program) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWDEFAULT;
    PROCESS_INFORMATION info = {};
    std::wstring path = program;
    if (CreateProcessAsUserW(token, path.c_str(), nullptr, nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr,
                             nullptr, &startup, &info)) {
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
}

}  // namespace

bool HandleSelfUpdateCommandLine(const std::wstring& arguments, const LayoutRoots& roots) {
    const size_t wordLength = std::wcslen(kSelfUpdateCommand);
    if (arguments.size() < wordLength || _wcsnicmp(arguments.c_str(), kSelfUpdateCommand, wordLength) != 0) {
        DeleteLeftoverCopy(roots);
        return false;
    }

    std::wistringstream fields(arguments.substr(wordLength));
    std::wstring fullName, oldService, uiProcess, windowStation, uiWindow;
    fields >> fullName >> oldService >> uiProcess >> windowStation >> uiWindow;
    const DWORD oldServiceId = static_cast<DWORD>(ToNumber(oldService));
    const DWORD uiProcessId = static_cast<DWORD>(ToNumber(uiProcess));
    const HWND window = reinterpret_cast<HWND>(static_cast<INT_PTR>(ToNumber(uiWindow)));

    if (oldServiceId != 0) {
        HANDLE old = OpenProcess(SYNCHRONIZE, FALSE, oldServiceId);
        if (old) {
            WaitForSingleObject(old, INFINITE);
            CloseHandle(old);
        }
    }
    HANDLE token = uiProcessId != 0 ? CloseUserInterface(uiProcessId, windowStation, window) : nullptr;

    // Nothing is reported from here: a failed installation still brings the service and the
    // user interface back.
    std::unique_ptr<ServiceCore> core;
    try {
        core.reset(new ServiceCore(roots));
        InstallPacket(core.get(), WideToAnsi(fullName));  // the log shows the outcome
    } catch (...) {
    }
    StartService(ServiceName());
    if (token) {
        StartUserInterface(token, core ? core->GetLayout()->GetUiProgramPath() : RepositoryLayout(roots).GetUiProgramPath());
        CloseHandle(token);
    }
    try {
        core.reset();  // saves the configuration
    } catch (...) {
    }
    return true;
}
