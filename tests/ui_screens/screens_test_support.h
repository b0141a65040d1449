// Helpers of the screen tests: the fixture descriptions, a fake updater object standing in for
// the service, and a top-level window holding a real main view with the screens of the library.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TannixLib.h"
#include "dialog.h"
#include "main_view.h"
#include "platform/com/com_owners.h"
#include "testsupport.h"

namespace screentest {

// "<fixtures>/<full name>.info" as a wide and as an ANSI path.
std::wstring InfoPathW(const std::string& full_name);
std::string InfoPath(const std::string& full_name);
inline const std::string& PublicKey() { return testsupport::TestPublicKey(); }
using testsupport::PumpMessages;

struct UpdateEntry {
    std::string full_name;
    bool is_update;
    LONG delta_size;
};

// What the fake service answers and what it was asked. Every answer can be made to fail.
struct FakeService {
    std::vector<UpdateEntry> installed;
    std::vector<std::string> new_installs;
    HRESULT installed_hr = S_OK;
    HRESULT new_installs_hr = S_OK;
    std::wstring status = L"<download_state>\n</download_state>\n";
    HRESULT status_hr = S_OK;
    HRESULT download_hr = S_OK;
    HRESULT sync_hr = S_OK;
    bool sync_in_progress = false;
    bool updater_update = false;
    bool packet_installed = false;
    HRESULT self_update_hr = S_OK;
    std::wstring self_update_packet = L"tannix-3.0";

    std::vector<std::vector<std::wstring>> download_requests;
    std::vector<bool> sync_requests;  // the forced flag of each
    std::vector<std::wstring> installed_questions;
    struct SelfUpdateCall {
        LONG pid;
        std::wstring station;
        LONG hwnd;
    };
    std::vector<SelfUpdateCall> self_update_calls;
};

// A fresh fake updater over state (not owned; must outlive the object).
platform::ComPtr<IVeskClientUpdater> MakeFakeUpdater(FakeService* state);
// Number of fake objects (updaters and cursors) alive.
LONG LiveFakeObjects();

// The service status text the way the service writes it.
struct StatusPacket {
    StatusPacket(std::string name, std::string state, int percent = -1, std::string msi_path = std::string(),
                 bool with_info_path = true)
        : name(std::move(name)), state(std::move(state)), percent(percent), msi_path(std::move(msi_path)),
          with_info_path(with_info_path) {}
    std::string name;
    std::string state;
    int percent = -1;  // -1: no cur_percent element
    std::string msi_path;  // empty: no msi_path element
    bool with_info_path = true;
};
std::wstring StatusText(const std::vector<StatusPacket>& packets);
// An installer of that name in the service's Temp folder, as the status text names it.
std::string TempInstaller(const std::string& name);

// A top-level window with the main view of the program inside, its screens made by the
// library's factory (the settings screen left out), the fake service installed as the
// program's service pointer. Everything goes at destruction.
class Host {
public:
    explicit Host(FakeService* service, int width = 700, int height = 480);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    CMainView& view() { return *view_; }
    HWND frame() const { return frame_; }
    template <typename T>
    T* Screen(int number) {
        return dynamic_cast<T*>(view_->GetScreen(number));
    }
    // The whole frame as it is on the screen, saved as <build>/ui_screenshots/<name>.
    bool SaveScreenshot(const std::wstring& name);

private:
    HWND frame_ = nullptr;
    std::unique_ptr<CMainView> view_;
};

// The one visible top-level window of the test program, sized as asked; it lives until the
// process ends (under Wine without a window manager destroying a shown window costs 2 s).
HWND TopWindow(int width, int height);

using platform::WindowText;

}  // namespace screentest
