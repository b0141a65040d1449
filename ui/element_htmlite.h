// A windowless HTML view that its host window measures, paints and feeds with mouse input.
// Clicks, links and button presses reach the owner later, from the message loop, through one
// hidden window shared by every element: an owner may then destroy or reload the element (or a
// whole list of them) without doing so inside the kit's own event dispatch.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/owners.h"
#include "htmlkit.h"
#include "scroll_window.h"

// Posted to the hidden window: run the queued functors / deliver the queued timer ticks.
const UINT WM_HTML_FUNCTOR = WM_USER + 258;
const UINT WM_HTML_TIMER = WM_USER + 259;
// Fed to ElementHTMLite::HandleMessage: wParam the timer id, lParam the element.
const UINT WM_HTML_TICK = WM_USER + 125;

class IElementHTMLiteEventHandler {
public:
    virtual void OnLink(const std::wstring& href) = 0;
    virtual void OnRepaint(const RECT* area) = 0;
    virtual void OnClick() = 0;
    virtual void OnButton(const std::wstring& id) = 0;
    virtual void OnScroll(int command, int position, bool vertical) = 0;

protected:
    ~IElementHTMLiteEventHandler() = default;
};

class IHTMLFunctor {
public:
    virtual ~IHTMLFunctor() = default;
    virtual void Invoke() = 0;
};

class HTMLMouseClickFunctor : public IHTMLFunctor {
public:
    explicit HTMLMouseClickFunctor(IElementHTMLiteEventHandler* owner) : owner_(owner) {}
    void Invoke() override { owner_->OnClick(); }

private:
    IElementHTMLiteEventHandler* owner_;
};

class HTMLLinkFunctor : public IHTMLFunctor {
public:
    HTMLLinkFunctor(const std::wstring& href, IElementHTMLiteEventHandler* owner) : href_(href), owner_(owner) {}
    void Invoke() override { owner_->OnLink(href_); }

private:
    std::wstring href_;
    IElementHTMLiteEventHandler* owner_;
};

class HTMLButtonClickFunctor : public IHTMLFunctor {
public:
    HTMLButtonClickFunctor(IElementHTMLiteEventHandler* owner, const std::wstring& id) : owner_(owner), id_(id) {}
    void Invoke() override { owner_->OnButton(id_); }

private:
    IElementHTMLiteEventHandler* owner_;
    std::wstring id_;
};

class ElementHTMLite;

// The hidden window that runs queued element work from the message loop. One exists while at
// least one element exists.
class HTMLMessageWindow : public platform::Window {
public:
    HTMLMessageWindow() = default;
    ~HTMLMessageWindow() override;
    bool Create();

    void QueueFunctor(ElementHTMLite* element, IHTMLFunctor* functor);
    void QueueTimerTick(ElementHTMLite* element, UINT_PTR timer_id);
    // Drops everything queued for element: functors deleted unrun, ticks disarmed.
    void ForgetView(ElementHTMLite* element);

    LRESULT RunFunctors();
    LRESULT RunTimerTicks();

    // Called when the last element is gone; the object is deleted now, or after the queue run
    // that is going on, if the last element died inside one of its functors.
    void Retire();

protected:
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

private:
    typedef std::vector<std::pair<ElementHTMLite*, IHTMLFunctor*>> FunctorQueue;
    typedef std::vector<std::pair<ElementHTMLite*, UINT_PTR>> TickQueue;
    FunctorQueue functors_;
    TickQueue ticks_;
    // The batches taken out for running, the outer ones first: a functor that opens a modal loop
    // (the manual installation's wait) runs further batches inside its own. An element destroyed
    // while they run is forgotten in every one of them, so no functor of a destroyed element runs
    // later in any batch.
    std::vector<FunctorQueue*> running_functors_;
    std::vector<TickQueue*> running_ticks_;
    int running_ = 0;
    bool retired_ = false;
};

HTMLMessageWindow* AcquireMessageWindow();
void ReleaseMessageWindow(ElementHTMLite* element);
// The shared window, or null when no element exists.
HTMLMessageWindow* CurrentMessageWindow();

class ElementHTMLite : public htmlkit::EventHandler {
public:
    // Throws tstd::tmsgexception when the hidden window cannot be created.
    explicit ElementHTMLite(const char* media);
    ~ElementHTMLite() override;
    ElementHTMLite(const ElementHTMLite&) = delete;
    ElementHTMLite& operator=(const ElementHTMLite&) = delete;

    void SetEventHandler(IElementHTMLiteEventHandler* owner) { owner_ = owner; }
    bool LoadHtml(const wchar_t* text, size_t bytes, const wchar_t* base_uri);
    bool LoadHtml(const std::wstring& text, const wchar_t* base_uri = L"");
    // Paints the page with its top left corner at (x, y); no background is painted.
    bool Render(HDC dc, int x, int y, int width, int height);
    // The content size of the page laid out at width, with no element clipping it (the page
    // stays laid out at that width); at no width, an empty size. Without a page, out stays.
    SIZE& MeasureAtWidth(SIZE& out, int width);
    htmlkit::Element GetRoot() const;
    // Mouse, wheel, cursor and timer input; origin is where the view sits in the host window.
    bool HandleMessage(const POINT& origin, UINT message, WPARAM wp, LPARAM lp);

protected:
    bool handle_mouse(const htmlkit::Element& he, htmlkit::MouseParams& params) override;
    bool handle_event(const htmlkit::Element& he, htmlkit::BehaviorEventParams& params) override;
    bool handle_scroll(const htmlkit::Element& he, htmlkit::ScrollParams& params) override;

    virtual LRESULT OnTimerRequest(htmlkit::NotifySetTimer* n);
    virtual LRESULT OnRepaintRequest(htmlkit::NotifyInvalidateRect* n);
    virtual LRESULT OnDocumentComplete(htmlkit::NotifyDocumentComplete* n);
    virtual LRESULT OnLoadData(htmlkit::NotifyHeader* n);
    virtual LRESULT OnDataLoaded(htmlkit::NotifyHeader* n);
    virtual LRESULT OnAttachBehavior(htmlkit::NotifyHeader* n);
    virtual LRESULT OnSetCursor(htmlkit::NotifySetCursor* n);

    static LRESULT OnKitNotification(htmlkit::View* view, htmlkit::NotifyHeader* header);

    bool IsDocumentComplete() const { return complete_; }

private:
    std::unique_ptr<htmlkit::View> view_;
    bool complete_ = false;
    base::CriticalSection lock_;
    IElementHTMLiteEventHandler* owner_ = nullptr;
    HTMLMessageWindow* window_ = nullptr;
    LPCWSTR cursor_id_ = IDC_ARROW;
    int layout_width_ = 0;
    int layout_height_ = 0;
};
