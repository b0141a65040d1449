// The rows of the packet lists: their pages, measured and drawn by the element.
#include <gtest/gtest.h>

#include <windows.h>

#include <map>

#include "dlg_install.h"
#include "element_htmlite.h"
#include "packet_rows.h"
#include "text_helpers.h"
#include "ui_test_support.h"

using uitest::Dib;
using uitest::RowSet;

namespace {

const COLORREF kBackground = RGB(250, 248, 220);

bool Contains(const std::wstring& s, const std::wstring& part) { return s.find(part) != std::wstring::npos; }

}  // namespace

TEST(TextHelpers, ByteSizes) {
    struct { uint64_t n; const wchar_t* text; } cases[] = {
        {0, L"0 б"}, {999, L"999 б"}, {1000, L"1.0 Кб"}, {1536, L"1.5 Кб"}, {1023999, L"1000.0 Кб"},
        {1024000, L"1.0 Мб"}, {1048575999, L"1000.0 Мб"}, {1048576000, L"1.0 Гб"}, {4294967295u, L"4.0 Гб"},
        {4294967296ull, L"4.0 Гб"}, {6442450944ull, L"6.0 Гб"}, {1099511627776ull, L"1024.0 Гб"},
    };
    for (auto& c : cases) EXPECT_EQ(FormatByteSize(c.n), c.text) << c.n;
}

TEST(TextHelpers, PacketCountsAndReplace) {
    struct { uint32_t n; const wchar_t* text; } cases[] = {
        {0, L"0 пакетов"}, {1, L"1 пакет"}, {3, L"3 пакета"}, {5, L"5 пакетов"}, {11, L"11 пакетов"},
        {12, L"12 пакетов"}, {21, L"21 пакет"}, {111, L"111 пакет"}, {112, L"112 пакета"},
    };
    for (auto& c : cases) EXPECT_EQ(FormatPacketCount(c.n), c.text) << c.n;

    std::wstring t = L"{n} из {n}";
    ReplaceAll(t, L"{n}", L"<{n}>");
    EXPECT_EQ(t, L"<{n}> из <{n}>");
    ReplaceAll(t, L"", L"x");
    EXPECT_EQ(t, L"<{n}> из <{n}>");
}

TEST(TextHelpers, ResourceStrings) {
    EXPECT_EQ(LoadResourceString(149), L"(Выполняется обновление)");
    EXPECT_EQ(LoadResourceString(148), L"до ");
    EXPECT_EQ(LoadResourceString(183), L"<br><a href=reinstall>Повторить&nbsp;вручную</a>");
    EXPECT_EQ(LoadResourceString(9999), L"");
}

TEST(RowPages, HeaderAndFrame) {
    const std::wstring& h = HtmlPageHeader();
    EXPECT_EQ(h.rfind(L"<html><head><style>html {background-color: transparent; overflow:hidden;font-family:", 0), 0u);
    EXPECT_TRUE(Contains(h, L"px;}body {margin-top:0px; margin-bottom:0px; margin-left:5px; margin-right:5px;}</style></head><body>"));
    client_packets_header header(L"Программы");
    EXPECT_EQ(header.GetHtml(false), h + L"<b>Программы</b></body></html>");
}

