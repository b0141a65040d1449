// The element's input and the deferred delivery of its events through the hidden window.
#include <gtest/gtest.h>

#include <windows.h>

#include <memory>

#include "element_htmlite.h"
#include "html_view.h"
#include "packet_rows.h"
#include "tstd_exception.h"
#include "ui_test_support.h"

using uitest::Recorder;

namespace {

const wchar_t kPage[] =
    L"<html><head><style>html {font-family:Tahoma;font-size:12px;}</style></head><body>"
    L"<table width=100%><tr><td align=center valign=top>"
    L"<button type='checkbox' style='cursor:default;'id=check_button >&nbsp;</button></td>"
    L"<td width=100%>Текст строки <a href=reinstall>ссылка</a> <button type=checkbox id=off disabled=true>&nbsp;</button>"
    L" <button type=checkbox>&nbsp;</button> <a name=x>якорь</a></td></tr></table></body></html>";

LPARAM Pos(POINT p) { return MAKELPARAM(p.x, p.y); }

// An element with the page loaded and laid out at 500 px, its owner recording.
struct Fixture {
    Recorder owner;
    std::unique_ptr<ElementHTMLite> element{new ElementHTMLite("screen")};
    Fixture(const wchar_t* page = kPage) {
        element->LoadHtml(page);
        element->SetEventHandler(&owner);
        SIZE s = {0, 0};
        element->MeasureAtWidth(s, 500);
        uitest::Dib dib(500, s.cy, RGB(255, 255, 255));
        element->Render(dib.dc(), 0, 0, 500, s.cy);
    }
    POINT Of(const wchar_t* id) { return uitest::Centre(element->GetRoot().FindById(id).GetLocation()); }
    POINT OfTag(const wchar_t* tag) { return uitest::Centre(uitest::FindTag(element->GetRoot(), tag).GetLocation()); }
    POINT Text() {
        RECT r = uitest::FindTag(element->GetRoot(), L"a").GetLocation();
        return POINT{r.left - 30, (r.top + r.bottom) / 2};
    }
    void Click(POINT p, POINT origin = {0, 0}) {
        POINT q = {p.x + origin.x, p.y + origin.y};
        element->HandleMessage(origin, WM_LBUTTONDOWN, MK_LBUTTON, Pos(q));
        element->HandleMessage(origin, WM_LBUTTONUP, 0, Pos(q));
    }
};

// Runs one posted message of the hidden window; false when none waits.
bool RunOneHtmlMessage() {
    MSG msg;
    HTMLMessageWindow* w = CurrentMessageWindow();
    if (!w || !PeekMessageW(&msg, w->hwnd(), WM_HTML_FUNCTOR, WM_HTML_TIMER, PM_REMOVE)) return false;
    DispatchMessageW(&msg);
    return true;
}

}  // namespace

TEST(ElementEvents, CheckboxClickDeliveredAfterTheCall) {
    Fixture f;
    htmlkit::Element box = f.element->GetRoot().FindById(L"check_button");
    ASSERT_TRUE(box);
    ASSERT_FALSE(box.IsChecked());
    f.Click(f.Of(L"check_button"), POINT{40, 70});
    // The repaint comes at once; the button event only from the message loop.
    EXPECT_TRUE(box.IsChecked());
    ASSERT_FALSE(f.owner.repaints.empty());
    RECT want = box.GetLocation();
    EXPECT_EQ(f.owner.repaints.back().left, want.left);
    EXPECT_EQ(f.owner.repaints.back().bottom, want.bottom);
    EXPECT_TRUE(f.owner.events.empty());
    uitest::PumpMessages();
    // The kit handled the mouse-up, so no click comes with the button.
    EXPECT_EQ(f.owner.events, std::vector<std::wstring>{L"button:check_button"});

    f.Click(f.Of(L"check_button"), POINT{40, 70});
    uitest::PumpMessages();
    EXPECT_FALSE(box.IsChecked());
    EXPECT_EQ(f.owner.events.size(), 2u);
}

