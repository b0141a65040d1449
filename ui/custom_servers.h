// The list of alternative update servers on the settings screen: a scrolling child window that
// stacks one small row dialog per server (address, test button, remove link, test result).
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "dialog.h"
#include "hyperlink.h"
#include "scroll_window.h"
#include "server_test.h"

class CustomServerDlg;
class MainScreenOptions;

class IListCustomServers {
public:
    // Destroys every row window and deletes every row.
    virtual void Clear() = 0;
    // Appends a row showing the address, then lays the rows out again.
    virtual void AddRow(const std::wstring& url) = 0;
    // Flags the settings as changed, then destroys and deletes the row when it is in the list.
    virtual void RemoveRow(CustomServerDlg* row) = 0;
    // The rows in display order.
    virtual std::vector<CustomServerDlg*> GetRows() = 0;
    // Flags the settings as changed.
    virtual void NotifyChanged() = 0;
    virtual ~IListCustomServers() = default;
};

class CustomServerDlg : public platform::Dialog {
public:
    // Creates the row's window (dialog 137) as a child of parent with the address in its field.
    CustomServerDlg(const std::wstring& url, IListCustomServers* list, HWND parent);
    // Places the row's controls for the width; returns the row's height (at least 50).
    int LayoutRow(int width);
    std::wstring GetUrl() const;
    // Asks the service whether a server answers at the address, on a thread of its own: the button
    // is off and the window answers until the name or the error text shows (OnCheckDone).
    void OnCheck();
    void OnCheckDone();
    bool checking() const { return static_cast<bool>(test_); }
    // Greys the row's controls and makes them inert, or gives them back.
    void EnableControls(bool enable);

protected:
    INT_PTR DialogProc(UINT msg, WPARAM wp, LPARAM lp) override;
    BOOL OnInitDialog() override { return FALSE; }

private:
    IListCustomServers* list_;
    platform::HyperLink delete_link_;
    std::shared_ptr<ServerTest> test_;
};

class ListOfCustomServers : public IListCustomServers, public platform::ScrollWindow {
public:
    // The window (class "VeskUpdateListServers", control id 1012) as a child of the settings dialog.
    ListOfCustomServers(MainScreenOptions* owner, HWND parent);
    ~ListOfCustomServers() override;

    void Clear() override;
    void AddRow(const std::wstring& url) override;
    void RemoveRow(CustomServerDlg* row) override;
    std::vector<CustomServerDlg*> GetRows() override;
    void NotifyChanged() override;

    void Relayout();

protected:
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;
    void DoPaint(HDC dc) override { (void)dc; }

private:
    std::vector<std::unique_ptr<CustomServerDlg>> rows_;
    MainScreenOptions* owner_;
};
