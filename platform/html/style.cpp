// Style sheets, presentational attributes and computed styles.
#include "htmlkit_internal.h"

#include <algorithm>
#include <cstdlib>

namespace htmlkit {

namespace {

// Font size in px and family for the root only; every other element inherits from its parent.
const int kDefaultFontPx = 13;
const wchar_t kDefaultFamily[] = L"Tahoma";
// Given only to a elements with an href, in Defaults.
const COLORREF kLinkColor = RGB(0, 0, 255);

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\f'; }

std::wstring Trim(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsSpace(s[b])) ++b;
    while (e > b && IsSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Example Clamp(300, 0, 255) gives 255; the result fits an int whenever the bounds do.
int Clamp(long v, long lo, long hi) { return int(std::max(lo, std::min(hi, v))); }

// A number followed by a unit; em and % are relative to base.
bool ParseLength(const std::wstring& s, int base, int& out, bool allow_percent = true) {
    // Surrounding whitespace is dropped; the unit is the trimmed, lower-cased text after the
    // number.
    std::wstring t = Trim(s);
    if (t.empty()) return false;
    wchar_t* endp = nullptr;
    double v = wcstod(t.c_str(), &endp);
    if (endp == t.c_str()) return false;
    std::wstring unit = ToLower(Trim(endp));
    // NaN is the only value unequal to itself and is rejected; other values are clamped to ±1e6
    // before conversion.
    if (v != v) return false;
    v = std::max(-1e6, std::min(1e6, v));
    double px;
    // Examples: "12pt" gives 16, "1.5em" with base 16 gives 24, "50%" with base 13 gives 6.5,
    // rounded half away from zero to 7. A bare number counts as px; any other unit fails and
    // leaves out unchanged.
    if (unit.empty() || unit == L"px") px = v;
    else if (unit == L"pt") px = v * 96.0 / 72.0;
    else if (unit == L"em") px = v * base;
    else if (unit == L"%" && allow_percent) px = v * base / 100.0;
    else return false;
    out = Clamp(long(px + (px >= 0 ? 0.5 : -0.5)), -Limits::kMaxLength, Limits::kMaxLength);
    return true;
}

// Accepts only 3 or 6 hex digits without '#'; any other character or length fails.
bool ParseHex(const std::wstring& h, COLORREF& out) {
    auto hex = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        if (c >= L'A' && c <= L'F') return c - L'A' + 10;
        return -1;
    };
    for (wchar_t c : h)
        if (hex(c) < 0) return false;
    if (h.size() == 3) {
        // Each short digit is doubled, e.g. "f80" gives RGB(255, 136, 0).
        out = RGB(hex(h[0]) * 17, hex(h[1]) * 17, hex(h[2]) * 17);
        return true;
    }
    if (h.size() == 6) {
        out = RGB(hex(h[0]) * 16 + hex(h[1]), hex(h[2]) * 16 + hex(h[3]), hex(h[4]) * 16 + hex(h[5]));
        return true;
    }
    return false;
}

// transparent is reported as false with transparent set.
bool ParseColor(const std::wstring& s, COLORREF& out, bool* transparent = nullptr) {
    // Returns true only when out was set; the transparent flag lets callers tell "transparent"
    // from an unparsable value.
    std::wstring t = ToLower(Trim(s));
    if (transparent) *transparent = false;
    if (t.empty()) return false;
    if (t == L"transparent") { if (transparent) *transparent = true; return false; }
    if (t[0] == L'#') return ParseHex(t.substr(1), out);
    // Reads three integers separated by spaces or commas and clamps each to 0–255, e.g. "rgb(300,
    // -5, 10)" gives RGB(255, 0, 10); text after the third number is not checked.
    if (t.compare(0, 4, L"rgb(") == 0) {
        int c[3] = {0, 0, 0};
        const wchar_t* p = t.c_str() + 4;
        for (int i = 0; i < 3; ++i) {
            wchar_t* e = nullptr;
            long v = wcstol(p, &e, 10);
            if (e == p) return false;
            c[i] = Clamp(v, 0, 255);
            p = e;
            while (*p == L' ' || *p == L',') ++p;
        }
        out = RGB(c[0], c[1], c[2]);
        return true;
    }
    struct { const wchar_t* name; COLORREF c; } static const kNamed[] = {
        {L"black", RGB(0, 0, 0)}, {L"white", RGB(255, 255, 255)}, {L"red", RGB(255, 0, 0)},
        {L"green", RGB(0, 128, 0)}, {L"blue", RGB(0, 0, 255)}, {L"gray", RGB(128, 128, 128)},
        {L"grey", RGB(128, 128, 128)}, {L"silver", RGB(192, 192, 192)}, {L"navy", RGB(0, 0, 128)},
        {L"maroon", RGB(128, 0, 0)}, {L"yellow", RGB(255, 255, 0)}, {L"orange", RGB(255, 165, 0)},
        {L"purple", RGB(128, 0, 128)}, {L"teal", RGB(0, 128, 128)}, {L"olive", RGB(128, 128, 0)},
        {L"lime", RGB(0, 255, 0)}, {L"aqua", RGB(0, 255, 255)}, {L"fuchsia", RGB(255, 0, 255)},
    };
    for (auto& n : kNamed)
        if (t == n.name) { out = n.c; return true; }
    // Presentational colours are often written without '#'.
    return ParseHex(t, out);
}

// Returns -1 for unknown names so Apply keeps the inherited cursor.
int ParseCursor(const std::wstring& v) {
    std::wstring t = ToLower(Trim(v));
    if (t == L"pointer" || t == L"hand") return CURSOR_HAND;
    if (t == L"text") return CURSOR_IBEAM;
    if (t == L"wait") return CURSOR_WAIT;
    if (t == L"crosshair") return CURSOR_CROSS;
    if (t == L"help") return CURSOR_HELP;
    if (t == L"move") return CURSOR_SIZEALL;
    if (t == L"not-allowed") return CURSOR_NO;
    if (t == L"default" || t == L"auto") return CURSOR_ARROW;
    return -1;
}

// Maps to 0 left, 1 center, 2 right; anything else returns fallback, so an unknown value keeps the
// current alignment.
int ParseAlign(const std::wstring& v, int fallback) {
    std::wstring t = ToLower(Trim(v));
    if (t == L"left") return 0;
    if (t == L"center" || t == L"middle") return 1;
    if (t == L"right") return 2;
    return fallback;
}

// Same scheme: 0 top, 1 middle, 2 bottom.
int ParseVAlign(const std::wstring& v, int fallback) {
    std::wstring t = ToLower(Trim(v));
    if (t == L"top" || t == L"baseline" || t == L"text-top") return 0;
    if (t == L"middle" || t == L"center") return 1;
    if (t == L"bottom" || t == L"text-bottom") return 2;
    return fallback;
}

// Used for HTML width attributes and the CSS width property; on failure out is untouched.
// Fractions are truncated, e.g. "75.9%" gives 75 percent; px is clamped to 0..kMaxLength and
// percent to 0..100.
bool ParseWidthAttr(const std::wstring& v, Length& out) {
    std::wstring t = Trim(v);
    if (t.empty()) return false;
    wchar_t* e = nullptr;
    double d = wcstod(t.c_str(), &e);
    if (e == t.c_str() || d != d) return false;
    std::wstring unit = ToLower(Trim(e));
    if (unit == L"%") {
        out.unit = Length::Percent;
        out.value = Clamp(long(d), 0, 100);
    } else if (unit.empty() || unit == L"px") {
        out.unit = Length::Px;
        out.value = Clamp(long(d), 0, Limits::kMaxLength);
    } else {
        return false;
    }
    return true;
}

// Follows the CSS shorthand order top, right, bottom, left (indices 0–3): "4px 8px" sets top and
// bottom to 4 and right and left to 8. Tokens past the fourth are ignored, negatives become 0,
// percentages are refused, and one unparsable token leaves the whole box unchanged.
void SetBox(int (&box)[4], const std::wstring& value, int em) {
    std::vector<int> v;
    size_t i = 0;
    while (i < value.size() && v.size() < 4) {
        while (i < value.size() && IsSpace(value[i])) ++i;
        size_t j = i;
        while (j < value.size() && !IsSpace(value[j])) ++j;
        if (j > i) {
            int px;
            if (!ParseLength(value.substr(i, j - i), em, px, false)) return;
            v.push_back(std::max(0, px));
        }
        i = j;
    }
    switch (v.size()) {
    case 1: box[0] = box[1] = box[2] = box[3] = v[0]; break;
    case 2: box[0] = box[2] = v[0]; box[1] = box[3] = v[1]; break;
    case 3: box[0] = v[0]; box[1] = box[3] = v[1]; box[2] = v[2]; break;
    case 4: box[0] = v[0]; box[1] = v[1]; box[2] = v[2]; box[3] = v[3]; break;
    default: break;
    }
}

// Applies one declaration; unknown names and unparsable values leave st as it was. em and % in
// font-size are relative to parent_px, while margins and padding use st.size_px as set so far.
void Apply(Style& st, const std::wstring& name, const std::wstring& value, int parent_px) {
    static const wchar_t* const kSides[] = {L"top", L"right", L"bottom", L"left"};
    if (name == L"color") {
        // A failed parse leaves the inherited colour.
        ParseColor(value, st.color);
    } else if (name == L"background-color" || name == L"background") {
        bool transparent = false;
        COLORREF c;
        // Only a value that is wholly a colour sets a background, so "red" works but an image with
        // a colour does not; "transparent" clears it.
        if (ParseColor(value, c, &transparent)) { st.has_background = true; st.background = c; }
        else if (transparent) st.has_background = false;
    } else if (name == L"font-family") {
        // Only the first family in the list is used, with surrounding quotes removed; names of 32
        // characters or more are ignored.
        std::wstring first = value.substr(0, value.find(L','));
        first = Trim(first);
        if (first.size() >= 2 && (first[0] == L'"' || first[0] == L'\'')) first = first.substr(1, first.size() - 2);
        first = Trim(first);
        if (!first.empty() && first.size() < 32) st.family = first;
    } else if (name == L"font-size") {
        std::wstring t = ToLower(Trim(value));
        int px = st.size_px;
        // Keywords give fixed sizes; otherwise e.g. "2em" under a 13 px parent gives 26. The
        // result is clamped to 1..kMaxFontPx.
        if (t == L"small") px = 13;
        else if (t == L"medium") px = 16;
        else if (t == L"large") px = 18;
        else if (t == L"x-large") px = 24;
        else if (t == L"x-small") px = 10;
        else if (!ParseLength(value, parent_px, px)) return;
        st.size_px = Clamp(px, 1, Limits::kMaxFontPx);
    } else if (name == L"font-weight") {
        std::wstring t = ToLower(Trim(value));
        // Numeric weights of 600 and above are bold, e.g. 700; zero, negative or non-numeric
        // values leave bold unchanged.
        if (t == L"bold" || t == L"bolder") st.bold = true;
        else if (t == L"normal" || t == L"lighter") st.bold = false;
        else { long w = wcstol(t.c_str(), nullptr, 10); if (w > 0) st.bold = w >= 600; }
    } else if (name == L"font-style") {
        std::wstring t = ToLower(Trim(value));
        st.italic = t == L"italic" || t == L"oblique";
    } else if (name == L"text-decoration") {
        // Any value without "underline", such as "none", clears underlining.
        st.underline = ToLower(value).find(L"underline") != std::wstring::npos;
    } else if (name == L"white-space") {
        st.nowrap = ToLower(Trim(value)) == L"nowrap";
    } else if (name == L"text-align") {
        st.align = ParseAlign(value, st.align);
    } else if (name == L"vertical-align") {
        st.valign = ParseVAlign(value, st.valign);
    } else if (name == L"cursor") {
        int c = ParseCursor(value);
        if (c >= 0) st.cursor = c;
    } else if (name == L"display") {
        std::wstring t = ToLower(Trim(value));
        // none always applies; block and inline only switch between each other, so tables, rows,
        // cells and list items keep their layout role.
        if (t == L"none") st.display = Display::None;
        else if (t == L"block" && (st.display == Display::Inline || st.display == Display::Block)) st.display = Display::Block;
        else if (t == L"inline" && (st.display == Display::Inline || st.display == Display::Block)) st.display = Display::Inline;
    } else if (name == L"width") {
        Length l;
        if (ParseWidthAttr(value, l)) st.width = l;
    } else if (name == L"margin") {
        SetBox(st.margin, value, st.size_px);
    } else if (name == L"padding") {
        SetBox(st.padding, value, st.size_px);
    } else if (name.compare(0, 7, L"margin-") == 0 || name.compare(0, 8, L"padding-") == 0) {
        // The side must be exactly top, right, bottom or left; e.g. "margin-left" sets index 3.
        bool margin = name[0] == L'm';
        std::wstring side = name.substr(margin ? 7 : 8);
        for (int i = 0; i < 4; ++i) {
            if (side != kSides[i]) continue;
            int px;
            if (ParseLength(value, st.size_px, px, false)) (margin ? st.margin : st.padding)[i] = std::max(0, px);
        }
    }
    // overflow and anything else: accepted and without effect; nothing here clips content.
}

// A simple selector: optional tag, at most one class and at most one id, all lower case; an empty
// part matches anything.
struct Selector {
    std::wstring tag, cls, id;
    int specificity = 0;
};

struct Rule {
    Selector sel;
    // Assigned in source order across all sheets, counting only rules that are kept.
    size_t order;
    std::vector<std::pair<std::wstring, std::wstring>> decls;
};

// Anything with combinators, whitespace, pseudo-classes or attribute tests is rejected; "*" gives
// an empty selector that matches every element. Example "div.note" has specificity 11, "#main"
// 100, and "a.b.c" fails for its two classes.
bool ParseSelector(const std::wstring& text, Selector& s) {
    std::wstring t = ToLower(Trim(text));
    if (t.empty()) return false;
    for (wchar_t c : t)
        if (IsSpace(c) || c == L'>' || c == L'+' || c == L'~' || c == L':' || c == L'[') return false;
    if (t == L"*") return true;
    size_t i = 0;
    while (i < t.size() && t[i] != L'.' && t[i] != L'#') s.tag += t[i++];
    while (i < t.size()) {
        wchar_t kind = t[i++];
        std::wstring part;
        while (i < t.size() && t[i] != L'.' && t[i] != L'#') part += t[i++];
        if (part.empty()) return false;
        if (kind == L'.') { if (!s.cls.empty()) return false; s.cls = part; }
        else { if (!s.id.empty()) return false; s.id = part; }
    }
    s.specificity = (s.id.empty() ? 0 : 100) + (s.cls.empty() ? 0 : 10) + (s.tag.empty() ? 0 : 1);
    return true;
}

// The id is compared case-insensitively; the tag is compared with the node's name, so "th" does
// not match a td.
bool Matches(const Selector& s, const Node* n) {
    if (!s.tag.empty() && s.tag != n->name) return false;
    if (!s.id.empty()) {
        const wchar_t* id = n->Attr(L"id");
        if (!id || ToLower(id) != s.id) return false;
    }
    if (!s.cls.empty()) {
        const wchar_t* c = n->Attr(L"class");
        if (!c) return false;
        // Padding the whitespace-normalised class list with spaces makes only whole names match:
        // "note" matches "big note" but not "notes".
        std::wstring classes = L" " + ToLower(c) + L" ";
        for (auto& ch : classes) if (IsSpace(ch)) ch = L' ';
        if (classes.find(L" " + s.cls + L" ") == std::wstring::npos) return false;
    }
    return true;
}

// Comments are stripped first, and an unterminated one drops the rest of that sheet. At most 2000
// rules are kept over all sheets.
std::vector<Rule> ParseSheets(const std::vector<std::wstring>& sheets) {
    std::vector<Rule> rules;
    size_t order = 0;
    for (const std::wstring& raw : sheets) {
        std::wstring css;
        css.reserve(raw.size());
        for (size_t i = 0; i < raw.size();) {
            if (raw.compare(i, 2, L"/*") == 0) {
                size_t e = raw.find(L"*/", i + 2);
                i = e == std::wstring::npos ? raw.size() : e + 2;
            } else {
                css += raw[i++];
            }
        }
        size_t i = 0;
        while (i < css.size() && rules.size() < 2000) {
            size_t open = css.find(L'{', i);
            if (open == std::wstring::npos) break;
            std::wstring sel = css.substr(i, open - i);
            // Skip a nested block (@media and the like) as a whole.
            int depth = 0;
            size_t j = open;
            size_t inner_open = std::wstring::npos;
            // Tracks brace depth to find the block's end; an unterminated block takes the rest of
            // the sheet.
            for (; j < css.size(); ++j) {
                if (css[j] == L'{') { if (++depth == 2 && inner_open == std::wstring::npos) inner_open = j; }
                else if (css[j] == L'}' && --depth == 0) break;
            }
            std::wstring body = css.substr(open + 1, (j < css.size() ? j : css.size()) - open - 1);
            i = j < css.size() ? j + 1 : css.size();
            // At-rules and blocks with nested braces are skipped whole, e.g. an @media block with
            // its inner rules.
            if (Trim(sel).find(L'@') == 0 || inner_open != std::wstring::npos) continue;
            std::vector<std::pair<std::wstring, std::wstring>> decls;
            ParseInlineStyle(body, decls);
            size_t s = 0;
            // Each comma-separated selector becomes its own rule with a copy of the declarations;
            // an invalid one is dropped alone, and the empty piece after a trailing comma fails
            // ParseSelector.
            while (s <= sel.size()) {
                size_t comma = sel.find(L',', s);
                if (comma == std::wstring::npos) comma = sel.size();
                Rule r;
                if (ParseSelector(sel.substr(s, comma - s), r.sel)) {
                    r.order = order++;
                    r.decls = decls;
                    rules.push_back(std::move(r));
                }
                s = comma + 1;
            }
        }
    }
    // The stable sort orders by specificity and keeps source order among equals, so Compute
    // applies later and more specific rules last and they win.
    std::stable_sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) {
        return a.sel.specificity < b.sel.specificity;
    });
    return rules;
}

