// Block, inline and table layout. The result is a display list in document coordinates that the
// painter draws and hit testing searches. Content is never clipped: words wider than the line
// are broken between characters, and every table column gets at least its content's minimum.
#include "htmlkit_internal.h"

#include <algorithm>
#include <cstdint>

namespace htmlkit {

namespace {

// Gap in pixels around and between table cells; a table of n columns spends kCellSpacing * (n + 1)
// on it, so three columns use 8 px.
const int kCellSpacing = 2;
// Side of the drawn checkbox square; a checkbox atom is at least this tall and its label starts
// kCheckboxGap further right.
const int kCheckbox = 13;
const int kCheckboxGap = 3;
// A single word counts for at most this much in a column's minimum width; a longer one is
// broken between characters rather than pushing the table wider than its room.
const int kMinWordCap = 150;
// Space items view this static buffer rather than the source text, so a collapsed run of several
// whitespace characters becomes one single-character space.
const wchar_t kSpace[] = L" ";

// Only these five characters separate words; any other character, including a no-break space,
// stays inside a word.
bool IsWs(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\f'; }

// One flattened piece of inline content. Words are never break opportunities; a Space is one
// unless its element is nowrap, and Break, Atom and Block items end the current segment. w is the
// width in pixels.
struct Item {
    enum K : uint8_t { Word, Space, Break, Atom, Block } k;
    bool breakable;
    Node* node;  // element that styles the item (Word/Space/Break) or the item's element
    std::wstring_view text;
    Node* link;
    int w;
};

// Walks the subtree in document order with an explicit stack, so deep markup costs no recursion.
// Whitespace runs become one space, leading and trailing spaces are dropped, and growth stops near
// 1000 characters, so "  OK \n go " gives "OK go".
std::wstring CollapsedText(const Node* n) {
    std::wstring out;
    std::vector<const Node*> stack{n};
    while (!stack.empty()) {
        const Node* c = stack.back();
        stack.pop_back();
        if (c->IsText()) {
            for (wchar_t ch : c->text) {
                if (IsWs(ch)) { if (!out.empty() && out.back() != L' ') out += L' '; }
                else if (out.size() < 1000) out += ch;
            }
        }
        // Pushed in reverse so the first child is popped, and so written, first.
        for (size_t i = c->children.size(); i-- > 0;) stack.push_back(c->children[i]);
    }
    while (!out.empty() && out.back() == L' ') out.pop_back();
    return out;
}

// The type attribute is compared in lower case, so "CheckBox" also makes a checkbox.
bool IsCheckbox(const Node* n) {
    const wchar_t* t = n->Attr(L"type");
    return t && ToLower(t) == L"checkbox";
}

// Runs one layout pass and appends to the document's display list. pass_ marks which min/max memos
// on nodes are current, and max_right collects the rightmost edge of placed text, atoms and tables
// for the content width.
class Layouter {
public:
    Layouter(Document& doc, unsigned pass) : out_(doc.items), pass_(pass) {}
    int max_right = 0;

    // Returns the vertical space the block takes, margins included. Tables skip padding and the
    // block's own box item, because Table pushes its own.
    int Block(Node* n, int x, int y, int avail) {
        const Style& st = n->style;
        int mt = st.margin[0], mr = st.margin[1], mb = st.margin[2], ml = st.margin[3];
        int bx = x + ml, bw = std::max(0, avail - ml - mr);
        if (st.display == Display::Table) return mt + Table(n, bx, y + mt, bw) + mb;
        // The box is pushed before its content so it is painted beneath it; its rectangle is only
        // known after the flow, so it is filled in by index.
        size_t idx = out_.size();
        out_.push_back(DisplayItem{DisplayItem::Box, RECT{}, n, {}, &n->style, nullptr, 0});
        int pt = st.padding[0], pr = st.padding[1], pb = st.padding[2], pl = st.padding[3];
        int ix = bx + pl, iw = std::max(0, bw - pl - pr);
        int fy = y + mt + pt;
        int h = Flow(n, ix, fy, iw);
        // The bullet sits 10 px left of the content, centred on the first line's font height. With
        // a 16 px font s is 5, and with a font height of 19 it starts 7 px below the content top.
        if (st.display == Display::ListItem) {
            const FontInfo& fi = GetFont(st);
            int s = std::max(3, st.size_px / 3);
            int by = fy + (fi.height - s) / 2;
            out_.push_back(DisplayItem{DisplayItem::Bullet, RECT{ix - 10 - s / 2, by, ix - 10 - s / 2 + s, by + s},
                                       n, {}, &n->style, nullptr, 0});
        }
        // The box spans from below the top margin to the bottom of the padding, so margins stay
        // outside it.
        out_[idx].rect = RECT{bx, y + mt, bx + bw, fy + h + pb};
        return mt + pt + h + pb + mb;
    }

    // Memoized per pass, because table sizing asks the same subtrees more than once. Tables add
    // only horizontal margins, while flow blocks add padding as well.
    void BlockMinMax(Node* n, int& mn, int& mx) {
        if (n->minmax_pass == pass_) { mn = n->min_w; mx = n->max_w; return; }
        const Style& st = n->style;
        int extra = st.margin[1] + st.margin[3];
        if (st.display == Display::Table) {
            TableMinMax(n, mn, mx);
        } else {
            FlowMinMax(n, mn, mx);
            extra += st.padding[1] + st.padding[3];
        }
        mn += extra;
        mx += extra;
        n->minmax_pass = pass_;
        n->min_w = mn;
        n->max_w = mx;
    }

private:
    // --- inline content -------------------------------------------------------------------
    void Collect(Node* n, Node* link, std::vector<Item>& items) {
        if (n->IsText()) {
            Node* el = n->parent;
            const std::wstring& t = n->text;
            size_t i = 0;
            while (i < t.size()) {
                size_t j = i;
                if (IsWs(t[i])) {
                    while (j < t.size() && IsWs(t[j])) ++j;
                    // A space right after another Space item is dropped, even when they come from
                    // different text nodes, so "a </b> b" yields one space.
                    if (items.empty() || items.back().k != Item::Space)
                        items.push_back(Item{Item::Space, !el->style.nowrap, el, std::wstring_view(kSpace, 1), link,
                                             GetFont(el->style).space});
                } else {
                    while (j < t.size() && !IsWs(t[j])) ++j;
                    std::wstring_view w(t.data() + i, j - i);
                    items.push_back(Item{Item::Word, false, el, w, link, TextWidth(el->style, w)});
                }
                i = j;
            }
            return;
        }
        // Any non-inline display becomes a single Block item; its whole subtree is laid out later
        // by Block.
        switch (n->style.display) {
        case Display::None:
            return;
        case Display::Inline:
            break;
        default:
            items.push_back(Item{Item::Block, true, n, {}, link, 0});
            return;
        }
        if (n->tag == Tag::Br) {
            items.push_back(Item{Item::Break, true, n, {}, link, 0});
            return;
        }
        // A button is one unbreakable atom, and its children are not collected. A push button adds
        // 6 px on each side of the label, and a checkbox adds the box and gap, so a 40 px label
        // gives a 56 px checkbox.
        if (n->tag == Tag::Button) {
            // Only replaced when it changed: items laid out earlier may still look into it.
            std::wstring label = CollapsedText(n);
            if (label != n->text) n->text = std::move(label);
            int label_w = n->text.empty() ? 0 : TextWidth(n->style, n->text);
            int w = IsCheckbox(n) ? kCheckbox + (label_w ? kCheckboxGap + label_w : 0) : label_w + 12;
            items.push_back(Item{Item::Atom, true, n, {}, link, w});
            return;
        }
        // Only an <a> with an href becomes the link of its descendants; an <a> without one keeps
        // the outer link.
        Node* inner_link = (n->tag == Tag::A && n->Attr(L"href")) ? n : link;
        for (Node* c : n->children) Collect(c, inner_link, items);
    }

    // A checkbox atom is at least as tall as the box; a push button is the font height plus 3 px
    // above and below.
    int AtomHeight(const Node* n) const {
        const FontInfo& fi = GetFont(n->style);
        return IsCheckbox(n) ? std::max(kCheckbox, fi.height) : fi.height + 6;
    }

    // x is the offset from the line start before alignment is applied.
    struct Placed {
        Item item;
        int x;
    };

    // Lays out the children of c as lines and nested blocks from (x, y) in the given width.
    // Returns the height used; blocks collapse their vertical margins with the block just before
    // them.
    int Flow(Node* c, int x, int y, int width) {
        std::vector<Item> items;
        for (Node* ch : c->children) Collect(ch, nullptr, items);
        int cy = y;
        // Bottom margin of the block just laid out; any flushed line clears it, so only adjacent
        // blocks collapse margins.
        int pending_mb = 0;
        std::vector<Placed> line;
        int line_w = 0;
        bool pending_space = false;
        int space_w = 0;
        const int align = c->style.align;

        // Line height is the largest ascent plus the largest descent; an atom reaches h - descent
        // above the baseline. An empty line ended by a <br> still takes its element's font height,
        // so a lone <br> gives a blank line.
        auto flush = [&](Node* break_node) {
            if (line.empty() && !break_node) return;
            int asc = 0, desc = 0;
            for (const Placed& p : line) {
                const FontInfo& fi = GetFont(p.item.node->style);
                if (p.item.k == Item::Atom) {
                    int h = AtomHeight(p.item.node);
                    asc = std::max(asc, h - fi.descent);
                    desc = std::max(desc, fi.descent);
                } else {
                    asc = std::max(asc, fi.ascent);
                    desc = std::max(desc, fi.descent);
                }
            }
            if (line.empty()) {
                const FontInfo& fi = GetFont(break_node->style);
                asc = fi.ascent;
                desc = fi.descent;
            }
            // A line wider than the width is not shifted left; the offset is clamped to 0.
            int dx = 0;
            if (align == 1) dx = std::max(0, (width - line_w) / 2);
            else if (align == 2) dx = std::max(0, width - line_w);
            int base = cy + asc;
            for (const Placed& p : line) {
                Node* el = p.item.node;
                const FontInfo& fi = GetFont(el->style);
                int left = x + dx + p.x;
                if (p.item.k == Item::Atom) {
                    int h = AtomHeight(el);
                    // The atom's bottom is on the font's descent line, so its label text shares
                    // the line's baseline.
                    RECT r{left, base + fi.descent - h, left + p.item.w, base + fi.descent};
                    if (IsCheckbox(el)) {
                        // The box is centred vertically in an atom that is taller than it.
                        int top = r.top + (h - kCheckbox) / 2;
                        out_.push_back(DisplayItem{DisplayItem::Checkbox, RECT{left, top, left + kCheckbox, top + kCheckbox},
                                                   el, {}, &el->style, p.item.link, base});
                        if (!el->text.empty())
                            out_.push_back(DisplayItem{DisplayItem::Text,
                                                       RECT{left + kCheckbox + kCheckboxGap, base - fi.ascent, r.right, base + fi.descent},
                                                       el, el->text, &el->style, p.item.link, base});
                    } else {
                        out_.push_back(DisplayItem{DisplayItem::PushButton, r, el, {}, &el->style, p.item.link, base});
                        out_.push_back(DisplayItem{DisplayItem::Text, RECT{left + 6, base - fi.ascent, r.right - 6, base + fi.descent},
                                                   el, el->text, &el->style, p.item.link, base});
                    }
                    // The whole atom for hit testing comes last, so it is found first.
                    out_.push_back(DisplayItem{DisplayItem::Box, r, el, {}, &el->style, p.item.link, base});
                } else {
                    out_.push_back(DisplayItem{DisplayItem::Text, RECT{left, base - fi.ascent, left + p.item.w, base + fi.descent},
                                               el, p.item.text, &el->style, p.item.link, base});
                }
                max_right = std::max(max_right, left + p.item.w);
            }
            // Flush also resets pending_mb, so only adjacent blocks collapse their margins.
            cy += asc + desc;
            line.clear();
            line_w = 0;
            pending_space = false;
            pending_mb = 0;
        };

        // A pending space counts only between items of one line; a space that would start a line
        // is dropped.
        auto place = [&](const Item& it) {
            if (pending_space && !line.empty()) line_w += space_w;
            pending_space = false;
            line.push_back(Placed{it, line_w});
            line_w += it.w;
        };

        // Places one word, breaking it between characters while it does not fit a line.
        auto place_breaking = [&](Item it) {
            while (true) {
                // The room left on this line, after the pending space that would precede the word.
                int room = width - line_w - ((pending_space && !line.empty()) ? space_w : 0);
                // Atoms and non-breaking spaces are never split; they are placed even when too
                // wide.
                if (it.k != Item::Word || it.w <= room) { place(it); return; }
                // A word that does not fit behind other content first moves to a fresh, empty
                // line.
                if (!line.empty()) { flush(nullptr); continue; }
                // FitChars answers at least one character, so each turn of the loop consumes text
                // and the loop ends.
                size_t n = FitChars(it.node->style, it.text, width);
                if (n >= it.text.size()) { place(it); return; }
                Item head = it;
                head.text = it.text.substr(0, n);
                head.w = TextWidth(it.node->style, head.text);
                place(head);
                flush(nullptr);
                it.text = it.text.substr(n);
                // A rest with more characters than the line has pixels cannot fit: it is not
                // measured, so an endless word costs one short measurement per line.
                it.w = it.text.size() > size_t(std::max(width, 0)) ? width + 1 : TextWidth(it.node->style, it.text);
            }
        };

        // i advances by whole segments, so each item is handled once.
        for (size_t i = 0; i < items.size();) {
            Item& it = items[i];
            switch (it.k) {
            case Item::Space:
                // A nowrap space is not a break opportunity; it falls through and joins the words
                // around it into one segment.
                if (it.breakable) {
                    // A breakable space at a line start is ignored; otherwise its width is kept
                    // until the next item is placed.
                    if (!line.empty()) { pending_space = true; space_w = it.w; }
                    ++i;
                    continue;
                }
                break;
            case Item::Break:
                flush(it.node);
                ++i;
                continue;
            case Item::Block: {
                flush(nullptr);
                const Style& bs = it.node->style;
                // Collapsing keeps the larger of the two margins: a previous bottom margin of 10
                // and a top margin of 6 take off 6, so the Block call adds 6 back and the gap
                // stays 10.
                cy -= std::min(pending_mb, bs.margin[0]);
                cy += Block(it.node, x, cy, width);
                pending_mb = bs.margin[2];
                ++i;
                continue;
            }
            default:
                break;
            }
            // A segment: the items between two break opportunities.
            size_t j = i;
            int seg = 0;
            if (it.k == Item::Atom) {
                // An atom wider than the line is narrowed to the line's width.
                it.w = std::min(it.w, std::max(width, 0));
                seg = it.w;
                j = i + 1;
            } else {
                while (j < items.size() && (items[j].k == Item::Word || (items[j].k == Item::Space && !items[j].breakable))) {
                    seg += items[j].w;
                    ++j;
                }
            }
            int lead = (pending_space && !line.empty()) ? space_w : 0;
            // The segment wraps as a whole when it does not fit behind what the line already
            // holds.
            if (!line.empty() && line_w + lead + seg > width) flush(nullptr);
            // Only a segment too wide even for an empty line is broken between characters.
            if (line.empty() && seg > width) {
                for (size_t k = i; k < j; ++k) place_breaking(items[k]);
            } else {
                for (size_t k = i; k < j; ++k) place(items[k]);
            }
            i = j;
        }
        flush(nullptr);
        // Height is measured from the start y, including the final line flushed just above.
        return cy - y;
    }

    // min is the widest unbreakable piece: a segment capped at kMinWordCap, an uncapped atom or a
    // nested block's min. max is the widest line without wrapping. Words of 30 and 35 px with a 4
    // px space give min 35 and max 69.
    void FlowMinMax(Node* c, int& mn, int& mx) {
        std::vector<Item> items;
        for (Node* ch : c->children) Collect(ch, nullptr, items);
        mn = 0;
        mx = 0;
        int seg = 0, line = 0;
        auto end_seg = [&]() { mn = std::max(mn, std::min(seg, kMinWordCap)); seg = 0; };
        for (const Item& it : items) {
            switch (it.k) {
            case Item::Word:
                seg += it.w;
                line += it.w;
                break;
            case Item::Space:
                if (!it.breakable) { seg += it.w; line += it.w; break; }
                end_seg();
                // A space only widens a line that already has content, matching Flow, which drops
                // leading spaces.
                if (line > 0) line += it.w;
                break;
            case Item::Atom:
                end_seg();
                mn = std::max(mn, it.w);
                line += it.w;
                break;
            case Item::Break:
                end_seg();
                mx = std::max(mx, line);
                line = 0;
                break;
            case Item::Block: {
                end_seg();
                mx = std::max(mx, line);
                line = 0;
                int bmn, bmx;
                BlockMinMax(it.node, bmn, bmx);
                mn = std::max(mn, bmn);
                mx = std::max(mx, bmx);
                break;
            }
            }
        }
        end_seg();
        mx = std::max(mx, line);
        // max is raised to min, so a capped or atom-driven minimum never exceeds the maximum.
        mx = std::max(mx, mn);
    }

    // --- tables -------------------------------------------------------------------------
    struct Cell {
        Node* node;
        int r, c, rs, cs;
        size_t begin = 0, end = 0;
        int content_h = 0;
    };
    struct Grid {
        std::vector<Node*> rows;
        std::vector<Cell> cells;
        int ncols = 0;
    };

    // Rows are direct <tr> children or rows inside (nested) <tbody> elements; hidden ones and any
    // other children are skipped.
    static void CollectRows(Node* n, std::vector<Node*>& rows) {
        for (Node* c : n->children) {
            if (c->tag == Tag::Tr && c->style.display != Display::None) rows.push_back(c);
            else if (c->tag == Tag::Tbody && c->style.display != Display::None) CollectRows(c, rows);
        }
    }

    // A missing, non-numeric, zero or negative span counts as 1, and larger ones are capped at
    // kMaxSpan. wcstol stops at the first non-digit, so "2px" is 2.
    static int SpanAttr(const Node* n, const wchar_t* name) {
        const wchar_t* v = n->Attr(name);
        if (!v) return 1;
        long s = wcstol(v, nullptr, 10);
        return s < 1 ? 1 : int(std::min<long>(s, Limits::kMaxSpan));
    }

    // An occupancy grid of kMaxColumns per row places each cell at the first free column of its
    // row, so cells under an earlier rowspan move right. Spans are clipped to the remaining
    // columns and rows, and cells past the last column are dropped.
    static Grid BuildGrid(Node* table) {
        Grid g;
        CollectRows(table, g.rows);
        int nrows = int(g.rows.size());
        std::vector<std::vector<bool>> used(size_t(nrows), std::vector<bool>(Limits::kMaxColumns, false));
        for (int r = 0; r < nrows; ++r) {
            int col = 0;
            for (Node* td : g.rows[r]->children) {
                if (td->tag != Tag::Td || td->style.display == Display::None) continue;
                while (col < Limits::kMaxColumns && used[r][col]) ++col;
                if (col >= Limits::kMaxColumns) break;
                int cs = std::min(SpanAttr(td, L"colspan"), Limits::kMaxColumns - col);
                int rs = std::min(SpanAttr(td, L"rowspan"), nrows - r);
                for (int rr = r; rr < r + rs; ++rr)
                    for (int cc = col; cc < col + cs; ++cc) used[rr][cc] = true;
                g.cells.push_back(Cell{td, r, col, rs, cs});
                g.ncols = std::max(g.ncols, col + cs);
                col += cs;
            }
        }
        return g;
    }

    // Like BlockMinMax for a cell: horizontal padding is added, margins are not.
    void CellMinMax(Node* td, int& mn, int& mx) {
        if (td->minmax_pass == pass_) { mn = td->min_w; mx = td->max_w; return; }
        FlowMinMax(td, mn, mx);
        int pad = td->style.padding[1] + td->style.padding[3];
        mn += pad;
        mx += pad;
        td->minmax_pass = pass_;
        td->min_w = mn;
        td->max_w = mx;
    }

    struct Columns {
        std::vector<int> mn, mx, px, pct;
    };

    // Single-column cells first set each column's min, max and largest declared px or percent
    // width. Spanning cells then spread any shortfall evenly over their columns, with the
    // remainder going to the last: a min of 110 over columns 40 and 50 with 2 px spacing lacks 18
    // and adds 9 to each.
    Columns ColumnWidths(const Grid& g) {
        Columns cols;
        int n = g.ncols;
        cols.mn.assign(n, 0);
        cols.mx.assign(n, 0);
        // -1 marks a column without a declared width of that unit.
        cols.px.assign(n, -1);
        cols.pct.assign(n, -1);
        for (const Cell& c : g.cells) {
            int mn, mx;
            CellMinMax(c.node, mn, mx);
            const Length& w = c.node->style.width;
            if (c.cs == 1) {
                cols.mn[c.c] = std::max(cols.mn[c.c], mn);
                cols.mx[c.c] = std::max(cols.mx[c.c], mx);
                if (w.unit == Length::Px) cols.px[c.c] = std::max(cols.px[c.c], w.value);
                if (w.unit == Length::Percent) cols.pct[c.c] = std::max(cols.pct[c.c], w.value);
            }
        }
        for (const Cell& c : g.cells) {
            if (c.cs == 1) continue;
            int mn, mx;
            CellMinMax(c.node, mn, mx);
            int inner = kCellSpacing * (c.cs - 1);
            int smn = inner, smx = inner;
            for (int k = c.c; k < c.c + c.cs; ++k) { smn += cols.mn[k]; smx += cols.mx[k]; }
            for (int k = c.c; k < c.c + c.cs; ++k) {
                if (mn > smn) cols.mn[k] += (mn - smn) / c.cs + (k == c.c + c.cs - 1 ? (mn - smn) % c.cs : 0);
                if (mx > smx) cols.mx[k] += (mx - smx) / c.cs + (k == c.c + c.cs - 1 ? (mx - smx) % c.cs : 0);
            }
        }
        // A column's max is never below its min.
        for (int k = 0; k < n; ++k) cols.mx[k] = std::max(cols.mx[k], cols.mn[k]);
        return cols;
    }

    // Adds up to room to w, each column at most its want, in proportion to the wants.
    static void Give(std::vector<int>& w, const std::vector<int>& want, int& room) {
        int64_t total = 0;
        for (int v : want) total += v;
        if (total <= 0 || room <= 0) return;
        if (total <= room) {
            for (size_t i = 0; i < w.size(); ++i) w[i] += want[i];
            room -= int(total);
            return;
        }
        int given = 0;
        int last = -1;
        for (size_t i = 0; i < w.size(); ++i) {
            if (want[i] <= 0) continue;
            int add = int(int64_t(want[i]) * room / total);
            w[i] += add;
            given += add;
            last = int(i);
        }
        if (last >= 0) w[size_t(last)] += room - given;
        room = 0;
    }

    // The table's min is its spacing plus the column minimums; its max uses each column's larger
    // of max and declared px width.
    void TableMinMax(Node* t, int& mn, int& mx) {
        Grid g = BuildGrid(t);
        Columns cols = ColumnWidths(g);
        int fixed = kCellSpacing * (g.ncols + 1);
        mn = fixed;
        mx = fixed;
        for (int k = 0; k < g.ncols; ++k) {
            mn += cols.mn[k];
            mx += std::max(cols.mx[k], cols.px[k]);
        }
        const Length& w = t->style.width;
        if (w.unit == Length::Px) { mn = std::max(mn, w.value); mx = std::max(mn, w.value); }
    }

    // Sizes the columns, lays each cell out at y 0, derives the row heights, then shifts each
    // cell's items down into place. Returns the table's height; its box, pushed first, is painted
    // under the rows and cells.
    int Table(Node* t, int x, int y, int avail) {
        size_t table_idx = out_.size();
        out_.push_back(DisplayItem{DisplayItem::Box, RECT{}, t, {}, &t->style, nullptr, 0});
        Grid g = BuildGrid(t);
        int n = g.ncols;
        // A table without visible cells takes no space and gets an empty box at its origin.
        if (n == 0) {
            out_[table_idx].rect = RECT{x, y, x, y};
            return 0;
        }
        Columns cols = ColumnWidths(g);
        int fixed = kCellSpacing * (n + 1);
        int sum_min = fixed, sum_max = fixed;
        for (int k = 0; k < n; ++k) {
            sum_min += cols.mn[k];
            sum_max += std::max(cols.mx[k], cols.px[k]);
        }
        const Length& tw = t->style.width;
        int T;
        // The target width is a percentage of the room, a px width or the shrink-to-fit max(min,
        // min(room, natural max)). It is never below the columns' minimums.
        if (tw.unit == Length::Percent) T = int(int64_t(avail) * tw.value / 100);
        else if (tw.unit == Length::Px) T = tw.value;
        else T = std::min(avail, sum_max);
        T = std::max(T, sum_min);

        std::vector<int> w = cols.mn;
        int room = T - sum_min;
        // Squeezed tables scale each column minimum to the inner room. With room 210 and three
        // minimums of 100 the inner room is 202: each gets 67 and the last gets the leftover 1.
        // When the room is no wider than the spacing, the table keeps its wider width.
        if (T > avail && avail > fixed) {
            // Too narrow even for the columns' minimums: every column gives up a share of its
            // minimum and breaks its words, rather than the table reaching past its room.
            int64_t inner_min = sum_min - fixed, inner = avail - fixed, given = 0;
            for (int k = 0; k < n; ++k) {
                w[k] = inner_min > 0 ? int(int64_t(cols.mn[k]) * inner / inner_min) : 0;
                given += w[k];
            }
            w[n - 1] += int(inner - given);
            T = avail;
            room = 0;
        }
        std::vector<int> want(size_t(n), 0);
        // Room goes first to px columns, up to their declared width.
        for (int k = 0; k < n; ++k) want[k] = cols.px[k] >= 0 ? std::max(0, cols.px[k] - w[k]) : 0;
        Give(w, want, room);
        for (int k = 0; k < n; ++k)
            want[k] = (cols.px[k] < 0 && cols.pct[k] >= 0) ? std::max(0, int(int64_t(T - fixed) * cols.pct[k] / 100) - w[k]) : 0;
        Give(w, want, room);
        // Then to auto columns, up to their content's max.
        for (int k = 0; k < n; ++k) want[k] = (cols.px[k] < 0 && cols.pct[k] < 0) ? std::max(0, cols.mx[k] - w[k]) : 0;
        Give(w, want, room);
        // Leftover goes to auto columns in proportion to their max. Without auto columns it goes
        // to percent columns by their percentage, and otherwise to all columns by their current
        // width; each want is at least 1 so a zero column still shares.
        if (room > 0) {
            bool any_auto = false, any_pct = false;
            for (int k = 0; k < n; ++k) {
                any_auto = any_auto || (cols.px[k] < 0 && cols.pct[k] < 0);
                any_pct = any_pct || (cols.px[k] < 0 && cols.pct[k] >= 0);
            }
            for (int k = 0; k < n; ++k) {
                bool is_auto = cols.px[k] < 0 && cols.pct[k] < 0;
                bool is_pct = cols.px[k] < 0 && cols.pct[k] >= 0;
                bool take = any_auto ? is_auto : any_pct ? is_pct : true;
                want[k] = take ? std::max(1, any_auto ? cols.mx[k] : any_pct ? cols.pct[k] : w[k]) : 0;
            }
            Give(w, want, room);
        }

        std::vector<int> colx(size_t(n), 0);
        int cx = x + kCellSpacing;
        for (int k = 0; k < n; ++k) { colx[k] = cx; cx += w[k] + kCellSpacing; }
        // The width includes spacing on both outer edges.
        int table_w = cx - x;

        int nrows = int(g.rows.size());
        size_t rows_idx = out_.size();
        // Row boxes are reserved before any cell so rows paint beneath cells; their rectangles are
        // set once the row heights are known.
        for (Node* r : g.rows) out_.push_back(DisplayItem{DisplayItem::Box, RECT{}, r, {}, &r->style, nullptr, 0});

        std::vector<int> rowh(size_t(nrows), 0);
        // A spanning cell's width includes the spacing between its columns. Content is flowed at y
        // 0 and shifted once the row positions are known.
        for (Cell& c : g.cells) {
            int cw = kCellSpacing * (c.cs - 1);
            for (int k = c.c; k < c.c + c.cs; ++k) cw += w[k];
            const Style& cs = c.node->style;
            c.begin = out_.size();
            out_.push_back(DisplayItem{DisplayItem::Box, RECT{colx[c.c], 0, colx[c.c] + cw, 0}, c.node, {}, &cs, nullptr, 0});
            int h = Flow(c.node, colx[c.c] + cs.padding[3], 0, std::max(0, cw - cs.padding[1] - cs.padding[3]));
            c.end = out_.size();
            c.content_h = h + cs.padding[0] + cs.padding[2];
            // Single-row cells size their rows first; spanning cells then only add what they still
            // lack.
            if (c.rs == 1) rowh[c.r] = std::max(rowh[c.r], c.content_h);
        }
        for (const Cell& c : g.cells) {
            if (c.rs == 1) continue;
            int span = kCellSpacing * (c.rs - 1);
            for (int r = c.r; r < c.r + c.rs; ++r) span += rowh[r];
            // The excess goes to the last spanned row: content 50 over rows of 20 and 20 with 2 px
            // spacing (42) adds 8.
            if (c.content_h > span) rowh[c.r + c.rs - 1] += c.content_h - span;
        }
        std::vector<int> rowy(size_t(nrows), 0);
        int ry = y + kCellSpacing;
        for (int r = 0; r < nrows; ++r) { rowy[r] = ry; ry += rowh[r] + kCellSpacing; }
        int table_h = ry - y;

        for (const Cell& c : g.cells) {
            int ch = kCellSpacing * (c.rs - 1);
            for (int r = c.r; r < c.r + c.rs; ++r) ch += rowh[r];
            int free = ch - c.content_h;
            int va = c.node->style.valign;
            // The shift moves the content below the top padding and, for middle or bottom
            // alignment, down by half or all of the cell's free height.
            int dy = rowy[c.r] + c.node->style.padding[0] + (va == 0 ? 0 : va == 1 ? free / 2 : free);
            // Everything after the cell's box is its content, nested tables included, and moves
            // with it. The box itself spans the full height of its rows.
            for (size_t i = c.begin + 1; i < c.end; ++i) {
                out_[i].rect.top += dy;
                out_[i].rect.bottom += dy;
                out_[i].baseline += dy;
            }
            out_[c.begin].rect.top = rowy[c.r];
            out_[c.begin].rect.bottom = rowy[c.r] + ch;
        }
        // Row boxes run between the outer spacing on both sides.
        for (int r = 0; r < nrows; ++r)
            out_[rows_idx + r].rect = RECT{x + kCellSpacing, rowy[r], x + table_w - kCellSpacing, rowy[r] + rowh[r]};
        out_[table_idx].rect = RECT{x, y, x + table_w, y + table_h};
        max_right = std::max(max_right, x + table_w);
        return table_h;
    }

    std::vector<DisplayItem>& out_;
    unsigned pass_;
};

// Raised on each layout, so min/max memos from an earlier layout no longer match; nodes start at
// pass 0 and the first layout uses pass 1.
unsigned g_pass = 0;

}  // namespace

// Exact, case-sensitive name match; the first attribute with that name wins.
const wchar_t* Node::Attr(const wchar_t* name) const {
    for (auto& a : attrs)
        if (a.first == name) return a.second.c_str();
    return nullptr;
}

// A deque keeps the addresses of earlier nodes valid as new ones are added.
Node* Document::NewNode(Tag tag) {
    nodes.emplace_back();
    nodes.back().tag = tag;
    return &nodes.back();
}

// Width is clamped to 0..100000. Boxes are reset first, so nodes without layout report an empty
// box.
void Document::Layout(int width) {
    if (width < 0) width = 0;
    if (width > 100000) width = 100000;
    TrimFontCache();
    if (styles_dirty) ComputeStyles();
    items.clear();
    for (Node& n : nodes) n.box = RECT{0, 0, 0, 0};
    Layouter l(*this, ++g_pass);
    content_height = root ? l.Block(root, 0, 0, width) : 0;
    content_width = std::max(width, l.max_right);
    for (const DisplayItem& it : items)
        if (it.kind == DisplayItem::Box) it.node->box = it.rect;
    layout_width = width;
}

// Searched from the end, so items pushed later (content over its box, atoms' whole boxes) win.
// Bullets never hit; edges are half-open, and a miss gives the root.
Node* Document::HitTest(POINT pt) {
    for (size_t i = items.size(); i-- > 0;) {
        const DisplayItem& it = items[i];
        if (it.kind == DisplayItem::Bullet) continue;
        if (pt.x >= it.rect.left && pt.x < it.rect.right && pt.y >= it.rect.top && pt.y < it.rect.bottom) return it.node;
    }
    return root;
}

// Includes items whose link is n, so a link's rectangle covers all of its text. A node with no
// items gives an empty rectangle at 0,0.
RECT Document::NodeRect(Node* n) {
    RECT r{0, 0, 0, 0};
    bool any = false;
    for (const DisplayItem& it : items) {
        if (it.node != n && it.link != n) continue;
        if (!any) { r = it.rect; any = true; continue; }
        r.left = std::min(r.left, it.rect.left);
        r.top = std::min(r.top, it.rect.top);
        r.right = std::max(r.right, it.rect.right);
        r.bottom = std::max(r.bottom, it.rect.bottom);
    }
    return r;
}

}  // namespace htmlkit
