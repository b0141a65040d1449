/*
 * Builds an owner-drawn list of packet rows whose items draw themselves as HTML pages.
 * PacketsListMaster turns row sources into PresenterInfo records, groups them under header rows by
 * the category key chosen in the grouping combo box, and inserts raw PresenterInfo pointers as the
 * list box's item data. It answers the dialog's measure and draw requests by loading each row's
 * page into an ElementHTMLite, then measuring or rendering it. The subclassed list box passes
 * mouse and cursor messages to the page under the point, offset by the page's rectangle. Page
 * events come back through PacketHtmlPresentation to the row source and to InvalidateRow. Because
 * the list box holds only pointers into presenters_ and headers_, every place that drops
 * presenters empties the list box first.
 */
#include "packet_list.h"

#include <commctrl.h>
#include <windowsx.h>

#include <algorithm>

#include "base/owners.h"

namespace {

// A row's page is drawn this far inside its item, clear of the focus rectangle.
const int kPageInset = 2;

}  // namespace

// --- PacketHtmlPresentation ------------------------------------------------------------------

PacketHtmlPresentation::~PacketHtmlPresentation() { delete element; }

void PacketHtmlPresentation::LoadElement(const std::wstring& html) {
    // Both conditions are needed: while no element exists yet, even an html equal to the recorded
    // one builds a page.
    if (element && html == loaded_html_) return;
    // The new element is built before the old one is deleted, so a constructor that throws leaves
    // the old page and its record in place.
    ElementHTMLite* fresh = new ElementHTMLite("screen");
    delete element;
    element = fresh;
    // The record is cleared before the load and set only after it returns, so a load that throws
    // records no match for a later call.
    loaded_html_.clear();
    element->LoadHtml(html, L"");
    // Routes the page's link, repaint and button events to this presentation's overrides.
    element->SetEventHandler(this);
    loaded_html_ = html;
}

void PacketHtmlPresentation::MeasureRow(RECT& rect, bool expanded) {
    const int width = rect.right - rect.left;
    // Each measurement loads the given html, replacing the page unless it is already loaded, and
    // lays it out at the rectangle's current width.
    auto measure = [&](const std::wstring& html) {
        LoadElement(html);
        SIZE measured = {0, 0};
        element->MeasureAtWidth(measured, width);
        return measured;
    };
    SIZE size = measure(source->GetHtml(expanded));
    // Only an expanded page that would exceed the limit, counting the 5 extra pixels, and that has
    // a description to cut is shortened.
    if (expanded && size.cy + 5 > kMaxRowHeight && source->CutLength() > 0) {
        // The longest cut of the description that fits, found by halving.
        size_t fits = 0, over = source->CutLength();
        // Invariant: a cut of length fits is taken to fit, and one of length over does not. With
        // CutLength 10, mid is 5; if that fits, fits becomes 5 and mid becomes 7, and so on until
        // over is fits + 1. A cut of 0 is never measured in the loop.
        while (over - fits > 1) {
            const size_t mid = fits + (over - fits) / 2;
            if (measure(source->GetCutHtml(mid)).cy + 5 <= kMaxRowHeight) fits = mid;
            else over = mid;
        }
        // Measures again at the chosen cut, because the last page loaded in the loop may have been
        // one that did not fit, and that page is what DrawItem renders.
        size = measure(source->GetCutHtml(fits));
    }
    // Clamps the height, so a measured 300 still gives 255. A cut of 0 that is still too tall is
    // drawn clipped to the item.
    LONG height = std::min<LONG>(size.cy + 5, kMaxRowHeight);
    // With an empty measurement the rectangle keeps the caller's size, which is the 14-pixel
    // height that MeasureItem sets.
    if (size.cx != 0 && height != 0) {
        rect.right = rect.left + size.cx;
        rect.bottom = rect.top + height;
    }
}

// The row may run a modal loop (the manual installation waits in one), whose timer ticks can
// refill the list and destroy this presentation: the row keeps itself alive for the call.
void PacketHtmlPresentation::OnLink(const std::wstring& href) {
    boost::shared_ptr<IHtmlInfoSource> keep = source;
    keep->OnLink(href);
}

