/*
 * Provides the test doubles for the screen tests. A fake updater COM object answers from a
 * FakeService the test owns and records what it was asked, and the cursors it hands out read
 * copies of that state's lists. Host installs the fake as the program's service and builds a real
 * CMainView inside one reused top-level window. Each fake object counts itself in a process-wide
 * counter, so a test can check that none outlive the Host. Every fixture path comes from an
 * environment variable, and building a path throws when it is unset.
 */
#include "screens_test_support.h"

#include <windows.h>
#include <commctrl.h>
#include <oleauto.h>

#include <cstdlib>
#include <stdexcept>

#include "dib.h"
#include "dlg_install.h"
#include "simple_screens.h"
#include "testsupport.h"
#include "update_locker.h"

namespace screentest {

namespace {

// Number of fake objects alive: FakeBase's constructor raises it and its destructor lowers it. The
// fixture tear-down expects it back at zero once the Host is gone.
LONG g_live = 0;

// What the program does at start-up: the common controls (the progress bar) and a
// single-threaded apartment on the one user-interface thread.
struct ProcessSetup {
    // Runs during static initialisation, before any test builds a window or a COM object.
    ProcessSetup() {
        INITCOMMONCONTROLSEX icc = {sizeof(icc), 0xFF};
        InitCommonControlsEx(&icc);
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    }
} g_setup;

// Read on every call, so each cursor step and each status text with an info path throws
// std::runtime_error when the variable is missing.
std::wstring FixtureDir() {
    const char* dir = std::getenv("ORVAN_SCREENS_FIXTURES");
    if (!dir) throw std::runtime_error("ORVAN_SCREENS_FIXTURES is not set");
    return testsupport::UnixToWindowsPath(dir);
}

// The length is passed explicitly, so the copy does not stop at an embedded null.
BSTR Bstr(const std::wstring& s) { return SysAllocStringLen(s.data(), UINT(s.size())); }

// IUnknown and an IDispatch that answers nothing: the program calls through the vtable.
template <typename Itf>
class FakeBase : public Itf {
public:
    // refs_ starts at 0, so whoever creates the object must take the first reference; Release
    // deletes the object when the count drops back to 0.
    FakeBase() { InterlockedIncrement(&g_live); }
    virtual ~FakeBase() { InterlockedDecrement(&g_live); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // IUnknown, IDispatch and the wrapped interface all get the same pointer, and each success
        // adds a reference the caller must release.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == __uuidof(Itf)) {
            *ppv = static_cast<Itf*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG r = InterlockedDecrement(&refs_);
        if (r == 0) delete this;
        return ULONG(r);
    }
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

private:
    LONG refs_ = 0;
};

class FakeUpdatesCursor : public FakeBase<IVeskUpdatesInfoCursor> {
public:
    explicit FakeUpdatesCursor(std::vector<UpdateEntry> entries) : entries_(std::move(entries)) {}
    // The outputs are cleared first, so the end of the list leaves a null path and false flags.
    // next_ advances once per answered call: with two entries the calls return S_OK, S_OK, then
    // S_FALSE for good.
    STDMETHODIMP GetNextPacketInfo(BSTR* path, VARIANT_BOOL* is_update, LONG* delta, VARIANT_BOOL* more) override {
        *path = nullptr;
        *is_update = VARIANT_FALSE;
        *delta = 0;
        *more = VARIANT_FALSE;
        if (next_ >= entries_.size()) return S_FALSE;
        const UpdateEntry& e = entries_[next_++];
        *path = Bstr(InfoPathW(e.full_name));
        *is_update = e.is_update ? VARIANT_TRUE : VARIANT_FALSE;
        *delta = e.delta_size;
        *more = VARIANT_TRUE;
        return S_OK;
    }

private:
    std::vector<UpdateEntry> entries_;
    size_t next_ = 0;
};

class FakeNewCursor : public FakeBase<IVeskNewInstallsInfoCursor> {
public:
    explicit FakeNewCursor(std::vector<std::string> names) : names_(std::move(names)) {}
    STDMETHODIMP GetNextPacketInfo(BSTR* path, VARIANT_BOOL* more) override {
        *path = nullptr;
        *more = VARIANT_FALSE;
        if (next_ >= names_.size()) return S_FALSE;
        *path = Bstr(InfoPathW(names_[next_++]));
        *more = VARIANT_TRUE;
        return S_OK;
    }

private:
    std::vector<std::string> names_;
    size_t next_ = 0;
};

class FakeUpdater : public FakeBase<IVeskClientUpdater> {
public:
    explicit FakeUpdater(FakeService* s) : s_(s) {}
    // The forced flag is recorded before the outcome, so a failed request is counted too. Only
    // success sets sync_in_progress, which stays set until the test clears it.
    STDMETHODIMP SyncInfoWithServer(VARIANT_BOOL forced) override {
        s_->sync_requests.push_back(forced != VARIANT_FALSE);
        if (SUCCEEDED(s_->sync_hr)) s_->sync_in_progress = true;
        return s_->sync_hr;
    }
    STDMETHODIMP IsSyncInProgress(VARIANT_BOOL* v) override {
        *v = s_->sync_in_progress ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // Each call makes a new cursor over a copy of the current list, so changes to FakeService show
    // up only on the next request. The AddRef hands the caller the cursor's one reference.
    STDMETHODIMP GetInstalledPacketsAndUpdates(IVeskUpdatesInfoCursor** cur) override {
        *cur = nullptr;
        if (FAILED(s_->installed_hr)) return s_->installed_hr;
        *cur = new FakeUpdatesCursor(s_->installed);
        (*cur)->AddRef();
        return S_OK;
    }
    STDMETHODIMP GetNewInstalls(IVeskNewInstallsInfoCursor** cur) override {
        *cur = nullptr;
        if (FAILED(s_->new_installs_hr)) return s_->new_installs_hr;
        *cur = new FakeNewCursor(s_->new_installs);
        (*cur)->AddRef();
        return S_OK;
    }
    // With no array or one of another rank, hi stays -1 below lo, and an empty request is
    // recorded. A null element is recorded as an empty name. Every call is recorded, even when
    // download_hr makes it fail.
    STDMETHODIMP DownloadAndInstallPackets(SAFEARRAY* list) override {
        std::vector<std::wstring> names;
        LONG lo = 0, hi = -1;
        if (list && SafeArrayGetDim(list) == 1) {
            SafeArrayGetLBound(list, 1, &lo);
            SafeArrayGetUBound(list, 1, &hi);
            for (LONG i = lo; i <= hi; ++i) {
                base::UniqueBstr b;
                SafeArrayGetElement(list, &i, b.put());
                names.push_back(b ? std::wstring(b.get(), SysStringLen(b.get())) : std::wstring());
            }
        }
        s_->download_requests.push_back(names);
        return s_->download_hr;
    }
    STDMETHODIMP GetDownloadingStatus(BSTR* v) override {
        *v = nullptr;
        if (FAILED(s_->status_hr)) return s_->status_hr;
        *v = Bstr(s_->status);
        return S_OK;
    }
    STDMETHODIMP IsUpdateForUpdaterExists(VARIANT_BOOL* v) override {
        *v = s_->updater_update ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // The call is recorded before the result is checked, so failed self-updates are listed as
    // well.
    STDMETHODIMP DoSelfUpdate(LONG pid, BSTR station, LONG hwnd, BSTR* packet) override {
        *packet = nullptr;
        s_->self_update_calls.push_back({pid, station ? std::wstring(station) : std::wstring(), hwnd});
        if (FAILED(s_->self_update_hr)) return s_->self_update_hr;
        *packet = Bstr(s_->self_update_packet);
        return S_OK;
    }
    STDMETHODIMP GetConfig(IVeskUpdateConfig** c) override {
        *c = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP TestUpdateServer(BSTR, BSTR* name, VARIANT_BOOL* v) override {
        *name = nullptr;
        *v = VARIANT_FALSE;
        return E_NOTIMPL;
    }
    // Every name gets the same answer; the question is kept so a test can see which packets were
    // asked about.
    STDMETHODIMP IsPacketInstalled(BSTR name, VARIANT_BOOL* v) override {
        s_->installed_questions.push_back(name ? std::wstring(name) : std::wstring());
        *v = s_->packet_installed ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

private:
    FakeService* s_;
};

const wchar_t kFrameClass[] = L"ScreensTestFrame";

}  // namespace

// For example "office-2.0" becomes the fixture directory, a backslash, then "office-2.0.info".
std::wstring InfoPathW(const std::string& full_name) { return FixtureDir() + L"\\" + testsupport::Wide(full_name) + L".info"; }
std::string InfoPath(const std::string& full_name) { return testsupport::Ansi(InfoPathW(full_name)); }



platform::ComPtr<IVeskClientUpdater> MakeFakeUpdater(FakeService* state) {
    return platform::ComPtr<IVeskClientUpdater>(new FakeUpdater(state));
}

LONG LiveFakeObjects() { return g_live; }

// Percent -1 leaves out cur_percent, an empty msi_path leaves out that element, and with_info_path
// adds the fixture path, which needs the environment variable.
std::wstring StatusText(const std::vector<StatusPacket>& packets) {
    // The element order of the service's own text.
    std::wstring text = L"<download_state>\n";
    for (const StatusPacket& p : packets) {
        text += L"<packet>\n";
        if (p.percent >= 0) text += L"<cur_percent>" + std::to_wstring(p.percent) + L"</cur_percent>";
        text += L"<name>" + testsupport::Wide(p.name) + L"</name>";
        text += L"<state>" + testsupport::Wide(p.state) + L"</state>";
        if (!p.msi_path.empty()) text += L"<msi_path>" + testsupport::Wide(p.msi_path) + L"</msi_path>";
        if (p.with_info_path) text += L"<info_path>" + InfoPathW(p.name) + L"</info_path>";
        text += L"</packet>\n";
    }
    text += L"</download_state>\n";
    return text;
}

// The name is appended directly to the folder text, with no separator added.
std::string TempInstaller(const std::string& name) { return testsupport::Ansi(ServiceTempFolder()) + name; }

HWND TopWindow(int width, int height) {
    // The window class is registered and the window created only on the first call; later calls
    // only resize and show the same window.
    static HWND window = nullptr;
    if (!window) {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kFrameClass;
        wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        RegisterClassW(&wc);
        window = CreateWindowExW(0, kFrameClass, L"Центр обновлений", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, width,
                                 height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    }
    SetWindowPos(window, nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOMOVE | SWP_SHOWWINDOW);
    return window;
}

// The fake is installed as the service before the view is built, and the view fills the frame's
// client area. The final pump lets messages posted during creation run before the test starts.
Host::Host(FakeService* service, int width, int height) {
    UpdateLocker::SetService(VeskClientUpdaterPtr(MakeFakeUpdater(service)));
    frame_ = TopWindow(width, height);
    view_.reset(new CMainView(
        [](int number, UINT dialog_id, CMainView* view) { return MakeVelcorScreen(number, dialog_id, view); }, PublicKey()));
    RECT rc;
    GetClientRect(frame_, &rc);
    view_->CreateView(frame_, rc);
    UpdateWindow(frame_);
    PumpMessages();
}

// The view is destroyed and its pending messages drained first, and the service pointer is
// released last.
Host::~Host() {
    view_.reset();
    PumpMessages();
    UpdateLocker::ReleaseService();
}

bool Host::SaveScreenshot(const std::wstring& name) {
    // Repaints the frame and every child at once, so the copy shows the current state rather than
    // stale pixels.
    RedrawWindow(frame_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    PumpMessages();
    RECT rc;
    GetWindowRect(frame_, &rc);
    int w = rc.right - rc.left, h = rc.bottom - rc.top;
    // Wine keeps a top-level window's pixels, its children's included, in the window's own
    // surface: read them there rather than from the X root window.
    testsupport::Dib picture(w, h, RGB(0, 0, 0));
    // DCX_WINDOW covers the whole window rectangle, matching the size taken from GetWindowRect.
    BitBlt(picture.dc(), 0, 0, w, h, base::WindowDc(frame_, DCX_WINDOW | DCX_CACHE).get(), 0, 0, SRCCOPY);
    std::wstring dir = testsupport::BinaryPath("ui_screenshots");
    CreateDirectoryW(dir.c_str(), nullptr);
    return picture.SaveBmp(dir + L"\\" + name);
}

}  // namespace screentest
