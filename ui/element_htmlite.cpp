/*
 * Drives a windowless HTML view for a host window and hands its outgoing events to the message
 * loop instead of running them inside the kit's dispatch. Each element owns a kit view whose
 * notifications come back through a static callback that finds the element by the view's tag.
 * Clicks, button presses and links become functors, and timer requests become ticks, queued on one
 * hidden window shared by every element through a use count. Each queued item posts a message;
 * WindowProc then swaps out the whole queue as a batch and runs it. A dying element scrubs its
 * entries from the pending queue and from every running batch, and the last element retires the
 * window, deferring deletion until any run in progress ends.
 */
#include "element_htmlite.h"

#include "tstd_exception.h"

namespace {

// The shared hidden window, created by the first acquire, and the number of acquires not yet
// released; the window is retired when the count reaches zero.
HTMLMessageWindow* g_window = nullptr;
int g_window_users = 0;

// Stops the kit at process exit, after every element is gone.
struct KitLifetime {
    KitLifetime() { htmlkit::Startup(GetModuleHandleW(nullptr)); }
    ~KitLifetime() { htmlkit::Shutdown(); }
};

// The first call constructs the static and starts the kit; every later call finds it built and
// does nothing.
void StartKitOnce() { static KitLifetime kit; }

}  // namespace

// --- HTMLMessageWindow ------------------------------------------------------------------

HTMLMessageWindow::~HTMLMessageWindow() {
    // Functors still queued when the object dies were never run, so they are deleted here; tick
    // entries own nothing.
    for (auto& f : functors_) delete f.second;
    functors_.clear();
    ticks_.clear();
}

bool HTMLMessageWindow::Create() {
    // The window is zero-sized with no parent and no style bits; it exists only to receive the
    // posted queue messages.
    return platform::Window::Create(L"OrvanHTMLMessageWindow", 0, nullptr, IDC_ARROW, nullptr, RECT{0, 0, 0, 0},
                                    nullptr, 0, 0) != nullptr;
}

void HTMLMessageWindow::QueueFunctor(ElementHTMLite* element, IHTMLFunctor* functor) {
    // One message is posted per queued item, but a run takes the whole queue, so messages for
    // items already run find an empty queue and return at once.
    functors_.emplace_back(element, functor);
    PostMessageW(hwnd(), WM_HTML_FUNCTOR, 0, 0);
}

void HTMLMessageWindow::QueueTimerTick(ElementHTMLite* element, UINT_PTR timer_id) {
    ticks_.emplace_back(element, timer_id);
    PostMessageW(hwnd(), WM_HTML_TIMER, 0, 0);
}

void HTMLMessageWindow::ForgetView(ElementHTMLite* element) {
    // Entries are cleared in place rather than erased, because a running batch is walked by index
    // and erasing would shift it; both run loops skip entries left null.
    auto forget_functors = [element](FunctorQueue& q) {
        for (auto& f : q) {
            if (f.first != element) continue;
            delete f.second;
            f.first = nullptr;
            f.second = nullptr;
        }
    };
    auto forget_ticks = [element](TickQueue& q) {
        for (auto& t : q)
            if (t.first == element) t.first = nullptr;
    };
    forget_functors(functors_);
    forget_ticks(ticks_);
    // Batches already swapped out by an outer run are scrubbed too, so a destroyed element's work
    // cannot run later from one of them.
    for (FunctorQueue* batch : running_functors_) forget_functors(*batch);
    for (TickQueue* batch : running_ticks_) forget_ticks(*batch);
}