// Element defaults, applied after inheritance and before attributes and CSS, so both can override
// them.
void Defaults(Node* n, Style& st) {
    switch (n->tag) {
    case Tag::Html: st.display = Display::Block; break;
    case Tag::Body: st.display = Display::Block; SetBox(st.margin, L"8px", 0); break;
    case Tag::Head: case Tag::Title: case Tag::Style: case Tag::Script: st.display = Display::None; break;
    case Tag::Div: st.display = Display::Block; break;
    // The margins use the inherited font size, since font-size declarations are applied later.
    case Tag::P: st.display = Display::Block; st.margin[0] = st.margin[2] = st.size_px; break;
    case Tag::H1: case Tag::H2: case Tag::H3: {
        st.display = Display::Block;
        st.bold = true;
        // Example with 13 px: h1 becomes 26 px with 17 px margins, h2 19 px with 15 px, h3 15 px
        // with 15 px.
        int num = n->tag == Tag::H1 ? 200 : n->tag == Tag::H2 ? 150 : 117;
        int mar = n->tag == Tag::H1 ? 67 : n->tag == Tag::H2 ? 83 : 100;
        st.size_px = Clamp(st.size_px * num / 100, 1, Limits::kMaxFontPx);
        st.margin[0] = st.margin[2] = st.size_px * mar / 100;
        break;
    }
    case Tag::Ul: case Tag::Ol:
        st.display = Display::Block;
        st.margin[0] = st.margin[2] = st.size_px;
        // 40 px left padding leaves room for list markers.
        st.padding[3] = 40;
        break;
    case Tag::Li: st.display = Display::ListItem; break;
    case Tag::Table: st.display = Display::Table; break;
    case Tag::Tbody: st.display = Display::Block; break;
    case Tag::Tr: st.display = Display::Row; break;
    case Tag::Td:
        st.display = Display::Cell;
        st.padding[0] = st.padding[1] = st.padding[2] = st.padding[3] = 1;
        // th shares Tag::Td, so only its name gives it bold, centred text.
        if (n->name == L"th") { st.bold = true; st.align = 1; }
        break;
    case Tag::B: case Tag::Strong: st.bold = true; break;
    case Tag::I: case Tag::Em: st.italic = true; break;
    case Tag::U: st.underline = true; break;
    case Tag::A:
        if (n->Attr(L"href")) { st.color = kLinkColor; st.underline = true; st.cursor = CURSOR_HAND; }
        break;
    case Tag::Button: st.cursor = CURSOR_ARROW; st.nowrap = true; break;
    default: break;
    }
}

