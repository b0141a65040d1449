// A scrolling child window that shows one HTML page: the help screen's view. It only shows and
// scrolls the page; mouse input never reaches the page, so links on it do nothing.
#pragma once

#include <windows.h>

#include <boost/shared_ptr.hpp>

#include <string>

#include "element_htmlite.h"
#include "scroll_window.h"

class CHTMLView : public platform::ScrollWindow {
public:
    CHTMLView();
    ~CHTMLView() override;

    // Creates the window (class "CHTMLView") as a child of parent.
    HWND Create(HWND parent, const RECT& rect, const wchar_t* title = nullptr, DWORD ex_style = 0);
    // Replaces the page; the element is made by the first call and kept.
    void SetHtml(const std::wstring& text);
    // Measures the page at the client width and makes the scroll extent its height.
    void UpdateLayout();
    ElementHTMLite* GetPage() const { return page_.get(); }

protected:
    void DoPaint(HDC dc) override;
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

private:
    bool button_held_ = false;
    boost::shared_ptr<ElementHTMLite> page_;
};

// The help page from the program's resources as UTF-16 text, its byte-order mark included as
// the first character; empty when the program carries none.
std::wstring LoadHelpPageText(HMODULE module = nullptr);