TEST(RowPages, InstalledAndNewRows) {
    RowSet rows;
    const std::string& key = uitest::PublicKey();
    client_update_packet_info none(uitest::InfoPath("viewer-2.0"), key, false, 0, &rows.checked, &rows.queued);
    std::wstring p = none.GetHtml(false);
    EXPECT_TRUE(Contains(p, L"<table width=100%><tr><td align=center valign=top><button type='checkbox' style='text-decoration:none; "
                            L"cursor:default; white-space:nowrap;'id=check_button disabled=true>&nbsp;</button></td>"));
    EXPECT_TRUE(Contains(p, L"<td width=100 align=right valign=top><font color='#9B9B9B'>Нет обновлений</font></td></tr></table>"));

    client_update_packet_info delta(uitest::InfoPath("viewer-2.0"), key, true, 1536, &rows.checked, &rows.queued);
    p = delta.GetHtml(true);
    EXPECT_TRUE(Contains(p, L"valign=top rowspan=2>"));
    EXPECT_TRUE(Contains(p, L"id=check_button >&nbsp;</button>"));
    EXPECT_TRUE(Contains(p, L"valign=top>1.5 Кб</td>"));
    // The details show the issue date as the version, never the version of the full name.
    EXPECT_TRUE(Contains(p, L"<tr><td align=left valign=top colspan=2><i>Новая версия просмотрщика: поиск по адресу, печать маршрутов "
                            L"и ускоренная отрисовка слоёв.</i><br>Автор: Марвольт<br>Версия: 12.03.2024<br></td></tr></table>"));
    EXPECT_FALSE(Contains(p, L"Версия: 2.0"));

    client_update_packet_info whole(uitest::InfoPath("citymap-2023.2"), key, true, 0, &rows.checked, &rows.queued);
    p = whole.GetHtml(true);
    EXPECT_TRUE(Contains(p, L"id=check_button checked=true>"));
    EXPECT_TRUE(Contains(p, L"valign=top>до 100.0 Мб</td>"));
    EXPECT_FALSE(Contains(p, L"Версия"));

    // Queued: checked and disabled even though it is not in the checked set.
    client_update_packet_info queued(uitest::InfoPath("addons-0.9"), key, true, 0, &rows.checked, &rows.queued);
    p = queued.GetHtml(false);
    EXPECT_TRUE(Contains(p, L"id=check_button checked=true disabled=true>&nbsp;</button></td><td align=left valign=top width=100%>"
                            L"Модуль расширения (Выполняется обновление)</td>"));

    client_new_install_packet_info fresh(uitest::InfoPath("viewer-2.0"), key, &rows.checked, &rows.queued);
    p = fresh.GetHtml(false);
    EXPECT_TRUE(Contains(p, L"Просмотрщик карт Марвольт</td><td width=100 align=right>5.0 Мб</td></tr></table></body></html>"));

    // Toggling goes to the shared set by full name.
    fresh.ToggleChecked();
    EXPECT_TRUE(rows.checked.IsChecked("viewer-2.0"));
    EXPECT_TRUE(Contains(fresh.GetHtml(false), L"checked=true>"));
    fresh.ToggleChecked();
    EXPECT_FALSE(rows.checked.IsChecked("viewer-2.0"));
}

TEST(RowPages, DownloadingRows) {
    RowSet rows;
    boost::shared_ptr<client_packet_info> packet(
        new client_new_install_packet_info(uitest::InfoPath("viewer-2.0"), uitest::PublicKey(), &rows.checked, &rows.queued));
    DownloadStateRecord r;
    r.state = 1;
    r.percent = 42;
    client_downloading_packet_info row(r, &rows.handler, packet);
    std::wstring p = row.GetHtml(false);
    EXPECT_TRUE(Contains(p, L"<td align=right valign=top>Загружается&nbsp;(42%)</td>"));

    row.status_record.state = 5;
    row.status_record.msi_path = testsupport::Ansi(ServiceTempFolder() + L"viewer-2.0.msi");
    p = row.GetHtml(true);
    EXPECT_TRUE(Contains(p, L"<font color='#FF0000'>Не&nbsp;установлен<br><a href=reinstall>Повторить&nbsp;вручную</a></font>"));
    EXPECT_TRUE(Contains(p, L"colspan=3>"));
    rows.handler.can = false;
    EXPECT_TRUE(Contains(row.GetHtml(false), L"<font color='#FF0000'>Не&nbsp;установлен</font>"));

    row.installed = true;
    EXPECT_TRUE(Contains(row.GetHtml(false), L"<font color='#0000FF'>Установлен</font>"));

    row.installed = false;
    row.status_record.state = 9;
    EXPECT_TRUE(Contains(row.GetHtml(false), L"<td align=right valign=top></td>"));
}

