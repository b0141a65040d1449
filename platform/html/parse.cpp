// Tolerant HTML parser and writer. Malformed markup never fails: unknown tags become inline
// containers, stray end tags are dropped, unclosed elements end with the document. Depth, node
// count and attribute count are capped so that hostile markup stays bounded.
#include "htmlkit_internal.h"

#include <algorithm>
#include <cwctype>

namespace htmlkit {

namespace {

// Whitespace set used inside tags and between attributes; other Unicode spaces count as ordinary
// characters.
bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\f'; }
bool IsNameStart(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
// Characters allowed after the first letter of a tag name, so "h1" or "x-foo" is read whole.
bool IsNameChar(wchar_t c) {
    return IsNameStart(c) || (c >= L'0' && c <= L'9') || c == L'-' || c == L':' || c == L'_';
}
// ASCII-only lowering; tag and attribute names are stored and compared in this form.
wchar_t Lower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? wchar_t(c + 32) : c; }

struct Entity { const wchar_t* name; wchar_t ch; };
// Named entities known to DecodeText; matching is case-sensitive, so "&AMP;" stays literal.
const Entity kEntities[] = {
    {L"nbsp", 0xA0}, {L"amp", L'&'}, {L"lt", L'<'}, {L"gt", L'>'}, {L"quot", L'"'}, {L"apos", L'\''},
};

// Appends one code point as UTF-16; zero, values past 0x10FFFF and surrogate values become U+FFFD.
// Example 0x1F600: minus 0x10000 is 0xF600, high unit 0xD800 + 0x3D = 0xD83D, low unit 0xDC00 +
// 0x200 = 0xDE00.
void AppendCodePoint(std::wstring& out, unsigned long cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out += wchar_t(0xD800 + (cp >> 10));
        out += wchar_t(0xDC00 + (cp & 0x3FF));
    } else {
        out += wchar_t(cp);
    }
}

// Decodes the entities of [p, end) into out. An "&" that starts no known entity stays as it is.
void DecodeText(const wchar_t* p, const wchar_t* end, std::wstring& out) {
    while (p < end) {
        if (*p != L'&') { out += *p++; continue; }
        const wchar_t* q = p + 1;
        if (q < end && *q == L'#') {
            ++q;
            bool hex = q < end && (*q == L'x' || *q == L'X');
            if (hex) ++q;
            const wchar_t* digits = q;
            unsigned long v = 0;
            // At most 8 digits are read, so v stays within 32 bits even for hex; a ninth digit is
            // left as ordinary text.
            while (q < end && q - digits < 8) {
                int d;
                if (*q >= L'0' && *q <= L'9') d = *q - L'0';
                else if (hex && *q >= L'a' && *q <= L'f') d = *q - L'a' + 10;
                else if (hex && *q >= L'A' && *q <= L'F') d = *q - L'A' + 10;
                else break;
                v = v * (hex ? 16 : 10) + d;
                ++q;
            }
            // Example "&#65;" reads v = 65 and appends 'A'; the semicolon is optional, and "&#;"
            // or "&#x" with no digit keeps the '&' and goes on from the next character.
            if (q > digits) {
                if (q < end && *q == L';') ++q;
                AppendCodePoint(out, v);
                p = q;
                continue;
            }
            out += *p++;
            continue;
        }
        bool done = false;
        for (const Entity& e : kEntities) {
            size_t n = wcslen(e.name);
            // A name matches as a prefix and needs no ';', so "&ampx" gives "&x"; the first table
            // entry that matches wins.
            if (size_t(end - q) >= n && std::equal(e.name, e.name + n, q)) {
                const wchar_t* r = q + n;
                if (r < end && *r == L';') ++r;
                out += e.ch;
                p = r;
                done = true;
                break;
            }
        }
        if (!done) out += *p++;
    }
}

// A boolean attribute is on when present, unless it says false.
bool IsOn(const wchar_t* v) {
    // A missing attribute is off; an empty value, as from a bare "checked", is on.
    if (!v) return false;
    std::wstring t;
    for (const wchar_t* p = v; *p; ++p) t += Lower(*p);
    return t != L"false" && t != L"0" && t != L"no";
}

// Void elements never stay open in the tree and are written without end tag or children.
bool IsVoid(const std::wstring& name) {
    static const wchar_t* const kVoid[] = {L"br", L"meta", L"link", L"img", L"hr", L"input",
                                           L"col", L"base", L"area", L"wbr", L"param", L"embed"};
    for (auto v : kVoid)
        if (name == v) return true;
    return false;
}

// Builds the node tree from tokens fed in document order by ParseHtml. stack_ holds the chain of
// open elements with the root always first; no pop reaches it, because the loops stop at index 1
// or keep the size above 1.
class TreeBuilder {
public:
    TreeBuilder(Document& doc) : doc_(doc) {
        doc_.root = doc_.NewNode(Tag::Html);
        doc_.root->name = L"html";
        stack_.push_back(doc_.root);
    }

