// Inside of the HTML kit: the node tree, computed styles, layout results and the font cache.
#pragma once

#include "htmlkit.h"

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace htmlkit {

enum class Tag : uint8_t {
    Unknown, Html, Head, Title, Style, Script, Body, Table, Tbody, Tr, Td, Button, Font, B, I, U,
    Br, A, P, H1, H2, H3, Ul, Ol, Li, Span, Div, Strong, Em, Text,
};

enum class Display : uint8_t { None, Inline, Block, Table, Row, Cell, ListItem };

struct Length {
    enum Unit : uint8_t { None, Px, Percent } unit = None;
    int value = 0;
};

struct Style {
    std::wstring family;
    int size_px = 16;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool nowrap = false;
    COLORREF color = RGB(0, 0, 0);
    bool has_background = false;
    COLORREF background = RGB(255, 255, 255);
    int margin[4] = {0, 0, 0, 0};   // top right bottom left
    int padding[4] = {0, 0, 0, 0};
    int align = 0;                  // 0 left, 1 center, 2 right
    int valign = 1;                 // 0 top, 1 middle, 2 bottom (table cells)
    int cursor = -1;                // CursorKind, -1 unset
    Length width;
    Display display = Display::Inline;
};

struct Node {
    Tag tag = Tag::Unknown;
    std::wstring name;  // lower-case tag name as written
    std::wstring text;  // text nodes: decoded text; style elements: the sheet
    std::vector<std::pair<std::wstring, std::wstring>> attrs;
    Node* parent = nullptr;
    std::vector<Node*> children;
    std::vector<EventHandler*> handlers;

    bool checked = false;
    bool disabled = false;
    bool hover = false;

    Style style;
    RECT box = {0, 0, 0, 0};  // document coordinates of the last layout
    // Table-cell placement (cells only).
    int colspan = 1, rowspan = 1;
    // Min/max content width memo, valid for one layout pass.
    unsigned minmax_pass = 0;
    int min_w = 0, max_w = 0;

    const wchar_t* Attr(const wchar_t* name) const;
    bool IsText() const { return tag == Tag::Text; }
};

// What the painter draws, in order, and what hit testing searches backwards.
struct DisplayItem {
    enum Kind : uint8_t { Box, Text, Checkbox, PushButton, Bullet } kind;
    RECT rect;
    Node* node;           // Box: the block; Text: the element holding the text; others: element
    std::wstring_view text;
    const Style* style;   // font and colour of Text items
    Node* link;           // nearest <a> of a Text item, for the hover colour
    int baseline;
};

class Document {
public:
    std::deque<Node> nodes;  // owns every node; pointers stay valid
    Node* root = nullptr;
    std::vector<std::wstring> sheets;
    bool styles_dirty = true;

    // Last layout.
    int layout_width = -1;
    int view_height = 0;
    int content_width = 0;
    int content_height = 0;
    std::vector<DisplayItem> items;

    Node* NewNode(Tag tag);
    void ComputeStyles();
    void Layout(int width);
    void Paint(HDC dc, const RECT& clip);
    Node* HitTest(POINT pt);
    RECT NodeRect(Node* n);  // union of the node's display items and its block box
};

// Parser and writer.
void ParseHtml(Document& doc, const wchar_t* text, size_t chars);
void WriteOuterHtml(const Node* node, std::wstring& out);
Tag TagFromName(const std::wstring& lower);
void ParseInlineStyle(const std::wstring& text, std::vector<std::pair<std::wstring, std::wstring>>& out);

// Fonts with their metrics and a cache of word widths; process-wide, UI thread only.
struct FontInfo {
    HFONT font = nullptr;
    int ascent = 0, descent = 0, height = 0, space = 0;
};
const FontInfo& GetFont(const Style& st);
int TextWidth(const Style& st, std::wstring_view text);
// How many characters of text fit into width (at least one).
size_t FitChars(const Style& st, std::wstring_view text, int width);
// The advance of each character of text as the layout measures it (their sum is TextWidth's).
void Advances(const Style& st, std::wstring_view text, std::vector<int>& out);
HDC MeasureDC();
void TrimFontCache();
void ReleaseFonts();

std::wstring ToLower(std::wstring s);

}  // namespace htmlkit
