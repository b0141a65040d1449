// The list model of one packet screen: an owner-drawn list box whose rows draw themselves as
// HTML, grouped under the grouping chosen in a combo box, one header row above each group and
// one selected row shown expanded.
#pragma once

#include <windows.h>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "element_htmlite.h"
#include "packet_rows.h"

class PacketsListMaster;

// Control ids of every packet list.
const int IDC_PACKET_LIST = 1012;
const int IDC_GROUPING_COMBO = 1002;
// The tallest item a list box holds on Windows (Wine does not enforce it): an expanded row whose
// page would be taller shows its description cut, ending with an ellipsis.
const int kMaxRowHeight = 255;

// One row shown in a list: its HTML view, loaded and measured on demand, and the view's events
// turned into row operations.
class PacketHtmlPresentation : public IElementHTMLiteEventHandler, private boost::noncopyable {
public:
    PacketHtmlPresentation(PacketsListMaster* master, const boost::shared_ptr<IHtmlInfoSource>& source, void* owner_record)
        : master(master), source(source), owner_record(owner_record) {}
    ~PacketHtmlPresentation();

    // Builds and loads the row's page and sets the rectangle's size to what it measures at the
    // rectangle's width (plus 5 pixels of height, at most kMaxRowHeight: an expanded page loses
    // as much of its description as it must); an empty measurement leaves it alone.
    void MeasureRow(RECT& rect, bool expanded);
    // Loads html unless it is the page already loaded: a refill or a new width measures every row
    // again, and a page made anew would drop a click on the old one still waiting in the queue.
    void LoadElement(const std::wstring& html);

    void OnLink(const std::wstring& href) override;
    void OnRepaint(const RECT* area) override;
    void OnClick() override {}
    void OnButton(const std::wstring& id) override;
    void OnScroll(int, int, bool) override {}

    PacketsListMaster* master;
    boost::shared_ptr<IHtmlInfoSource> source;
    void* owner_record;  // the PacketsListMaster::PresenterInfo that holds this presentation
    ElementHTMLite* element = nullptr;

private:
    std::wstring loaded_html_;  // what element shows
};

class CUpdatesListBox;
class CMetacategoryComboBox;

class PacketsListMaster : private boost::noncopyable {
public:
    struct PresenterInfo : public boost::enable_shared_from_this<PresenterInfo> {
        PresenterInfo(PacketsListMaster* master, const boost::shared_ptr<IHtmlInfoSource>& row)
            : presentation(master, row, this) {}
        PacketHtmlPresentation presentation;
        int index = -1;
    };
    struct HeaderEntry {
        boost::shared_ptr<client_packets_header> header;
        boost::shared_ptr<PresenterInfo> presenter;
    };

    PacketsListMaster();
    ~PacketsListMaster();

    // Takes over the dialog's controls 1012 (list) and 1002 (grouping).
    void Attach(HWND dialog);
    void Rebuild(const std::vector<boost::shared_ptr<IHtmlInfoSource>>& rows);
    void FillListBox();

    void MeasureItem(MEASUREITEMSTRUCT* mis);
    void DrawItem(const DRAWITEMSTRUCT* dis);
    // The list box's width has changed: every row is measured again at the new width, so that
    // wrapped lines are neither cut nor followed by empty bands.
    void OnListWidth(int width);
    void OnSelChange();
    void InvalidateRow(PresenterInfo* info, RECT r);

    // The dialog hands every message here first: owner-draw requests and selection changes of
    // the two controls are the model's (the dialog reflects them). True when handled.
    bool HandleParentMessage(UINT msg, WPARAM wp, LPARAM lp, INT_PTR& result);

    CUpdatesListBox* list_box() const { return list_box_.get(); }
    CMetacategoryComboBox* combo_box() const { return combo_box_.get(); }
    const std::vector<boost::shared_ptr<PresenterInfo>>& presenters() const { return presenters_; }
    const boost::shared_ptr<PresenterInfo>& selected() const { return selected_; }
    const std::map<std::string, HeaderEntry>& headers() const { return headers_; }

    bool show_hidden = false;

private:
    boost::shared_ptr<PresenterInfo> FindPresenter(const boost::shared_ptr<IHtmlInfoSource>& row) const;
    void InsertAt(PresenterInfo* info, int index);

    std::unique_ptr<CUpdatesListBox> list_box_;
    std::unique_ptr<CMetacategoryComboBox> combo_box_;
    HWND parent_ = nullptr;
    std::vector<boost::shared_ptr<PresenterInfo>> presenters_;
    std::map<std::string, HeaderEntry> headers_;
    boost::shared_ptr<PresenterInfo> selected_;
    int measured_width_ = -1;  // the list box's width at the last measure
};

// The owner-drawn list box (control 1012): its items carry PresenterInfo pointers as data.
class CUpdatesListBox : private boost::noncopyable {
public:
    CUpdatesListBox(PacketsListMaster* master, HWND hwnd);
    ~CUpdatesListBox();
    HWND hwnd() const { return hwnd_; }
    int Count() const;
    PacketsListMaster::PresenterInfo* ItemData(int index) const;
    // Where the row's page lies in the list now, for the mouse and for repaints: taken from the
    // list itself, not from the last paint, which a row that moved (a row above expanded, a new
    // width) has not had yet. False for no such row.
    bool PageRect(int index, RECT& page) const;
    // While not empty the list shows only this text.
    void SetEmptyText(const std::wstring& text);

    PacketsListMaster* master;
    std::wstring empty_text;

private:
    static LRESULT CALLBACK SubclassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR id, DWORD_PTR ref);
    LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp);
    // The item under a client point and whether the point is inside it; -1 when none.
    int ItemAt(POINT pt) const;
    LRESULT Default(UINT msg, WPARAM wp, LPARAM lp);

    HWND hwnd_;
};

// The grouping combo box (control 1002): one entry per meta-category, in the order given.
class CMetacategoryComboBox : private boost::noncopyable {
public:
    CMetacategoryComboBox(PacketsListMaster* master, HWND hwnd) : master(master), hwnd_(hwnd) {}
    HWND hwnd() const { return hwnd_; }
    void Fill(const std::vector<PackageMetaCategory>& metas);
    std::string GetSelectedKey() const;
    void OnSelChange();

    PacketsListMaster* master;
    std::vector<std::string> keys;

private:
    HWND hwnd_;
};