TEST(ElementEvents, LinkHoverCursorAndClick) {
    Fixture f;
    htmlkit::Element link = uitest::FindTag(f.element->GetRoot(), L"a");
    POINT p = f.OfTag(L"a");
    EXPECT_FALSE(link.IsHovered());
    f.element->HandleMessage(POINT{0, 0}, WM_MOUSEMOVE, 0, Pos(p));
    EXPECT_TRUE(link.IsHovered());
    EXPECT_FALSE(f.owner.repaints.empty());
    EXPECT_TRUE(f.element->HandleMessage(POINT{0, 0}, WM_SETCURSOR, 0, 0));
    EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_HAND));

    f.element->HandleMessage(POINT{0, 0}, WM_MOUSEMOVE, 0, Pos(f.Text()));
    EXPECT_FALSE(link.IsHovered());
    f.element->HandleMessage(POINT{0, 0}, WM_SETCURSOR, 0, 0);
    EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_ARROW));

    f.Click(p);
    EXPECT_TRUE(f.owner.events.empty());
    uitest::PumpMessages();
    EXPECT_EQ(f.owner.events, std::vector<std::wstring>{L"link:reinstall"});
}

TEST(ElementEvents, WhatQueuesAClickAndWhatDoesNot) {
    Fixture f;
    POINT text = f.Text();
    // A plain click on text: a click.
    f.Click(text);
    uitest::PumpMessages();
    EXPECT_EQ(f.owner.events, std::vector<std::wstring>{L"click"});
    f.owner.events.clear();

    // Disabled checkbox: no toggle, no button; its mouse-up is not the kit's, so a click.
    htmlkit::Element off = f.element->GetRoot().FindById(L"off");
    f.Click(f.Of(L"off"));
    uitest::PumpMessages();
    EXPECT_FALSE(off.IsChecked());
    EXPECT_EQ(f.owner.events, std::vector<std::wstring>{L"click"});
    f.owner.events.clear();

    // A checkbox without id toggles its look and reaches nobody; a link without href is text.
    htmlkit::Element anonymous = f.element->GetRoot().Child(1).Child(0).Child(0).Child(1).Child(2);
    ASSERT_EQ(anonymous.GetTagName(), L"button");
    f.Click(uitest::Centre(anonymous.GetLocation()));
    uitest::PumpMessages();
    EXPECT_TRUE(anonymous.IsChecked());
    EXPECT_TRUE(f.owner.events.empty());
    RECT anchor = f.element->GetRoot().Child(1).Child(0).Child(0).Child(1).Child(3).GetLocation();
    f.Click(uitest::Centre(anchor));
    uitest::PumpMessages();
    EXPECT_EQ(f.owner.events, std::vector<std::wstring>{L"click"});
    f.owner.events.clear();

    // Right button, or the left released while the right is held: nothing.
    EXPECT_FALSE(f.element->HandleMessage(POINT{0, 0}, WM_RBUTTONUP, 0, Pos(text)));
    f.element->HandleMessage(POINT{0, 0}, WM_LBUTTONUP, MK_RBUTTON, Pos(text));
    f.element->HandleMessage(POINT{0, 0}, WM_LBUTTONUP, MK_RBUTTON, Pos(f.Of(L"check_button")));
    uitest::PumpMessages();
    EXPECT_TRUE(f.owner.events.empty());

    // No owner: nothing queued at all.
    f.element->SetEventHandler(nullptr);
    f.Click(text);
    f.Click(f.OfTag(L"a"));
    EXPECT_FALSE(RunOneHtmlMessage());
    EXPECT_TRUE(f.owner.events.empty());
}

