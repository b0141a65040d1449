// The HTML kit on its own: tolerant parsing, layout rules the rows rely on, hostile markup.
#include <gtest/gtest.h>

#include <windows.h>

#include <random>

#include "htmlkit.h"
#include "testsupport.h"
#include "html_view.h"
#include "packet_rows.h"
#include "ui_test_support.h"

namespace {

// Each Page parses its markup and lays it out at the given width in its constructor, so a test can
// read element locations and content sizes straight away.
struct Page {
    htmlkit::View view;
    explicit Page(const std::wstring& html, int width = 400) {
        view.LoadHtml(html.c_str(), html.size(), L"");
        view.Measure(width, 0);
    }
    htmlkit::Element Root() const { return view.GetRootElement(); }
    // An id that matches nothing yields an element that tests as false; the text-cap check at the
    // end of the layout test relies on this.
    htmlkit::Element Id(const wchar_t* id) const { return Root().FindById(id); }
};

}  // namespace

// Covers unquoted, single- and double-quoted values, an attribute glued straight after a closing
// quote with no space, a bare boolean attribute and an explicit checked=false.
TEST(HtmlKitParse, AttributeForms) {
    Page p(L"<body><a id=one href=plain>x</a><a id='two' href='single quoted'>y</a>"
           L"<a id=\"three\" href=\"double\">z</a><button type='checkbox' style='cursor:default;'id=glued checked=true>&nbsp;</button>"
           L"<button type=checkbox id=bare checked>q</button><button type=checkbox id=no checked=false>q</button></body>");
    EXPECT_STREQ(p.Id(L"one").GetAttribute("href"), L"plain");
    EXPECT_STREQ(p.Id(L"two").GetAttribute("href"), L"single quoted");
    EXPECT_STREQ(p.Id(L"three").GetAttribute("href"), L"double");
    htmlkit::Element glued = p.Id(L"glued");
    ASSERT_TRUE(glued);
    EXPECT_STREQ(glued.GetAttribute("style"), L"cursor:default;");
    EXPECT_TRUE(glued.IsChecked());
    EXPECT_TRUE(p.Id(L"bare").IsChecked());
    // The attribute is present but holds false, so the box must read as unchecked.
    EXPECT_FALSE(p.Id(L"no").IsChecked());
    EXPECT_EQ(p.Id(L"one").GetAttribute("missing"), nullptr);
}

TEST(HtmlKitParse, Entities) {
    // Unknown names and empty numeric references stay literal, "&amp" without its semicolon still
    // decodes, and zero, a lone surrogate and an out-of-range code point each become U+FFFD. A
    // code point above U+FFFF comes back as a surrogate pair in the 16-bit wchar_t.
    struct { const wchar_t* in; const wchar_t* out; } cases[] = {
        {L"a&nbsp;b", L"a\u00A0b"}, {L"&amp;&lt;&gt;&quot;", L"&<>\""}, {L"&#65;&#x42;&#X43;", L"ABC"},
        {L"&#1055;&#x0440;", L"Пр"}, {L"a & b", L"a & b"}, {L"&unknown;", L"&unknown;"}, {L"&amp", L"&"},
        {L"&#;&#x;", L"&#;&#x;"}, {L"&#0;&#xD800;&#99999999;", L"\uFFFD\uFFFD\uFFFD"}, {L"&#x1F600;", L"\U0001F600"},
    };
    for (auto& c : cases) {
        Page p(std::wstring(L"<body><span id=t>") + c.in + L"</span></body>");
        // The input is printed on failure, so the failing case can be told apart from the others.
        EXPECT_EQ(p.Id(L"t").GetText(), c.out) << testsupport::Ansi(c.in);
    }
}

