/*
 * Builds shared helpers for the user-interface tests: the narrow path of a fixture's .info
 * description, a screenshot folder under the build output, a RowSet holding packet rows of every
 * kind, an independent layout measure of an element's page, and small geometry and tag lookups.
 * RowSet's constructor first sets its own checked and queued state, then passes every row it
 * builds the addresses of that state (and of its handler, for downloading rows). Each case is
 * built twice, collapsed and expanded, followed by one header case.
 */
#include "ui_test_support.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "base/strings.h"
#include "dlg_install.h"
#include "testsupport.h"

namespace uitest {

std::string InfoPath(const std::string& full_name) {
    return testsupport::Ansi(testsupport::FixturePath("ui/" + full_name + ".info"));
}


std::wstring ScreenshotPath(const std::wstring& file_name) {
    std::wstring dir = testsupport::BinaryPath("ui_screenshots");
    // The result is not checked: the call fails when the folder already exists from an earlier
    // run, and the path is returned either way.
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir + L"\\" + file_name;
}

RowSet::RowSet() {
    const std::string& key = PublicKey();
    auto update = [&](const char* full, bool is_update, int delta) {
        return boost::shared_ptr<IHtmlInfoSource>(
            new client_update_packet_info(InfoPath(full), key, is_update, delta, &checked, &queued));
    };
    auto fresh = [&](const char* full) {
        return boost::shared_ptr<IHtmlInfoSource>(new client_new_install_packet_info(InfoPath(full), key, &checked, &queued));
    };
    // Builds the same kind of row as fresh, but typed as client_packet_info, which is what the
    // waiting and downloading rows wrap.
    auto packet = [&](const char* full) {
        return boost::shared_ptr<client_packet_info>(new client_new_install_packet_info(InfoPath(full), key, &checked, &queued));
    };
    auto downloading = [&](const char* full, int state, int percent, bool installed) {
        DownloadStateRecord r;
        r.name = full;
        r.state = state;
        r.percent = percent;
        r.msi_path = testsupport::Ansi(ServiceTempFolder() + L"x.msi");
        // installed is set after construction, since the record carries no such field.
        auto* row = new client_downloading_packet_info(r, &handler, packet(full));
        row->installed = installed;
        return boost::shared_ptr<IHtmlInfoSource>(row);
    };
    // Set before the rows are built, so the cases named "checked" use citymap and those named
    // "queued" use addons.
    checked.SetChecked("citymap-2023.2", true);
    queued.insert("addons-0.9");
    // Per pass: 9 cases plus 7 downloading states plus 1 = 17; twice gives 34, and the header
    // makes 35. The " expanded" suffix keeps the names distinct.
    for (bool expanded : {false, true}) {
        std::string sfx = expanded ? " expanded" : "";
        cases.push_back({"update with delta" + sfx, update("viewer-2.0", true, 734003), expanded});
        cases.push_back({"update whole, checked" + sfx, update("citymap-2023.2", true, 0), expanded});
        cases.push_back({"installed, no update" + sfx, update("viewer-2.0", false, 0), expanded});
        cases.push_back({"update queued" + sfx, update("addons-0.9", true, 0), expanded});
        cases.push_back({"new packet" + sfx, fresh("viewer-2.0"), expanded});
        cases.push_back({"new packet checked, long title" + sfx, fresh("citymap-2023.2"), expanded});
        cases.push_back({"new packet queued" + sfx, fresh("addons-0.9"), expanded});
        cases.push_back({"new packet, hostile texts" + sfx, fresh("hostile-1.0"), expanded});
        cases.push_back({"waiting download" + sfx,
                         boost::shared_ptr<IHtmlInfoSource>(new client_download_screen_packet_info(packet("viewer-2.0"))),
                         expanded});
        for (int state = 0; state <= 6; ++state)
            cases.push_back({"downloading state " + std::to_string(state) + sfx, downloading("citymap-2023.2", state, 42, false),
                             expanded});
        cases.push_back({"downloading, installed by hand" + sfx, downloading("viewer-2.0", 5, 0, true), expanded});
    }
    // Added once, after the loop, and never expanded.
    cases.push_back({"header", boost::shared_ptr<IHtmlInfoSource>(new client_packets_header(L"Программы")), false});
}

SIZE MeasuredInAViewOfItsOwn(const ElementHTMLite& element, int width) {
    std::wstring page = base::Utf8ToWide(element.GetRoot().GetOuterHtmlUtf8());
    while (!page.empty() && page.back() == L'\0') page.pop_back();
    htmlkit::View view;
    view.SetMediaType("screen");
    view.LoadHtml(page.c_str(), page.size(), L"");
    view.Measure(width, 0);
    return SIZE{view.ContentWidth(), view.ContentHeight()};
}

// Integer division truncates: left 10, right 15 gives x 12.
POINT Centre(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

htmlkit::Element FindTag(const htmlkit::Element& root, const wchar_t* tag) {
    htmlkit::Element found;
    root.Visit([&](const htmlkit::Element& e) {
        if (e.GetTagName() == tag) {
            found = e;
            return true;
        }
        return false;
    });
    // With no match, the default-constructed element is returned.
    return found;
}

}  // namespace uitest