// Every row page measured at two widths: plausible, stable heights; drawn at the measured
// size nothing lands outside it, and nothing paints the background.
TEST(RowPages, MeasuredAndDrawnWithinTheirSize) {
    RowSet rows;
    ElementHTMLite element("screen");
    for (const auto& c : rows.cases) {
        SCOPED_TRACE(c.name);
        std::wstring html = c.row->GetHtml(c.expanded);
        ASSERT_TRUE(element.LoadHtml(html));
        SIZE wide = {0, 0}, narrow = {0, 0}, again = {0, 0};
        element.MeasureAtWidth(wide, 600);
        element.MeasureAtWidth(narrow, 250);
        element.MeasureAtWidth(again, 600);
        // The hostile texts (a 64-column table, a style sheet with a huge font) only have to
        // end in a drawn page of bounded size.
        bool hostile = c.name.find("hostile") != std::string::npos;
        if (!hostile) {
            EXPECT_EQ(wide.cx, 600);
            EXPECT_EQ(narrow.cx, 250);
            EXPECT_LE(wide.cy, c.expanded ? 200 : 60);
        } else {
            EXPECT_LT(narrow.cx, 2000);
            EXPECT_LT(narrow.cy, 50000);
        }
        EXPECT_EQ(again.cy, wide.cy);
        EXPECT_GE(wide.cy, 12);
        EXPECT_GE(narrow.cy, wide.cy);
        if (c.expanded && !hostile) {
            EXPECT_GT(wide.cy, 30);
        }

        // A second element with the same page measures the same.
        ElementHTMLite other("screen");
        other.LoadHtml(html);
        SIZE same = {0, 0};
        EXPECT_EQ(other.MeasureAtWidth(same, 250).cy, narrow.cy);

        for (SIZE s : {wide, narrow}) {
            Dib dib(s.cx, s.cy + 40, kBackground);
            ASSERT_TRUE(element.Render(dib.dc(), 0, 0, s.cx, s.cy + 40));
            int drawn = dib.CountNot(kBackground, 0, 0, s.cx, s.cy);
            EXPECT_GT(drawn, 20);
            EXPECT_EQ(dib.CountNot(kBackground, 0, s.cy, s.cx, s.cy + 40), 0) << "content below the measured height";
            if (hostile) continue;
            EXPECT_EQ(dib.CountNot(kBackground, s.cx - 4, 0, s.cx, s.cy), 0) << "content in the right margin";
            EXPECT_LT(drawn, s.cx * s.cy / 3) << "background painted";
        }
    }
}

// The sizes every row kind measures, collapsed and expanded, from a width where words break to
// one where nothing wraps, through one element as a list measures its rows, the widths out of
// order: each is what the page written out and laid out afresh in a view of its own measures (the
// lists' item heights are these plus 5, so any difference moves rows on screen), as wide as the
// row, and no shorter where the row is narrower.
TEST(RowPages, MeasuredSizesOfEveryRowKind) {
    const int kWidths[] = {600, 120, 900, 250};
    RowSet rows;
    ElementHTMLite element("screen");
    for (const auto& c : rows.cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(element.LoadHtml(c.row->GetHtml(c.expanded)));
        std::map<int, LONG> heights;
        for (int width : kWidths) {
            SIZE got = {-1, -1};
            element.MeasureAtWidth(got, width);
            const SIZE afresh = uitest::MeasuredInAViewOfItsOwn(element, width);
            EXPECT_EQ(got.cx, afresh.cx) << "width " << width;
            EXPECT_EQ(got.cy, afresh.cy) << "width " << width;
            EXPECT_EQ(got.cx, width);
            heights[width] = got.cy;
        }
        EXPECT_GE(heights[120], heights[250]);
        EXPECT_GE(heights[250], heights[600]);
        EXPECT_GE(heights[600], heights[900]);
        EXPECT_GT(heights[900], 0);
    }
}

TEST(RowPages, NarrowerRowsWrapTaller) {
    RowSet rows;
    ElementHTMLite element("screen");
    client_new_install_packet_info row(uitest::InfoPath("citymap-2023.2"), uitest::PublicKey(), &rows.checked, &rows.queued);
    element.LoadHtml(row.GetHtml(true));
    SIZE wide = {0, 0}, narrow = {0, 0};
    element.MeasureAtWidth(wide, 900);
    element.MeasureAtWidth(narrow, 300);
    EXPECT_GT(narrow.cy, wide.cy + 30);
}

