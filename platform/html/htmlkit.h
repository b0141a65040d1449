// A small HTML and CSS kit: windowless views that load a page from memory, lay it out at a
// width, paint it with GDI into any device context and turn mouse input into element events.
// It understands the markup that the program's own pages use (rows of the packet lists and the
// help page) and nothing more; anything else is shown as well as it can be, never trusted:
// nesting depth, node count, text size and every number read from markup are capped.
// All of it runs on the thread that owns the views (the UI thread); nothing is locked.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace htmlkit {

struct Node;
class Document;
class View;

// Notification codes sent to a view's host callback.
enum NotifyCode : UINT {
    NOTIFY_LOAD_DATA = 2817,
    NOTIFY_DATA_LOADED = 2819,
    NOTIFY_DOCUMENT_COMPLETE = 2820,
    NOTIFY_ATTACH_BEHAVIOR = 2823,
    NOTIFY_INVALIDATE_RECT = 2847,
    NOTIFY_SET_TIMER = 2848,
    NOTIFY_SET_CURSOR = 2849,
};

struct NotifyHeader {
    UINT code;
    HWND hwnd;  // always null: views are windowless
    UINT_PTR id;
};
struct NotifyInvalidateRect {
    NotifyHeader hdr;
    RECT rect;  // document coordinates
};
struct NotifySetTimer {
    NotifyHeader hdr;
    UINT_PTR timer_id;
    UINT period_ms;  // 0 kills the timer
};
struct NotifySetCursor {
    NotifyHeader hdr;
    UINT cursor_kind;  // CURSOR_* below
};
struct NotifyDocumentComplete {
    NotifyHeader hdr;
};

// Cursor kinds a view asks its host for.
enum CursorKind : UINT {
    CURSOR_ARROW = 0, CURSOR_IBEAM = 1, CURSOR_WAIT = 2, CURSOR_CROSS = 3, CURSOR_UPARROW = 4,
    CURSOR_SIZENWSE = 5, CURSOR_SIZENESW = 6, CURSOR_SIZEWE = 7, CURSOR_SIZENS = 8,
    CURSOR_SIZEALL = 9, CURSOR_NO = 10, CURSOR_APPSTARTING = 11, CURSOR_HELP = 12, CURSOR_HAND = 13,
};

typedef LRESULT (*NotifyCallback)(View* view, NotifyHeader* header);

// Mouse event commands and flags.
enum MouseCommand : UINT {
    MOUSE_ENTER = 0, MOUSE_LEAVE = 1, MOUSE_MOVE = 2, MOUSE_UP = 3, MOUSE_DOWN = 4,
    MOUSE_DCLICK = 5, MOUSE_WHEEL = 6,
};
enum MouseButtons : UINT { MAIN_MOUSE_BUTTON = 1, PROP_MOUSE_BUTTON = 2, MIDDLE_MOUSE_BUTTON = 4 };
enum KeyboardStates : UINT { CONTROL_KEY_PRESSED = 1, SHIFT_KEY_PRESSED = 2 };
enum PhaseFlags : UINT { SINKING = 0x8000, HANDLED = 0x10000 };

// Behaviour event types.
enum BehaviorEventType : UINT { BUTTON_CLICK = 0, HYPERLINK_CLICK = 128 };

// Event groups of a handler's subscription mask.
enum EventGroups : UINT {
    HANDLE_MOUSE = 0x1, HANDLE_KEY = 0x2, HANDLE_FOCUS = 0x4, HANDLE_SCROLL = 0x8,
    HANDLE_TIMER = 0x10, HANDLE_SIZE = 0x20, HANDLE_DRAW = 0x40, HANDLE_DATA_ARRIVED = 0x80,
    HANDLE_BEHAVIOR_EVENT = 0x100, HANDLE_METHOD_CALL = 0x200, HANDLE_ALL = 0x3FF,
};

// A reference to an element of a loaded document. It keeps the whole document alive, so an
// element handed out stays valid after the view loads another page or is destroyed.
class Element {
public:
    Element() = default;
    Element(std::shared_ptr<Document> doc, Node* node) : doc_(std::move(doc)), node_(node) {}
    explicit operator bool() const { return node_ != nullptr; }
    bool operator==(const Element& o) const { return node_ == o.node_; }
    Node* node() const { return node_; }

    // The attribute's value, or null when the element has none.
    const wchar_t* GetAttribute(const char* name) const;
    std::wstring GetTagName() const;
    // The element with its own tag, children and text, as UTF-8 markup.
    std::string GetOuterHtmlUtf8() const;
    // Scroll position (always 0: the kit never scrolls), the view rectangle in the inclusive
    // form (right = width - 1) and the content size of the last layout.
    bool GetScrollInfo(POINT& pos, RECT& view, SIZE& content) const;
    // The element's box in document coordinates (empty when it takes no space).
    RECT GetLocation() const;
    bool IsChecked() const;
    bool IsDisabled() const;
    bool IsHovered() const;
    unsigned ChildCount() const;
    Element Child(unsigned i) const;
    Element Parent() const;
    // Calls visit for this element and every element below it, in document order, until
    // visit answers true.
    void Visit(const std::function<bool(const Element&)>& visit) const;
    // The first element at or below this one with the given id attribute.
    Element FindById(const wchar_t* id) const;
    // Text content (entities decoded) of the element and everything below it.
    std::wstring GetText() const;