// The area is in page coordinates. owner_record is the PresenterInfo that holds this presentation,
// and InvalidateRow shifts the area to where that row's page lies. A null area repaints nothing.
void PacketHtmlPresentation::OnRepaint(const RECT* area) {
    if (master && area) master->InvalidateRow(static_cast<PacketsListMaster::PresenterInfo*>(owner_record), *area);
}

void PacketHtmlPresentation::OnButton(const std::wstring& id) {
    if (id != L"check_button") return;
    // The click toggled the page's box itself: the page no longer is the one loaded, and the next
    // measure loads the row's own again.
    loaded_html_.clear();
    // A local copy of the source keeps the row alive for the call, as in OnLink, even if this
    // presentation is destroyed during it.
    boost::shared_ptr<IHtmlInfoSource> keep = source;
    keep->ToggleChecked();
}

// --- PacketsListMaster -----------------------------------------------------------------------

PacketsListMaster::PacketsListMaster() = default;

PacketsListMaster::~PacketsListMaster() {
    // The list box must not draw or measure rows that are going away.
    if (list_box_ && IsWindow(list_box_->hwnd())) SendMessageW(list_box_->hwnd(), LB_RESETCONTENT, 0, 0);
    // The presenters and headers are released before the control wrappers; the list box wrapper's
    // destructor then removes its subclass.
    selected_.reset();
    headers_.clear();
    presenters_.clear();
    combo_box_.reset();
    list_box_.reset();
}

// Both old wrappers go before new ones are made. Both subclass with the same procedure and id, so
// an old wrapper destroyed after the new one was made would remove the new one's subclass.
void PacketsListMaster::Attach(HWND dialog) {
    parent_ = dialog;
    combo_box_.reset();
    list_box_.reset();
    list_box_.reset(new CUpdatesListBox(this, GetDlgItem(dialog, IDC_PACKET_LIST)));
    combo_box_.reset(new CMetacategoryComboBox(this, GetDlgItem(dialog, IDC_GROUPING_COMBO)));
}

// Matches by source pointer identity with a linear search. It returns an empty pointer when the
// source has no presenter yet.
boost::shared_ptr<PacketsListMaster::PresenterInfo> PacketsListMaster::FindPresenter(
    const boost::shared_ptr<IHtmlInfoSource>& row) const {
    for (const auto& p : presenters_)
        if (p->presentation.source == row) return p;
    return boost::shared_ptr<PresenterInfo>();
}

void PacketsListMaster::Rebuild(const std::vector<boost::shared_ptr<IHtmlInfoSource>>& rows) {
    std::vector<PackageMetaCategory> metas;
    std::vector<boost::shared_ptr<PresenterInfo>> fresh;
    for (const auto& row : rows) {
        // Hidden rows, unless show_hidden is set, get no presenter and add no categories to the
        // grouping combo box.
        if (!show_hidden && IsHiddenRow(*row)) continue;
        std::vector<PackageMetaCategory> own = row->GetCategories();
        metas.insert(metas.end(), own.begin(), own.end());
        // Reusing the presenter of a source already shown keeps its loaded page and its identity,
        // so selected_ can still match it in FillListBox.
        boost::shared_ptr<PresenterInfo> p = FindPresenter(row);
        if (!p) p.reset(new PresenterInfo(this, row));
        fresh.push_back(p);
    }
    // Sorting stably and then removing equal neighbours keeps, for each metaid, the first entry in
    // row order. For example, [b, a(first), a(second)] becomes [a(first), b], so the combo box
    // lists meta-categories by metaid.
    std::stable_sort(metas.begin(), metas.end(),
                     [](const PackageMetaCategory& a, const PackageMetaCategory& b) { return a.metaid < b.metaid; });
    metas.erase(std::unique(metas.begin(), metas.end(),
                            [](const PackageMetaCategory& a, const PackageMetaCategory& b) { return a.metaid == b.metaid; }),
                metas.end());
    // The list box still holds pointers to the old presenters: empty it before they go.
    if (list_box_ && list_box_->hwnd()) SendMessageW(list_box_->hwnd(), LB_RESETCONTENT, 0, 0);
    // After the swap, fresh holds the old presenters, and clearing it destroys those not carried
    // over; this is safe because the list box was emptied above.
    presenters_.swap(fresh);
    fresh.clear();
    // The combo box is filled first, because FillListBox groups by the key the combo box then has
    // selected.
    if (combo_box_) combo_box_->Fill(metas);
    FillListBox();
}