TEST(ElementEvents, QueuedInOrderAndDrainedByTheFirstMessage) {
    Fixture f;
    f.Click(f.Of(L"check_button"));
    f.Click(f.Text());
    f.Click(f.OfTag(L"a"));
    ASSERT_TRUE(RunOneHtmlMessage());
    EXPECT_EQ(f.owner.events, (std::vector<std::wstring>{L"button:check_button", L"click", L"link:reinstall"}));
    // The other two messages find an empty queue.
    int more = 0;
    while (RunOneHtmlMessage()) ++more;
    EXPECT_EQ(more, 2);
    EXPECT_EQ(f.owner.events.size(), 3u);
}

TEST(ElementEvents, FunctorQueuedByAFunctorRunsInTheNextPass) {
    Fixture f;
    f.owner.context = &f;
    f.owner.hook = [](Recorder* self, const std::wstring& e) {
        if (e == L"click" && self->events.size() == 1) static_cast<Fixture*>(self->context)->Click(static_cast<Fixture*>(self->context)->Text());
    };
    f.Click(f.Text());
    ASSERT_TRUE(RunOneHtmlMessage());
    EXPECT_EQ(f.owner.events.size(), 1u);
    ASSERT_TRUE(RunOneHtmlMessage());
    EXPECT_EQ(f.owner.events.size(), 2u);
    EXPECT_FALSE(RunOneHtmlMessage());
}

TEST(ElementEvents, NothingReachesTheOwnerOfADestroyedElement) {
    ElementHTMLite keeper("screen");  // keeps the hidden window alive across the test
    {
        Fixture f;
        f.Click(f.Text());
        f.Click(f.OfTag(L"a"));
        f.element.reset();
        uitest::PumpMessages();
        EXPECT_TRUE(f.owner.events.empty());
    }
    // Destroyed by an earlier functor of the same pass.
    Fixture a, b;
    a.owner.context = &b;
    a.owner.hook = [](Recorder* self, const std::wstring&) { static_cast<Fixture*>(self->context)->element.reset(); };
    a.Click(a.Text());
    b.Click(b.Text());
    b.Click(b.Of(L"check_button"));
    uitest::PumpMessages();
    EXPECT_EQ(a.owner.events, std::vector<std::wstring>{L"click"});
    EXPECT_TRUE(b.owner.events.empty());
}

// A functor that opens a modal loop (the manual installation's wait) runs a nested batch; an
// element destroyed there is forgotten in the outer batch too, which still holds its click.
TEST(ElementEvents, AnElementDestroyedInANestedBatchIsForgottenInTheOuterOne) {
    Fixture outer, doomed, inner;
    outer.owner.context = &inner;
    outer.owner.hook = [](Recorder* self, const std::wstring&) {
        Fixture* nested = static_cast<Fixture*>(self->context);
        nested->Click(nested->Text());
        // The modal loop: the hidden window's next message runs a batch inside this one.
        while (RunOneHtmlMessage() && nested->owner.events.empty()) {
        }
    };
    inner.owner.context = &doomed;
    inner.owner.hook = [](Recorder* self, const std::wstring&) { static_cast<Fixture*>(self->context)->element.reset(); };
    outer.Click(outer.Text());
    doomed.Click(doomed.Text());
    uitest::PumpMessages();
    EXPECT_EQ(outer.owner.events, std::vector<std::wstring>{L"click"});
    EXPECT_EQ(inner.owner.events, std::vector<std::wstring>{L"click"});
    EXPECT_TRUE(doomed.owner.events.empty());
}