// The colours of the rows, drawn at an offset into a DIB; the rest stays the background.
TEST(RowPages, ColouredTextsDrawnAtOffset) {
    RowSet rows;
    struct Case {
        const char* name;
        COLORREF colour;
    } cases[] = {{"installed, no update", RGB(0x9B, 0x9B, 0x9B)},
                 {"downloading state 5", RGB(255, 0, 0)},
                 {"downloading state 4", RGB(255, 0, 0)},
                 {"downloading state 6", RGB(255, 0, 0)},
                 {"downloading state 3", RGB(0, 0, 255)},
                 {"downloading, installed by hand", RGB(0, 0, 255)}};
    ElementHTMLite element("screen");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RowSet::Case* row = nullptr;
        for (const auto& rc : rows.cases)
            if (rc.name == c.name) row = &rc;
        ASSERT_NE(row, nullptr);
        element.LoadHtml(row->row->GetHtml(false));
        SIZE s = {0, 0};
        element.MeasureAtWidth(s, 500);
        Dib dib(700, s.cy + 100, kBackground);
        ASSERT_TRUE(element.Render(dib.dc(), 100, 50, 500, s.cy));
        EXPECT_GT(dib.CountNear(c.colour, 40), 10);
        EXPECT_EQ(dib.CountNot(kBackground, 0, 0, 700, 50), 0);
        EXPECT_EQ(dib.CountNot(kBackground, 0, 0, 100, s.cy + 100), 0);
        EXPECT_EQ(dib.CountNot(kBackground, 0, 50 + s.cy, 700, s.cy + 100), 0);
        EXPECT_EQ(dib.CountNot(kBackground, 600, 0, 700, s.cy + 100), 0);
    }
    // A row in the default colour carries none of the three.
    element.LoadHtml(rows.cases[0].row->GetHtml(false));
    Dib dib(500, 60, kBackground);
    element.Render(dib.dc(), 0, 0, 500, 60);
    EXPECT_EQ(dib.CountNear(RGB(255, 0, 0), 40), 0);
    EXPECT_EQ(dib.CountNear(RGB(0, 0, 255), 40), 0);
}

// Pictures of a few rows for a person to look at after the run.
TEST(RowPages, Screenshot) {
    RowSet rows;
    const char* names[] = {"header", "update with delta", "update whole, checked expanded", "installed, no update",
                           "update queued", "new packet, hostile texts", "new packet expanded", "downloading state 1",
                           "downloading state 5 expanded", "downloading state 3", "downloading state 4"};
    for (int width : {600, 320}) {
        std::vector<std::pair<boost::shared_ptr<ElementHTMLite>, int>> shown;
        int total = 0;
        for (const char* n : names) {
            for (const auto& c : rows.cases) {
                if (c.name != n) continue;
                boost::shared_ptr<ElementHTMLite> e(new ElementHTMLite("screen"));
                e->LoadHtml(c.row->GetHtml(c.expanded));
                SIZE s = {0, 0};
                e->MeasureAtWidth(s, width);
                shown.emplace_back(e, s.cy + 5);
                total += s.cy + 5;
            }
        }
        ASSERT_EQ(shown.size(), sizeof(names) / sizeof(names[0]));
        Dib dib(width, total, RGB(255, 255, 255));
        int y = 0;
        for (auto& s : shown) {
            {
                base::UniquePen pen(CreatePen(PS_SOLID, 1, RGB(220, 220, 220)));
                base::SelectGuard line(dib.dc(), pen.get());
                MoveToEx(dib.dc(), 0, y + s.second - 1, nullptr);
                LineTo(dib.dc(), width, y + s.second - 1);
            }
            s.first->Render(dib.dc(), 0, y, width, s.second - 5);
            y += s.second;
        }
        EXPECT_TRUE(dib.SaveBmp(uitest::ScreenshotPath(width == 600 ? L"rows.bmp" : L"rows_narrow.bmp")));
    }
}

