// Measures and paints 500 packet rows at 600 px, as a list of 500 packets does when it fills
// and when it scrolls through all of them. Prints the time per row of each step.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "element_htmlite.h"
#include "packet_rows.h"
#include "ui_test_support.h"

namespace {

double Now() {
    static LARGE_INTEGER freq = [] { LARGE_INTEGER f; QueryPerformanceFrequency(&f); return f; }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) / double(freq.QuadPart);
}

}  // namespace

int wmain() {
    // The fixtures are found the way the tests find them.
    if (!std::getenv("ORVAN_FIXTURES")) _putenv("ORVAN_FIXTURES=" ORVAN_SOURCE_TREE "/tests/fixtures");
    const int kRows = 500, kWidth = 600;
    uitest::RowSet rows;
    std::vector<const uitest::RowSet::Case*> pick;
    for (const auto& c : rows.cases) pick.push_back(&c);

    std::vector<std::wstring> pages;
    for (int i = 0; i < kRows; ++i) {
        const auto* c = pick[size_t(i) % pick.size()];
        pages.push_back(c->row->GetHtml(i % 25 == 0));  // one row in 25 is the expanded one
    }

    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<ElementHTMLite>> elements;
        std::vector<int> heights;
        double t0 = Now();
        for (const auto& p : pages) {
            elements.emplace_back(new ElementHTMLite("screen"));
            elements.back()->LoadHtml(p);
            SIZE s = {0, 0};
            elements.back()->MeasureAtWidth(s, kWidth);
            heights.push_back(s.cy + 5);
        }
        double t1 = Now();
        uitest::Dib dib(kWidth, 800, RGB(255, 255, 255));
        double t2 = Now();
        for (int i = 0; i < kRows; ++i) elements[size_t(i)]->Render(dib.dc(), 0, (i * 37) % 700, kWidth, heights[size_t(i)]);
        GdiFlush();
        double t3 = Now();
        // Painting again at the same size: the layout is kept.
        for (int i = 0; i < kRows; ++i) elements[size_t(i)]->Render(dib.dc(), 0, (i * 37) % 700, kWidth, heights[size_t(i)]);
        GdiFlush();
        double t4 = Now();
        std::printf("round %d: %d rows at %d px: load+measure %.3f ms/row, first paint %.3f ms/row, repaint %.3f ms/row\n",
                    round + 1, kRows, kWidth, (t1 - t0) * 1000.0 / kRows, (t3 - t2) * 1000.0 / kRows,
                    (t4 - t3) * 1000.0 / kRows);
        std::fflush(stdout);
    }
    return 0;
}