void PacketsListMaster::InsertAt(PresenterInfo* info, int index) {
    // The list box keeps only this raw pointer as the item's data, so presenters_ or headers_ must
    // own the PresenterInfo for as long as it is listed.
    SendMessageW(list_box_->hwnd(), LB_INSERTSTRING, WPARAM(index), reinterpret_cast<LPARAM>(info));
}

void PacketsListMaster::FillListBox() {
    if (!list_box_ || !list_box_->hwnd()) return;
    HWND lb = list_box_->hwnd();
    // Without a combo box the key is empty, and each row's GetCategory decides what that key
    // means.
    std::string key = combo_box_ ? combo_box_->GetSelectedKey() : std::string();
    // Drawing is off while the list is emptied and refilled, and it is invalidated once at the
    // end.
    SendMessageW(lb, WM_SETREDRAW, FALSE, 0);
    SendMessageW(lb, LB_RESETCONTENT, 0, 0);

    // Groups are kept in a map keyed by catid, so they appear in catid order. A row listing
    // several categories is inserted once per group, and its index ends up holding its last
    // position.
    std::map<std::string, std::vector<boost::shared_ptr<PresenterInfo>>> groups;
    for (const auto& p : presenters_) {
        for (const PackageCategory& c : p->presentation.source->GetCategory(key)) {
            std::vector<boost::shared_ptr<PresenterInfo>>& group = groups[c.catid];
            if (group.empty()) {
                // headers_ outlives each fill, so a category keeps one header presenter and page
                // across refills, titled by the first category entry that created it.
                HeaderEntry& h = headers_[c.catid];
                if (!h.header) {
                    h.header.reset(new client_packets_header(c.title));
                    h.presenter.reset(new PresenterInfo(this, h.header));
                }
                group.push_back(h.presenter);
            }
            group.push_back(p);
        }
    }

    int index = 0, selection = -1;
    bool selected_listed = false;
    for (auto& g : groups) {
        // Stable, with the header first: the header's empty key sorts before every row.
        std::stable_sort(g.second.begin() + 1, g.second.end(),
                         [](const boost::shared_ptr<PresenterInfo>& a, const boost::shared_ptr<PresenterInfo>& b) {
                             return a->presentation.source->GetKey() < b->presentation.source->GetKey();
                         });
        for (const auto& p : g.second) {
            if (p == selected_) {
                selection = index;
                selected_listed = true;
            }
            // The index is the item's position in the list box. DrawItem uses it for striping, and
            // OnSelChange and InvalidateRow use it to address the item.
            p->index = index;
            InsertAt(p.get(), index);
            ++index;
        }
    }
    // A selection that is no longer listed is dropped, so that no hidden row stays marked as
    // expanded.
    if (!selected_listed) selected_.reset();
    // A selection of -1 leaves no item selected.
    SendMessageW(lb, LB_SETCURSEL, WPARAM(selection), 0);
    SendMessageW(lb, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(lb, nullptr, TRUE);
}

void PacketsListMaster::MeasureItem(MEASUREITEMSTRUCT* mis) {
    PresenterInfo* info = reinterpret_cast<PresenterInfo*>(mis->itemData);
    if (!info || !list_box_) return;
    RECT rc;
    GetClientRect(list_box_->hwnd(), &rc);
    rc.bottom = 14;
    // Called from inside the list box's insertion: nothing may be thrown through it. A row whose
    // view cannot be made keeps the height 14 and draws as an empty line.
    measured_width_ = rc.right - rc.left;
    try {
        // Only the selected row is measured expanded.
        info->presentation.MeasureRow(rc, selected_.get() == info);
    } catch (...) {
        rc.bottom = rc.top + 14;
    }
    mis->itemHeight = UINT(rc.bottom - rc.top);
    mis->itemWidth = UINT(rc.right - rc.left);
}

void PacketsListMaster::OnListWidth(int width) {
    // Nothing happens while the width is unchanged or before any row has been measured.
    if (!list_box_ || width == measured_width_ || measured_width_ < 0) return;
    HWND lb = list_box_->hwnd();
    SendMessageW(lb, WM_SETREDRAW, FALSE, 0);
    // Each item is measured again through the same path as WM_MEASUREITEM, and its height is then
    // set explicitly.
    for (int i = 0; i < list_box_->Count(); ++i) {
        MEASUREITEMSTRUCT mis = {};
        mis.CtlType = ODT_LISTBOX;
        mis.CtlID = IDC_PACKET_LIST;
        mis.itemID = UINT(i);
        mis.itemData = reinterpret_cast<ULONG_PTR>(list_box_->ItemData(i));
        MeasureItem(&mis);
        SendMessageW(lb, LB_SETITEMHEIGHT, WPARAM(i), LPARAM(mis.itemHeight));
    }
    SendMessageW(lb, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(lb, nullptr, TRUE);
}

void PacketsListMaster::DrawItem(const DRAWITEMSTRUCT* dis) {
    // An itemID of -1 means there is no item to draw.
    if (dis->itemID == UINT(-1)) return;
    PresenterInfo* info = reinterpret_cast<PresenterInfo*>(dis->itemData);
    // Rows alternate by index, with even rows grey and odd rows white. An item without data is
    // painted grey and left empty.
    COLORREF bg = (!info || info->index % 2 == 0) ? RGB(225, 225, 225) : RGB(255, 255, 255);
    base::UniqueBrush brush(CreateSolidBrush(bg));
    FillRect(dis->hDC, &dis->rcItem, brush.get());
    if (!info) return;
    if (selected_.get() == info) DrawFocusRect(dis->hDC, &dis->rcItem);
    RECT r = dis->rcItem;
    // Uses the same 2-pixel inset as PageRect, so mouse coordinates given to the page match where
    // it was drawn.
    InflateRect(&r, -kPageInset, -kPageInset);
    if (info->presentation.element) {
        // The page stays inside its item, also where it was cut to the item's height limit.
        const int saved = SaveDC(dis->hDC);
        IntersectClipRect(dis->hDC, dis->rcItem.left, dis->rcItem.top, dis->rcItem.right, dis->rcItem.bottom);
        SetBkMode(dis->hDC, TRANSPARENT);
        info->presentation.element->Render(dis->hDC, r.left, r.top, r.right - r.left, r.bottom - r.top);
        RestoreDC(dis->hDC, saved);
    }
}

void PacketsListMaster::OnSelChange() {
    HWND lb = list_box_->hwnd();
    int sel = int(SendMessageW(lb, LB_GETCURSEL, 0, 0));
    if (sel == LB_ERR) return;
    PresenterInfo* item = reinterpret_cast<PresenterInfo*>(SendMessageW(lb, LB_GETITEMDATA, WPARAM(sel), 0));
    // The cast LB_ERR guards the error value that the item-data query can return. Clicking the row
    // already selected changes nothing.
    if (!item || item == reinterpret_cast<PresenterInfo*>(LB_ERR) || item == selected_.get()) return;
    // The top index is saved and restored so that deleting and reinserting rows does not scroll
    // the list.
    int top = int(SendMessageW(lb, LB_GETTOPINDEX, 0, 0));
    SendMessageW(lb, WM_SETREDRAW, FALSE, 0);
    PresenterInfo* previous = selected_.get();
    PresenterInfo* low = item;
    PresenterInfo* high = item;
    // The higher row is deleted first so its removal does not shift the lower row's index. For
    // example, with previous row 3 and new row 7, the code deletes 7, deletes 3, inserts at 3 and
    // then inserts at 7.
    if (previous) {
        low = previous->index < item->index ? previous : item;
        high = previous->index < item->index ? item : previous;
    }
    // The selection is set before reinserting, so the measure made during insertion expands the
    // new row and collapses the previous one.
    selected_ = item->shared_from_this();
    // Deleting and inserting again makes the list box measure both rows anew.
    SendMessageW(lb, LB_DELETESTRING, WPARAM(high->index), 0);
    if (low != high) {
        SendMessageW(lb, LB_DELETESTRING, WPARAM(low->index), 0);
        InsertAt(low, low->index);
    }
    InsertAt(high, high->index);
    SendMessageW(lb, LB_SETTOPINDEX, WPARAM(top), 0);
    SendMessageW(lb, LB_SETCURSEL, WPARAM(selected_->index), 0);
    SendMessageW(lb, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(lb, nullptr, TRUE);
}

void PacketsListMaster::InvalidateRow(PresenterInfo* info, RECT r) {
    // A negative index means the row is not listed.
    if (!list_box_ || !info || info->index < 0) return;
    RECT page;
    if (!list_box_->PageRect(info->index, page)) return;
    // Shifts the area from page coordinates to list-box client coordinates.
    OffsetRect(&r, page.left, page.top);
    InvalidateRect(list_box_->hwnd(), &r, TRUE);
}

bool PacketsListMaster::HandleParentMessage(UINT msg, WPARAM wp, LPARAM lp, INT_PTR& result) {
    switch (msg) {
    case WM_MEASUREITEM:
        // Only requests for the packet list are taken, and they are answered with TRUE.
        if (wp != WPARAM(IDC_PACKET_LIST) || !list_box_) return false;
        MeasureItem(reinterpret_cast<MEASUREITEMSTRUCT*>(lp));
        result = TRUE;
        return true;
    case WM_DRAWITEM:
        if (wp != WPARAM(IDC_PACKET_LIST) || !list_box_) return false;
        DrawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lp));
        result = TRUE;
        return true;
    case WM_COMMAND:
        if (LOWORD(wp) == IDC_PACKET_LIST && HIWORD(wp) == LBN_SELCHANGE && list_box_) {
            OnSelChange();
            result = 0;
            return true;
        }
        if (LOWORD(wp) == IDC_GROUPING_COMBO && HIWORD(wp) == CBN_SELCHANGE && combo_box_) {
            combo_box_->OnSelChange();
            result = 0;
            return true;
        }
        return false;
    default:
        return false;
    }
}

namespace {

// The page's own controls take a press of the main button: an enabled button or a link under
// the point. The kit acts on the release only, so without this the list box would select the
// row and capture the mouse on the press while the page handled the release.
bool PressTakenByPage(ElementHTMLite* element, POINT document_point) {
    // Looks for a hit in page coordinates among enabled buttons and links that carry an href. The
    // visitor's return value becomes true at the first hit.
    htmlkit::Element root = element->GetRoot();
    if (!root) return false;
    bool taken = false;
    root.Visit([&](const htmlkit::Element& e) {
        std::wstring tag = e.GetTagName();
        if ((tag == L"button" && !e.IsDisabled()) || (tag == L"a" && e.GetAttribute("href"))) {
            RECT box = e.GetLocation();
            if (PtInRect(&box, document_point)) taken = true;
        }
        return taken;
    });
    return taken;
}

}  // namespace

// --- CUpdatesListBox -------------------------------------------------------------------------

CUpdatesListBox::CUpdatesListBox(PacketsListMaster* master, HWND hwnd) : master(master), hwnd_(hwnd) {
    // Subclass id 1, with this wrapper passed as the reference data that SubclassProc reads.
    if (hwnd_) SetWindowSubclass(hwnd_, &CUpdatesListBox::SubclassProc, 1, reinterpret_cast<DWORD_PTR>(this));
}

CUpdatesListBox::~CUpdatesListBox() {
    // After WM_NCDESTROY, hwnd_ is null and the subclass is already removed.
    if (hwnd_ && IsWindow(hwnd_)) RemoveWindowSubclass(hwnd_, &CUpdatesListBox::SubclassProc, 1);
}

int CUpdatesListBox::Count() const { return hwnd_ ? int(SendMessageW(hwnd_, LB_GETCOUNT, 0, 0)) : 0; }

PacketsListMaster::PresenterInfo* CUpdatesListBox::ItemData(int index) const {
    LRESULT data = SendMessageW(hwnd_, LB_GETITEMDATA, WPARAM(index), 0);
    if (data == LB_ERR) return nullptr;
    return reinterpret_cast<PacketsListMaster::PresenterInfo*>(data);
}

void CUpdatesListBox::SetEmptyText(const std::wstring& text) { empty_text = text; }

LRESULT CALLBACK CUpdatesListBox::SubclassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
    CUpdatesListBox* self = reinterpret_cast<CUpdatesListBox*>(ref);
    // On final destruction the subclass is removed and hwnd_ is cleared, so Count returns 0
    // afterwards and the destructor skips removal.
    if (msg == WM_NCDESTROY) {
        RemoveWindowSubclass(hwnd, &CUpdatesListBox::SubclassProc, 1);
        self->hwnd_ = nullptr;
        return DefSubclassProc(hwnd, msg, wp, lp);
    }
    return self->WindowProc(msg, wp, lp);
}