// Presentational attributes, applied after Defaults and before style sheets, so CSS overrides
// them.
void Presentational(Node* n, Style& st) {
    if (const wchar_t* v = n->Attr(L"align")) st.align = ParseAlign(v, st.align);
    switch (n->tag) {
    case Tag::Td: case Tag::Tr:
        if (const wchar_t* v = n->Attr(L"valign")) st.valign = ParseVAlign(v, st.valign);
        if (const wchar_t* v = n->Attr(L"bgcolor")) Apply(st, L"background-color", v, st.size_px);
        if (n->tag == Tag::Td)
            if (const wchar_t* v = n->Attr(L"width")) ParseWidthAttr(v, st.width);
        // nowrap acts whenever present, whatever its value.
        if (const wchar_t* v = n->Attr(L"nowrap")) { (void)v; st.nowrap = true; }
        break;
    case Tag::Table:
        if (const wchar_t* v = n->Attr(L"width")) ParseWidthAttr(v, st.width);
        if (const wchar_t* v = n->Attr(L"bgcolor")) Apply(st, L"background-color", v, st.size_px);
        break;
    case Tag::Font:
        if (const wchar_t* v = n->Attr(L"color")) ParseColor(v, st.color);
        if (const wchar_t* v = n->Attr(L"face")) Apply(st, L"font-family", v, st.size_px);
        break;
    case Tag::Body:
        if (const wchar_t* v = n->Attr(L"bgcolor")) Apply(st, L"background-color", v, st.size_px);
        if (const wchar_t* v = n->Attr(L"text")) ParseColor(v, st.color);
        break;
    default:
        break;
    }
}