    // Text joins a trailing text child when there is one, so runs split by comments or dropped
    // tags merge into one node; such joins make no new node and so are not held back by the node
    // cap.
    void Text(const wchar_t* p, const wchar_t* end) {
        if (p >= end) return;
        Node* cur = stack_.back();
        if (!cur->children.empty() && cur->children.back()->IsText()) {
            DecodeText(p, end, cur->children.back()->text);
            return;
        }
        if (Full()) return;
        Node* t = doc_.NewNode(Tag::Text);
        DecodeText(p, end, t->text);
        Append(cur, t);
    }

    // Returns the element made (null when the tag was dropped).
    Node* Start(const std::wstring& name, std::vector<std::pair<std::wstring, std::wstring>>&& attrs,
                bool self_closing) {
        Tag tag = TagFromName(name);
        // Further html tags only add attributes to the root, which exists from construction.
        if (tag == Tag::Html) {
            MergeAttrs(doc_.root, attrs);
            return nullptr;
        }
        if (tag == Tag::Body) {
            if (body_) { MergeAttrs(body_, attrs); return nullptr; }
            if (Full()) return nullptr;
            // The first body closes everything open, head included, and becomes the only open
            // element under the root; later body tags only merge attributes.
            stack_.resize(1);
            body_ = Make(tag, name, std::move(attrs));
            Append(doc_.root, body_);
            stack_.push_back(body_);
            return body_;
        }
        if (tag == Tag::Head) {
            // Only the first head is kept; it is appended to the root but pushed on top of
            // whatever is open.
            if (head_ || Full()) return nullptr;
            head_ = Make(tag, name, std::move(attrs));
            Append(doc_.root, head_);
            stack_.push_back(head_);
            return head_;
        }
        switch (tag) {
        case Tag::P: case Tag::H1: case Tag::H2: case Tag::H3: case Tag::Ul: case Tag::Ol:
        case Tag::Table: case Tag::Div:
            // Block starts end an open p, but CloseUpTo stops at cells, tables, buttons, list
            // items and the body, so a p outside any of those stays open.
            CloseUpTo(Tag::P);
            break;
        case Tag::Li:
            // A new li ends the previous one unless a ul or ol lies between them, so nested lists
            // stay nested.
            CloseUpTo(Tag::Li, Tag::Ul, Tag::Ol);
            break;
        case Tag::Tr:
            // Row, cell and section tags outside any table are dropped with their attributes;
            // their content goes to the current element.
            if (!InTable()) return nullptr;
            PopToTableLevel(false);
            break;
        case Tag::Td:
            if (!InTable()) return nullptr;
            PopToTableLevel(true);
            // A cell directly under a table or section gets an implicit tr, e.g. "<table><td>"
            // yields table > tr > td.
            if (stack_.back()->tag != Tag::Tr) {
                if (Full()) return nullptr;
                Node* tr = Make(Tag::Tr, L"tr", {});
                Append(stack_.back(), tr);
                stack_.push_back(tr);
            }
            break;
        case Tag::Tbody:
            if (!InTable()) return nullptr;
            PopToTableLevel(false);
            // thead and tfoot share Tag::Tbody, so a new section closes an open one and sections
            // end up as siblings under the table.
            if (stack_.back()->tag == Tag::Tbody) stack_.pop_back();
            break;
        default:
            break;
        }
        // The depth count includes the root; when the element is dropped, its content goes to
        // whatever element is then open.
        if (Full() || int(stack_.size()) >= Limits::kMaxDepth) return nullptr;
        Node* n = Make(tag, name, std::move(attrs));
        Append(stack_.back(), n);
        // Self-closing syntax is honoured for any tag, so "<div/>" stays empty.
        if (!self_closing && !IsVoid(name)) stack_.push_back(n);
        return n;
    }

