// The packet list model: groupings and groups of the rows, the hidden meta-category, and the
// list box with real rows (heights from measuring, selection that expands, checks through the
// view's CheckedMaster).
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>

#include "dialog.h"
#include "dlg_install.h"
#include "packet_list.h"
#include "packet_rows.h"
#include "screens_resource.h"
#include "screens_test_support.h"
#include "text_helpers.h"

using screentest::InfoPath;
using screentest::PublicKey;
using screentest::PumpMessages;

namespace {

typedef boost::shared_ptr<IHtmlInfoSource> Row;

const wchar_t kMapTitle[] =
    L"Карта города с подробным адресным планом, маршрутами общественного транспорта, справочником организаций и парковками";

struct Rows {
    CheckedMaster checked;
    std::set<std::string> queued;
    boost::shared_ptr<client_new_install_packet_info> Make(const std::string& name) {
        return boost::shared_ptr<client_new_install_packet_info>(
            new client_new_install_packet_info(InfoPath(name), PublicKey(), &checked, &queued));
    }
};

std::vector<std::string> Ids(const std::vector<PackageCategory>& cats) {
    std::vector<std::string> ids;
    for (const auto& c : cats) ids.push_back(c.catid);
    return ids;
}

TEST(GroupingTest, PacketRowsOfferTheirMetaCategoriesAndNoGroupingLast) {
    Rows rows;
    auto viewer = rows.Make("viewer-1.5");
    std::vector<PackageMetaCategory> metas = viewer->GetCategories();
    ASSERT_EQ(2u, metas.size());
    EXPECT_EQ("10:APPS", metas[0].metaid);
    EXPECT_EQ(L"Приложения", metas[0].title);
    EXPECT_EQ("~~99:NGRP", metas[1].metaid);
    EXPECT_EQ(L"Без группировки", metas[1].title);
    // A packet without meta-categories still offers the no-grouping entry.
    std::vector<PackageMetaCategory> fonts = rows.Make("fonts-1.0")->GetCategories();
    ASSERT_EQ(1u, fonts.size());
    EXPECT_EQ("~~99:NGRP", fonts[0].metaid);
}

TEST(GroupingTest, GroupsOfARowUnderEachGrouping) {
    Rows rows;
    auto viewer = rows.Make("viewer-1.5");
    auto fonts = rows.Make("fonts-1.0");
    struct Case {
        boost::shared_ptr<client_new_install_packet_info> row;
        std::string key;
        std::vector<std::string> groups;
    } cases[] = {
        {viewer, "10:APPS", {"10:OFFICE", "20:GRAPH"}},  // two categories: listed in both groups
        {viewer, "~~99:NGRP", {" -00:ALPH"}},
        {viewer, "20:MAPS", {"~~99:OTHERS#20:MAPS"}},  // nothing under that grouping: "Прочее"
        {fonts, "10:APPS", {"~~99:OTHERS#10:APPS"}},
        {fonts, "~~99:NGRP", {" -00:ALPH"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.groups, Ids(c.row->GetCategory(c.key))) << c.key;
    PackageCategory others = fonts->GetCategory("10:APPS")[0];
    EXPECT_EQ(L"Прочее", others.title);
    EXPECT_EQ("10:APPS", others.metaid);
    EXPECT_EQ(L"В алфавитном порядке", viewer->GetCategory("~~99:NGRP")[0].title);
}

TEST(GroupingTest, OwnIdsSortAroundTheServersIds) {
    // Compared as bytes: the blank-led ids before every id of the server, the "~~" ones after.
    std::vector<std::string> ids = {"~~99:OTHERS#10:APPS", "10:OFFICE", " -50:ALPH", "zz", " -10:ALPH", "00:A", " -00:ALPH"};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ((std::vector<std::string>{" -00:ALPH", " -10:ALPH", " -50:ALPH", "00:A", "10:OFFICE", "zz",
                                        "~~99:OTHERS#10:APPS"}),
              ids);
    EXPECT_LT(GetDownloadStateMeta().metaid, std::string("000000Hidden"));
    EXPECT_GT(GetNoGroupingMeta().metaid, std::string("zzzz"));
}

TEST(GroupingTest, DownloadScreenRowsGroupByDownloadStateFirst) {
    Rows rows;
    auto packet = rows.Make("office-2.0");
    client_download_screen_packet_info waiting(packet);
    DownloadStateRecord record;
    record.name = "office-2.0";
    record.state = 1;
    client_downloading_packet_info downloading(record, nullptr, packet);

    std::vector<PackageMetaCategory> metas = waiting.GetCategories();
    ASSERT_EQ(3u, metas.size());
    EXPECT_EQ(" -00:DLSTATE", metas[0].metaid);
    EXPECT_EQ(L"По состоянию загрузки", metas[0].title);
    EXPECT_EQ(std::vector<std::string>{" -50:ALPH"}, Ids(waiting.GetCategory(" -00:DLSTATE")));
    EXPECT_EQ(L"В ожидании загрузки", waiting.GetCategory(" -00:DLSTATE")[0].title);
    EXPECT_EQ(std::vector<std::string>{" -10:ALPH"}, Ids(downloading.GetCategory(" -00:DLSTATE")));
    EXPECT_EQ(L"В процессе загрузки", downloading.GetCategory(" -00:DLSTATE")[0].title);
    // Any other grouping is the packet's own.
    EXPECT_EQ(std::vector<std::string>{"10:OFFICE"}, Ids(downloading.GetCategory("10:APPS")));
    // The checkbox of a waiting row changes no check.
    waiting.ToggleChecked();
    EXPECT_TRUE(rows.checked.checked.empty());
}

struct CountingListener : CheckedMaster::INotifyListener {
    int calls = 0;
    void OnCheckedChanged() override { ++calls; }
};

TEST(CheckedMasterTest, NotifiesOnlyWhenTheSetChanges) {
    CheckedMaster master;
    CountingListener listener;
    master.listeners.insert(&listener);
    master.SetChecked("a-1", false);
    EXPECT_EQ(0, listener.calls);
    master.SetChecked("a-1", true);
    master.SetChecked("a-1", true);
    EXPECT_EQ(1, listener.calls);
    master.SetChecked("a-1", false);
    EXPECT_EQ(2, listener.calls);
    EXPECT_FALSE(master.IsChecked("a-1"));
}

// Manual repeat of a failed installation: only "reinstall", only in install_error, only with an
// installer right in the service's Temp folder that cannot step out of it or out of msiexec's
// quotes; the service's answer afterwards decides the row's look.
struct Reinstaller : IManualReinstall {
    std::vector<std::wstring> runs;
    bool answer = true;
    bool fail = false;
    void RunManualInstall(const std::wstring& msi) override { runs.push_back(msi); }
    bool IsPacketInstalled(const std::string&) override {
        if (fail) throw std::runtime_error("service gone");
        return answer;
    }
};

TEST(ReinstallLinkTest, RunsOnlyForAFailedInstallationWithAnInstaller) {
    Rows rows;
    auto packet = rows.Make("office-2.0");
    const std::string temp = testsupport::Ansi(ServiceTempFolder());
    std::string lower_case = temp;
    for (char& c : lower_case) c = char(tolower(static_cast<unsigned char>(c)));
    struct Case {
        int state;
        std::string msi;
        std::wstring href;
        bool runs;
    } cases[] = {
        {5, temp + "office-2.0.msi", L"reinstall", true},
        {5, lower_case + "office-2.0.MSI", L"reinstall", true},
        {5, temp + "office-2.0.msi", L"Reinstall", false},
        {5, "", L"reinstall", false},
        {4, temp + "office-2.0.msi", L"reinstall", false},
        {3, temp + "office-2.0.msi", L"reinstall", false},
        {5, "C:\\Users\\Public\\office-2.0.msi", L"reinstall", false},
        {5, temp + "..\\..\\office-2.0.msi", L"reinstall", false},
        {5, temp + "sub\\office-2.0.msi", L"reinstall", false},
        {5, temp + "../office-2.0.msi", L"reinstall", false},
        {5, temp + "office\" /qn TRANSFORMS=x.msi", L"reinstall", false},
        {5, temp + "office-2.0.msi:stream.msi", L"reinstall", false},
        {5, temp + "office-2.0.exe", L"reinstall", false},
        {5, temp + ".msi", L"reinstall", false},
        {5, temp.substr(0, temp.size() - 1) + "2\\office-2.0.msi", L"reinstall", false},
    };
    for (const Case& c : cases) {
        DownloadStateRecord r;
        r.name = "office-2.0";
        r.state = c.state;
        r.msi_path = c.msi;
        client_downloading_packet_info row(r, nullptr, packet);
        Reinstaller reinstaller;
        row.reinstaller = &reinstaller;
        row.OnLink(c.href);
        EXPECT_EQ(c.runs ? 1u : 0u, reinstaller.runs.size()) << c.state << " " << c.msi;
        EXPECT_EQ(c.runs, row.installed);
        if (c.runs) {
            EXPECT_EQ(testsupport::Wide(c.msi), reinstaller.runs[0]);
        }
        // The row offers the link exactly where a click on it would run the installer.
        EXPECT_EQ(c.runs || c.href != L"reinstall", row.OffersReinstall()) << c.msi;
    }
}

TEST(ReinstallLinkTest, AFailedQuestionOrANoLeavesTheRowFailed) {
    Rows rows;
    DownloadStateRecord r;
    r.name = "office-2.0";
    r.state = 5;
    r.msi_path = testsupport::Ansi(ServiceTempFolder()) + "x.msi";
    client_downloading_packet_info row(r, nullptr, rows.Make("office-2.0"));
    Reinstaller reinstaller;
    row.reinstaller = &reinstaller;
    reinstaller.fail = true;
    row.OnLink(L"reinstall");
    EXPECT_FALSE(row.installed);
    reinstaller.fail = false;
    reinstaller.answer = false;
    row.OnLink(L"reinstall");
    EXPECT_FALSE(row.installed);
    EXPECT_NE(std::wstring::npos, row.GetHtml(false).find(L"Не&nbsp;установлен"));
    reinstaller.answer = true;
    row.OnLink(L"reinstall");
    EXPECT_TRUE(row.installed);
    EXPECT_NE(std::wstring::npos, row.GetHtml(false).find(L"Установлен"));
    EXPECT_EQ(std::wstring::npos, row.GetHtml(false).find(L"Не&nbsp;установлен"));
}

// A page laid out afresh at the width in an element of its own, and its text.
SIZE MeasuredAfresh(const std::wstring& page, int width) {
    ElementHTMLite element("screen");
    element.LoadHtml(page, L"");
    SIZE size = {0, 0};
    return element.MeasureAtWidth(size, width);
}
std::wstring TextOf(const std::wstring& page) {
    ElementHTMLite element("screen");
    element.LoadHtml(page, L"");
    return element.GetRoot().GetText();
}

// What a row measures as a list item, collapsed and expanded: its page laid out afresh at the
// list's width, 5 pixels taller. An expanded row too tall for an item (255 px at most, as on
// Windows) keeps of its description the longest cut that fits: found here by lengthening the cut
// word by word until the next no longer fits, and less of it the narrower the list.
TEST(RowMeasureTest, ItemSizesAndTheCutOfALongDescription) {
    Rows rows;
    struct Case {
        const char* packet;
        bool expanded;
        int width;
        bool cut;
    } cases[] = {
        {"manual-1.0", true, 600, true},      {"manual-1.0", true, 300, true},
        {"manual-1.0", true, 150, true},      {"manual-1.0", false, 300, false},
        {"office-2.0", true, 600, false},     {"office-2.0", false, 600, false},
        {"citymap-2024.1", true, 260, false}, {"citymap-2024.1", false, 260, false},
    };
    size_t kept_before = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.packet) + (c.expanded ? " expanded at " : " at ") + std::to_string(c.width));
        const Row source = rows.Make(c.packet);
        PacketHtmlPresentation row(nullptr, source, nullptr);
        RECT r = {0, 0, c.width, 14};
        row.MeasureRow(r, c.expanded);
        ASSERT_TRUE(row.element);
        EXPECT_EQ(r.left, 0);
        EXPECT_EQ(r.top, 0);
        EXPECT_EQ(r.right, c.width);
        const std::wstring shown = row.element->GetRoot().GetText();
        const std::wstring whole = source->GetHtml(c.expanded);
        if (!c.cut) {
            EXPECT_EQ(r.bottom, MeasuredAfresh(whole, c.width).cy + 5);
            EXPECT_LE(r.bottom, kMaxRowHeight);
            EXPECT_EQ(shown, TextOf(whole));
            continue;
        }
        ASSERT_GT(MeasuredAfresh(whole, c.width).cy + 5, kMaxRowHeight);
        std::wstring fits, page;
        size_t kept = 0;
        for (size_t chars = 1; chars <= source->CutLength(); ++chars) {
            const std::wstring longer = source->GetCutHtml(chars);
            if (longer == page) continue;
            page = longer;
            if (MeasuredAfresh(page, c.width).cy + 5 > kMaxRowHeight) break;
            fits = page;
            kept = chars;
        }
        ASSERT_FALSE(fits.empty());
        const std::wstring longest = TextOf(fits);
        EXPECT_TRUE(shown == longest) << "the row shows " << shown.size() << " characters of text, the longest cut that fits "
                                      << longest.size();
        EXPECT_EQ(r.bottom, MeasuredAfresh(fits, c.width).cy + 5);
        EXPECT_NE(std::wstring::npos, shown.find(L"\u2026"));
        // The cases of the long row run from wide to narrow.
        if (kept_before) EXPECT_LT(kept, kept_before);
        kept_before = kept;
    }
    // A list with no width: the item keeps its 14 pixels.
    PacketHtmlPresentation row(nullptr, rows.Make("office-2.0"), nullptr);
    RECT r = {0, 0, 0, 14};
    row.MeasureRow(r, false);
    EXPECT_EQ(r.right, 0);
    EXPECT_EQ(r.bottom, 14);
}

