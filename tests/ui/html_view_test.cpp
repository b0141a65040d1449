// The help view: a scrolling window over one page, and the help page itself.
#include <gtest/gtest.h>

#include <windows.h>

#include "html_view.h"
#include "testsupport.h"
#include "ui_test_support.h"

namespace {

// A visible top-level window at the screen's corner holding one CHTMLView.
struct ViewHost {
    // The popup that owns the view; the view is created as its child and sized to the whole of it.
    HWND parent = nullptr;
    CHTMLView view;
    ViewHost(int w, int h) {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"OrvanTestHost";
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        // Every ViewHost after the first finds the class already registered, so this call fails
        // and the window below is made from the earlier registration.
        RegisterClassW(&wc);
        parent = CreateWindowExW(0, L"OrvanTestHost", L"", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, w, h, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
        view.Create(parent, RECT{0, 0, w, h});
    }
    // The view goes before its parent, and the pump then runs whatever messages the destruction
    // left waiting for this thread.
    ~ViewHost() {
        view.Destroy();
        DestroyWindow(parent);
        uitest::PumpMessages();
    }
    // Moves the parent and the view together so the view keeps filling it; MoveWindow with TRUE
    // repaints the view.
    void Resize(int w, int h) {
        SetWindowPos(parent, nullptr, 0, 0, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
        MoveWindow(view.hwnd(), 0, 0, w, h, TRUE);
    }
    // The client rectangle starts at 0, so its bottom is the height left for the page after the
    // frame and the scroll bar.
    int ClientHeight() const {
        RECT r;
        GetClientRect(view.hwnd(), &r);
        return r.bottom;
    }
};

}  // namespace

TEST(HelpPage, ResourceIsUtf16WithBom) {
    // The first code unit must be the byte-order mark; the checks below only look for each heading
    // somewhere in the text, and Ansi makes a failing one readable in the log.
    std::wstring page = LoadHelpPageText();
    ASSERT_GT(page.size(), 2000u);
    EXPECT_EQ(page[0], wchar_t(0xFEFF));
    for (const wchar_t* part : {L"Установленные пакеты и обновления", L"Новые возможности и программное обеспечение",
                                L"Список загрузки и установки", L"Сервер обновлений Марвольт в Интернете",
                                L"Список альтернативных серверов", L"Не использовать proxy-сервер",
                                L"Брать настройки из Internet Explorer", L"Настроить Proxy вручную", L"Автоматически",
                                L"Вручную", L"Устанавливать автоматически", L"</html>"})
        EXPECT_NE(page.find(part), std::wstring::npos) << testsupport::Ansi(part);
}

TEST(HtmlView, ShortPageLeavesTheBarVisibleButDisabled) {
    ViewHost host(400, 300);
    ASSERT_TRUE(host.view.hwnd());
    host.view.SetHtml(L"<html><body><p>Короткая страница.</p></body></html>");
    // Runs what the view posted while loading before the sizes are read.
    uitest::PumpMessages();
    EXPECT_LT(host.view.GetScrollSize().cy, host.ClientHeight());
    EXPECT_GT(host.view.GetScrollSize().cy, 10);
    SCROLLBARINFO sbi = {};
    sbi.cbSize = sizeof(sbi);
    // Only the vertical bar is checked: it stays shown but is greyed, since nothing lies beyond
    // the client area.
    ASSERT_TRUE(GetScrollBarInfo(host.view.hwnd(), OBJID_VSCROLL, &sbi));
    EXPECT_FALSE(sbi.rgstate[0] & STATE_SYSTEM_INVISIBLE);
    EXPECT_TRUE(sbi.rgstate[0] & STATE_SYSTEM_UNAVAILABLE);
    EXPECT_EQ(host.view.GetScrollOffset().y, 0);
}

TEST(HtmlView, NarrowingMakesThePageTallerAndKeepsThePositionInside) {
    ViewHost host(700, 400);
    host.view.SetHtml(LoadHelpPageText());
    uitest::PumpMessages();
    int wide = host.view.GetScrollSize().cy;
    ASSERT_GT(wide, host.ClientHeight());
    SCROLLBARINFO sbi = {};
    sbi.cbSize = sizeof(sbi);
    ASSERT_TRUE(GetScrollBarInfo(host.view.hwnd(), OBJID_VSCROLL, &sbi));
    EXPECT_FALSE(sbi.rgstate[0] & STATE_SYSTEM_UNAVAILABLE);

    // Asking for the full height clamps to the last full screen, e.g. a 1500 px page in a 400 px
    // client stops at 1100.
    host.view.SetScrollOffset(0, wide);  // to the end
    EXPECT_EQ(host.view.GetScrollOffset().y, wide - host.ClientHeight());
    // After narrowing, the test only requires the offset to lie within the new extent.
    host.Resize(350, 400);
    uitest::PumpMessages();
    int narrow = host.view.GetScrollSize().cy;
    EXPECT_GT(narrow, wide);
    EXPECT_LE(host.view.GetScrollOffset().y, narrow - host.ClientHeight());

    // Wider again: shorter, and the position is pulled back inside the smaller extent.
    host.view.SetScrollOffset(0, narrow);
    host.Resize(900, 400);
    uitest::PumpMessages();
    int wider = host.view.GetScrollSize().cy;
    EXPECT_LT(wider, wide);
    // The offset requested was past the end of the shorter page, so it must sit exactly on the new
    // last screen.
    EXPECT_EQ(host.view.GetScrollOffset().y, wider - host.ClientHeight());
}

TEST(HtmlView, LeftButtonDragNeitherScrollsNorSelects) {
    ViewHost host(500, 300);
    host.view.SetHtml(LoadHelpPageText());
    uitest::PumpMessages();
    // Sent straight to the window procedure: the button-down takes the capture and the button-up
    // gives it back, while the move towards the bottom edge must not scroll.
    SendMessageW(host.view.hwnd(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(100, 100));
    EXPECT_EQ(GetCapture(), host.view.hwnd());
    SendMessageW(host.view.hwnd(), WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(100, 290));
    SendMessageW(host.view.hwnd(), WM_LBUTTONUP, 0, MAKELPARAM(100, 290));
    EXPECT_EQ(GetCapture(), nullptr);
    EXPECT_EQ(host.view.GetScrollOffset().y, 0);
    // The wheel does scroll.
    SendMessageW(host.view.hwnd(), WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), MAKELPARAM(100, 100));
    EXPECT_GT(host.view.GetScrollOffset().y, 0);
}

// Pictures of the help view, top and scrolled, for a person to look at after the run; the
// page must have put text on the window's background.
TEST(HtmlView, Screenshot) {
    ViewHost host(640, 480);
    host.view.SetHtml(LoadHelpPageText());
    for (int shot = 0; shot < 2; ++shot) {
        // The second shot is taken halfway down the scroll size.
        if (shot == 1) host.view.SetScrollOffset(0, host.view.GetScrollSize().cy / 2);
        RedrawWindow(host.parent, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN | RDW_FRAME);
        uitest::PumpMessages();
        SIZE client = host.view.GetClientSize();
        // The bitmap starts in a colour the page does not use, so finding none of it after the
        // copy shows the copy covered every pixel.
        uitest::Dib dib(client.cx, client.cy, RGB(1, 2, 3));
        BitBlt(dib.dc(), 0, 0, client.cx, client.cy, base::WindowDc(host.view.hwnd()).get(), 0, 0, SRCCOPY);
        EXPECT_TRUE(dib.SaveBmp(uitest::ScreenshotPath(shot == 0 ? L"help_view_top.bmp" : L"help_view_middle.bmp")));
        COLORREF window = GetSysColor(COLOR_WINDOW);
        EXPECT_EQ(dib.CountNear(RGB(1, 2, 3), 0), 0);
        // Mostly window background, with over 5000 other pixels, shows that the page drew text
        // onto that background.
        EXPECT_GT(dib.CountNear(window, 0), client.cx * client.cy / 2);
        EXPECT_GT(dib.CountNot(window, 0, 0, client.cx, client.cy), 5000);
    }
}
