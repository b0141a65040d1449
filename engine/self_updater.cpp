#include "self_updater.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <exception>
#include <memory>
#include <sstream>
#include <vector>

#include <boost/thread/thread.hpp>

#include "base/exception.h"
#include "base/log_text.h"
#include "base/numbers.h"
#include "base/owners.h"
#include "base/strings.h"
#include "basalt/fs.h"
#include "downloads_master.h"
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

// One line of the service log, in the self-update's own marking. A log that cannot be written
// must not stop the road that brings the service back: nothing else reports here.
void LogLine(const std::wstring& logPath, const std::wstring& text) {
    TryAppendToServiceLog(logPath, L"!!!" + text + L"\r\n");
}

}  // namespace

bool IsPlainWindowStationName(const std::wstring& name) {
    if (name.empty() || name.size() > 256) return false;
    return std::none_of(name.begin(), name.end(), [](wchar_t c) {
        return c < 0x20 || c == 0x7F || std::iswspace(c) || c == L'\\' || c == L'/' || c == L'"' || c == L'\'';
    });
}

std::wstring ErrorText(unsigned long error) { return L": ошибка " + std::to_wstring(error); }

std::wstring SelfUpdateCopyPath(const std::wstring& programPath) { return programPath + L".copy.exe"; }

SelfUpdater::SelfUpdater(ServiceCore* core) : core_(core) {}

bool SelfUpdater::IsArmed() {
    std::string ended;
    bool armed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended = EndIfRoadEnded();
        armed = state_ != State::Idle;
    }
    if (!ended.empty()) LogNotStarted(ended);
    return armed;
}

void SelfUpdater::Arm(const PacketId& packet, int uiProcessId, const std::wstring& uiWindowStation, int uiWindow) {
    try {
        // The name and the station travel in the second stage's command line, whose fields are
        // separated by blanks.
        const std::string fullName = packet.GetFullName();
        RepositoryLayout::CheckFullNameForPath(fullName);
        if (fullName.find_first_of(" \t") != std::string::npos)
            throw basalt::exception("Недопустимое полное имя пакета: " + fullName);
        if (!uiWindowStation.empty() && !IsPlainWindowStationName(uiWindowStation))
            throw basalt::exception("Недопустимое имя станции окон: " + base::WideToAnsi(uiWindowStation));
        std::string ended;
        bool armed = false;
        {
            // One caller arms; the values are written before the installer thread can take the packet.
            std::lock_guard<std::mutex> lock(mutex_);
            ended = EndIfRoadEnded();
            if (state_ == State::Idle) {
                packet_ = packet;
                ui_process_id_ = uiProcessId;
                ui_window_station_ = uiWindowStation;
                ui_window_ = uiWindow;
                state_ = State::Requesting;
                armed = true;
            }
        }
        if (!ended.empty()) LogNotStarted(ended);
        if (!armed) throw basalt::exception("самообновление уже запущено");
    } catch (const std::exception& e) {
        LogNotStarted(e.what());
        throw;
    }
}

bool SelfUpdater::RoadGoesOn(std::string& reason) {
    int state = -1;
    if (core_->GetDownloadsMaster()->FindState(packet_.GetFullName(), state) && DownloadsMaster::StateOnItsWay(state))
        return true;
    // Ended in an error, or purged after that: the first stage will never come.
    const std::string stateName = GetPacketStateName(state);
    reason = "пакет " + packet_.GetFullName() + " не получен" + (stateName.empty() ? "" : ": " + stateName);
    return false;
}

std::string SelfUpdater::EndIfRoadEnded() {
    std::string reason;
    if (state_ != State::OnItsWay || RoadGoesOn(reason)) return std::string();
    state_ = State::Idle;
    return reason;
}