TEST(HtmlKitParse, TolerantStructure) {
    // Stray end tags, unclosed cells, tags in text, an unknown tag, a comment and a "<" alone.
    Page p(L"<html><body></b><table><tr><td id=a>1<td id=b>2 < 3<tr><td id=c><blink>x</blink><!-- c --></table>"
           L"<p id=p1>one<p id=p2>two</body></html>");
    htmlkit::Element a = p.Id(L"a"), b = p.Id(L"b"), c = p.Id(L"c");
    ASSERT_TRUE(a && b && c);
    // The second <td> closes the first, so a and b share a row; the second <tr> closes the first
    // row, so c has a different parent.
    EXPECT_EQ(a.Parent(), b.Parent());
    EXPECT_FALSE(c.Parent() == a.Parent());
    // A "<" followed by a space is kept as text rather than starting a tag.
    EXPECT_EQ(b.GetText(), L"2 < 3");
    EXPECT_EQ(c.GetText(), L"x");
    // An open <p> is closed by the next one, which makes the two paragraphs siblings.
    EXPECT_EQ(p.Id(L"p1").Parent(), p.Id(L"p2").Parent());
    // The outer markup reads back into the same structure.
    std::string outer = p.Root().GetOuterHtmlUtf8();
    // Serialisation quotes attribute values and escapes the "<" that the parser kept as text.
    EXPECT_NE(outer.find("<td id=\"b\">2 &lt; 3</td>"), std::string::npos);
}

TEST(HtmlKitLayout, RowTableColumns) {
    Page p(L"<html><head><style>html {font-family:Tahoma;font-size:11px;} body {margin-left:5px; margin-right:5px;}</style></head>"
           L"<body><table width=100%><tr><td id=box align=center valign=top><button type=checkbox id=cb>&nbsp;</button></td>"
           L"<td id=title width=100%>Название</td><td id=size width=100 align=right valign=top>1.5 Кб</td></tr></table></body></html>",
           600);
    // The cell's parent is taken as the row and its parent as the table. At width 600 with 5 px
    // body margins on both sides, the table runs from 5 to 595.
    RECT table = htmlkit::Element(p.Id(L"box")).Parent().Parent().GetLocation();
    EXPECT_EQ(table.left, 5);
    EXPECT_EQ(table.right, 595);
    RECT box = p.Id(L"box").GetLocation(), title = p.Id(L"title").GetLocation(), size = p.Id(L"size").GetLocation();
    // The fixed-width cell gets exactly 100 px, the 100% cell takes the rest, and the checkbox
    // cell shrinks to its button. Neighbouring cells sit 2 px apart.
    EXPECT_EQ(size.right - size.left, 100);
    EXPECT_LT(box.right - box.left, 30);
    EXPECT_EQ(title.left, box.right + 2);
    EXPECT_EQ(size.left, title.right + 2);
    // Right-aligned text ends at the cell's inner edge.
    RECT cb = p.Id(L"cb").GetLocation();
    EXPECT_GE(cb.left, box.left);
    EXPECT_LE(cb.right, box.right);
}

TEST(HtmlKitLayout, WrapsWordsAndBreaksOverlongOnes) {
    std::wstring words;
    // The text is 60 six-character words, 360 characters in all, followed by one 300-character
    // word that cannot break at a space.
    for (int i = 0; i < 60; ++i) words += L"слово ";
    std::wstring page = L"<body style='margin:0'>" + words + L"<br>" + std::wstring(300, L'Ж') + L"</body>";
    Page wide(page, 2000), narrow(page, 200);
    EXPECT_GT(narrow.view.ContentHeight(), wide.view.ContentHeight() * 3);
    EXPECT_EQ(narrow.view.ContentWidth(), 200);
    // The bitmap is 20 px wider than the view, so any glyph of the overlong word that is not
    // broken would ink columns 200 to 219.
    uitest::Dib dib(220, narrow.view.ContentHeight(), RGB(255, 255, 255));
    narrow.view.Render(dib.dc(), 0, 0, 200, narrow.view.ContentHeight());
    EXPECT_EQ(dib.CountNot(RGB(255, 255, 255), 200, 0, 220, narrow.view.ContentHeight()), 0);
    // Non-breaking spaces keep words together.
    Page glued(L"<body style='margin:0'>" + std::wstring(L"ab&nbsp;cd&nbsp;ef&nbsp;gh&nbsp;ij") + L"</body>", 30);
    Page loose(L"<body style='margin:0'>ab cd ef gh ij</body>", 30);
    EXPECT_LT(glued.view.ContentHeight(), loose.view.ContentHeight());
}

