// The right-hand pane of the main window: it owns the screens, shows one of them at a time and
// holds what the screens share (public key, checked and queued packets, header font). Also the
// rule-based placement of a dialog's child windows that every screen uses when it is resized.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/owners.h"
#include "packet_rows.h"
#include "scroll_window.h"
#include "update_locker.h"

// What the view asks of the main window it lives in (CMainFrame; tests give their own).
class IMainViewFrame {
public:
    // Marks the task-panel item of the view's current screen as the selected one.
    virtual void HighlightCurrentScreen() = 0;
    // Hides the items of screens 1 and 2 and shows the item of the self-update screen.
    virtual void ShowSelfUpdateItem() = 0;

protected:
    ~IMainViewFrame() = default;
};

class CMainView : public platform::Window, public UpdateLocker::INotifyListener {
public:
    // One screen of the view. A screen is a platform::Dialog made from its dialog template; it is
    // constructed as Screen(dialog id, view) by the program's screen factory.
    class IMainScreen {
    public:
        // Creates the screen's window as a modeless dialog from its dialog resource, a child of
        // the view; keeps the view and puts the view's header font on its control 1013.
        virtual void Create(CMainView* view) = 0;
        // Shows or hides the screen's window (a screen may refresh or ask things on the way).
        virtual void Show(bool show) = 0;
        // Moves the screen's window to (0, 0) of the view with this size, repainting it.
        virtual void Resize(SIZE size) = 0;
        virtual ~IMainScreen() = default;
    };

    enum ScreenNumber {
        kScreenUpdateSelf = 0,
        kScreenInstalled = 1,
        kScreenNewInstalls = 2,
        kScreenDownloads = 3,
        kScreenNews = 4,
        kScreenOptions = 5,
        kScreenHelp = 6,
    };
    // The dialog template of each screen number.
    static UINT ScreenDialogId(int number);
    // The control that carries the header font on every screen.
    static constexpr int kHeaderControlId = 1013;

    // Makes the screen of a number (1 to 6, and 0 in self-update mode), not yet created.
    using ScreenFactory = std::function<std::unique_ptr<IMainScreen>(int number, UINT dialog_id, CMainView* view)>;

    // Registers with UpdateLocker for the whole life of the view.
    CMainView(ScreenFactory factory, std::string public_key_text);
    ~CMainView() override;

    // The whole file "rsa_public_key" beside the running program; throws when it cannot be read.
    static std::string ReadPublicKeyBesideProgram();

    // Creates the view's window as a child of parent; the screens are made on WM_CREATE.
    HWND CreateView(HWND parent, const RECT& rect);
    void SetFrame(IMainViewFrame* frame) { frame_ = frame; }

    void SwitchScreen(int number);
    IMainScreen* GetCurrentScreen() const;
    IMainScreen* GetScreen(int number) const;
    int GetCurrentScreenNumber() const { return current_screen_; }
    void HideAllScreens();
    void EnterSelfUpdateMode();

    // What the screens share.
    const std::string& GetPublicKey() const { return public_key_; }
    CheckedMaster& GetCheckedMaster() { return checked_; }
    std::set<std::string>& GetQueuedPackets() { return queued_; }
    HFONT GetHeaderFont() const { return header_font_.get(); }

    // UpdateLocker::INotifyListener
    void OnSyncStarted() override {}
    void OnSyncFinished() override;

protected:
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

private:
    LRESULT OnCreate(const CREATESTRUCTW& cs);
    void OnSize(int cx, int cy);

    ScreenFactory factory_;
    std::map<int, std::unique_ptr<IMainScreen>> screens_;
    int current_screen_ = kScreenInstalled;
    std::string public_key_;
    CheckedMaster checked_;
    std::set<std::string> queued_;
    base::UniqueFont header_font_;
    IMainViewFrame* frame_ = nullptr;
};

// One child window's placement; control id 0 for an item that is no control (the client area).
struct LayoutItem {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t id = 0;

    // The client area of a dialog: {0, 0, cx, cy, cx, cy, 0}.
    static LayoutItem Client(HWND dialog);
    // A control from its window size, placed at origin before the rules.
    static LayoutItem Control(HWND dialog, int id, int origin_x = 0, int origin_y = 0);

    // Makes the item as tall as its static's text needs, wrapped at the item's width in the
    // static's font: more lines in a narrow screen, fewer again in a wide one; the top stays.
    void FitToText(HWND dialog);
    // Makes the item as wide as its static's text needs on one line in the static's font, for a
    // label whose text the dialog's units leave too little room in some fonts; the left stays.
    void FitWidthToText(HWND dialog);
    // Puts the right edge at edge, the width following. An edge left of the item's left (a window
    // narrower than the item's place) leaves it empty rather than of negative width.
    void EndAt(int32_t edge);
};

struct LayoutRule {
    // Where the item goes relative to the anchor.
    enum Mode {
        kBelow = 0,
        kAbove = 1,
        kRightOf = 2,
        kLeftOf = 3,
        kAlignRight = 4,
        kAlignLeft = 5,
        kAlignTop = 6,
        kAlignBottom = 7,
        kCenterHorizontally = 8,
        kCenterVertically = 9,
    };
    LayoutItem anchor;
    int mode = 0;
    int32_t margin = 0;
};

// Places one item by one rule; the anchor's fields are read as they are now.
void ApplyLayoutRule(LayoutItem& item, const LayoutRule& rule);

class DialogLayout {
public:
    // Empties the layout, then takes a copy of each item in order, widening the bounding rectangle.
    void Collect(const std::vector<LayoutItem>& items);
    // Moves each collected item's control of dialog (items with id 0 or no control are passed over).
    void Apply(HWND dialog) const;

    std::vector<LayoutItem> items;
    RECT bounds = {0, 0, 0, 0};
};