void SelfUpdater::Requested(const std::string& failure) {
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Requesting) return;  // the first stage has it
        // A road of the packet that was going before this request is followed as well: its
        // installation would otherwise be the running service's own.
        if (RoadGoesOn(reason)) {
            state_ = State::OnItsWay;
            return;
        }
        // Left as armed, nothing would ever come to disarm it: the lists and downloads would stay
        // refused until the service restarts.
        state_ = State::Idle;
        if (!failure.empty()) reason = failure;
    }
    LogNotStarted(reason);
}

void SelfUpdater::OnPacketFailed(const std::string& fullName) {
    std::string ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A report that comes late, of a road that ended before the one now going, finds that
        // one on its way and changes nothing.
        if (fullName == packet_.GetFullName()) ended = EndIfRoadEnded();
    }
    if (!ended.empty()) LogNotStarted(ended);
}

void SelfUpdater::LogNotStarted(const std::string& reason) const {
    LogLine(core_->GetLayout()->GetLogFilePath(), L"Самообновление не начато: " + base::logtext::Fragment(reason));
}

std::wstring SelfUpdater::BuildCommandLine() const {
    return std::wstring(kSelfUpdateCommand) + L" " + packet_.GetFullNameW() + L" " +
           std::to_wstring(static_cast<long>(GetCurrentProcessId())) + L" " + std::to_wstring(ui_process_id_) + L" " +
           ui_window_station_ + L" " + std::to_wstring(ui_window_);
}

bool SelfUpdater::TryInstall(const std::string& fullName) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if ((state_ != State::Requesting && state_ != State::OnItsWay) || fullName != packet_.GetFullName())
            return false;
        state_ = State::FirstStage;
    }
    bool copyStarted = false;
    try {
        FirstStage(copyStarted);
    } catch (const std::exception& e) {
        // The packet counts as complete all the same.
        LogLine(core_->GetLayout()->GetLogFilePath(),
                L"Ошибка при самообновлении: " + base::logtext::Fragment(std::string(e.what())));
    }
    // A copy that was never started leaves nothing under way: the next DoSelfUpdate tries again
    // (an object at the copy's name may be gone by then). A started copy takes over the service.
    if (!copyStarted) {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = State::Idle;
    }
    return true;
}

void SelfUpdater::FirstStage(bool& copyStarted) {
    const std::wstring logPath = core_->GetLayout()->GetLogFilePath();
    LogLine(logPath, L"Начинается самообновление, пакет: " + packet_.GetFullNameW());

    const std::wstring program = core_->GetLayout()->GetExePath();
    const std::wstring copy = SelfUpdateCopyPath(program);
    try {
        CopyToFreshFile(program, copy);
    } catch (const std::exception& e) {
        throw basalt::exception(std::string("не могу сделать копию файла сервиса обновлений: ") + e.what());
    }
    LogLine(logPath, L"Сервис скопировал себя по пути: " + copy);

    const std::wstring commandLine = BuildCommandLine();
    LogLine(logPath, L"Запускаем копию сервиса с параметрами: " + commandLine);
    // The copy waits for this process to end by itself. From here on nothing may keep the stop
    // request below from being sent, or the copy installs over a running service: the lines on
    // the way go through LogLine, which never throws.
    const HINSTANCE started = ShellExecuteW(nullptr, L"open", copy.c_str(), commandLine.c_str(), nullptr, SW_SHOWDEFAULT);
    if (reinterpret_cast<INT_PTR>(started) <= 32) throw basalt::exception("не могу запустить копию программы обновлений");
    copyStarted = true;

    base::UniqueScHandle manager(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, GENERIC_EXECUTE));
    if (!manager) throw basalt::exception("не могу открыть менеджер сервисов");
    const std::wstring serviceName = ServiceName();
    base::UniqueScHandle service(OpenServiceW(manager.get(), serviceName.c_str(), SERVICE_STOP));
    if (!service) throw basalt::exception("не могу открыть сервис");
    LogLine(logPath, L"Останавливаю сервис: " + serviceName);
    SERVICE_STATUS status = {};
    // The copy is already on its way: a refused stop leaves this service running beside it, and
    // the copy's own start of the service then finds it running.
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status))
        LogLine(logPath, L"Не могу остановить сервис " + serviceName + ErrorText(GetLastError()));
}

