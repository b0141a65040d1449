// Views: loading, measuring, painting and the mouse behaviours of links and buttons.
#include "htmlkit_internal.h"

#include <algorithm>

#include "base/owners.h"
#include "base/strings.h"

namespace htmlkit {

namespace {

// Text colour for a link while its `hover` flag is set. It is applied only when the text is not
// inside a disabled button.
const COLORREF kLinkHoverColor = RGB(0x33, 0x66, 0xCC);

// The rectangles are half-open on right and bottom. For example, `a.right == b.left` counts as no
// overlap, so an item ending exactly at the clip edge is skipped.
bool Intersects(const RECT& a, const RECT& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Elements with a default click behaviour are every button, and any `a` that carries an `href`. An
// `a` without `href` behaves as plain text.
bool IsBehaviorElement(const Node* n) {
    return n->tag == Tag::Button || (n->tag == Tag::A && n->Attr(L"href"));
}

// Returns the node itself or its nearest ancestor with a click behaviour, or null when there is
// none or `n` is null.
Node* BehaviorAncestor(Node* n) {
    for (; n; n = n->parent)
        if (IsBehaviorElement(n)) return n;
    return nullptr;
}

// Like `BehaviorAncestor`, but it skips buttons. Hover state therefore only ever lands on links.
Node* LinkAncestor(Node* n) {
    for (; n; n = n->parent)
        if (n->tag == Tag::A && n->Attr(L"href")) return n;
    return nullptr;
}

// Builds the ancestor chain ordered from the root down to `target`. A null target gives an empty
// path.
std::vector<Node*> PathTo(Node* target) {
    std::vector<Node*> path;
    for (Node* n = target; n; n = n->parent) path.push_back(n);
    std::reverse(path.begin(), path.end());
    return path;
}

}  // namespace

// Paints every display item that overlaps the clip, in list order, so later items draw over
// earlier ones. The DC state is saved and restored, so the caller's clip, colours and modes
// survive.
void Document::Paint(HDC dc, const RECT& clip) {
    int saved = SaveDC(dc);
    IntersectClipRect(dc, clip.left, clip.top, clip.right, clip.bottom);
    RECT box;
    int region = GetClipBox(dc, &box);
    // Nothing visible: return early, but still restore the DC.
    if (region == NULLREGION) { RestoreDC(dc, saved); return; }
    // If the clip box can't be read, fall back to the requested rectangle rather than skipping the
    // paint.
    if (region == ERROR) box = clip;
    SetBkMode(dc, TRANSPARENT);
    // With `TA_TOP`, `rect.top` is the top of the text cell, not the baseline.
    SetTextAlign(dc, TA_LEFT | TA_TOP);
    std::vector<int> advances;
    for (const DisplayItem& it : items) {
        if (!Intersects(it.rect, box)) continue;
        switch (it.kind) {
        case DisplayItem::Box:
            // Buttons get no fill here; their `PushButton` item is drawn by `DrawFrameControl`.
            if (it.node->style.has_background && it.node->tag != Tag::Button) {
                base::UniqueBrush b(CreateSolidBrush(it.node->style.background));
                FillRect(dc, &it.rect, b.get());
            }
            break;
        case DisplayItem::Text: {
            const Style& st = *it.style;
            COLORREF color = st.color;
            // A disabled button's label takes the system grey, which wins over any link hover
            // colour.
            if (it.node->tag == Tag::Button && it.node->disabled) color = GetSysColor(COLOR_GRAYTEXT);
            else if (it.link && it.link->hover) color = kLinkHoverColor;
            base::SelectGuard font(dc, GetFont(st).font);
            SetTextColor(dc, color);
            // Each glyph where the layout measured it: Wine draws a font with bitmaps of its
            // own for small sizes (its Tahoma at 11 px) with other advances than it measures
            // it with, and words drawn at their own advances would leave gaps or run into the
            // next.
            Advances(st, it.text, advances);
            // The advances come from the same `Style` the layout measured with. `advances` is
            // reused across items so it isn't reallocated per run.
            ExtTextOutW(dc, it.rect.left, it.rect.top, 0, nullptr, it.text.data(), int(it.text.size()), advances.data());
            break;
        }
        case DisplayItem::Checkbox: {
            RECT r = it.rect;
            // Checked and disabled states map directly onto the frame-control flags, so toggling
            // `checked` only needs an invalidate to show.
            UINT state = DFCS_BUTTONCHECK | (it.node->checked ? DFCS_CHECKED : 0) | (it.node->disabled ? DFCS_INACTIVE : 0);
            DrawFrameControl(dc, &r, DFC_BUTTON, state);
            break;
        }
        case DisplayItem::PushButton: {
            RECT r = it.rect;
            DrawFrameControl(dc, &r, DFC_BUTTON, DFCS_BUTTONPUSH | (it.node->disabled ? DFCS_INACTIVE : 0));
            break;
        }
        case DisplayItem::Bullet: {
            base::UniqueBrush b(CreateSolidBrush(it.style->color));
            FillRect(dc, &it.rect, b.get());
            break;
        }
        }
    }
    RestoreDC(dc, saved);
}

// --- Element ----------------------------------------------------------------------------

const wchar_t* Element::GetAttribute(const char* name) const {
    if (!node_) return nullptr;
    std::wstring w;
    // Each byte is widened on its own, through `unsigned char` to avoid sign extension. Only ASCII
    // names match as written; higher bytes map to U+0080–U+00FF.
    for (const char* p = name; *p; ++p) w += wchar_t(static_cast<unsigned char>(*p));
    return node_->Attr(w.c_str());
}

std::wstring Element::GetTagName() const { return node_ ? node_->name : std::wstring(); }

std::string Element::GetOuterHtmlUtf8() const {
    if (!node_) return std::string();
    std::wstring w;
    WriteOuterHtml(node_, w);
    return base::WideToUtf8(w);
}

// `pos` is always the origin. For the root, view is the layout width by the view height with
// inclusive right and bottom: width 800 and height 600 give {0,0,799,599}. Any other element
// reports content equal to its own box, so it never appears scrollable.
bool Element::GetScrollInfo(POINT& pos, RECT& view, SIZE& content) const {
    if (!node_) return false;
    pos = POINT{0, 0};
    if (node_ == doc_->root) {
        view = RECT{0, 0, doc_->layout_width - 1, doc_->view_height - 1};
        content = SIZE{doc_->content_width, doc_->content_height};
    } else {
        RECT b = node_->box;
        view = RECT{b.left, b.top, b.right - 1, b.bottom - 1};
        content = SIZE{b.right - b.left, b.bottom - b.top};
    }
    return true;
}

RECT Element::GetLocation() const { return node_ ? doc_->NodeRect(node_) : RECT{0, 0, 0, 0}; }
bool Element::IsChecked() const { return node_ && node_->checked; }
bool Element::IsDisabled() const { return node_ && node_->disabled; }
bool Element::IsHovered() const { return node_ && node_->hover; }

// Counts element children only; text nodes are skipped, matching `Child`'s indexing.
unsigned Element::ChildCount() const {
    unsigned n = 0;
    if (node_)
        for (Node* c : node_->children) n += c->IsText() ? 0 : 1;
    return n;
}

Element Element::Child(unsigned i) const {
    if (!node_) return Element();
    for (Node* c : node_->children) {
        if (c->IsText()) continue;
        // `i` counts down over element children only. For example, `i == 1` returns the second
        // non-text child. An index past the end falls through to an empty `Element`.
        if (i-- == 0) return Element(doc_, c);
    }
    return Element();
}

Element Element::Parent() const { return node_ && node_->parent ? Element(doc_, node_->parent) : Element(); }

// Pre-order, depth-first walk over elements, starting with this one and skipping text nodes.
// Children are pushed in reverse so they pop in document order. The walk stops as soon as `visit`
// returns true.
void Element::Visit(const std::function<bool(const Element&)>& visit) const {
    if (!node_) return;
    std::vector<Node*> stack{node_};
    while (!stack.empty()) {
        Node* n = stack.back();
        stack.pop_back();
        if (n->IsText()) continue;
        if (visit(Element(doc_, n))) return;
        for (size_t i = n->children.size(); i-- > 0;) stack.push_back(n->children[i]);
    }
}

// Returns the first match in document order, or an empty `Element` when no element has that id.
Element Element::FindById(const wchar_t* id) const {
    Element found;
    Visit([&](const Element& e) {
        const wchar_t* v = e.node()->Attr(L"id");
        if (v && wcscmp(v, id) == 0) { found = e; return true; }
        return false;
    });
    return found;
}

// Concatenates all descendant text in document order, with no separators between nodes.
std::wstring Element::GetText() const {
    std::wstring out;
    if (!node_) return out;
    std::vector<Node*> stack{node_};
    while (!stack.empty()) {
        Node* n = stack.back();
        stack.pop_back();
        if (n->IsText()) out += n->text;
        for (size_t i = n->children.size(); i-- > 0;) stack.push_back(n->children[i]);
    }
    return out;
}

void Element::AttachHandler(EventHandler* handler) {
    // A null handler or one already attached is ignored, so each handler sits at most once per
    // node.
    if (node_ && handler && std::find(node_->handlers.begin(), node_->handlers.end(), handler) == node_->handlers.end())
        node_->handlers.push_back(handler);
}

void Element::DetachHandler(EventHandler* handler) {
    // Removes every occurrence. Detaching a handler that isn't attached does nothing.
    if (node_) node_->handlers.erase(std::remove(node_->handlers.begin(), node_->handlers.end(), handler), node_->handlers.end());
}

// --- View -------------------------------------------------------------------------------

View::View() = default;

View::~View() = default;

void View::SetMediaType(const char* media) { (void)media; }  // every page is for the screen

// A successful load replaces the document even if parsing yields little. The hover pointer is
// cleared because it pointed into the old tree.
bool View::LoadHtml(const wchar_t* text, size_t chars, const wchar_t* base_uri) {
    (void)base_uri;  // pages never refer to other files
    if (!text) return false;
    auto doc = std::make_shared<Document>();
    ParseHtml(*doc, text, chars);
    doc_ = doc;
    hover_ = nullptr;
    NotifyDocumentComplete n{{NOTIFY_DOCUMENT_COMPLETE, nullptr, 0}};
    Notify(&n.hdr);
    return true;
}

bool View::Measure(int width, int height) {
    if (!doc_) return false;
    // A negative height is clamped to zero.
    doc_->view_height = std::max(0, height);
    doc_->Layout(width);
    return true;
}

bool View::Render(HDC dc, int x, int y, int width, int height) {
    if (!doc_ || !dc) return false;
    // Relayout only when styles changed or the width differs from the last layout; otherwise the
    // existing display list is painted as is.
    if (doc_->styles_dirty || doc_->layout_width != width) {
        doc_->view_height = std::max(0, height);
        doc_->Layout(width);
    }
    // Keep the document alive even if painting reaches back into the host.
    std::shared_ptr<Document> keep = doc_;
    RECT clip{x, y, x + width, y + height};
    // For a non-zero origin, the viewport is shifted so the document paints in its own coordinates
    // from (0,0). The clip is given in those shifted coordinates, and the old origin is put back
    // afterwards.
    if (x != 0 || y != 0) {
        POINT old;
        OffsetViewportOrgEx(dc, x, y, &old);
        keep->Paint(dc, RECT{0, 0, width, height});
        SetViewportOrgEx(dc, old.x, old.y, nullptr);
    } else {
        keep->Paint(dc, clip);
    }
    return true;
}

Element View::GetRootElement() const { return doc_ ? Element(doc_, doc_->root) : Element(); }

int View::LayoutWidth() const { return doc_ ? doc_->layout_width : 0; }
int View::ContentHeight() const { return doc_ ? doc_->content_height : 0; }
int View::ContentWidth() const { return doc_ ? doc_->content_width : 0; }

LRESULT View::Notify(NotifyHeader* hdr) { return callback_ ? callback_(this, hdr) : 0; }

void View::InvalidateNode(Node* node) {
    if (!node || !doc_) return;
    NotifyInvalidateRect n{{NOTIFY_INVALIDATE_RECT, nullptr, 0}, doc_->NodeRect(node)};
    Notify(&n.hdr);
}

// Clears the old node's flag and invalidates it before marking the new one. Both areas are
// repainted, and hovering the same link again does nothing.
void View::SetHover(Node* link) {
    if (link == hover_) return;
    Node* old = hover_;
    hover_ = link;
    if (old) { old->hover = false; InvalidateNode(old); }
    if (link) { link->hover = true; InvalidateNode(link); }
}

// Runs a behaviour event in two phases. First it sinks from the root down to `source` with
// `SINKING` set, then it bubbles back up without it. The first handler that returns true ends both
// phases.
void View::DispatchBehavior(Node* source, UINT type) {
    std::shared_ptr<Document> keep = doc_;
    std::vector<Node*> path = PathTo(source);
    BehaviorEventParams p{};
    p.heTarget = Element(keep, source);
    p.he = p.heTarget;
    for (Node* n : path) {
        // The handler list is copied so handlers may attach or detach during the call without
        // disturbing this loop.
        auto handlers = n->handlers;
        for (EventHandler* h : handlers) {
            if (!(h->subscribed_to & HANDLE_BEHAVIOR_EVENT)) continue;
            p.cmd = type | SINKING;
            if (h->handle_event(Element(keep, n), p)) return;
        }
    }
    for (size_t i = path.size(); i-- > 0;) {
        auto handlers = path[i]->handlers;
        for (EventHandler* h : handlers) {
            if (!(h->subscribed_to & HANDLE_BEHAVIOR_EVENT)) continue;
            p.cmd = type;
            if (h->handle_event(Element(keep, path[i]), p)) return;
        }
    }
}

// Order of work: a sinking mouse pass, then the default behaviours (hover and cursor on move,
// clicks on release), then a bubbling pass. A sinking handler that returns true suppresses the
// default behaviours.
bool View::TraverseMouse(const MouseEventRecord& rec, bool& handled) {
    handled = false;
    if (!doc_) return false;
    std::shared_ptr<Document> keep = doc_;
    // Returns true with `handled` false: the document exists but cannot be hit-tested yet.
    if (keep->layout_width < 0 || keep->styles_dirty) return true;  // nothing laid out, nothing hit
    Node* target = keep->HitTest(rec.pos_document);
    std::vector<Node*> path = PathTo(target);
    MouseParams p{};
    p.target = Element(keep, target);
    p.pos_document = rec.pos_document;
    p.button_state = rec.button_state;
    p.alt_state = rec.alt_state;

    for (Node* n : path) {
        auto handlers = n->handlers;
        for (EventHandler* h : handlers) {
            if (!(h->subscribed_to & HANDLE_MOUSE)) continue;
            p.cmd = rec.cmd | SINKING;
            if (h->handle_mouse(Element(keep, n), p)) { handled = true; return true; }
        }
    }

    bool behavior_handled = false;
    Node* behavior = BehaviorAncestor(target);
    switch (rec.cmd) {
    case MOUSE_MOVE: {
        Node* link = LinkAncestor(target);
        SetHover(link);
        UINT cursor = CURSOR_ARROW;
        // A negative cursor style means none is set, so the choice falls through from the
        // behaviour element to the target and finally to the arrow.
        if (behavior && behavior->style.cursor >= 0) cursor = UINT(behavior->style.cursor);
        else if (target->style.cursor >= 0) cursor = UINT(target->style.cursor);
        // The host is told only when the cursor changes, not on every move.
        if (cursor != last_cursor_) {
            last_cursor_ = cursor;
            NotifySetCursor n{{NOTIFY_SET_CURSOR, nullptr, 0}, cursor};
            Notify(&n.hdr);
        }
        break;
    }
    case MOUSE_UP:
        // Clicks fire only on release of the main button alone, and never for a disabled element.
        if (behavior && rec.button_state == MAIN_MOUSE_BUTTON && !behavior->disabled) {
            if (behavior->tag == Tag::Button) {
                const wchar_t* type = behavior->Attr(L"type");
                if (type && ToLower(type) == L"checkbox") {
                    // The checkbox toggles and invalidates before `BUTTON_CLICK` is dispatched, so
                    // handlers already see the new state.
                    behavior->checked = !behavior->checked;
                    InvalidateNode(behavior);
                }
                DispatchBehavior(behavior, BUTTON_CLICK);
            } else {
                DispatchBehavior(behavior, HYPERLINK_CLICK);
            }
            behavior_handled = true;
        }
        break;
    default:
        break;
    }

    // Bubbling handlers see `HANDLED` in `cmd` when a default behaviour already ran.
    UINT flags = behavior_handled ? UINT(HANDLED) : 0u;
    for (size_t i = path.size(); i-- > 0;) {
        auto handlers = path[i]->handlers;
        for (EventHandler* h : handlers) {
            if (!(h->subscribed_to & HANDLE_MOUSE)) continue;
            p.cmd = rec.cmd | flags;
            if (h->handle_mouse(Element(keep, path[i]), p)) { handled = true; return true; }
        }
    }
    // With no bubbling handler claiming the event, `handled` reports whether a click behaviour
    // ran.
    handled = behavior_handled;
    return true;
}

bool View::TraverseTimer(UINT_PTR timer_id, bool& handled) {
    (void)timer_id;  // nothing in these pages animates
    handled = false;
    // Reports only whether a document is loaded; timers are never handled.
    return doc_ != nullptr;
}

}  // namespace htmlkit
