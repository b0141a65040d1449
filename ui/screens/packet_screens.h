// The two packet screens of the main view: the installed packets with their updates (screen 1)
// and the new packets (screen 2). Twins that differ only in their cursor, row class and counts.
#pragma once

#include <windows.h>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/owners.h"
#include "dialog.h"
#include "dlg_install.h"  // WM_TASK_DONE
#include "hyperlink.h"
#include "tooltip.h"
#include "main_view.h"
#include "packet_list.h"
#include "packet_rows.h"
#include "update_locker.h"

// The top of every list screen, placed alike on all of them: the title at 5, 5 with the subtitle
// 3 below it, both ending at text_right and as tall as their texts need there; the grouping combo
// box at the right edge (5 in), 75 down or, when the texts and the room the screen keeps below
// them (room_below) reach further, 5 below that; its label left of it.
struct ListScreenTop {
    LayoutItem client, title, subtitle, combo, label;
};
ListScreenTop LayoutListScreenTop(HWND dialog, int32_t text_right, int32_t room_below);

// What both packet screens share; the subclasses give the service's list and the counting rules.
class PacketsScreen : public platform::Dialog,
                      public CMainView::IMainScreen,
                      public UpdateLocker::INotifyListener,
                      private boost::noncopyable {
public:
    ~PacketsScreen() override;

    void Create(CMainView* view) override;
    void Show(bool show) override;
    void Resize(SIZE size) override;

    void OnSyncStarted() override;
    void OnSyncFinished() override;

    // The packet rows of the last fill, in the service's order.
    virtual std::vector<boost::shared_ptr<client_packet_info>> PacketRows() const = 0;
    // Whether the user sees the row on this screen and can check it: listed (not hidden) and
    // selectable here. The selection caption counts these.
    bool IsOffered(client_packet_info& row) const;
    // Whether the row goes with "Начать загрузку": selectable here (hidden ones too, which the
    // downloads screen lists), checked and not yet on its way. The download caption counts these
    // and the downloads screen takes them; a check left on a row that is not selectable (a packet
    // since installed) does nothing.
    bool WouldSend(const client_packet_info& row) const;

    void FillRows();
    void ShowRows();
    void UpdateSelectionCaption();
    void UpdateDownloadCaption();
    void OnSelectAll();
    void OnRefresh();
    void OnTaskDone();

    PacketsListMaster& list() { return *master_; }

protected:
    PacketsScreen(UINT dialog_id, CMainView* view, int next_screen);

    // Reads the service's list into rows; returns false when the service handed out no list.
    virtual bool ReadRows(const VeskClientUpdaterPtr& service) = 0;
    virtual void ClearRows() = 0;
    // The rows this screen lets the user pick (the updates of installed packets; every new one).
    virtual bool IsSelectable(const client_packet_info& row) const = 0;
    // The size a checked row adds to the download caption; approximate when it is not exact.
    virtual int64_t DownloadSize(const client_packet_info& row, bool& approximate) const = 0;

    INT_PTR DialogProc(UINT msg, WPARAM wp, LPARAM lp) override;
    void Layout();

    CMainView* view_;

private:
    class UpdateListHelper : public CheckedMaster::INotifyListener {
    public:
        explicit UpdateListHelper(PacketsScreen* screen) : screen_(screen) {}
        void OnCheckedChanged() override;

    private:
        PacketsScreen* screen_;
    };

    int next_screen_;
    std::unique_ptr<PacketsListMaster> master_;
    UpdateListHelper helper_;
    platform::HyperLink links_[3];
    base::UniqueIcon refresh_icon_;
    platform::ControlTooltip refresh_tip_;
    bool listener_registered_ = false;
};

class MainScreenInstalled : public PacketsScreen {
public:
    MainScreenInstalled(UINT dialog_id, CMainView* view);
    std::vector<boost::shared_ptr<client_packet_info>> PacketRows() const override;

    std::vector<boost::shared_ptr<client_update_packet_info>> rows;

protected:
    bool ReadRows(const VeskClientUpdaterPtr& service) override;
    void ClearRows() override { rows.clear(); }
    bool IsSelectable(const client_packet_info& row) const override;
    int64_t DownloadSize(const client_packet_info& row, bool& approximate) const override;
};

class MainScreenNewInstalls : public PacketsScreen {
public:
    MainScreenNewInstalls(UINT dialog_id, CMainView* view);
    std::vector<boost::shared_ptr<client_packet_info>> PacketRows() const override;

    std::vector<boost::shared_ptr<client_new_install_packet_info>> rows;

protected:
    bool ReadRows(const VeskClientUpdaterPtr& service) override;
    void ClearRows() override { rows.clear(); }
    bool IsSelectable(const client_packet_info&) const override { return true; }
    int64_t DownloadSize(const client_packet_info& row, bool& approximate) const override;
};