TEST(ElementEvents, HiddenWindowLivesWithTheElements) {
    ASSERT_EQ(CurrentMessageWindow(), nullptr);
    {
        ElementHTMLite one("screen");
        HTMLMessageWindow* w = CurrentMessageWindow();
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(IsWindow(w->hwnd()));
        EXPECT_FALSE(IsWindowVisible(w->hwnd()));
        ElementHTMLite two("screen");
        EXPECT_EQ(CurrentMessageWindow(), w);
    }
    EXPECT_EQ(CurrentMessageWindow(), nullptr);
    {
        ElementHTMLite again("screen");
        ASSERT_NE(CurrentMessageWindow(), nullptr);
        EXPECT_TRUE(IsWindow(CurrentMessageWindow()->hwnd()));
    }
    // The last element destroyed by its own owner while the window runs its queue.
    {
        Fixture f;
        f.owner.context = &f;
        f.owner.hook = [](Recorder* self, const std::wstring&) { static_cast<Fixture*>(self->context)->element.reset(); };
        f.Click(f.Text());
        f.Click(f.Text());
        uitest::PumpMessages();
        EXPECT_EQ(f.owner.events.size(), 1u);
        EXPECT_EQ(CurrentMessageWindow(), nullptr);
    }
    Fixture next;
    next.Click(next.Text());
    uitest::PumpMessages();
    EXPECT_EQ(next.owner.events, std::vector<std::wstring>{L"click"});
}

namespace {

// Opens the element's kit-side hooks to the test.
class ProbeElement : public ElementHTMLite {
public:
    ProbeElement() : ElementHTMLite("screen") {}
    std::vector<int> wheel;
    bool handle_mouse(const htmlkit::Element& he, htmlkit::MouseParams& p) override {
        if ((p.cmd & 0xFFF) == htmlkit::MOUSE_WHEEL && !(p.cmd & htmlkit::SINKING)) wheel.push_back(int(p.button_state));
        return ElementHTMLite::handle_mouse(he, p);
    }
    void Cursor(UINT kind) {
        htmlkit::NotifySetCursor n{{htmlkit::NOTIFY_SET_CURSOR, nullptr, 0}, kind};
        OnSetCursor(&n);
    }
    void Timer(UINT_PTR id, UINT period) {
        htmlkit::NotifySetTimer n{{htmlkit::NOTIFY_SET_TIMER, nullptr, 0}, id, period};
        OnTimerRequest(&n);
    }
};

}  // namespace

TEST(ElementInput, WheelNotchesTruncateTowardZero) {
    ProbeElement e;
    e.LoadHtml(std::wstring(kPage));
    SIZE s;
    e.MeasureAtWidth(s, 400);
    for (short delta : {-119, -240, 120, 119, 360})
        e.HandleMessage(POINT{0, 0}, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(delta)), MAKELPARAM(10, 10));
    EXPECT_EQ(e.wheel, (std::vector<int>{0, -2, 1, 0, 3}));
}

TEST(ElementInput, CursorKinds) {
    ProbeElement e;
    struct { UINT kind; LPCWSTR cursor; } cases[] = {
        {13, IDC_HAND}, {0, IDC_ARROW}, {1, IDC_IBEAM}, {2, IDC_WAIT}, {8, IDC_SIZENS},
        {12, IDC_HELP}, {14, IDC_ARROW}, {UINT(-1), IDC_ARROW}, {10, IDC_NO},
    };
    for (auto& c : cases) {
        e.Cursor(c.kind);
        // Nothing changes until the host hands in WM_SETCURSOR.
        SetCursor(LoadCursorW(nullptr, IDC_CROSS));
        EXPECT_TRUE(e.HandleMessage(POINT{0, 0}, WM_SETCURSOR, 0, 0));
        EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, c.cursor)) << c.kind;
    }
}

TEST(ElementInput, TimerRequestsQueueOneTickEach) {
    ProbeElement e;
    auto pending = []() {
        MSG msg;
        int n = 0;
        while (PeekMessageW(&msg, CurrentMessageWindow()->hwnd(), WM_HTML_TIMER, WM_HTML_TIMER, PM_REMOVE)) {
            ++n;
            DispatchMessageW(&msg);
        }
        return n;
    };
    e.Timer(7, 0);
    EXPECT_EQ(pending(), 0);
    e.Timer(7, 50);
    e.Timer(8, 1000);
    EXPECT_EQ(pending(), 2);
    // A tick for another element is not this element's.
    EXPECT_FALSE(e.HandleMessage(POINT{0, 0}, WM_HTML_TICK, 7, 12345));
}