    void End(const std::wstring& name) {
        Tag tag = TagFromName(name);
        if (tag == Tag::Html || tag == Tag::Body) return;  // content after them stays in the body
        // "</br>" is treated as a br element.
        if (name == L"br") { Start(name, {}, true); return; }
        // Searches open elements from the innermost by exact name, so "</th>" does not close a td;
        // an end tag with no reachable match is dropped.
        for (size_t i = stack_.size(); i-- > 1;) {
            Node* n = stack_[i];
            if (n->name == name) {
                stack_.resize(i);
                return;
            }
            // Ordinary end tags do not reach out of a cell or a table.
            bool table_end = tag == Tag::Table || tag == Tag::Tr || tag == Tag::Td || tag == Tag::Tbody;
            // A cell lets only row, section and table end tags through; a table lets only the
            // table end tag through. Example "<table><tr><td><b>x</table>" closes b, td, tr and
            // table in one step.
            if ((n->tag == Tag::Td && tag != Tag::Tr && tag != Tag::Table && tag != Tag::Tbody) ||
                (n->tag == Tag::Table && !(table_end && tag == Tag::Table)))
                return;
        }
    }

private:
    // The node cap counts every node made, text nodes included.
    bool Full() const { return doc_.nodes.size() >= Limits::kMaxNodes; }

    Node* Make(Tag tag, const std::wstring& name, std::vector<std::pair<std::wstring, std::wstring>>&& attrs) {
        Node* n = doc_.NewNode(tag);
        n->name = name;
        n->attrs = std::move(attrs);
        // Only button elements get the checked and disabled flags, read once at creation.
        if (tag == Tag::Button) {
            n->checked = IsOn(n->Attr(L"checked"));
            n->disabled = IsOn(n->Attr(L"disabled"));
        }
        return n;
    }
    // Attributes already present win; new ones are added up to the attribute cap.
    static void MergeAttrs(Node* n, const std::vector<std::pair<std::wstring, std::wstring>>& attrs) {
        for (auto& a : attrs)
            if (!n->Attr(a.first.c_str()) && n->attrs.size() < Limits::kMaxAttributes) n->attrs.push_back(a);
    }
    static void Append(Node* parent, Node* child) {
        child->parent = parent;
        parent->children.push_back(child);
    }
    bool InTable() const {
        for (size_t i = stack_.size(); i-- > 0;)
            if (stack_[i]->tag == Tag::Table) return true;
        return false;
    }
    // Pops to the innermost table (cells: to its row, when one is open in it).
    void PopToTableLevel(bool to_row) {
        // Callers check InTable first, so the loop ends on that table or on a section inside it.
        while (stack_.size() > 1) {
            Tag t = stack_.back()->tag;
            if (t == Tag::Table || t == Tag::Tbody) return;
            if (to_row && t == Tag::Tr) return;
            stack_.pop_back();
        }
    }
    // Closes the innermost open element of the tag unless a boundary comes first.
    void CloseUpTo(Tag tag, Tag stop1 = Tag::Unknown, Tag stop2 = Tag::Unknown) {
        // Example "<li><p>a<div>" closes the p, found before the li; "<p><li><div>" stops at the
        // li and leaves the outer p open.
        for (size_t i = stack_.size(); i-- > 1;) {
            Tag t = stack_[i]->tag;
            if (t == tag) { stack_.resize(i); return; }
            if (t == Tag::Td || t == Tag::Table || t == Tag::Button || t == stop1 || t == stop2 ||
                t == Tag::Li || t == Tag::Body)
                return;
        }
    }

    Document& doc_;
    std::vector<Node*> stack_;
    Node* body_ = nullptr;
    Node* head_ = nullptr;
};

}  // namespace