LRESULT HTMLMessageWindow::RunFunctors() {
    // A functor that queues new work gets a fresh queue and its own message.
    FunctorQueue batch;
    // Swapping moves the pending work into a local batch, so functors queued by an Invoke land in
    // the fresh functors_ and run on their own posted message instead of extending this loop.
    batch.swap(functors_);
    // Registering the batch lets ForgetView reach it if an invoked functor destroys an element,
    // and running_ keeps Retire from deleting this object while the loop is still on the stack.
    running_functors_.push_back(&batch);
    ++running_;
    for (size_t i = 0; i < batch.size(); ++i) {
        IHTMLFunctor* f = batch[i].second;
        if (!f) continue;
        // The entry is cleared before Invoke, so if the functor destroys its own element,
        // ForgetView finds nothing here to delete, and f is deleted exactly once below.
        batch[i].second = nullptr;
        batch[i].first = nullptr;
        try {
            f->Invoke();
        } catch (...) {
            // Nothing here handles it; the rest of the batch is dropped, not leaked.
            delete f;
            for (size_t j = i + 1; j < batch.size(); ++j) delete batch[j].second;
            // The batch pointer must leave running_functors_ before rethrowing, because the local
            // batch goes out of scope with the exception and would otherwise be left behind as a
            // dangling pointer.
            running_functors_.pop_back();
            --running_;
            throw;
        }
        delete f;
    }
    running_functors_.pop_back();
    --running_;
    return 0;
}

LRESULT HTMLMessageWindow::RunTimerTicks() {
    TickQueue batch;
    batch.swap(ticks_);
    running_ticks_.push_back(&batch);
    ++running_;
    for (size_t i = 0; i < batch.size(); ++i) {
        ElementHTMLite* e = batch[i].first;
        if (!e) continue;
        POINT origin = {0, 0};
        // The tick goes back through HandleMessage with the element itself as lParam, which is how
        // HandleMessage tells a tick meant for it from other messages; the origin is zero because
        // no mouse position is involved.
        e->HandleMessage(origin, WM_HTML_TICK, batch[i].second, reinterpret_cast<LPARAM>(e));
    }
    running_ticks_.pop_back();
    --running_;
    return 0;
}

void HTMLMessageWindow::Retire() {
    Destroy();
    // The window handle goes at once, so it receives no more posted work; if a run is on the
    // stack, the object has to outlive it, so only the flag is set and WindowProc deletes it when
    // running_ falls to zero.
    if (running_ == 0) delete this;
    else retired_ = true;
}

LRESULT HTMLMessageWindow::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    LRESULT r;
    switch (msg) {
    case WM_HTML_FUNCTOR:
        r = RunFunctors();
        break;
    case WM_HTML_TIMER:
        r = RunTimerTicks();
        break;
    default:
        return DefaultProc(msg, wp, lp);
    }
    // The last element died inside this run: the window went with it, the object goes now.
    if (retired_ && running_ == 0) delete this;
    return r;
}

HTMLMessageWindow* AcquireMessageWindow() {
    // On failure the half-made window is deleted and g_window stays null, so the next element's
    // constructor tries again.
    if (!g_window) {
        HTMLMessageWindow* w = new HTMLMessageWindow();
        if (!w->Create()) {
            delete w;
            throw tstd::tmsgexception(L"Error during create MessageWindow");
        }
        g_window = w;
    }
    ++g_window_users;
    return g_window;
}

void ReleaseMessageWindow(ElementHTMLite* element) {
    if (!g_window) return;
    --g_window_users;
    // Every release forgets the element's entries, not only the last one, so its pending functors
    // and ticks are gone before its memory is.
    g_window->ForgetView(element);
    if (g_window_users <= 0) {
        // The global is cleared before Retire, so an element created while the old object waits
        // for deferred deletion gets a new window instead of the retiring one.
        HTMLMessageWindow* w = g_window;
        g_window = nullptr;
        g_window_users = 0;
        w->Retire();
    }
}

HTMLMessageWindow* CurrentMessageWindow() { return g_window; }

// --- ElementHTMLite ---------------------------------------------------------------------