TEST(ElementMeasure, ContentHeightIgnoresOverflowAndRendersOnlyItsArea) {
    std::wstring page = L"<html><head><style>html {overflow:hidden; font-size:12px;} div {overflow:scroll;}</style></head><body><div>";
    for (int i = 0; i < 30; ++i) page += L"строка " + std::to_wstring(i) + L"<br>";
    page += L"</div></body></html>";
    ElementHTMLite e("screen");
    e.LoadHtml(page);
    SIZE s = {0, 0};
    e.MeasureAtWidth(s, 300);
    EXPECT_GE(s.cy, 30 * 12);
    uitest::Dib dib(300, s.cy + 50, RGB(255, 255, 255));
    // Rendered at a smaller height, the page is clipped to it.
    e.Render(dib.dc(), 0, 0, 300, 100);
    EXPECT_GT(dib.CountNot(RGB(255, 255, 255), 0, 0, 300, 100), 0);
    EXPECT_EQ(dib.CountNot(RGB(255, 255, 255), 0, 100, 300, s.cy + 50), 0);
}

// Sizes of pages that lean on what the parser decodes and the writer escapes (text that reads as
// markup, entities, attribute quotes): the element's measure comes to what the page written out
// and laid out afresh in a view of its own measures, as wide as asked where its words fit and
// wider only where one does not, taller the narrower it is. No width at all, or a negative one,
// measures empty, and an element with no page leaves the answer as it was.
TEST(ElementMeasure, SizesOfPagesAtWidths) {
    const std::wstring help = LoadHelpPageText();
    ASSERT_FALSE(help.empty());
    const std::wstring escaped =
        L"<html><head><style>td {font-size:13px}</style><title>a &lt;b&gt;</title></head><body><table width=100%><tr>"
        L"<td title='say \"hi\"' width=30%>&lt;b&gt;не жирный&lt;/b&gt; &amp;amp; &#x41;&#66; &unknown; a&nbsp;b&nbsp;c</td>"
        L"<td><b>жирный</b> <font face=\"Courier New\">моно&nbsp;ширинный&nbsp;текст</font> <br>"
        L"<button type=checkbox checked>&nbsp;метка</button> <a href='x?a=1&amp;b=2'>ссылка</a></td></tr></table>"
        L"<ul><li>один<li>два &lt;/ul&gt; три</ul><p>конец</body></html>";
    enum Want { kAsWide, kWider, kEmpty, kUntouched };
    struct Case {
        const char* name;
        const std::wstring* page;  // null: nothing loaded
        int width;
        Want want;
    } cases[] = {
        {"help", &help, 600, kAsWide},         {"help", &help, 300, kAsWide},
        {"escaped", &escaped, 600, kAsWide},   {"escaped", &escaped, 300, kAsWide},
        {"escaped", &escaped, 90, kAsWide},    {"escaped", &escaped, 1, kWider},
        {"escaped", &escaped, 0, kEmpty},      {"escaped", &escaped, -20, kEmpty},
        {"nothing loaded", nullptr, 300, kUntouched},
    };
    const Case* before = nullptr;
    LONG height_before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.width));
        ElementHTMLite e("screen");
        if (c.page) {
            ASSERT_TRUE(e.LoadHtml(*c.page));
        }
        SIZE s = {7, 9};
        e.MeasureAtWidth(s, c.width);
        switch (c.want) {
            case kAsWide:
            case kWider: {
                const SIZE afresh = uitest::MeasuredInAViewOfItsOwn(e, c.width);
                EXPECT_EQ(s.cx, afresh.cx);
                EXPECT_EQ(s.cy, afresh.cy);
                if (c.want == kAsWide) EXPECT_EQ(s.cx, c.width);
                else EXPECT_GT(s.cx, c.width);
                // The cases of a page run from wide to narrow.
                if (before && before->page == c.page) EXPECT_GT(s.cy, height_before);
                break;
            }
            case kEmpty:
                EXPECT_EQ(s.cx, 0);
                EXPECT_EQ(s.cy, 0);
                break;
            case kUntouched:
                EXPECT_EQ(s.cx, 7);
                EXPECT_EQ(s.cy, 9);
                break;
        }
        before = &c;
        height_before = s.cy;
    }
}