// A dialog with the list and the grouping box of the installed-packets screen, whose owner-draw
// requests go to one list model.
class ListDialog : public platform::Dialog {
public:
    ListDialog() : platform::Dialog(IDD_SCREEN_INSTALLED) {}
    ~ListDialog() override {
        master.reset();
        Destroy();
    }
    std::unique_ptr<PacketsListMaster> master{new PacketsListMaster()};

protected:
    INT_PTR DialogProc(UINT msg, WPARAM wp, LPARAM lp) override {
        INT_PTR result = 0;
        if (master && master->HandleParentMessage(msg, wp, lp, result)) return msg == WM_COMMAND ? TRUE : result;
        return FALSE;
    }
};

class ListBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        parent_ = screentest::TopWindow(640, 480);
        ASSERT_TRUE(dialog.CreateModeless(parent_));
        dialog.master->Attach(dialog.hwnd());
        MoveWindow(dialog.hwnd(), 0, 0, 640, 480, TRUE);
        MoveWindow(List(), 5, 5, 600, 400, TRUE);
        ShowWindow(dialog.hwnd(), SW_SHOW);
    }
    void TearDown() override {
        dialog.Destroy();
        PumpMessages();
    }
    HWND List() { return dialog.GetItem(1012); }
    HWND Combo() { return dialog.GetItem(1002); }
    int Count() { return int(SendMessageW(List(), LB_GETCOUNT, 0, 0)); }
    PacketsListMaster::PresenterInfo* Item(int i) {
        return reinterpret_cast<PacketsListMaster::PresenterInfo*>(SendMessageW(List(), LB_GETITEMDATA, WPARAM(i), 0));
    }
    std::wstring Key(int i) { return Item(i)->presentation.source->GetKey(); }
    std::wstring HeaderTitle(int i) {
        client_packets_header* h = dynamic_cast<client_packets_header*>(Item(i)->presentation.source.get());
        return h ? h->title : L"<row>";
    }
    std::vector<std::wstring> Listing() {
        std::vector<std::wstring> out;
        for (int i = 0; i < Count(); ++i)
            out.push_back(dynamic_cast<client_packets_header*>(Item(i)->presentation.source.get()) ? L"#" + HeaderTitle(i)
                                                                                                   : Key(i));
        return out;
    }
    std::vector<std::wstring> ComboTexts() {
        std::vector<std::wstring> out;
        int n = int(SendMessageW(Combo(), CB_GETCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
            wchar_t buf[256] = {};
            SendMessageW(Combo(), CB_GETLBTEXT, WPARAM(i), reinterpret_cast<LPARAM>(buf));
            out.push_back(buf);
        }
        return out;
    }
    void SelectGrouping(int entry) {
        SendMessageW(Combo(), CB_SETCURSEL, WPARAM(entry), 0);
        SendMessageW(dialog.hwnd(), WM_COMMAND, MAKEWPARAM(1002, CBN_SELCHANGE), reinterpret_cast<LPARAM>(Combo()));
    }
    int ItemHeight(int i) { return int(SendMessageW(List(), LB_GETITEMHEIGHT, WPARAM(i), 0)); }
    // Every item is as tall as its row measures, collapsed, at the list's present width.
    void ExpectItemsMeasuredAtTheListsWidth() {
        RECT client;
        GetClientRect(List(), &client);
        for (int i = 0; i < Count(); ++i) {
            PacketHtmlPresentation probe(nullptr, Item(i)->presentation.source, nullptr);
            RECT r = {0, 0, client.right, 14};
            probe.MeasureRow(r, false);
            EXPECT_EQ(r.bottom, ItemHeight(i)) << i << " at " << client.right;
        }
    }
    void Click(int x, int y) {
        SendMessageW(List(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
        SendMessageW(List(), WM_LBUTTONUP, 0, MAKELPARAM(x, y));
        PumpMessages();
    }
    RECT ItemRect(int i) {
        RECT r = {};
        SendMessageW(List(), LB_GETITEMRECT, WPARAM(i), reinterpret_cast<LPARAM>(&r));
        return r;
    }

    HWND parent_ = nullptr;
    ListDialog dialog;
    Rows rows;
};

TEST_F(ListBoxTest, NoRowsLeaveBothControlsEmpty) {
    dialog.master->Rebuild({});
    EXPECT_EQ(0, Count());
    EXPECT_EQ(0, int(SendMessageW(Combo(), CB_GETCOUNT, 0, 0)));
    EXPECT_EQ(CB_ERR, int(SendMessageW(Combo(), CB_GETCURSEL, 0, 0)));
    EXPECT_EQ("", dialog.master->combo_box()->GetSelectedKey());
}

TEST_F(ListBoxTest, GroupsUnderHeadersSortedByTitleHiddenLeftOut) {
    std::vector<Row> list = {rows.Make("viewer-1.5"), rows.Make("tannix-3.0"), rows.Make("fonts-1.0"),
                             rows.Make("office-2.0"), rows.Make("citymap-2024.1")};
    dialog.master->Rebuild(list);
    // Groupings by id; the hidden one is not offered on a packet screen.
    EXPECT_EQ((std::vector<std::wstring>{L"Приложения", L"Карты", L"Без группировки"}), ComboTexts());
    EXPECT_EQ(0, int(SendMessageW(Combo(), CB_GETCURSEL, 0, 0)));
    EXPECT_EQ((std::vector<std::wstring>{L"#Офис", L"Офисный пакет", L"Просмотрщик", L"#Графика", L"Просмотрщик",
                                         L"#Прочее", kMapTitle, L"Шрифты"}),
              Listing());
    EXPECT_EQ(4u, dialog.master->presenters().size());
    // The row listed twice is one row object; its index is that of its later place.
    EXPECT_EQ(Item(2), Item(4));
    EXPECT_EQ(4, Item(4)->index);

    SelectGrouping(2);
    EXPECT_EQ((std::vector<std::wstring>{L"#В алфавитном порядке", kMapTitle, L"Офисный пакет", L"Просмотрщик",
                                         L"Шрифты"}),
              Listing());

    // The downloads list shows the hidden packet.
    dialog.master->show_hidden = true;
    dialog.master->Rebuild(list);
    EXPECT_EQ(5u, dialog.master->presenters().size());
    EXPECT_EQ((std::vector<std::wstring>{L"Служебные", L"Приложения", L"Карты", L"Без группировки"}), ComboTexts());
}

TEST_F(ListBoxTest, GroupingKeptWhileOfferedElseTheFirstEntry) {
    auto maps = rows.Make("citymap-2024.1");
    auto office = rows.Make("office-2.0");
    dialog.master->Rebuild({maps, office});
    SelectGrouping(1);  // "Карты"
    EXPECT_EQ("20:MAPS", dialog.master->combo_box()->GetSelectedKey());
    dialog.master->Rebuild({office, maps});
    EXPECT_EQ("20:MAPS", dialog.master->combo_box()->GetSelectedKey());
    dialog.master->Rebuild({office});
    EXPECT_EQ("10:APPS", dialog.master->combo_box()->GetSelectedKey());
}

TEST_F(ListBoxTest, ItemHeightsAreTheMeasuredPagesAndTheSelectedRowExpands) {
    auto office = rows.Make("office-2.0");
    auto fonts = rows.Make("fonts-1.0");
    auto maps = rows.Make("citymap-2024.1");
    dialog.master->Rebuild({office, fonts, maps});
    SelectGrouping(2);  // "Без группировки": one header, then the rows by title
    ASSERT_EQ(4, Count());
    ExpectItemsMeasuredAtTheListsWidth();
    for (int i = 0; i < Count(); ++i) EXPECT_GT(ItemHeight(i), 14) << i;
    // The long title of the map wraps: its row is taller than the others.
    EXPECT_GT(ItemHeight(1), ItemHeight(2));
    const int collapsed = ItemHeight(2);
    RECT r2 = ItemRect(2);
    Click(r2.right - 20, (r2.top + r2.bottom) / 2);  // on the size text: selects the row
    ASSERT_TRUE(dialog.master->selected());
    EXPECT_EQ(Item(2), dialog.master->selected().get());
    EXPECT_GT(ItemHeight(2), collapsed + 10);  // description and author lines
    EXPECT_EQ(2, int(SendMessageW(List(), LB_GETCURSEL, 0, 0)));

    RECT r3 = ItemRect(3);
    Click(r3.right - 20, (r3.top + r3.bottom) / 2);
    EXPECT_EQ(Item(3), dialog.master->selected().get());
    EXPECT_EQ(collapsed, ItemHeight(2));
    EXPECT_GT(ItemHeight(3), collapsed + 10);

    // A header can be selected too; the expanded row collapses.
    RECT h = ItemRect(0);
    Click(h.left + 20, (h.top + h.bottom) / 2);
    EXPECT_EQ(Item(0), dialog.master->selected().get());
    EXPECT_EQ(collapsed, ItemHeight(3));

    // The selected row survives a refill with the same row objects, not with new ones.
    RECT r = ItemRect(2);
    Click(r.right - 20, (r.top + r.bottom) / 2);
    dialog.master->Rebuild({office, fonts, maps});
    EXPECT_EQ(Item(2), dialog.master->selected().get());
    EXPECT_GT(ItemHeight(2), collapsed + 10);
    dialog.master->Rebuild({rows.Make("office-2.0"), fonts, maps});
    EXPECT_FALSE(dialog.master->selected());
    EXPECT_EQ(LB_ERR, int(SendMessageW(List(), LB_GETCURSEL, 0, 0)));
}

// A change of the list's width (a resize, the splitter) measures every row again: narrower, the
// long title wraps onto more lines and its item grows with it; wider again, it shrinks back.
TEST_F(ListBoxTest, RowsAreMeasuredAgainWhenTheListsWidthChanges) {
    dialog.master->Rebuild({rows.Make("office-2.0"), rows.Make("citymap-2024.1")});
    SelectGrouping(2);  // one header, then the map, then the office
    ASSERT_EQ(3, Count());
    const int wide_map = ItemHeight(1);
    MoveWindow(List(), 5, 5, 260, 400, TRUE);
    ExpectItemsMeasuredAtTheListsWidth();
    EXPECT_GT(ItemHeight(1), wide_map);
    MoveWindow(List(), 5, 5, 600, 400, TRUE);
    ExpectItemsMeasuredAtTheListsWidth();
    EXPECT_EQ(wide_map, ItemHeight(1));
}

// An expanded row whose description would make it taller than a list item may be (255 px on
// Windows) shows the description cut, ending with an ellipsis, within the item.
TEST_F(ListBoxTest, AnExpandedRowWithALongDescriptionIsCutToFitItsItem) {
    dialog.master->Rebuild({rows.Make("manual-1.0")});
    ASSERT_EQ(2, Count());
    UpdateWindow(List());
    RECT r = ItemRect(1);
    Click(r.right - 20, (r.top + r.bottom) / 2);
    ASSERT_EQ(Item(1), dialog.master->selected().get());
    EXPECT_LE(ItemHeight(1), kMaxRowHeight);
    EXPECT_GT(ItemHeight(1), kMaxRowHeight - 40);  // as much of the description as fits
    const std::wstring shown = Item(1)->presentation.element->GetRoot().GetText();
    EXPECT_NE(std::wstring::npos, shown.find(L"\u2026"));
    EXPECT_NE(std::wstring::npos, shown.find(L"Раздел 1:"));
    EXPECT_EQ(std::wstring::npos, shown.find(L"Раздел 79:"));
    EXPECT_NE(std::wstring::npos, shown.find(L"Отдел документации"));  // the author after it still shows
}

TEST_F(ListBoxTest, ARowInTwoGroupsIsMeasuredExpandedAtBothPlaces) {
    auto office = rows.Make("office-2.0");
    auto viewer = rows.Make("viewer-1.5");
    dialog.master->Rebuild({office, viewer});
    ASSERT_EQ((std::vector<std::wstring>{L"#Офис", L"Офисный пакет", L"Просмотрщик", L"#Графика", L"Просмотрщик"}),
              Listing());
    const int collapsed = ItemHeight(4);
    RECT r = ItemRect(4);
    Click(r.right - 20, (r.top + r.bottom) / 2);
    EXPECT_EQ(Item(4), dialog.master->selected().get());
    EXPECT_GT(ItemHeight(4), collapsed + 10);
    SelectGrouping(0);  // refilled: both places of the selected row are expanded
    EXPECT_EQ(ItemHeight(2), ItemHeight(4));
    EXPECT_GT(ItemHeight(2), collapsed + 10);
}

TEST_F(ListBoxTest, CheckboxClickChecksThroughTheMasterAndKeepsTheSelection) {
    auto office = rows.Make("office-2.0");
    dialog.master->Rebuild({office});
    ASSERT_EQ(2, Count());
    UpdateWindow(List());  // rows are drawn: their rectangles are known
    PumpMessages();
    PacketsListMaster::PresenterInfo* info = Item(1);
    ASSERT_TRUE(info->presentation.element);
    // The checkbox sits in the first cell, left of the title.
    RECT r = {};
    ASSERT_TRUE(dialog.master->list_box()->PageRect(1, r));
    htmlkit::Element root = info->presentation.element->GetRoot();
    ASSERT_TRUE(root);
    int x = r.left + 12, y = r.top + 8;
    // The checkbox repaints itself: only its own part of the row is invalidated, placed by the
    // row's rectangle in the list.
    ValidateRect(List(), nullptr);
    SendMessageW(List(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    SendMessageW(List(), WM_LBUTTONUP, 0, MAKELPARAM(x, y));
    RECT dirty = {};
    ASSERT_TRUE(GetUpdateRect(List(), &dirty, FALSE));
    EXPECT_TRUE(PtInRect(&dirty, POINT{x, y}));
    EXPECT_LT(dirty.right - dirty.left, 40);
    PumpMessages();
    EXPECT_TRUE(rows.checked.IsChecked("office-2.0"));
    EXPECT_FALSE(dialog.master->selected());
    EXPECT_EQ(LB_ERR, int(SendMessageW(List(), LB_GETCURSEL, 0, 0)));
    Click(x, y);
    EXPECT_FALSE(rows.checked.IsChecked("office-2.0"));
    // Keys do not move the selection.
    SendMessageW(List(), WM_KEYDOWN, VK_DOWN, 0);
    EXPECT_EQ(LB_ERR, int(SendMessageW(List(), LB_GETCURSEL, 0, 0)));
}

// The list may be filled again (a status refresh) between a click and the moment the message
// loop hands it to its row: the click must not be lost with the page it was made on. Later
// refills show the shared checks, also where they changed elsewhere.
TEST_F(ListBoxTest, ACheckboxClickSurvivesARefillAndLaterRefillsShowTheSharedChecks) {
    auto office = rows.Make("office-2.0");
    dialog.master->Rebuild({office});
    ASSERT_EQ(2, Count());
    UpdateWindow(List());
    PumpMessages();
    RECT page = {};
    ASSERT_TRUE(dialog.master->list_box()->PageRect(1, page));
    const LPARAM box = MAKELPARAM(page.left + 12, page.top + 8);
    SendMessageW(List(), WM_LBUTTONDOWN, MK_LBUTTON, box);
    SendMessageW(List(), WM_LBUTTONUP, 0, box);
    dialog.master->Rebuild({office});
    PumpMessages();
    EXPECT_TRUE(rows.checked.IsChecked("office-2.0"));
    auto shown = [&] {
        htmlkit::Element box = Item(1)->presentation.element->GetRoot().FindById(L"check_button");
        return box && box.IsChecked();
    };
    EXPECT_TRUE(shown());

    rows.checked.SetChecked("office-2.0", false);  // unticked on another screen
    dialog.master->Rebuild({office});
    PumpMessages();
    EXPECT_FALSE(shown());
}

TEST_F(ListBoxTest, EmptyTextHidesTheRows) {
    dialog.master->Rebuild({rows.Make("office-2.0")});
    dialog.master->list_box()->SetEmptyText(L"Выполняется синхронизация с сервером");
    InvalidateRect(List(), nullptr, TRUE);
    UpdateWindow(List());
    RECT rc;
    GetClientRect(List(), &rc);
    int reddish = 0, grey = 0;
    {
        base::WindowDc dc(List());
        for (int y = 0; y < rc.bottom; y += 1)
            for (int x = 0; x < rc.right; x += 2) {
                COLORREF c = GetPixel(dc.get(), x, y);
                if (c == RGB(230, 100, 100)) ++reddish;
                if (c == RGB(225, 225, 225)) ++grey;
            }
    }
    EXPECT_GT(reddish, 20);
    EXPECT_EQ(0, grey);  // the header row's background is not painted
    dialog.master->list_box()->SetEmptyText(L"");
    InvalidateRect(List(), nullptr, TRUE);
    UpdateWindow(List());
    EXPECT_EQ(RGB(225, 225, 225), GetPixel(base::WindowDc(List()).get(), rc.right - 3, 1));
}

}  // namespace