// Names are compared exactly, so callers pass lower case; th maps to Td and thead and tfoot to
// Tbody, which both the builder and the styles rely on. Unrecognised names give Tag::Unknown.
Tag TagFromName(const std::wstring& n) {
    struct { const wchar_t* name; Tag tag; } static const kTags[] = {
        {L"html", Tag::Html}, {L"head", Tag::Head}, {L"title", Tag::Title}, {L"style", Tag::Style},
        {L"script", Tag::Script}, {L"body", Tag::Body}, {L"table", Tag::Table},
        {L"tbody", Tag::Tbody}, {L"thead", Tag::Tbody}, {L"tfoot", Tag::Tbody}, {L"tr", Tag::Tr},
        {L"td", Tag::Td}, {L"th", Tag::Td}, {L"button", Tag::Button}, {L"font", Tag::Font},
        {L"b", Tag::B}, {L"strong", Tag::Strong}, {L"i", Tag::I}, {L"em", Tag::Em}, {L"u", Tag::U},
        {L"br", Tag::Br}, {L"a", Tag::A}, {L"p", Tag::P}, {L"h1", Tag::H1}, {L"h2", Tag::H2},
        {L"h3", Tag::H3}, {L"ul", Tag::Ul}, {L"ol", Tag::Ol}, {L"li", Tag::Li},
        {L"span", Tag::Span}, {L"div", Tag::Div},
    };
    for (auto& t : kTags)
        if (n == t.name) return t.tag;
    return Tag::Unknown;
}

std::wstring ToLower(std::wstring s) {
    for (auto& c : s) c = Lower(c);
    return s;
}

// Tokenises the text in one pass and feeds TreeBuilder; text_start marks where pending text
// begins, and each run is flushed just before the token that ends it.
void ParseHtml(Document& doc, const wchar_t* text, size_t chars) {
    if (chars > Limits::kMaxTextChars) chars = Limits::kMaxTextChars;
    const wchar_t* p = text;
    const wchar_t* end = text + chars;
    // A leading byte order mark is skipped.
    if (p < end && *p == 0xFEFF) ++p;
    // A NUL ends the text: pages come from C strings and resources.
    end = std::find(p, end, L'\0');
    TreeBuilder tb(doc);
    const wchar_t* text_start = p;
    while (p < end) {
        // A '<' as the last character is plain text.
        if (*p != L'<' || p + 1 >= end) { ++p; continue; }
        wchar_t c = p[1];
        if (c == L'!' || c == L'?' ) {
            tb.Text(text_start, p);
            // Comments end at the first "-->" or at the end of input; other "<!" and "<?"
            // constructs end at the next '>'.
            if (c == L'!' && end - p >= 4 && p[2] == L'-' && p[3] == L'-') {
                const wchar_t* q = p + 4;
                while (q < end && !(q + 2 < end && q[0] == L'-' && q[1] == L'-' && q[2] == L'>')) ++q;
                p = q < end ? q + 3 : end;
            } else {
                const wchar_t* q = std::find(p, end, L'>');
                p = q < end ? q + 1 : end;
            }
            text_start = p;
            continue;
        }
        bool closing = c == L'/';
        const wchar_t* q = p + (closing ? 2 : 1);
        // A '<' or "</" not followed by a letter stays literal text, e.g. "a < b".
        if (q >= end || !IsNameStart(*q)) { ++p; continue; }
        tb.Text(text_start, p);
        std::wstring name;
        // Tag names keep only their first 32 characters, but the whole name is consumed.
        while (q < end && IsNameChar(*q)) { if (name.size() < 32) name += Lower(*q); ++q; }
        std::vector<std::pair<std::wstring, std::wstring>> attrs;
        bool self_closing = false;
        // Attributes: name, name=value, name='value', name="value"; no separator is required
        // after a quoted value.
        while (q < end && *q != L'>') {
            if (IsSpace(*q)) { ++q; continue; }
            // A '/' means self-closing only directly before '>'; elsewhere it is skipped.
            if (*q == L'/') { self_closing = q + 1 < end && q[1] == L'>'; ++q; continue; }
            std::wstring an;
            while (q < end && !IsSpace(*q) && *q != L'=' && *q != L'>' && !(*q == L'/' && q + 1 < end && q[1] == L'>')) {
                if (an.size() < 64) an += Lower(*q);
                ++q;
            }
            // A character that cannot start a name, such as a stray '=' or quote, is skipped on
            // its own.
            if (an.empty()) { ++q; continue; }
            while (q < end && IsSpace(*q)) ++q;
            std::wstring value;
            if (q < end && *q == L'=') {
                ++q;
                while (q < end && IsSpace(*q)) ++q;
                const wchar_t* vs = q;
                if (q < end && (*q == L'"' || *q == L'\'')) {
                    wchar_t quote = *q++;
                    vs = q;
                    while (q < end && *q != quote) ++q;
                    DecodeText(vs, q, value);
                    // An unterminated quote takes the rest of the input as the value.
                    if (q < end) ++q;
                } else {
                    while (q < end && !IsSpace(*q) && *q != L'>') ++q;
                    DecodeText(vs, q, value);
                }
            }
            if (attrs.size() < Limits::kMaxAttributes) {
                bool dup = false;
                // The first occurrence of a repeated attribute wins; attributes past the cap are
                // parsed and dropped.
                for (auto& a : attrs) dup = dup || a.first == an;
                if (!dup) attrs.emplace_back(std::move(an), std::move(value));
            }
        }
        // A tag left open at the end of input still takes effect.
        p = q < end ? q + 1 : end;
        text_start = p;
        if (closing) {
            tb.End(name);
            continue;
        }
        Node* n = tb.Start(name, std::move(attrs), self_closing);
        Tag tag = TagFromName(name);
        if (tag == Tag::Style || tag == Tag::Script || tag == Tag::Title) {
            // Raw text up to the matching end tag.
            const wchar_t* r = p;
            size_t nl = name.size();
            while (r < end) {
                if (*r == L'<' && r + 1 < end && r[1] == L'/') {
                    bool match = size_t(end - (r + 2)) >= nl;
                    // Compares name.size() characters after "</" case-insensitively; name is
                    // already lower case.
                    for (size_t i = 0; match && i < nl; ++i) match = Lower(r[2 + i]) == name[i];
                    if (match) break;
                }
                ++r;
            }
            // When Start dropped the element, the raw text is still consumed, so its markup never
            // becomes nodes. Title text has entities decoded; style and script text is kept raw
            // and capped at kMaxStyleChars.
            if (n) {
                if (tag == Tag::Title) DecodeText(p, r, n->text);
                else n->text.assign(p, std::min<size_t>(size_t(r - p), Limits::kMaxStyleChars));
            }
            if (r < end) {
                const wchar_t* gt = std::find(r, end, L'>');
                p = gt < end ? gt + 1 : end;
            } else {
                p = end;
            }
            // Closes the element Start left open; the end tag itself was consumed above.
            if (n) tb.End(name);
            text_start = p;
        }
    }
    // Flushes the text after the last tag.
    tb.Text(text_start, end);
}