// Measuring leaves the page as the user left it and laid out at the width: a click right after
// it, before any paint, lands on the box, and the box keeps its state through the next measure.
TEST(ElementMeasure, ThePageStaysLiveAcrossAMeasure) {
    Recorder owner;
    ElementHTMLite e("screen");
    ASSERT_TRUE(e.LoadHtml(std::wstring(kPage)));
    e.SetEventHandler(&owner);
    SIZE first = {0, 0};
    e.MeasureAtWidth(first, 500);
    htmlkit::Element box = e.GetRoot().FindById(L"check_button");
    ASSERT_TRUE(box);
    POINT at = uitest::Centre(box.GetLocation());
    e.HandleMessage(POINT{0, 0}, WM_LBUTTONDOWN, MK_LBUTTON, Pos(at));
    e.HandleMessage(POINT{0, 0}, WM_LBUTTONUP, 0, Pos(at));
    uitest::PumpMessages();
    EXPECT_EQ(owner.events, std::vector<std::wstring>{L"button:check_button"});
    ASSERT_TRUE(box.IsChecked());

    SIZE second = {0, 0};
    e.MeasureAtWidth(second, 500);
    EXPECT_EQ(second.cy, first.cy);
    EXPECT_TRUE(e.GetRoot().FindById(L"check_button").IsChecked());
    at = uitest::Centre(e.GetRoot().FindById(L"check_button").GetLocation());
    e.HandleMessage(POINT{0, 0}, WM_LBUTTONDOWN, MK_LBUTTON, Pos(at));
    e.HandleMessage(POINT{0, 0}, WM_LBUTTONUP, 0, Pos(at));
    uitest::PumpMessages();
    EXPECT_EQ(owner.events.size(), 2u);
    EXPECT_FALSE(box.IsChecked());
}

TEST(TstdException, WideMessageReadAsNarrow) {
    try {
        throw tstd::tmsgexception(L"Ошибка окна");
    } catch (const tstd::texception& e) {
        tstd::tmsgexception copy = static_cast<const tstd::tmsgexception&>(e);
        EXPECT_EQ(std::string(e.what()), "Ошибка окна");
        EXPECT_EQ(copy.wwhat(), L"Ошибка окна");
        EXPECT_EQ(std::string(copy.what()), "Ошибка окна");
    }
}

// The hidden window refused (its class answers WM_NCCREATE with FALSE): the element is not
// built, and the next element after the refusal gets a window again.
TEST(ElementLifetime, RefusedHiddenWindowThrows) {
    ASSERT_EQ(CurrentMessageWindow(), nullptr);
    // Earlier elements registered the real class; with no window left it can go.
    UnregisterClassW(L"OrvanHTMLMessageWindow", GetModuleHandleW(nullptr));
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
        return msg == WM_NCCREATE ? FALSE : DefWindowProcW(hwnd, msg, wp, lp);
    };
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OrvanHTMLMessageWindow";
    ASSERT_TRUE(RegisterClassExW(&wc));
    bool thrown = false;
    try {
        ElementHTMLite e("screen");
    } catch (const tstd::tmsgexception& e) {
        thrown = true;
        EXPECT_EQ(e.wwhat(), L"Error during create MessageWindow");
        EXPECT_STREQ(e.what(), "Error during create MessageWindow");
    }
    EXPECT_TRUE(thrown);
    EXPECT_EQ(CurrentMessageWindow(), nullptr);
    ASSERT_TRUE(UnregisterClassW(L"OrvanHTMLMessageWindow", GetModuleHandleW(nullptr)));
    {
        ElementHTMLite e("screen");
        ASSERT_NE(CurrentMessageWindow(), nullptr);
    }
    EXPECT_EQ(CurrentMessageWindow(), nullptr);
}
