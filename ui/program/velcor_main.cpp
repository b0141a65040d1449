// Velcor.exe: the application with every screen.
#include <windows.h>

#include "screen_options.h"
#include "simple_screens.h"
#include "velcor_app.h"

namespace {

// Only the options screen is built here; every other screen number goes to MakeVelcorScreen with
// the same dialog id and view.
std::unique_ptr<CMainView::IMainScreen> MakeScreen(int number, UINT dialog_id, CMainView* view) {
    if (number == CMainView::kScreenOptions) return std::make_unique<MainScreenOptions>(dialog_id, view);
    return MakeVelcorScreen(number, dialog_id, view);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int show_command) {
    CVelcorApp app(&MakeScreen);
    // A failed InitInstance returns 0 before the message loop runs.
    if (!app.InitInstance(show_command)) return 0;
    return app.Run();
}