    class EventHandler;
    void AttachHandler(EventHandler* handler);
    void DetachHandler(EventHandler* handler);

private:
    std::shared_ptr<Document> doc_;
    Node* node_ = nullptr;
};

struct MouseParams {
    UINT cmd;
    Element target;     // the deepest element under the position
    POINT pos;          // relative to target (left 0 by the host)
    POINT pos_document;
    UINT button_state;  // MouseButtons; for MOUSE_WHEEL the signed notch count
    UINT alt_state;     // KeyboardStates
};

struct BehaviorEventParams {
    UINT cmd;          // BehaviorEventType, with SINKING while it sinks
    Element heTarget;  // the element the event is for
    Element he;        // the element that sends it
};

struct ScrollParams {
    UINT cmd;
    Element target;
    int pos;
    BOOL vertical;
};

struct TimerParams {
    UINT_PTR timerId;
};

// Handler of element events. The first field is the subscription mask, as the kit reads it.
class Element::EventHandler {
public:
    explicit EventHandler(UINT subscription = HANDLE_ALL) : subscribed_to(subscription) {}
    virtual ~EventHandler() = default;
    UINT subscribed_to;

    // Each answers true when it handled the event.
    virtual bool handle_mouse(const Element& he, MouseParams& params) { (void)he; (void)params; return false; }
    virtual bool handle_event(const Element& he, BehaviorEventParams& params) { (void)he; (void)params; return false; }
    virtual bool handle_scroll(const Element& he, ScrollParams& params) { (void)he; (void)params; return false; }
    virtual bool handle_timer(const Element& he, TimerParams& params) { (void)he; (void)params; return false; }
};
typedef Element::EventHandler EventHandler;

struct MouseEventRecord {
    UINT cmd;
    POINT pos_document;
    UINT button_state;
    UINT alt_state;
};

// A windowless view: one document, its layout and its interaction state.
class View {
public:
    View();
    ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    void SetTag(void* tag) { tag_ = tag; }
    void* GetTag() const { return tag_; }
    void SetMediaType(const char* media);
    void SetCallback(NotifyCallback cb) { callback_ = cb; }

    // Parses text (UTF-16; a leading BOM is skipped) and replaces the document. Sends
    // NOTIFY_DOCUMENT_COMPLETE. Refuses (false) only a null text; any markup makes a page.
    bool LoadHtml(const wchar_t* text, size_t chars, const wchar_t* base_uri);
    // Lays the page out at width (height is the visible height; 0 means "as tall as needed").
    bool Measure(int width, int height);
    // Paints the page into the rectangle (x, y, width, height) of the DC's logical space,
    // clipped to it; laying out first when the size differs from the last layout.
    bool Render(HDC dc, int x, int y, int width, int height);
    Element GetRootElement() const;
    // Feeds a mouse event; handled tells whether any behaviour or handler took it.
    bool TraverseMouse(const MouseEventRecord& rec, bool& handled);
    bool TraverseTimer(UINT_PTR timer_id, bool& handled);

    int LayoutWidth() const;
    int ContentHeight() const;
    int ContentWidth() const;

private:
    friend class Document;
    LRESULT Notify(NotifyHeader* hdr);
    void SetHover(Node* link);
    void InvalidateNode(Node* node);
    void DispatchBehavior(Node* source, UINT type);

    void* tag_ = nullptr;
    NotifyCallback callback_ = nullptr;
    std::shared_ptr<Document> doc_;
    Node* hover_ = nullptr;
    UINT last_cursor_ = ~0u;
};

// Started once per process before the first view; Shutdown frees the kit's fonts and device
// context, after the last view is gone.
void Startup(HINSTANCE module);
void Shutdown();

// Caps that keep hostile markup bounded.
struct Limits {
    static constexpr size_t kMaxTextChars = 512 * 1024;  // ten times the largest page
    static constexpr int kMaxDepth = 48;
    static constexpr size_t kMaxNodes = 60000;
    static constexpr size_t kMaxAttributes = 32;
    static constexpr size_t kMaxStyleChars = 64 * 1024;
    static constexpr int kMaxColumns = 64;
    static constexpr int kMaxSpan = 1000;
    static constexpr int kMaxFontPx = 200;
    static constexpr int kMaxLength = 4000;  // any pixel length from markup
};

}  // namespace htmlkit