ElementHTMLite::ElementHTMLite(const char* media) : htmlkit::EventHandler(1023) {
    // The kit has to be started before the first View is constructed.
    StartKitOnce();
    view_.reset(new htmlkit::View());
    // The tag is how the static OnKitNotification gets back to this element from a bare view
    // pointer.
    view_->SetTag(this);
    view_->SetMediaType(media);
    view_->SetCallback(&ElementHTMLite::OnKitNotification);
    try {
        window_ = AcquireMessageWindow();
    } catch (...) {
        view_.reset();
        throw;
    }
}

ElementHTMLite::~ElementHTMLite() {
    // The view goes before the window is released, so anything the view queues while being
    // destroyed is still forgotten by ReleaseMessageWindow.
    view_.reset();
    ReleaseMessageWindow(this);
    window_ = nullptr;
}

bool ElementHTMLite::LoadHtml(const wchar_t* text, size_t bytes, const wchar_t* base_uri) {
    // Clearing the cached layout size makes the next Render measure the new page, whatever size it
    // is painted at.
    complete_ = false;
    layout_width_ = 0;
    layout_height_ = 0;
    if (!view_ || !view_->LoadHtml(text, bytes / sizeof(wchar_t), base_uri)) return false;
    htmlkit::Element root = view_->GetRootElement();
    // Attaching this handler to the root routes the page's mouse, behaviour and scroll events to
    // handle_mouse, handle_event and handle_scroll; a page without a root delivers none.
    if (root) root.AttachHandler(this);
    return true;
}

bool ElementHTMLite::LoadHtml(const std::wstring& text, const wchar_t* base_uri) {
    // The pointer overload takes a byte count: a 10-character string passes 20 bytes, which it
    // divides by the 2-byte wchar_t back into 10 characters.
    return LoadHtml(text.c_str(), text.size() * 2, base_uri);
}

bool ElementHTMLite::Render(HDC dc, int x, int y, int width, int height) {
    if (!view_) return false;
    // Layout is redone only when the paint size differs from the last one measured, so repeated
    // paints at one size skip Measure.
    if (width != layout_width_ || height != layout_height_) {
        view_->Measure(width, height);
        layout_width_ = width;
        layout_height_ = height;
    }
    POINT old;
    // Shifting the viewport origin lets the view draw at (0, 0) while the page appears at (x, y);
    // the old origin is restored so the caller's DC comes back unchanged.
    OffsetViewportOrgEx(dc, x, y, &old);
    bool ok = view_->Render(dc, 0, 0, width, height);
    SetViewportOrgEx(dc, old.x, old.y, nullptr);
    return ok;
}

SIZE& ElementHTMLite::MeasureAtWidth(SIZE& out, int width) {
    // The next paint lays the page out again at its own size.
    layout_width_ = 0;
    layout_height_ = 0;
    if (!view_) return out;
    view_->Measure(width, 0);
    htmlkit::Element root = GetRoot();
    POINT pos;
    RECT view;
    SIZE content;
    if (!root || !root.GetScrollInfo(pos, view, content)) return out;
    // The kit clips and scrolls nothing, so the content laid out at the width is the height of
    // everything. A page laid out at no width has no size to offer: the host keeps its own.
    const int laid_out = view.right - view.left + 1;
    out = laid_out != 0 ? content : SIZE{0, 0};
    return out;
}

htmlkit::Element ElementHTMLite::GetRoot() const { return view_ ? view_->GetRootElement() : htmlkit::Element(); }

