// The settings screen: the user's form over the service's settings object. Filled from the
// service at every show; nothing reaches the service before "Применить настройки", and leaving
// the screen with edits asks whether to apply them.
#pragma once

#include <windows.h>

#include <memory>

#include "custom_servers.h"
#include "dialog.h"
#include "hyperlink.h"
#include "main_view.h"

class MainScreenOptions : public platform::Dialog, public CMainView::IMainScreen {
public:
    MainScreenOptions(UINT dialog_id, CMainView* view);
    ~MainScreenOptions() override;

    // CMainView::IMainScreen
    void Create(CMainView* view) override;
    void Show(bool show) override;
    void Resize(SIZE size) override;

    void LoadSettings();
    // Puts the nine settings in order and saves them; a port that is no whole number puts nothing,
    // and any failure leaves the form changed.
    void ApplySettings();
    void UpdateControlStates();
    void OnSettingChanged();
    void OnAddServer();
    void ShowHint(UINT string_id);

    bool IsChanged() const { return changed_; }
    IListCustomServers* GetServerList() const { return servers_.get(); }

    // The question asked when the screen is left with edits; answers IDYES or another button.
    using AskFunction = int (*)(HWND owner, const std::wstring& text, const std::wstring& caption);
    static AskFunction SetAskFunction(AskFunction ask);

protected:
    INT_PTR DialogProc(UINT msg, WPARAM wp, LPARAM lp) override;

private:
    void Layout();

    bool changed_ = false;
    CMainView* view_ = nullptr;
    platform::HyperLink add_link_;
    std::unique_ptr<ListOfCustomServers> servers_;
};
