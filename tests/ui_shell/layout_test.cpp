// Placement of child windows by rules: every mode, the edge cases of centring, the bounding
// rectangle of a collected layout, and the controls moved to their places.
#include <gtest/gtest.h>

#include "main_view.h"
#include "resource.h"
#include "shell_fakes.h"

namespace {

// Builds a LayoutItem whose fields run left, top, right, bottom, width, height, id. Here the
// stored width and height match the rectangle's extent.
LayoutItem Box(int left, int top, int width, int height, int id = 0) {
    return LayoutItem{left, top, left + width, top + height, width, height, id};
}

// One mode number with its margin and the item rectangle that mode must produce from the shared
// start item.
struct RuleCase {
    const char* name;
    int mode;
    int margin;
    LayoutItem expected;
};

// Traces of the table with anchor 100..200 x 40..90: below gives top 90+5 = 95 and bottom 95+20 =
// 115; right-of gives left 200+3 = 203. Right edges with margin -8 put right at 192 and left at
// 192-31 = 161. Horizontal centring gives left 100+(100-31)/2 = 134 and ignores margin 99.
// Vertical centring gives top 40+15 = 55. Modes 10 and -1 leave the item unchanged.
TEST(LayoutRule, EveryModePlacesFromTheAnchorAndTheItemsOwnSize) {
    // Anchor 100..200 x 40..90; item 31 wide, 20 high, starting somewhere else entirely.
    const LayoutItem anchor = Box(100, 40, 100, 50);
    const LayoutItem start = Box(7, 9, 31, 20, 1001);
    const RuleCase cases[] = {
        {"below", 0, 5, {7, 95, 38, 115, 31, 20, 1001}},
        {"above", 1, 5, {7, 15, 38, 35, 31, 20, 1001}},
        {"right of", 2, 3, {203, 9, 234, 29, 31, 20, 1001}},
        {"left of", 3, 3, {66, 9, 97, 29, 31, 20, 1001}},
        {"right edges, margin -8", 4, -8, {161, 9, 192, 29, 31, 20, 1001}},
        {"left edges", 5, 5, {105, 9, 136, 29, 31, 20, 1001}},
        {"top edges", 6, 20, {7, 60, 38, 80, 31, 20, 1001}},
        {"bottom edges", 7, -3, {7, 67, 38, 87, 31, 20, 1001}},
        {"centred horizontally", 8, 99, {134, 9, 165, 29, 31, 20, 1001}},
        {"centred vertically", 9, 99, {7, 55, 38, 75, 31, 20, 1001}},
        {"unknown mode", 10, 5, start},
        {"negative mode", -1, 5, start},
    };
    // Each case starts from a fresh copy of start, so one rule's result never feeds the next case.
    for (const RuleCase& c : cases) {
        LayoutItem item = start;
        ApplyLayoutRule(item, {anchor, c.mode, c.margin});
        EXPECT_EQ(c.expected.left, item.left) << c.name;
        EXPECT_EQ(c.expected.top, item.top) << c.name;
        EXPECT_EQ(c.expected.right, item.right) << c.name;
        EXPECT_EQ(c.expected.bottom, item.bottom) << c.name;
        // No mode touches the stored width, height or id; only the four edges move.
        EXPECT_EQ(31, item.width) << c.name;
        EXPECT_EQ(20, item.height) << c.name;
        EXPECT_EQ(1001, item.id) << c.name;
    }
}

// The item is stretched to right 500 but stores width 40. Aligning left to anchor left 10 puts the
// right edge at 10+40 = 50, not at 510.
TEST(LayoutRule, EdgeModesUseTheStoredSizeNotTheCurrentOppositeEdge) {
    // A stretched item keeps its stored width for modes 0-7: its right edge follows the width.
    LayoutItem item{0, 0, 500, 20, 40, 20, 1};
    ApplyLayoutRule(item, {Box(10, 0, 100, 10), LayoutRule::kAlignLeft, 0});
    EXPECT_EQ(10, item.left);
    EXPECT_EQ(50, item.right);
}

// Centring a 31-wide item in the 100-wide anchor leaves 69 spare pixels: 34 on the left and 35 on
// the right, giving 44..75. A 150-wide item is clamped to the anchor, 10..110, on both axes.
TEST(LayoutRule, CentringGivesTheOddPixelToTheLeftAndClampsAWiderItemToTheAnchor) {
    const LayoutItem anchor = Box(10, 10, 100, 100);
    LayoutItem narrow = Box(0, 0, 31, 31);
    ApplyLayoutRule(narrow, {anchor, LayoutRule::kCenterHorizontally, 0});
    EXPECT_EQ(10 + 34, narrow.left);
    EXPECT_EQ(110 - 35, narrow.right);

    LayoutItem wide = Box(0, 0, 150, 150);
    ApplyLayoutRule(wide, {anchor, LayoutRule::kCenterHorizontally, 0});
    ApplyLayoutRule(wide, {anchor, LayoutRule::kCenterVertically, 0});
    EXPECT_EQ(10, wide.left);
    EXPECT_EQ(110, wide.right);
    EXPECT_EQ(10, wide.top);
    EXPECT_EQ(110, wide.bottom);
    // Centring reads the item's current extent, not its stored width.
    EXPECT_EQ(150, wide.width);
}

// Anchor bottom 40 plus margin 5 puts the top at 45. The item's stored height 20 then gives a
// bottom of 65.
TEST(LayoutRule, BelowAnAnchorWithMargin) {
    LayoutItem item = Box(0, 0, 10, 20);
    ApplyLayoutRule(item, {LayoutItem{0, 0, 50, 40, 50, 40, 0}, LayoutRule::kBelow, 5});
    EXPECT_EQ(45, item.top);
    EXPECT_EQ(65, item.bottom);
}

// Collect replaces items with copies in the given order. bounds is the union of the non-empty
// rectangles only: the zero-sized box at 300,300 is left out. The result is left -4, top 5, right
// 15 and bottom 50.
TEST(DialogLayout, CollectCopiesInOrderAndBoundsEverythingButEmptyRectangles) {
    DialogLayout layout;
    layout.Collect({Box(5, 5, 10, 10, 1), Box(300, 300, 0, 0, 2), Box(-4, 20, 10, 30, 3)});
    ASSERT_EQ(3u, layout.items.size());
    EXPECT_EQ(1, layout.items[0].id);
    EXPECT_EQ(2, layout.items[1].id);
    EXPECT_EQ(3, layout.items[2].id);
    EXPECT_EQ(-4, layout.bounds.left);
    EXPECT_EQ(5, layout.bounds.top);
    EXPECT_EQ(15, layout.bounds.right);
    EXPECT_EQ(50, layout.bounds.bottom);

    // A second collect starts from nothing.
    layout.Collect({Box(1, 2, 3, 4, 9)});
    // The second Collect drops the old items and bounds. Box(1,2,3,4) alone gives a left of 1 and
    // a bottom of 2+4 = 6.
    ASSERT_EQ(1u, layout.items.size());
    EXPECT_EQ(1, layout.bounds.left);
    EXPECT_EQ(6, layout.bounds.bottom);
    // Collecting nothing leaves no items and an empty bounds rectangle.
    layout.Collect({});
    EXPECT_TRUE(layout.items.empty());
    EXPECT_TRUE(::IsRectEmpty(&layout.bounds));
}

// A 10x10 edit with id 1040 is placed by rules on a 400x300 host. Apply must move the real control
// to the computed rectangle and pass over the item with id 4242, which has no control.
TEST(DialogLayout, ApplyMovesEachControlAndPassesOverItemsWithoutOne) {
    HWND host = shelltest::MakeHost(400, 300);
    ASSERT_TRUE(host);
    HWND edit = ::CreateWindowExW(0, L"EDIT", L"", WS_CHILD, 0, 0, 10, 10, host, reinterpret_cast<HMENU>(1040),
                                  nullptr, nullptr);
    ASSERT_TRUE(edit);
    // Control reads the edit's current 10x10 size. The expected right edge 13 is the 3 given here
    // plus that width.
    LayoutItem item = LayoutItem::Control(host, 1040, 3, 4);
    EXPECT_EQ((LayoutItem{3, 4, 13, 14, 10, 10, 1040}.right), item.right);
    EXPECT_EQ(10, item.width);
    // The stored width is raised to 120 before any rule runs. Edge rules use the stored width, so
    // the control comes out 120 wide.
    item.width = 120;
    // Right edges with margin -5: right = client.right-5 and left = right-120 = client.right-125.
    // Bottom edges with -3 then give top = client.bottom-3-10.
    ApplyLayoutRule(item, {LayoutItem::Client(host), LayoutRule::kAlignRight, -5});
    ApplyLayoutRule(item, {LayoutItem::Client(host), LayoutRule::kAlignBottom, -3});
    DialogLayout layout;
    layout.Collect({LayoutItem::Client(host), item, LayoutItem{0, 0, 50, 50, 50, 50, 4242}});
    // Apply moves each collected control to its item's rectangle, in the host's client
    // coordinates.
    layout.Apply(host);
    RECT rect;
    ::GetWindowRect(edit, &rect);
    ::MapWindowPoints(nullptr, host, reinterpret_cast<POINT*>(&rect), 2);
    RECT client;
    ::GetClientRect(host, &client);
    EXPECT_EQ(client.right - 5, rect.right);
    EXPECT_EQ(client.right - 125, rect.left);
    EXPECT_EQ(client.bottom - 3, rect.bottom);
    EXPECT_EQ(client.bottom - 13, rect.top);
    ::DestroyWindow(host);
}

}  // namespace