namespace {

void DeleteLeftoverCopy(const LayoutRoots& roots) {
    RepositoryLayout layout(roots);  // also creates missing data folders
    const std::wstring copy = SelfUpdateCopyPath(layout.GetExePath());
    if (!FileExists(copy)) return;
    // Only the copy itself goes: deleting a link by its name would delete what it leads to.
    if (!IsPlainFile(copy)) {
        LogLine(layout.GetLogFilePath(),
                L"Не удаляю " + copy + L": на его месте стоит не файл копии сервиса (ссылка или папка)");
        return;
    }
    // The copy may still be held by its own process, which ends a moment after starting us.
    if (RemovePlainFile(copy)) return;
    Sleep(1000);
    if (RemovePlainFile(copy)) return;
    Sleep(3000);
    if (!RemovePlainFile(copy))
        LogLine(layout.GetLogFilePath(), L"Не могу удалить копию сервиса " + copy + ErrorText(GetLastError()));
}

std::wstring UserObjectName(HANDLE object) {
    wchar_t name[512] = {};
    DWORD needed = 0;
    if (!GetUserObjectInformationW(object, UOI_NAME, name, sizeof(name) - sizeof(wchar_t), &needed)) return std::wstring();
    return name;
}

bool IsTopLevelWindowOf(HDESK desktop, HWND window) {
    struct Search {
        HWND window;
        bool found;
    } search = {window, false};
    EnumDesktopWindows(
        desktop,
        [](HWND hwnd, LPARAM lp) -> BOOL {
            Search* s = reinterpret_cast<Search*>(lp);
            if (hwnd != s->window) return TRUE;
            s->found = true;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// What the closing thread did; shared with it, since a thread that overruns its bound keeps it.
struct CloseJob {
    std::wstring log_path;
    std::wstring window_station;
    HWND window = nullptr;
    unsigned answer_ms = 0;
    bool answered = false;
    std::wstring desktop;  // "station\desktop" where the window was found; empty when it was not
};

// Sends WM_CLOSE from inside the user interface's window station and input desktop. Runs on a
// fresh thread: SetThreadDesktop refuses a thread that owns windows or hooks, and the program's
// main thread is a COM apartment, which has a window of its own.
void CloseFromUsersDesktop(CloseJob& job) {
    const std::wstring& log = job.log_path;
    base::UniqueWinsta station;
    HWINSTA ownStation = GetProcessWindowStation();
    bool stationSwitched = false;
    if (job.window_station.empty()) {
        LogLine(log, L"Станция окон интерфейса не указана");
    } else {
        station.reset(OpenWindowStationW(job.window_station.c_str(), FALSE, GENERIC_ALL));
        if (!station)
            LogLine(log, L"Не могу открыть станцию окон " + job.window_station + ErrorText(GetLastError()));
        else if (!SetProcessWindowStation(station.get()))
            LogLine(log, L"Не могу перейти на станцию окон " + job.window_station + ErrorText(GetLastError()));
        else
            stationSwitched = true;
    }

    // Opened within the process's current station, so only after the switch above.
    base::UniqueDesktop desktop(OpenInputDesktop(0, FALSE, GENERIC_ALL));
    HDESK ownDesktop = GetThreadDesktop(GetCurrentThreadId());
    bool desktopSwitched = false;
    if (!desktop) LogLine(log, L"Не могу открыть рабочий стол ввода" + ErrorText(GetLastError()));
    if (desktop && !SetThreadDesktop(desktop.get())) {
        LogLine(log, L"Не могу перейти на рабочий стол ввода" + ErrorText(GetLastError()));
        desktop.reset();
    }
    if (!desktop && stationSwitched) {
        // Under Wine the copy, a service's child, gets an input desktop that its thread cannot
        // take (error 5) after the switch; the station's interactive desktop has a fixed name.
        desktop.reset(OpenDesktopW(L"Default", 0, FALSE, GENERIC_ALL));
        if (!desktop || !SetThreadDesktop(desktop.get())) {
            LogLine(log, L"Не могу перейти на рабочий стол Default" + ErrorText(GetLastError()));
            desktop.reset();
        }
    }
    if (desktop) {
        desktopSwitched = true;
        // The window must really live there before that place is trusted for the restart: the
        // station name came from the client.
        if (stationSwitched && IsTopLevelWindowOf(desktop.get(), job.window))
            job.desktop = job.window_station + L"\\" + UserObjectName(desktop.get());
        else if (stationSwitched)
            LogLine(log, L"Окно интерфейса не найдено на рабочем столе ввода станции " + job.window_station);
    }

    // A failed switch still sends: the window may be reachable all the same. A hung window is
    // given up at once; a busy one gets the bound.
    DWORD_PTR result = 0;
    const DWORD start = GetTickCount();
    if (SendMessageTimeoutW(job.window, WM_CLOSE, 0, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG, job.answer_ms, &result))
        job.answered = true;
    else
        LogLine(log, L"Интерфейс не ответил на WM_CLOSE за " + std::to_wstring(GetTickCount() - start) + L" мс" +
                         ErrorText(GetLastError()));

    // A desktop or station still assigned cannot be closed: switch back before the owners go,
    // the station first, since a thread can only take a desktop of its process's station.
    if (stationSwitched && !SetProcessWindowStation(ownStation))
        LogLine(log, L"Не могу вернуться на свою станцию окон" + ErrorText(GetLastError()));
    if (desktopSwitched && !SetThreadDesktop(ownDesktop))
        LogLine(log, L"Не могу вернуться на свой рабочий стол" + ErrorText(GetLastError()));
}

// The user interface as the second stage leaves it: its token for the restart, whether its process
// has ended, and where its window was found.
struct ClosedUi {
    base::UniqueToken token;
    bool ended = false;
    std::wstring desktop;
};

ClosedUi CloseUserInterface(const std::wstring& log, DWORD processId, const std::wstring& windowStation, HWND window,
                            const SecondStageBounds& bounds) {
    ClosedUi ui;
    base::UniqueProcess process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, processId));
    if (!process) {
        // Gone already, or never ours to open: nothing to close, and nobody to start again.
        LogLine(log, L"Не могу открыть процесс интерфейса " + std::to_wstring(processId) + ErrorText(GetLastError()));
        return ui;
    }
    if (!OpenProcessToken(process.get(), TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY,
                          ui.token.put()))
        LogLine(log, L"Не могу получить маркер процесса интерфейса; интерфейс не будет запущен снова" +
                         ErrorText(GetLastError()));

    auto job = std::make_shared<CloseJob>();
    job->log_path = log;
    job->window_station = windowStation;
    job->window = window;
    job->answer_ms = bounds.close_answer_ms;
    // A thread of its own, with no window yet, may move to the user's desktop.
    boost::thread thread;
    try {
        thread = boost::thread([job] { CloseFromUsersDesktop(*job); });
    } catch (const boost::thread_resource_error&) {
        LogLine(log, L"Не могу создать поток для закрытия интерфейса" + ErrorText(GetLastError()));
    }
    if (thread.joinable() && !thread.try_join_for(boost::chrono::milliseconds(bounds.close_answer_ms + 30000))) {
        thread.detach();
        LogLine(log, L"Закрытие интерфейса не завершилось вовремя, продолжаю");
        return ui;  // the thread may still write to its job; the result is not read
    }
    ui.desktop = job->desktop;
    if (!job->answered) return ui;  // it will not end by itself

    switch (WaitForSingleObject(process.get(), bounds.ui_exit_ms)) {
        case WAIT_OBJECT_0:
            ui.ended = true;
            LogLine(log, L"Интерфейс закрыт");
            break;
        case WAIT_TIMEOUT:
            LogLine(log, L"Интерфейс не завершился за " + std::to_wstring(bounds.ui_exit_ms / 1000) + L" с, продолжаю");
            break;
        default:
            LogLine(log, L"Не могу дождаться завершения интерфейса" + ErrorText(GetLastError()));
            break;
    }
    return ui;
}

void WaitForOldService(const std::wstring& log, DWORD processId, const SecondStageBounds& bounds) {
    base::UniqueProcess old(OpenProcess(SYNCHRONIZE, FALSE, processId));
    if (!old) {
        // ERROR_INVALID_PARAMETER: the process has ended already, which is what we wait for.
        if (GetLastError() != ERROR_INVALID_PARAMETER)
            LogLine(log, L"Не могу открыть процесс старого сервиса " + std::to_wstring(processId) +
                             ErrorText(GetLastError()));
        return;
    }
    const DWORD waited = WaitForSingleObject(old.get(), bounds.old_service_exit_ms);
    if (waited == WAIT_TIMEOUT)
        LogLine(log, L"Старый сервис не завершился за " + std::to_wstring(bounds.old_service_exit_ms / 1000) +
                         L" с, продолжаю");
    else if (waited != WAIT_OBJECT_0)
        LogLine(log, L"Не могу дождаться старого сервиса" + ErrorText(GetLastError()));
}

bool IsStartedOrStarting(SC_HANDLE service) {
    SERVICE_STATUS status = {};
    return QueryServiceStatus(service, &status) &&
           (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING);
}

// One try at starting the service: ERROR_SUCCESS when it runs or is on its way, else why not, with
// what failed in failure.
DWORD TryStartService(const std::wstring& serviceName, std::wstring& failure) {
    base::UniqueScHandle manager(OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, GENERIC_EXECUTE));
    if (!manager) {
        failure = L"Не могу открыть менеджер сервисов";
        return GetLastError();
    }
    base::UniqueScHandle service(OpenServiceW(manager.get(), serviceName.c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
    if (!service) {
        failure = L"Не могу открыть сервис " + serviceName;
        return GetLastError();
    }
    if (StartServiceW(service.get(), 0, nullptr)) return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    // Whatever the refusal said, a service that runs or starts now is what this stage is for;
    // ERROR_SERVICE_ALREADY_RUNNING also comes while the old process is still stopping.
    if (IsStartedOrStarting(service.get())) return ERROR_SUCCESS;
    failure = L"Не могу запустить сервис " + serviceName;
    return error;
}

void StartUserInterface(const std::wstring& log, HANDLE token, const std::wstring& program, std::wstring desktop) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWDEFAULT;
    // Named, the program opens its window where the user's was. Left out, it would inherit this
    // process's station: a service's, which no user sees.
    if (!desktop.empty()) startup.lpDesktop = &desktop[0];
    PROCESS_INFORMATION info = {};
    if (!CreateProcessAsUserW(token, program.c_str(), nullptr, nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE,
                              nullptr, nullptr, &startup, &info)) {
        LogLine(log, L"Не могу запустить интерфейс " + program + ErrorText(GetLastError()));
        return;
    }
    base::UniqueProcess process(info.hProcess);
    base::UniqueThread thread(info.hThread);
    LogLine(log, L"Интерфейс запущен снова: " + program + (desktop.empty() ? std::wstring() : L" на " + desktop));
}

bool RunSecondStage(const std::wstring& fields, const LayoutRoots& roots, const SecondStageBounds& bounds) {
    std::wistringstream in(fields);
    std::wstring fullName, oldService, uiProcess, windowStation, uiWindow;
    in >> fullName >> oldService >> uiProcess >> windowStation >> uiWindow;
    const DWORD oldServiceId = static_cast<DWORD>(base::WholeInt64OrZero(oldService));
    const DWORD uiProcessId = static_cast<DWORD>(base::WholeInt64OrZero(uiProcess));
    const HWND window = reinterpret_cast<HWND>(static_cast<INT_PTR>(base::WholeInt64OrZero(uiWindow)));

    // Its paths hold whether or not the engine below can be built.
    const RepositoryLayout layout(roots);
    const std::wstring& log = layout.GetLogFilePath();
    LogLine(log, L"Копия сервиса начинает установку, параметры:" + fields);

    if (oldServiceId != 0) WaitForOldService(log, oldServiceId, bounds);
    ClosedUi ui;
    if (uiProcessId != 0) ui = CloseUserInterface(log, uiProcessId, windowStation, window, bounds);

    try {
        std::unique_ptr<ServiceCore> core(new ServiceCore(roots));
        InstallPacket(InstallParts{core->GetLayout(), core->GetInstallRepository(), core->GetInfoStorage()},
                      base::WideToAnsi(fullName));  // the log shows the outcome
        // Ended (its threads joined, the configuration saved) before the service starts: two
        // engines must never work on the same folders.
        core.reset();
    } catch (const std::exception& e) {
        // A failed installation still brings the service and the user interface back.
        LogLine(log, L"Ошибка при установке пакета самообновления: " + base::logtext::Fragment(std::string(e.what())));
    }
    const std::wstring serviceName = ServiceName();
    if (serviceName.empty())
        LogLine(log, L"Имя сервиса не найдено в ресурсах программы: сервис не запускается");
    else
        StartServiceWithRetries(log, serviceName, bounds,
                                [&serviceName](std::wstring& failure) { return TryStartService(serviceName, failure); });
    if (ui.token) {
        if (ui.ended) {
            StartUserInterface(log, ui.token.get(), layout.GetUiProgramPath(), ui.desktop);
        } else {
            // The old one still runs and comes back by itself; a second beside it would find the
            // service taken.
            LogLine(log, L"Интерфейс не завершился, новый не запускается");
        }
    }
    return true;
}

}  // namespace

// Nothing may leave the service stopped that a later try could mend: the old process may still be
// on its way out, and Wine's service manager has refused a start once in a while. Only a service
// that is not there, is disabled or is to be deleted is given up at once: no wait brings it back.
bool StartServiceWithRetries(const std::wstring& logPath, const std::wstring& serviceName,
                             const SecondStageBounds& bounds, const ServiceStartTry& tryStart) {
    const DWORD start = GetTickCount();
    for (unsigned attempt = 1;; ++attempt) {
        std::wstring failure;
        const DWORD error = tryStart(failure);
        if (error == ERROR_SUCCESS) {
            LogLine(logPath, L"Сервис запущен снова" +
                                 (attempt > 1 ? L", попытка " + std::to_wstring(attempt) : std::wstring()));
            return true;
        }
        LogLine(logPath, failure + ErrorText(error) + L", попытка " + std::to_wstring(attempt));
        const bool hopeless = error == ERROR_SERVICE_DOES_NOT_EXIST || error == ERROR_SERVICE_DISABLED ||
                              error == ERROR_SERVICE_MARKED_FOR_DELETE;
        if (hopeless || GetTickCount() - start >= bounds.service_start_ms) {
            LogLine(logPath, L"Сервис " + serviceName + L" не запущен (попыток: " + std::to_wstring(attempt) +
                                 L"), он остаётся остановленным");
            return false;
        }
        Sleep(bounds.service_retry_ms);
    }
}

bool HandleSelfUpdateCommandLine(const std::wstring& arguments, const LayoutRoots& roots,
                                 const SecondStageBounds& bounds) {
    const size_t wordLength = std::wcslen(kSelfUpdateCommand);
    if (arguments.size() < wordLength || _wcsnicmp(arguments.c_str(), kSelfUpdateCommand, wordLength) != 0) {
        DeleteLeftoverCopy(roots);
        return false;
    }
    return RunSecondStage(arguments.substr(wordLength), roots, bounds);
}
