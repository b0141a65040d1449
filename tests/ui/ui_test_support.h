// Helpers of the user-interface tests: packet rows from the fixture descriptions, a 32-bit DIB
// to render into, message pumping and pictures saved for a person to look at.
#pragma once

#include <windows.h>

#include <boost/shared_ptr.hpp>

#include <set>
#include <string>
#include <vector>

#include "element_htmlite.h"
#include "packet_rows.h"
#include "dib.h"
#include "testsupport.h"

namespace uitest {

// "tests/fixtures/ui/<name>.info" as a narrow path, and the test public key.
std::string InfoPath(const std::string& full_name);
inline const std::string& PublicKey() { return testsupport::TestPublicKey(); }
using testsupport::PumpMessages;

using testsupport::Dib;


// The folder for pictures a person looks at after the run: <build>/ui_screenshots.
std::wstring ScreenshotPath(const std::wstring& file_name);

// Records what reaches an element's owner, in order ("click", "link:<href>", "button:<id>",
// "repaint", "scroll"); hook, when set, runs after each recorded queued event.
class Recorder : public IElementHTMLiteEventHandler {
public:
    void OnLink(const std::wstring& href) override { Add(L"link:" + href); }
    void OnRepaint(const RECT* area) override {
        repaints.push_back(*area);
        immediate.push_back(L"repaint");
    }
    void OnClick() override { Add(L"click"); }
    void OnButton(const std::wstring& id) override { Add(L"button:" + id); }
    void OnScroll(int, int, bool) override { immediate.push_back(L"scroll"); }

    std::vector<std::wstring> events;     // queued deliveries
    std::vector<std::wstring> immediate;  // deliveries inside the kit call
    std::vector<RECT> repaints;
    void (*hook)(Recorder* self, const std::wstring& event) = nullptr;
    void* context = nullptr;

private:
    void Add(const std::wstring& e) {
        events.push_back(e);
        if (hook) hook(this, e);
    }
};

// Rows of every kind the lists show, built from the fixture descriptions.
struct RowSet {
    CheckedMaster checked;
    std::set<std::string> queued;
    struct Handler : ICanInstallHandler {
        bool can = true;
        bool CanInstall() override { return can; }
    } handler;
    struct Case {
        std::string name;
        boost::shared_ptr<IHtmlInfoSource> row;
        bool expanded;
    };
    std::vector<Case> cases;
    RowSet();
};

// The size of the element's page laid out at width the long way round: written out, parsed into
// a view of its own and laid out there once. What the element's own measure must come to, in
// whatever font the machine draws the page.
SIZE MeasuredInAViewOfItsOwn(const ElementHTMLite& element, int width);

// Centre of an element's box.
POINT Centre(const RECT& r);
// The first element with the tag under root.
htmlkit::Element FindTag(const htmlkit::Element& root, const wchar_t* tag);

}  // namespace uitest
