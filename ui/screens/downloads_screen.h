// The downloads screen (screen 3): the checked packets not yet sent to the service, every packet
// of the service's download status with its state, an overall progress and the hand-over to the
// service's self-update once the updater's own packet is being installed.
#pragma once

#include <windows.h>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dialog.h"
#include "main_view.h"
#include "packet_list.h"
#include "packet_rows.h"

// The state number of a state name of the status text; 0 for a name it does not know.
int DownloadStateFromName(const std::wstring& name);
// The packets of a "download_state" text (ANSI code page), percentages limited to 0-100. Throws
// basalt::exception for text that is no XML or lacks the root; a malformed packet element is left
// out.
std::vector<DownloadStateRecord> ParseDownloadState(const std::string& text);

const UINT_PTR IDT_DOWNLOADS_REFRESH = 1001;
// Runs while the window is hidden after the hand-over to the self-update: when it fires, the
// service's copy has not closed the program in time.
const UINT_PTR IDT_HANDOVER_WAIT = 1002;

class MainScreenDownloads : public platform::Dialog, public CMainView::IMainScreen, private boost::noncopyable {
public:
    enum ScreenState { kNothingKnown = 0, kActive = 1, kAllFinished = 2, kFinishedWithErrors = 3 };

    MainScreenDownloads(UINT dialog_id, CMainView* view);
    ~MainScreenDownloads() override;

    void Create(CMainView* view) override;
    void Show(bool show) override;
    void Resize(SIZE size) override;

    void SetSelfUpdatePacket(const std::wstring& full_name);
    void RefreshStatus();
    void BuildPendingRows();
    void RebuildList();
    void StartDownload();
    void UpdateControls();
    void UpdateProgress();
    void UpdateCaption();

    // Runs the installer of a failed packet by hand and returns when it has ended: the modal
    // wait dialog over the main window unless replaced (tests). Returns the previous runner.
    typedef void (*ManualInstallRunner)(HWND owner, const std::wstring& msi_path);
    static ManualInstallRunner SetManualInstallRunner(ManualInstallRunner runner);

    // How long the hidden window waits for the self-update to close it (5 minutes unless replaced
    // by a test); returns the previous bound.
    static UINT SetHandOverWait(UINT ms);
    // Connects to the service again without a message; UpdateLocker::Reconnect unless replaced
    // (tests). Returns the previous one.
    typedef bool (*Reconnector)();
    static Reconnector SetReconnector(Reconnector reconnect);

    int screen_state() const { return screen_state_; }
    int overall_percent() const { return overall_percent_; }
    bool can_install() const { return can_install_; }
    UINT_PTR timer_id() const { return timer_id_; }
    bool waiting_for_handover() const { return handover_timer_ != 0; }
    const std::vector<boost::shared_ptr<IHtmlInfoSource>>& pending_rows() const { return pending_rows_; }
    const std::vector<boost::shared_ptr<IHtmlInfoSource>>& downloading_rows() const { return downloading_rows_; }
    PacketsListMaster& list() { return *master_; }

protected:
    INT_PTR DialogProc(UINT msg, WPARAM wp, LPARAM lp) override;
    void Layout();

private:
    class UpdateListHelper : public CheckedMaster::INotifyListener, public ICanInstallHandler, public IManualReinstall {
    public:
        explicit UpdateListHelper(MainScreenDownloads* screen) : screen_(screen) {}
        void OnCheckedChanged() override { screen_->UpdateControls(); }
        bool CanInstall() override { return screen_->can_install_; }
        void RunManualInstall(const std::wstring& msi_path) override;
        bool IsPacketInstalled(const std::string& full_name) override;

    private:
        MainScreenDownloads* screen_;
    };

    void HandOver();
    // The hand-over's bound has passed: the window comes back on this screen, says that the
    // installation failed and connects to the service again.
    void OnHandOverOverdue();
    // While the service is away after an overdue hand-over, each refresh tick tries to connect.
    void ReconnectIfAway();

    std::string self_update_packet_;
    bool handover_failed_ = false;
    bool can_install_ = false;
    CMainView* view_;
    UpdateListHelper helper_;
    std::unique_ptr<PacketsListMaster> master_;
    std::map<std::string, boost::shared_ptr<client_packet_info>> row_cache_;
    std::vector<boost::shared_ptr<IHtmlInfoSource>> pending_rows_;
    std::vector<boost::shared_ptr<IHtmlInfoSource>> downloading_rows_;
    UINT_PTR timer_id_ = 0;
    UINT_PTR handover_timer_ = 0;
    int screen_state_ = kNothingKnown;
    int overall_percent_ = 0;
};