bool ElementHTMLite::HandleMessage(const POINT& origin, UINT message, WPARAM wp, LPARAM lp) {
    if (!view_) return false;
    htmlkit::MouseEventRecord rec = {};
    // The low word of lParam is x and the high word y; subtracting origin gives view coordinates,
    // so a point at (150, 80) with the view at (10, 20) becomes (140, 60).
    rec.pos_document.x = LONG(LOWORD(lp)) - origin.x;
    rec.pos_document.y = LONG(HIWORD(lp)) - origin.y;
    UINT buttons = 0, keys = 0;
    if (wp & MK_LBUTTON) buttons |= htmlkit::MAIN_MOUSE_BUTTON;
    if (wp & MK_RBUTTON) buttons |= htmlkit::PROP_MOUSE_BUTTON;
    if (wp & MK_MBUTTON) buttons |= htmlkit::MIDDLE_MOUSE_BUTTON;
    if (wp & MK_CONTROL) keys |= htmlkit::CONTROL_KEY_PRESSED;
    if (wp & MK_SHIFT) keys |= htmlkit::SHIFT_KEY_PRESSED;
    bool handled = false;
    switch (message) {
    case WM_MOUSEMOVE:
        rec.cmd = htmlkit::MOUSE_MOVE;
        rec.button_state = buttons;
        rec.alt_state = keys;
        break;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
        // The main button counts as pressed for both: Windows leaves it out of a release's
        // flags and puts it into a press's; adding it as a bit keeps a press from reading as
        // the right button.
        rec.cmd = message == WM_LBUTTONDOWN ? htmlkit::MOUSE_DOWN : htmlkit::MOUSE_UP;
        rec.button_state = buttons | htmlkit::MAIN_MOUSE_BUTTON;
        rec.alt_state = keys;
        break;
    case WM_MOUSEWHEEL:
        rec.cmd = htmlkit::MOUSE_WHEEL;
        // The signed wheel delta in the high word of wParam becomes whole notches, so -240 gives
        // -2, which is stored in button_state as an unsigned value.
        rec.button_state = UINT(int(short(HIWORD(wp))) / WHEEL_DELTA);
        rec.alt_state = 0;
        break;
    case WM_SETCURSOR:
        // The cursor is the one chosen by the last OnSetCursor, and returning true keeps the host
        // from setting its own.
        SetCursor(LoadCursorW(nullptr, cursor_id_));
        return true;
    default:
        // Only a tick whose lParam names this element is taken; any other message falls through as
        // unhandled.
        if (message == WM_HTML_TICK && lp == reinterpret_cast<LPARAM>(this)) {
            view_->TraverseTimer(UINT_PTR(wp), handled);
            return handled;
        }
        return false;
    }
    view_->TraverseMouse(rec, handled);
    return handled;
}

bool ElementHTMLite::handle_mouse(const htmlkit::Element&, htmlkit::MouseParams& params) {
    // Only a bubbling, unhandled release of the main button alone queues a click, and only with an
    // owner set; returning false lets the kit go on dispatching the event.
    if (!(params.cmd & htmlkit::SINKING) && !(params.cmd & htmlkit::HANDLED) &&
        (params.cmd & 0xFFF) == htmlkit::MOUSE_UP && params.button_state == htmlkit::MAIN_MOUSE_BUTTON && owner_)
        window_->QueueFunctor(this, new HTMLMouseClickFunctor(owner_));
    return false;
}

bool ElementHTMLite::handle_event(const htmlkit::Element&, htmlkit::BehaviorEventParams& params) {
    if (params.cmd & htmlkit::SINKING) return false;
    htmlkit::Element target = params.heTarget;  // held for the time of the handler
    if (!owner_ || !target) return false;
    switch (params.cmd) {
    case htmlkit::BUTTON_CLICK:
        // A press or link without the needed attribute returns false and queues nothing; true is
        // returned only when a functor was queued.
        if (const wchar_t* id = target.GetAttribute("id")) {
            window_->QueueFunctor(this, new HTMLButtonClickFunctor(owner_, id));
            return true;
        }
        return false;
    case htmlkit::HYPERLINK_CLICK:
        if (const wchar_t* href = target.GetAttribute("href")) {
            window_->QueueFunctor(this, new HTMLLinkFunctor(href, owner_));
            return true;
        }
        return false;
    default:
        return false;
    }
}