// Visits the tree parent first, so a parent's style is final before its children. Only family,
// size, bold, italic, underline, nowrap, colour, alignment and cursor are inherited; display,
// background, margins, padding, width and valign start from Style's defaults on each element.
void Compute(Node* n, const Style* parent, const std::vector<Rule>& rules) {
    Style st;
    if (parent) {
        st.family = parent->family;
        st.size_px = parent->size_px;
        st.bold = parent->bold;
        st.italic = parent->italic;
        st.underline = parent->underline;
        st.nowrap = parent->nowrap;
        st.color = parent->color;
        st.align = parent->align;
        st.cursor = parent->cursor;
    } else {
        st.family = kDefaultFamily;
        st.size_px = kDefaultFontPx;
    }
    // Text nodes take the inherited style only.
    if (n->IsText()) {
        n->style = st;
        return;
    }
    // Saved before Defaults, so em and % font sizes refer to the parent even on headings whose
    // Defaults scale size_px.
    int parent_px = st.size_px;
    Defaults(n, st);
    Presentational(n, st);
    // Sheet rules go in ascending specificity and the inline style last, each later declaration
    // overwriting earlier ones.
    for (const Rule& r : rules)
        if (Matches(r.sel, n))
            for (auto& d : r.decls) Apply(st, d.first, d.second, parent_px);
    if (const wchar_t* inl = n->Attr(L"style")) {
        std::vector<std::pair<std::wstring, std::wstring>> decls;
        ParseInlineStyle(inl, decls);
        for (auto& d : decls) Apply(st, d.first, d.second, parent_px);
    }
    // A parent that shows nothing hides its children.
    if (parent && parent->display == Display::None) st.display = Display::None;
    n->style = std::move(st);
    for (Node* c : n->children) Compute(c, &n->style, rules);
}

}  // namespace