LRESULT CUpdatesListBox::Default(UINT msg, WPARAM wp, LPARAM lp) { return DefSubclassProc(hwnd_, msg, wp, lp); }

bool CUpdatesListBox::PageRect(int index, RECT& page) const {
    if (SendMessageW(hwnd_, LB_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&page)) == LB_ERR) return false;
    InflateRect(&page, -kPageInset, -kPageInset);
    return true;
}

int CUpdatesListBox::ItemAt(POINT pt) const {
    LRESULT r = SendMessageW(hwnd_, LB_ITEMFROMPOINT, 0, MAKELPARAM(pt.x, pt.y));
    // A nonzero high word means the point lies outside the client area. Otherwise the nearest item
    // is returned even for a point below the last one, hence the rectangle check that follows.
    if (HIWORD(r) != 0) return -1;
    int index = LOWORD(r);
    RECT rc;
    if (SendMessageW(hwnd_, LB_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&rc)) == LB_ERR) return -1;
    return PtInRect(&rc, pt) ? index : -1;
}

LRESULT CUpdatesListBox::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_PAINT:
        // While empty_text is set, only the text is painted, centred in red, and no items are
        // drawn.
        if (!empty_text.empty()) {
            base::PaintDc paint(hwnd_);
            const HDC dc = paint.get();
            RECT rc;
            GetClientRect(hwnd_, &rc);
            {
                base::SelectGuard font(dc, reinterpret_cast<HFONT>(SendMessageW(hwnd_, WM_GETFONT, 0, 0)));
                int old_mode = SetBkMode(dc, TRANSPARENT);
                COLORREF old_color = SetTextColor(dc, RGB(230, 100, 100));
                DrawTextW(dc, empty_text.c_str(), int(empty_text.size()), &rc,
                          DT_SINGLELINE | DT_CENTER | DT_VCENTER | DT_NOPREFIX);
                SetTextColor(dc, old_color);
                SetBkMode(dc, old_mode);
            }
            return 0;
        }
        return Default(msg, wp, lp);
    case WM_ERASEBKGND: {
        int count = Count();
        // With items listed, only the band below the last item is filled, because DrawItem paints
        // each item's own background. Returning 1 reports the erase as done.
        if (count <= 0 || !empty_text.empty()) return Default(msg, wp, lp);
        RECT last, rc;
        GetClientRect(hwnd_, &rc);
        if (SendMessageW(hwnd_, LB_GETITEMRECT, WPARAM(count - 1), reinterpret_cast<LPARAM>(&last)) != LB_ERR &&
            last.bottom < rc.bottom) {
            rc.top = last.bottom;
            FillRect(reinterpret_cast<HDC>(wp), &rc, GetSysColorBrush(COLOR_WINDOW));
        }
        return 1;
    }
    case WM_SETCURSOR:
        if (Count() > 0 && reinterpret_cast<HWND>(wp) == hwnd_ && LOWORD(lp) == HTCLIENT) {
            // WM_SETCURSOR carries no point, so the position of the current message is used
            // instead.
            DWORD pos = GetMessagePos();
            POINT pt = {GET_X_LPARAM(pos), GET_Y_LPARAM(pos)};
            ScreenToClient(hwnd_, &pt);
            int index = ItemAt(pt);
            if (index >= 0) {
                PacketsListMaster::PresenterInfo* info = ItemData(index);
                RECT page;
                if (info && info->presentation.element && PageRect(index, page)) {
                    POINT origin = {page.left, page.top};
                    info->presentation.element->HandleMessage(origin, WM_SETCURSOR, 0, MAKELPARAM(pt.x, pt.y));
                }
                // Over an item the default cursor handling is skipped, whether or not the page set
                // a cursor.
                return TRUE;
            }
        }
        return Default(msg, wp, lp);
    case WM_MOUSEMOVE:
        if (Count() > 0) {
            POINT pt = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
            int index = ItemAt(pt);
            PacketsListMaster::PresenterInfo* info = index >= 0 ? ItemData(index) : nullptr;
            RECT page;
            if (info && info->presentation.element && PageRect(index, page)) {
                POINT origin = {page.left, page.top};
                info->presentation.element->HandleMessage(origin, msg, wp, lp);
            }
        }
        // After the page sees the move, the list box still gets its default processing.
        return Default(msg, wp, lp);
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP: {
        // With no items, clicks are swallowed.
        if (Count() <= 0) return 0;
        POINT pt = {GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
        int index = ItemAt(pt);
        PacketsListMaster::PresenterInfo* info = index >= 0 ? ItemData(index) : nullptr;
        RECT page;
        // Only checkable rows pass clicks to their page.
        if (info && info->presentation.source->IsCheckable() && info->presentation.element && PageRect(index, page)) {
            POINT origin = {page.left, page.top};
            bool handled = info->presentation.element->HandleMessage(origin, msg, 0, lp);
            if (msg == WM_LBUTTONDOWN)
                handled = handled || PressTakenByPage(info->presentation.element, POINT{pt.x - origin.x, pt.y - origin.y});
            // A click the page takes never reaches the list box, so it neither selects the row nor
            // captures the mouse.
            if (handled) return 0;
        }
        return Default(msg, wp, lp);
    }
    case WM_KEYDOWN:
    case WM_KEYUP:
        // Key presses are swallowed, so the keyboard does not move the selection.
        return 0;
    case WM_SIZE: {
        // Default processing runs first, so the list has its new size before the rows are measured
        // again.
        const LRESULT result = Default(msg, wp, lp);
        if (master) master->OnListWidth(LOWORD(lp));
        return result;
    }
    default:
        return Default(msg, wp, lp);
    }
}