bool ElementHTMLite::handle_scroll(const htmlkit::Element&, htmlkit::ScrollParams& params) {
    // Scrolling reaches the owner at once rather than through the queue.
    if (owner_) owner_->OnScroll(int(params.cmd), params.pos, params.vertical != FALSE);
    return false;
}

LRESULT ElementHTMLite::OnTimerRequest(htmlkit::NotifySetTimer* n) {
    std::lock_guard<base::CriticalSection> hold(lock_);
    // Each request with a non-zero period queues a single tick for the next pass of the message
    // loop; a zero period queues nothing.
    if (n->period_ms != 0) window_->QueueTimerTick(this, n->timer_id);
    return 0;
}

LRESULT ElementHTMLite::OnRepaintRequest(htmlkit::NotifyInvalidateRect* n) {
    RECT r = n->rect;
    // An inverted rectangle is dropped rather than passed on to the owner.
    if (r.right >= r.left && r.bottom >= r.top && owner_) owner_->OnRepaint(&r);
    return 0;
}

LRESULT ElementHTMLite::OnDocumentComplete(htmlkit::NotifyDocumentComplete*) {
    complete_ = true;
    return 0;
}

LRESULT ElementHTMLite::OnLoadData(htmlkit::NotifyHeader*) { return 0; }

LRESULT ElementHTMLite::OnDataLoaded(htmlkit::NotifyHeader*) { return 1; }

// The kit builds its link and button behaviours in; it names no behaviour for the host to
// attach, so no name is known here.
LRESULT ElementHTMLite::OnAttachBehavior(htmlkit::NotifyHeader*) { return 0; }

LRESULT ElementHTMLite::OnSetCursor(htmlkit::NotifySetCursor* n) {
    static const LPCWSTR kCursors[] = {IDC_ARROW, IDC_IBEAM,  IDC_WAIT, IDC_CROSS, IDC_UPARROW,
                                       IDC_SIZENWSE, IDC_SIZENESW, IDC_SIZEWE, IDC_SIZENS, IDC_SIZEALL,
                                       IDC_NO, IDC_APPSTARTING, IDC_HELP, IDC_HAND};
    UINT kind = n->cursor_kind;
    // The kit's cursor kind indexes the table of 14 system cursors: kind 13 gives IDC_HAND, and 14
    // or above falls back to IDC_ARROW.
    cursor_id_ = kind < sizeof(kCursors) / sizeof(kCursors[0]) ? kCursors[kind] : IDC_ARROW;
    return 0;
}

LRESULT ElementHTMLite::OnKitNotification(htmlkit::View* view, htmlkit::NotifyHeader* header) {
    ElementHTMLite* self = static_cast<ElementHTMLite*>(view->GetTag());
    // A view without a tag or a null header is answered with 0.
    if (!self || !header) return 0;
    switch (header->code) {
    case htmlkit::NOTIFY_LOAD_DATA:
        return self->OnLoadData(header);
    case htmlkit::NOTIFY_DATA_LOADED:
        return self->OnDataLoaded(header);
    case htmlkit::NOTIFY_DOCUMENT_COMPLETE:
        return self->OnDocumentComplete(reinterpret_cast<htmlkit::NotifyDocumentComplete*>(header));
    case htmlkit::NOTIFY_ATTACH_BEHAVIOR:
        return self->OnAttachBehavior(header);
    case htmlkit::NOTIFY_INVALIDATE_RECT:
        return self->OnRepaintRequest(reinterpret_cast<htmlkit::NotifyInvalidateRect*>(header));
    case htmlkit::NOTIFY_SET_TIMER:
        return self->OnTimerRequest(reinterpret_cast<htmlkit::NotifySetTimer*>(header));
    case htmlkit::NOTIFY_SET_CURSOR:
        return self->OnSetCursor(reinterpret_cast<htmlkit::NotifySetCursor*>(header));
    default:
        return 0;
    }
}
