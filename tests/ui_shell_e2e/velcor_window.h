// What the window tests know of Velcor's window, read from outside its process: the task
// panel's items, the controls of the screens and the screens themselves, each known by its title.
#pragma once

#include <windows.h>

#include "dialog.h"

namespace velcortest {

// The task panel reports a click on one of its items to the window with this message.
const UINT kPanelClick = 10220;
const int kPanelInstalled = 130, kPanelNewInstalls = 131, kPanelDownloads = 132, kPanelClose = 139,
          kPanelExitAndStop = 140, kPanelUpdateSelf = 164;
const int kPacketList = 1012, kStartDownload = 1009, kSummaryLine = 1007, kSelectionCaption = 1001,
          kRefreshButton = 1045, kScreenTitle = 1013;

// Velcor's screens, each known by its title. Three of them hold a list 1012 and two a caption
// 1001, so "the visible list" can be the list of the screen that a click is about to hide (the
// downloads screen empties its list as it goes) read as the list of the one it is about to show.
const wchar_t kInstalledScreen[] = L"Список установленных пакетов и обновления для них";
const wchar_t kNewInstallsScreen[] = L"Выбор новых программ и приложений Марвольт";
const wchar_t kDownloadsScreen[] = L"Загрузка и установка пакетов";

// The dialog of the screen with that title inside the window, shown or hidden, or NULL. Another
// process's window texts are read from the window manager's copy: no message reaches Velcor.
inline HWND FindScreen(HWND frame, const wchar_t* title) {
    struct Search {
        const wchar_t* title;
        HWND found;
    } search = {title, nullptr};
    ::EnumChildWindows(
        frame,
        [](HWND child, LPARAM lp) -> BOOL {
            auto* s = reinterpret_cast<Search*>(lp);
            if (::GetDlgCtrlID(child) != kScreenTitle || platform::WindowText(child) != s->title) return TRUE;
            s->found = ::GetParent(child);
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

}  // namespace velcortest
