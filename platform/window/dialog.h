// Modeless dialogs made from the program's dialog templates, as children of another window: the
// screens of Velcor and its small dialogs. A subclass reacts to messages in DialogProc.
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// The whole text of a window (a control's caption); empty for none.
std::wstring WindowText(HWND window);

// Moves a popup window so that its centre is its owner's, kept inside the work area of the
// owner's monitor; a window without an owner is centred in the work area of its own monitor.
void CenterOverOwner(HWND window);

class Dialog {
public:
    explicit Dialog(UINT template_id) : template_id_(template_id) {}
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Creates the window from the template in the program's own resources; WM_INITDIALOG reaches
    // OnInitDialog before this returns. False when the template is missing or creation failed.
    bool CreateModeless(HWND parent);
    void Destroy();
    // Runs the template as a modal dialog of owner; returns what EndDialog was given (-1 when
    // the dialog could not be made).
    INT_PTR DoModal(HWND owner);

    HWND hwnd() const { return hwnd_; }
    UINT template_id() const { return template_id_; }
    HWND GetItem(int id) const { return ::GetDlgItem(hwnd_, id); }
    std::wstring GetItemText(int id) const;
    void SetItemText(int id, const std::wstring& text) const;
    bool IsChecked(int id) const;
    void SetChecked(int id, bool checked) const;
    void EnableItem(int id, bool enable) const;

protected:
    // The dialog procedure's body; returns what a dialog procedure returns (TRUE when handled;
    // a result goes through SetResult). The default handles nothing.
    virtual INT_PTR DialogProc(UINT msg, WPARAM wp, LPARAM lp);
    virtual BOOL OnInitDialog() { return TRUE; }
    // Sets DWLP_MSGRESULT for messages whose answer is not the procedure's return value.
    void SetResult(LRESULT result) const { ::SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, result); }

private:
    static INT_PTR CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    UINT template_id_;
    HWND hwnd_ = nullptr;
};

}  // namespace platform
