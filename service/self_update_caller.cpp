#include "self_update_caller.h"

#include <windows.h>
#include <objbase.h>

#include <vector>

#include "base/log_text.h"
#include "base/owners.h"
#include "com_error.h"
#include "self_updater.h"
#include "service_core.h"
#include "token_user.h"

namespace {

[[noreturn]] void Refuse(const std::wstring& reason) {
    try {
        ServiceCoreAccess::Instance()->Log(L"!!!Самообновление отклонено: " + reason + L"\r\n");
    } catch (...) {
        // The refusal is decided: a line that cannot be written must not turn the caller's
        // E_INVALIDARG into a failure of the service.
    }
    throw platform::ComError(E_INVALIDARG);
}

// Undoes CoImpersonateClient on every way out.
class Impersonation {
public:
    Impersonation() : hr_(CoImpersonateClient()) {}
    ~Impersonation() {
        if (SUCCEEDED(hr_)) CoRevertToSelf();
    }
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;
    HRESULT hr() const { return hr_; }

private:
    HRESULT hr_;
};

// The calling user: the client's, seen through impersonation. A call made inside this process
// without COM in between has no client to impersonate; its caller is this process itself.
std::vector<BYTE> CallerSid() {
    base::UniqueToken token;
    {
        Impersonation impersonation;
        if (impersonation.hr() == RPC_E_CALL_COMPLETE) {
            if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))
                Refuse(L"не могу прочитать маркер своего процесса" + ErrorText(GetLastError()));
        } else if (FAILED(impersonation.hr())) {
            Refuse(L"не могу олицетворить клиента, код " + std::to_wstring(static_cast<unsigned long>(impersonation.hr())));
        } else if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put())) {
            Refuse(L"не могу прочитать маркер клиента" + ErrorText(GetLastError()));
        }
    }
    std::vector<BYTE> sid = platform::TokenUserSid(token.get());
    if (sid.empty()) Refuse(L"не могу узнать пользователя клиента" + ErrorText(GetLastError()));
    return sid;
}

}  // namespace

void CheckSelfUpdateCaller(long uiProcessId, const std::wstring& windowStation, long uiWindow) {
    if (uiProcessId == 0) {
        // No user interface takes part; anything else named would only travel to the copy.
        if (!windowStation.empty() || uiWindow != 0)
            Refuse(L"без процесса интерфейса указаны станция окон или окно");
        return;
    }
    // A blank would shift the fields of the copy's command line; a separator or quote would name
    // something else than a station.
    if (!IsPlainWindowStationName(windowStation))
        Refuse(L"недопустимое имя станции окон \"" + base::logtext::Fragment(windowStation) + L"\"");

    const DWORD pid = static_cast<DWORD>(uiProcessId);
    base::UniqueProcess process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) Refuse(L"процесс интерфейса " + std::to_wstring(pid) + L" не открывается" + ErrorText(GetLastError()));
    base::UniqueToken processToken;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY, processToken.put()))
        Refuse(L"не могу прочитать маркер процесса " + std::to_wstring(pid) + ErrorText(GetLastError()));
    const std::vector<BYTE> owner = platform::TokenUserSid(processToken.get());
    const std::vector<BYTE> caller = CallerSid();
    if (owner.empty() || owner != caller)
        Refuse(L"процесс " + std::to_wstring(pid) + L" принадлежит другому пользователю");

    // The handle travels as a 32-bit number; window handles keep their meaning in 32 bits.
    const HWND window = reinterpret_cast<HWND>(static_cast<INT_PTR>(uiWindow));
    DWORD windowProcess = 0;
    if (!IsWindow(window) || GetWindowThreadProcessId(window, &windowProcess) == 0 || windowProcess != pid)
        Refuse(L"окно " + std::to_wstring(uiWindow) + L" не принадлежит процессу " + std::to_wstring(pid));

    base::UniqueWinsta station(OpenWindowStationW(windowStation.c_str(), FALSE, WINSTA_ENUMDESKTOPS));
    if (!station) Refuse(L"станция окон \"" + base::logtext::Fragment(windowStation) + L"\" не открывается" + ErrorText(GetLastError()));
}