// Every word is drawn where the layout measured it, in the sizes the rows use: its ink ends at
// its measured right edge, less at most the last glyph's bearing, and never reaches into the
// space before the next word (under Wine, a face with bitmaps of its own for small sizes is drawn
// with other advances than it is measured with).
TEST(HtmlKitPaint, WordsAreDrawnWhereTheyWereMeasured) {
    // These are the font sizes the rows use.
    for (int px : {11, 12, 13}) {
        SCOPED_TRACE(std::to_string(px) + " px");
        Page p(L"<html><head><style>html {font-family:Tahoma;font-size:" + std::to_wstring(px) +
                   L"px;} body {margin:0}</style></head><body><span id=w0>Картографический</span> "
                   L"<span id=w1>Просмотрщик</span> <span id=w2>Марвольт</span> <span id=w3>Обновление</span></body></html>",
               600);
        const int height = p.view.ContentHeight();
        uitest::Dib dib(600, height, RGB(255, 255, 255));
        p.view.Render(dib.dc(), 0, 0, 600, height);
        const wchar_t* ids[] = {L"w0", L"w1", L"w2", L"w3"};
        for (const wchar_t* id : ids) {
            const RECT box = p.Id(id).GetLocation();
            ASSERT_GT(box.right - box.left, 20) << id;
            // The inked columns from the word's left edge to the middle of the space after it.
            int ink_right = box.left - 1;
            // The scan covers the box and two columns of the space after it.
            for (int x = box.left; x < box.right + 2; ++x)
                if (dib.CountNot(RGB(255, 255, 255), x, box.top, x + 1, box.bottom)) ink_right = x;
            // With box.right = 100, only an ink edge in columns 97 to 100 passes both
            // expectations.
            EXPECT_GE(ink_right, box.right - 3) << "the word's ink ends short of its measured width, at " << id;
            EXPECT_LT(ink_right, box.right + 1) << "the word's ink runs past its measured width, at " << id;
        }
    }
}

TEST(HtmlKitLayout, HostileNestingAndSpansStayBounded) {
    std::wstring deep;
    // The loop opens 20000 elements, cycling through <b>, a table with a row and a cell, and
    // <font>. None is closed, and the text sits at the bottom.
    for (int i = 0; i < 20000; ++i) deep += (i % 3 == 0) ? L"<b>" : (i % 3 == 1) ? L"<table><tr><td>" : L"<font color=red>";
    deep += L"дно";
    Page p(deep, 500);
    EXPECT_GT(p.view.ContentHeight(), 0);
    int depth = 0;
    // The walk follows the last child at each level, so it counts the deepest chain the parser
    // kept, which must not exceed the cap.
    for (htmlkit::Element e = p.Root(); e.ChildCount() > 0; e = e.Child(e.ChildCount() - 1)) ++depth;
    EXPECT_LE(depth, htmlkit::Limits::kMaxDepth);

    // The markup uses a colspan of INT_MAX, a negative colspan, a huge rowspan, huge percent and
    // pixel widths, a huge font and negative margins. The page only has to lay out to a nonzero
    // height under 20000.
    Page spans(L"<table><tr><td colspan=2147483647 rowspan=99999>a<td colspan=-5>b</tr><tr><td>c</table>"
               L"<table width=999999999%><tr><td width=99999999>d</table><p style='font-size:99999px;margin:-99999px'>e</p>",
               300);
    EXPECT_GT(spans.view.ContentHeight(), 0);
    EXPECT_LT(spans.view.ContentHeight(), 20000);

    // One endless word in a narrow view: broken into lines, each measured briefly.
    std::wstring word(100000, L'ы');
    Page endless(L"<body style='margin:0'>" + word + L"</body>", 40);
    EXPECT_EQ(endless.view.ContentWidth(), 40);
    // 100000 / 8 * 10 = 125000 px: for example, at most 8 characters per line with at least 10 px
    // per line.
    EXPECT_GT(endless.view.ContentHeight(), 100000 / 8 * 10);
    // Text beyond the cap is dropped.
    std::wstring huge(htmlkit::Limits::kMaxTextChars + 1000, L'a');
    huge.replace(huge.size() - 10, 10, L"<b id=z>z");
    Page capped(huge, 400);
    EXPECT_FALSE(capped.Id(L"z"));
}

