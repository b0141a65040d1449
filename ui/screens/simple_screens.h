// The screens without lists: help (screen 6), news (screen 4) and the update of the updater
// (screen 0, only in self-update mode).
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "dialog.h"
#include "html_view.h"
#include "main_view.h"

// The shared behaviour of a screen whose window is all there is to show.
class PlainScreen : public platform::Dialog, public CMainView::IMainScreen {
public:
    void Create(CMainView* view) override;
    void Show(bool show) override;
    void Resize(SIZE size) override;

protected:
    PlainScreen(UINT dialog_id, CMainView* view) : platform::Dialog(dialog_id), view_(view) {}
    ~PlainScreen() override { Destroy(); }
    INT_PTR DialogProc(UINT msg, WPARAM wp, LPARAM lp) override;
    CMainView* view_;
};

class MainScreenHelp : public PlainScreen {
public:
    MainScreenHelp(UINT dialog_id, CMainView* view) : PlainScreen(dialog_id, view) {}
    ~MainScreenHelp() override;
    void Resize(SIZE size) override;
    CHTMLView* help_view() const { return help_.get(); }

protected:
    BOOL OnInitDialog() override;

private:
    std::unique_ptr<CHTMLView> help_;
};

class MainScreenNews : public PlainScreen {
public:
    MainScreenNews(UINT dialog_id, CMainView* view) : PlainScreen(dialog_id, view) {}
};

// "Обновить!" is pressed once per self-update: it stays disabled while the updater's packet of the
// press is on its way, and is offered again when the service refused the press or when that
// packet's road has ended in an error (or the service no longer reports it), seen when the screen
// is shown.
class MainScreenUpdateSelf : public PlainScreen {
public:
    MainScreenUpdateSelf(UINT dialog_id, CMainView* view) : PlainScreen(dialog_id, view) {}
    void Show(bool show) override;
    void OnUpdate();

protected:
    INT_PTR DialogProc(UINT msg, WPARAM wp, LPARAM lp) override;
    void Layout();

private:
    // Enables the button again when the service reports that the pressed self-update's packet
    // has ended in an error, or no longer reports it; a service that cannot tell changes nothing.
    void OfferAgainIfEnded();

    std::string requested_;  // the updater's packet of the last accepted press; empty: none
};

// Every screen of this library by its number (0 to 4 and 6); null for any other number. The
// program's factory adds the settings screen.
std::unique_ptr<CMainView::IMainScreen> MakeVelcorScreen(int number, UINT dialog_id, CMainView* view);