namespace {

// Quotes are escaped only in attribute values, which Write always double-quotes; apostrophes pass
// through.
void Escape(const std::wstring& s, bool attr, std::wstring& out) {
    for (wchar_t c : s) {
        switch (c) {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        case L'"': if (attr) { out += L"&quot;"; break; } out += c; break;
        default: out += c;
        }
    }
}

// Every attribute gets a quoted value, so a bare "checked" comes out as checked="". Void elements
// end after the start tag; style and script text is written unescaped and title text escaped,
// before the children.
void Write(const Node* n, std::wstring& out, int depth) {
    if (n->IsText()) { Escape(n->text, false, out); return; }
    out += L'<';
    out += n->name;
    for (auto& a : n->attrs) {
        out += L' ';
        out += a.first;
        out += L"=\"";
        Escape(a.second, true, out);
        out += L'"';
    }
    out += L'>';
    if (IsVoid(n->name)) return;
    if (n->tag == Tag::Style || n->tag == Tag::Script) out += n->text;
    else if (n->tag == Tag::Title) Escape(n->text, false, out);
    // Children deeper than kMaxDepth+2 levels are left out, which bounds recursion for any tree.
    if (depth < Limits::kMaxDepth + 2)
        for (const Node* c : n->children) Write(c, out, depth + 1);
    out += L"</";
    out += n->name;
    out += L'>';
}

}  // namespace

// The output includes the node's own tags; a text node comes out as escaped text only.
void WriteOuterHtml(const Node* node, std::wstring& out) { Write(node, out, 0); }

}  // namespace htmlkit