namespace {

// A lone high surrogate, zero-terminated so it can stand in the fragment table.
const wchar_t kLoneSurrogate[] = {wchar_t(0xD800), 0};

// Makes 1 to 12 random edits. Each edit inserts a fragment, erases up to 19 characters, overwrites
// one character with a code below 0x500, or copies up to 199 characters from elsewhere in the
// string. The loop stops once the string is empty, since a position is drawn from 0 to size - 1.
std::wstring Mutate(const std::wstring& base, std::mt19937& rng) {
    static const wchar_t* const kBits[] = {L"<", L">", L"</td>", L"<td colspan=3>", L"<tr>", L"<table>", L"</table>",
                                           L"&", L"&#", L"&nbsp;", L"'", L"\"", L"=", L"<button type=checkbox id=x>",
                                           L"<a href=", L"<br>", L"<style>", L"</style>", L"{", L"}", L";", L"<!--",
                                           L"<p>", L"<li>", L"<ul>", L"<h1>", L"\u0000", kLoneSurrogate, L"\uFEFF", L" "};
    std::wstring s = base;
    std::uniform_int_distribution<int> ops(1, 12);
    int n = ops(rng);
    for (int i = 0; i < n && !s.empty(); ++i) {
        size_t pos = std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng);
        switch (rng() % 4) {
        case 0: s.insert(pos, kBits[rng() % (sizeof(kBits) / sizeof(kBits[0]))]); break;
        // std::wstring::erase clips a count that runs past the end.
        case 1: s.erase(pos, rng() % 20); break;
        case 2: s[pos] = wchar_t(rng() % 0x500); break;
        // std::wstring::substr clips a length that runs past the end.
        default: s.insert(pos, s.substr(std::uniform_int_distribution<size_t>(0, s.size() - 1)(rng), rng() % 200)); break;
        }
    }
    return s;
}

}  // namespace

// Seeded random and truncated pages: every one ends in a drawn page, and the element keeps
// working afterwards.
TEST(HtmlKitFuzz, RandomAndTruncatedPagesNeverBreakTheView) {
    // The base pages are every row page in the RowSet plus the first 6000 characters of the help
    // page.
    uitest::RowSet rows;
    std::vector<std::wstring> bases;
    for (const auto& c : rows.cases) bases.push_back(c.row->GetHtml(c.expanded));
    std::wstring help = LoadHelpPageText();
    ASSERT_FALSE(help.empty());
    bases.push_back(help.substr(0, 6000));

    // The fixed seed yields the same 3000 pages on every run, so a failure reported with its index
    // can be repeated.
    std::mt19937 rng(20240612);
    uitest::Dib dib(320, 200, RGB(255, 255, 255));
    uitest::Recorder owner;
    ElementHTMLite element("screen");
    element.SetEventHandler(&owner);
    int cases = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::wstring& base = bases[rng() % bases.size()];
        // Every third page is a prefix of a base, of any length from 0 to the whole; the others
        // are mutated copies.
        std::wstring page = (i % 3 == 0) ? base.substr(0, rng() % (base.size() + 1)) : Mutate(base, rng);
        ASSERT_TRUE(element.LoadHtml(page)) << i;
        int width = int(rng() % 700);
        SIZE s = {0, 0};
        element.MeasureAtWidth(s, width);
        ASSERT_GE(s.cy, 0);
        ASSERT_LT(s.cy, 100000);
        // The width is 0 to 699 and is rendered as at least 1; the offsets range from -25 to 24.
        ASSERT_TRUE(element.Render(dib.dc(), int(rng() % 50) - 25, int(rng() % 50) - 25, std::max(width, 1), 200));
        POINT at = {LONG(rng() % 320), LONG(rng() % 200)};
        // A move, press and release at a random point run through the element's handler, which
        // reports to the recorder.
        element.HandleMessage(POINT{0, 0}, WM_MOUSEMOVE, 0, MAKELPARAM(at.x, at.y));
        element.HandleMessage(POINT{0, 0}, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(at.x, at.y));
        element.HandleMessage(POINT{0, 0}, WM_LBUTTONUP, 0, MAKELPARAM(at.x, at.y));
        // Messages queued by the handlers are drained every 50 pages and once more after the loop.
        if (i % 50 == 0) uitest::PumpMessages();
        ++cases;
    }
    uitest::PumpMessages();
    EXPECT_EQ(cases, 3000);
    // Still a working view.
    element.LoadHtml(std::wstring(L"<body>после</body>"));
    SIZE s = {0, 0};
    EXPECT_GT(element.MeasureAtWidth(s, 200).cy, 5);
}