// --- CMetacategoryComboBox -------------------------------------------------------------------

void CMetacategoryComboBox::Fill(const std::vector<PackageMetaCategory>& metas) {
    // The previous key is read before the entries are reset, so the same meta-category is selected
    // again after the refill; otherwise the first entry is selected.
    const std::string previous = GetSelectedKey();
    SendMessageW(hwnd_, WM_SETREDRAW, FALSE, 0);
    SendMessageW(hwnd_, CB_RESETCONTENT, 0, 0);
    SendMessageW(hwnd_, CB_SETCURSEL, WPARAM(-1), 0);
    keys.clear();
    if (!metas.empty()) {
        int selection = 0;
        for (const PackageMetaCategory& m : metas) {
            // Entries with a metaid already added are skipped.
            if (std::find(keys.begin(), keys.end(), m.metaid) != keys.end()) continue;
            LRESULT entry = SendMessageW(hwnd_, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(m.title.c_str()));
            // A negative result means the string was not added.
            if (entry < 0) continue;
            SendMessageW(hwnd_, CB_SETITEMDATA, WPARAM(entry), LPARAM(keys.size()));
            keys.push_back(m.metaid);
            if (m.metaid == previous) selection = int(entry);
        }
        SendMessageW(hwnd_, CB_SETCURSEL, WPARAM(selection), 0);
    }
    SendMessageW(hwnd_, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(hwnd_, nullptr, TRUE);
}

std::string CMetacategoryComboBox::GetSelectedKey() const {
    if (!hwnd_) return std::string();
    int sel = int(SendMessageW(hwnd_, CB_GETCURSEL, 0, 0));
    // Returns an empty key when there is no window, no entries or no selection.
    if (keys.empty() || sel < 0 || sel >= int(keys.size())) return std::string();
    return keys[size_t(sel)];
}

void CMetacategoryComboBox::OnSelChange() {
    // Regrouping reuses the existing presenters; nothing is read again.
    if (master) master->FillListBox();
}