// Server text keeps its formatting; every other tag goes and leaves its text, of a script, style
// sheet or comment nothing stays; it cannot close the row's own cells or leave its own tags open.
TEST(ServerText, KeepsItsFormattingAndItsWordsAndNothingThatActs) {
    struct {
        const wchar_t* text;
        const wchar_t* markup;
    } cases[] = {
        {L"<b>жирный</b> и <I>курсив</I>", L"<b>жирный</b> и <i>курсив</i>"},
        {L"<b>не закрыт", L"<b>не закрыт</b>"},
        {L"<i><b>вложенный</i> хвост", L"<i><b>вложенный</b></i> хвост"},
        {L"</b>лишний", L"лишний"},
        {L"<font color=red onclick=x>красный</font>", L"<font color=\"red\">красный</font>"},
        {L"<span style='x\" a'>s</span><br/>", L"<span style=\"x&quot; a\">s</span><br>"},
        {L"<button type=checkbox id=check_button>Нажми</button>", L"Нажми"},
        {L"Подробнее: <a href=reinstall>повторить <b>вручную</b></a>.", L"Подробнее: повторить <b>вручную</b>."},
        {L"<img src='x.png' alt=\"a > b\">снимок", L"снимок"},
        {L"x</td></tr></table><table><tr><td>y</td><td>z", L"x y z"},
        {L"до<SCRIPT type=text/javascript>if (a < b) alert('</b>')</script >после", L"допосле"},
        {L"<style>b{}</style><!-- <b>c</b> --><!DOCTYPE html>текст", L"текст"},
        {L"<script>never closed", L""},
        {L"<scripts>слово</scripts>", L"слово"},
        {L"1 < 2 & <b x='open", L"1 &lt; 2 & &lt;b x='open"},
        {L"Я <3 карты > атласы", L"Я &lt;3 карты > атласы"},
        {L"<!-- не закрыт", L"&lt;!-- не закрыт"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.markup, InertMarkup(c.text)) << testsupport::Ansi(c.text);
}

// A description whose title holds a checkbox with the row's own id and whose description holds a
// "reinstall" link: the rows keep exactly their own controls, so the injected ones can neither
// check a packet whose own box is disabled nor start the manual installer.
TEST(RowPages, OnlyTheRowsOwnControlsCanAct) {
    RowSet rows;
    auto controls_of = [](IHtmlInfoSource& row) {
        ElementHTMLite element("screen");
        EXPECT_TRUE(element.LoadHtml(row.GetHtml(true)));
        std::vector<std::wstring> found;
        element.GetRoot().Visit([&](const htmlkit::Element& e) {
            if (e.GetTagName() == L"button") found.push_back(e.IsDisabled() ? L"disabled box" : L"box");
            if (e.GetTagName() == L"a" && e.GetAttribute("href")) found.push_back(L"link " + e.GetText());
            if (e.GetTagName() == L"b") found.push_back(L"bold " + e.GetText());
            return false;
        });
        return found;
    };
    client_update_packet_info no_update(uitest::InfoPath("injected-1.0"), uitest::PublicKey(), false, 0, &rows.checked,
                                        &rows.queued);
    EXPECT_EQ((std::vector<std::wstring>{L"disabled box", L"bold города"}), controls_of(no_update));
    const std::wstring page = no_update.GetHtml(true);
    EXPECT_EQ(page.find(L"check_button"), page.rfind(L"check_button"));  // the row's own box alone
    EXPECT_TRUE(Contains(page, L"повторить вручную"));

    DownloadStateRecord failed;
    failed.name = "injected-1.0";
    failed.state = 5;
    failed.msi_path = testsupport::Ansi(ServiceTempFolder() + L"injected-1.0.msi");
    rows.handler.can = true;
    client_downloading_packet_info downloading(
        failed, &rows.handler,
        boost::shared_ptr<client_packet_info>(new client_new_install_packet_info(
            uitest::InfoPath("injected-1.0"), uitest::PublicKey(), &rows.checked, &rows.queued)));
    EXPECT_EQ((std::vector<std::wstring>{L"bold города", L"link Повторить\u00A0вручную"}), controls_of(downloading));
}