// Splits on ';' and then at the first ':', so values can hold further colons. Names are
// lower-cased; declarations without a colon or with an empty name are skipped, and "!important" is
// stripped without giving priority. Stops once out holds 200 entries.
void ParseInlineStyle(const std::wstring& text, std::vector<std::pair<std::wstring, std::wstring>>& out) {
    size_t i = 0;
    while (i < text.size() && out.size() < 200) {
        size_t semi = text.find(L';', i);
        if (semi == std::wstring::npos) semi = text.size();
        std::wstring decl = text.substr(i, semi - i);
        i = semi + 1;
        size_t colon = decl.find(L':');
        if (colon == std::wstring::npos) continue;
        std::wstring name = ToLower(Trim(decl.substr(0, colon)));
        std::wstring value = Trim(decl.substr(colon + 1));
        size_t imp = ToLower(value).find(L"!important");
        if (imp != std::wstring::npos) value = Trim(value.substr(0, imp));
        if (!name.empty()) out.emplace_back(std::move(name), std::move(value));
    }
}

// Sheets are collected from style elements in the order of nodes, which sets cascade order among
// equal specificities. With no root nothing is computed, yet the dirty flag is still cleared.
void Document::ComputeStyles() {
    sheets.clear();
    for (Node& n : nodes)
        if (n.tag == Tag::Style) sheets.push_back(n.text);
    std::vector<Rule> rules = ParseSheets(sheets);
    if (root) Compute(root, nullptr, rules);
    styles_dirty = false;
}

}  // namespace htmlkit
