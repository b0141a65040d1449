/*
 * Builds the HTML that each package row of the screens shows, and supplies the grouping categories
 * the rows sort under. Each row type combines the shared page header, a table of checkbox, title,
 * state and size cells, optional details, and the footer. All text taken from package data passes
 * through InertMarkup, which keeps a small set of formatting tags and attributes and turns the
 * rest into plain text. CheckedMaster holds the set of checked package names and tells its
 * listeners about each real change, and rows toggle their names through it. Resource strings used
 * as titles and state texts are loaded once, on first use, into function-level statics.
 */
#include "packet_rows.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cwctype>
#include <iterator>
#include <sstream>

#include "base/strings.h"
#include "dlg_install.h"
#include "resource.h"
#include "text_helpers.h"

const char* const HiddenMetaId = "000000Hidden";

// A row is hidden when any of its meta categories has the hidden id, whatever else it has.
bool IsHiddenRow(IHtmlInfoSource& row) {
    const std::vector<PackageMetaCategory> metas = row.GetCategories();
    return std::any_of(metas.begin(), metas.end(), [](const PackageMetaCategory& m) { return m.metaid == HiddenMetaId; });
}

namespace {

PackageMetaCategory MakeMeta(const char* id, unsigned title) {
    PackageMetaCategory m;
    m.metaid = id;
    m.title = LoadResourceString(title);
    return m;
}

PackageCategory MakeCategory(const char* id, const char* meta, unsigned title) {
    PackageCategory c;
    c.catid = id;
    c.metaid = meta;
    c.title = LoadResourceString(title);
    return c;
}

}  // namespace

const PackageMetaCategory& GetNoGroupingMeta() {
    // Function-level statics load the title once, on first use, and hand every caller the same
    // object.
    static const PackageMetaCategory m = MakeMeta("~~99:NGRP", IDS_GROUPING_NONE);
    return m;
}

const PackageCategory& GetAlphabeticalCategory() {
    static const PackageCategory c = MakeCategory(" -00:ALPH", "~~99:NGRP", IDS_GROUP_ALPHABETICAL);
    return c;
}

// Builds one catch-all category per meta key, with the key folded into the catid so that groups
// from different metas stay apart; the title is loaded once for all keys.
PackageCategory MakeOthersCategoryId(const std::string& key) {
    static const std::wstring title = LoadResourceString(IDS_GROUP_OTHERS);
    PackageCategory c;
    c.catid = "~~99:OTHERS#" + key;
    c.metaid = key;
    c.title = title;
    return c;
}

const PackageMetaCategory& GetDownloadStateMeta() {
    static const PackageMetaCategory m = MakeMeta(" -00:DLSTATE", IDS_GROUPING_DOWNLOAD_STATE);
    return m;
}

const PackageCategory& GetDownloadingCategory() {
    static const PackageCategory c = MakeCategory(" -10:ALPH", " -00:DLSTATE", IDS_GROUP_DOWNLOADING);
    return c;
}

const PackageCategory& GetWaitingCategory() {
    static const PackageCategory c = MakeCategory(" -50:ALPH", " -00:DLSTATE", IDS_GROUP_WAITING);
    return c;
}

// Keeps the package's own categories in their order; an empty result means the package names none
// under that meta.
std::vector<PackageCategory> CategoriesOfMeta(const PackageInfo& info, const std::string& key) {
    std::vector<PackageCategory> result;
    for (const PackageCategory& c : info.categories)
        if (c.metaid == key) result.push_back(c);
    return result;
}

namespace {

bool IsNameChar(wchar_t c) { return iswalnum(c) || c == L'-' || c == L'_' || c == L':'; }

std::wstring Lower(std::wstring s) {
    for (wchar_t& c : s) c = towlower(c);
    return s;
}

bool IsFormattingTag(const std::wstring& name) {
    static const wchar_t* const kTags[] = {L"b",    L"strong", L"i",  L"em", L"u",  L"font", L"span", L"br",
                                           L"p",    L"div",    L"ul", L"ol", L"li", L"h1",   L"h2",   L"h3",
                                           L"small", L"big",   L"sub", L"sup"};
    return std::any_of(std::begin(kTags), std::end(kTags), [&](const wchar_t* t) { return name == t; });
}

bool IsKeptAttribute(const std::wstring& name) {
    return name == L"color" || name == L"face" || name == L"size" || name == L"style" || name == L"align";
}

// One tag of the text from its "<" (or the name after "</"): the name and the kept attributes
// written anew with quoted values; the end is one past its ">" (npos when it has none).
struct ParsedTag {
    std::wstring name;
    std::wstring attributes;
    bool closing = false;
    size_t end = std::wstring::npos;
};

// For example, <font color=red onclick="x"> gives the name font and the attributes color="red";
// onclick is read and then dropped. Characters that cannot start a name, such as the slash in
// <br/>, are passed over.
ParsedTag ParseTag(const std::wstring& text, size_t at) {
    ParsedTag tag;
    size_t p = at + 1;
    if (p < text.size() && text[p] == L'/') {
        tag.closing = true;
        ++p;
    }
    const size_t name_start = p;
    while (p < text.size() && IsNameChar(text[p])) ++p;
    tag.name = Lower(text.substr(name_start, p - name_start));
    while (p < text.size() && text[p] != L'>') {
        if (!IsNameChar(text[p])) {
            ++p;
            continue;
        }
        const size_t attr_start = p;
        while (p < text.size() && IsNameChar(text[p])) ++p;
        const std::wstring attr = Lower(text.substr(attr_start, p - attr_start));
        std::wstring value;
        while (p < text.size() && iswspace(text[p])) ++p;
        if (p < text.size() && text[p] == L'=') {
            ++p;
            while (p < text.size() && iswspace(text[p])) ++p;
            if (p < text.size() && (text[p] == L'"' || text[p] == L'\'')) {
                const wchar_t quote = text[p++];
                const size_t close = text.find(quote, p);
                // A quote that never closes returns with end still at npos, so the caller writes
                // the "<" as text.
                if (close == std::wstring::npos) return tag;  // no end: not a tag
                value = text.substr(p, close - p);
                p = close + 1;
            } else {
                const size_t value_start = p;
                while (p < text.size() && !iswspace(text[p]) && text[p] != L'>') ++p;
                value = text.substr(value_start, p - value_start);
            }
        }
        // An attribute without "=" gets an empty value, so a kept one is written as attr="".
        if (!IsKeptAttribute(attr)) continue;
        std::wstring quoted;
        // The quote and "<" are escaped so a value cannot end its quotes or open a tag in the
        // output.
        for (wchar_t c : value) quoted += c == L'"' ? std::wstring(L"&quot;") : c == L'<' ? std::wstring(L"&lt;") : std::wstring(1, c);
        tag.attributes += L" " + attr + L"=\"" + quoted + L"\"";
    }
    // The end is set only when a ">" was reached, so text that runs out first is no tag.
    if (p < text.size()) tag.end = p + 1;
    return tag;
}

}  // namespace

namespace {

// Tags whose element shows apart from the text around it: dropped, they leave a blank, so that
// the words on either side stay apart.
bool SeparatesText(const std::wstring& name) {
    static const wchar_t* const kTags[] = {L"table", L"caption", L"thead", L"tbody", L"tfoot", L"tr",
                                           L"td",    L"th",      L"hr",    L"blockquote", L"pre", L"dl",
                                           L"dt",    L"dd",      L"h4",    L"h5",    L"h6",   L"center",
                                           L"address", L"option", L"select", L"textarea"};
    return std::any_of(std::begin(kTags), std::end(kTags), [&](const wchar_t* t) { return name == t; });
}

// Where the text goes on after what begins at "<" and is no tag of its own: a comment up to "-->",
// a declaration or processing instruction up to ">"; npos when none begins there or it never ends.
size_t SkipMarkupDeclaration(const std::wstring& text, size_t lt) {
    if (text.compare(lt, 4, L"<!--") == 0) {
        const size_t close = text.find(L"-->", lt + 4);
        return close == std::wstring::npos ? std::wstring::npos : close + 3;
    }
    if (lt + 1 < text.size() && (text[lt + 1] == L'!' || text[lt + 1] == L'?')) {
        const size_t close = text.find(L'>', lt + 2);
        return close == std::wstring::npos ? std::wstring::npos : close + 1;
    }
    return std::wstring::npos;
}

// Where the text goes on after a script's or style sheet's content and its closing tag (from
// content on); the end of the text when it is never closed.
size_t SkipRawContent(const std::wstring& text, size_t content, const std::wstring& name) {
    // The whole text is lowercased so that </SCRIPT> and </script> match alike.
    const std::wstring lowered = Lower(text);
    for (size_t at = lowered.find(L"</" + name, content); at != std::wstring::npos;
         at = lowered.find(L"</" + name, at + 2)) {
        const size_t after = at + 2 + name.size();
        if (after < text.size() && IsNameChar(text[after])) continue;  // "</scripts" closes nothing
        const size_t close = text.find(L'>', after);
        return close == std::wstring::npos ? text.size() : close + 1;
    }
    return text.size();
}

}  // namespace

// For example, "a <b onclick=x>1 < 2</b><a href=y>go</a>" becomes "a <b>1 &lt; 2</b>go". Kept tags
// are written anew with only their kept attributes, closings that match nothing are dropped, and
// tags still open at the end are closed in reverse order.
std::wstring InertMarkup(const std::wstring& text) {
    std::wstring out;
    std::vector<std::wstring> open;
    size_t at = 0;
    while (at < text.size()) {
        const size_t lt = text.find(L'<', at);
        out.append(text, at, lt == std::wstring::npos ? std::wstring::npos : lt - at);
        if (lt == std::wstring::npos) break;
        const size_t declaration_end = SkipMarkupDeclaration(text, lt);
        if (declaration_end != std::wstring::npos) {
            at = declaration_end;  // a comment or declaration shows nothing
            continue;
        }
        const ParsedTag tag = ParseTag(text, lt);
        // The name must start with a letter, so "<3" and "< 2" stay text.
        if (tag.end == std::wstring::npos || tag.name.empty() || !iswalpha(tag.name[0])) {
            // No tag ("1 < 2", "<3", an opening never closed): the character as written.
            out += L"&lt;";
            at = lt + 1;
            continue;
        }
        at = tag.end;
        if (!IsFormattingTag(tag.name)) {
            // A link, a button, a picture, a cell's end: the tag goes and its text stays, so nothing
            // in the text can act or leave its cell; of a script or style sheet nothing stays.
            if (!tag.closing && (tag.name == L"script" || tag.name == L"style")) at = SkipRawContent(text, at, tag.name);
            else if (SeparatesText(tag.name) && !out.empty() && !iswspace(out.back())) out += L' ';
            continue;
        }
        if (!tag.closing) {
            out += L"<" + tag.name + tag.attributes + L">";
            // br has no closing tag, so it never goes on the stack.
            if (tag.name != L"br") open.push_back(tag.name);
            continue;
        }
        const auto opened = std::find(open.rbegin(), open.rend(), tag.name);
        if (opened == open.rend()) continue;
        // Closing an outer tag closes what was opened inside it first.
        for (size_t n = static_cast<size_t>(opened - open.rbegin()) + 1; n > 0; --n) {
            out += L"</" + open.back() + L">";
            open.pop_back();
        }
    }
    while (!open.empty()) {
        out += L"</" + open.back() + L">";
        open.pop_back();
    }
    return out;
}

const std::wstring kGreyColor = L"#9B9B9B";
const std::wstring kRedColor = L"#FF0000";
const std::wstring kBlueColor = L"#0000FF";

namespace {

// Sizes are never negative in a sound description; a negative one shows as 0 rather than as a
// huge number.
void AppendSize(std::wostringstream& s, int64_t value) { s << FormatByteSize(static_cast<uint64_t>(std::max<int64_t>(0, value))); }

// The text's first chars characters, cut back to a word's end where there is one, and an
// ellipsis; the whole text when it is no longer.
std::wstring CutText(const std::wstring& text, size_t chars) {
    // For example, with chars 40, a cut whose last blank is at 25 ends at 25; a blank at 15 or
    // none keeps all 40 characters. Either way the ellipsis follows.
    if (chars >= text.size()) return text;
    std::wstring cut = text.substr(0, chars);
    const size_t blank = cut.find_last_of(L" \t\r\n");
    if (blank != std::wstring::npos && blank > chars / 2) cut.resize(blank);
    return cut + L"\u2026";
}

void AppendDetails(std::wostringstream& s, const PackageInfo& info, int colspan, size_t detail_chars) {
    // The description is cut before InertMarkup, so a tag the cut splits becomes text and a tag it
    // leaves open is closed.
    s << L"<tr><td align=left valign=top colspan=" << colspan << L">"
      << L"<i>" << InertMarkup(CutText(base::Utf8ToWide(info.description), detail_chars)) << L"</i>" << L"<br>"
      << LoadResourceString(IDS_ROW_AUTHOR) << L": " << InertMarkup(base::Utf8ToWide(info.author)) << L"<br>";
    if (info.has_issue_date)
        s << LoadResourceString(IDS_ROW_ISSUE_DATE) << L": " << InertMarkup(base::Utf8ToWide(info.issue_date)) << L"<br>";
    s << L"</td></tr>";
}

// The checkbox cell up to the attributes that depend on the row.
void AppendCheckboxOpening(std::wostringstream& s, bool expanded) {
    s << L"<table width=100%><tr><td align=center valign=top";
    if (expanded) s << L" rowspan=2";
    s << L">";
    // The button tag is left open: callers append checked and disabled and then close it.
    s << L"<button type='checkbox' style='text-decoration:none; cursor:default; white-space:nowrap;'id=check_button ";
}

bool IsQueued(const std::set<std::string>* queued, const std::string& name) { return queued && queued->count(name) != 0; }

}  // namespace

void CheckedMaster::SetChecked(const std::string& name, bool is_checked) {
    // insert's second member and erase's count tell whether the set really changed, so checking a
    // name twice notifies only once.
    bool changed = is_checked ? checked.insert(name).second : checked.erase(name) != 0;
    if (changed) NotifyListeners();
}

void CheckedMaster::NotifyListeners() {
    // Listeners are called from a copy, so one may add or remove listeners while it is notified.
    std::set<INotifyListener*> copy = listeners;
    for (INotifyListener* l : copy) l->OnCheckedChanged();
}

const std::wstring& HtmlPageHeader() {
    static std::wstring header;
    // The header is built once and cached; every later call returns the same string.
    if (!header.empty()) return header;
    std::wstring face = L"Tahoma";
    long size = 11;
    // 500 bytes: the structure without the padded-border field, which every version accepts.
    alignas(NONCLIENTMETRICSW) unsigned char buffer[sizeof(NONCLIENTMETRICSW) > 500 ? sizeof(NONCLIENTMETRICSW) : 500] = {};
    NONCLIENTMETRICSW* metrics = reinterpret_cast<NONCLIENTMETRICSW*>(buffer);
    // The size is fixed at 500 while the buffer holds at least that many bytes, so the call never
    // writes past the buffer.
    metrics->cbSize = 500;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, 500, metrics, 0)) {
        face = metrics->lfMessageFont.lfFaceName;
        // lfHeight is often negative, meaning the character height, so its absolute value is used
        // as the pixel size. Tahoma at 11 stays when the call fails.
        size = std::labs(metrics->lfMessageFont.lfHeight);
    }
    std::wostringstream s;
    s << L"<html><head><style>" << L"html {background-color: transparent; overflow:hidden;font-family:" << face
      << L";font-size:" << size << L"px;}"
      << L"body {margin-top:0px; margin-bottom:0px; margin-left:5px; margin-right:5px;}" << L"</style></head>" << L"<body>";
    header = s.str();
    return header;
}

std::wstring HtmlPageFooter() { return L"</body></html>"; }

const std::wstring& DownloadStateText(int state) {
    static const std::vector<std::wstring> texts = {
        LoadResourceString(IDS_STATE_PREPARE),        LoadResourceString(IDS_STATE_DOWNLOAD),
        LoadResourceString(IDS_STATE_INSTALL),        LoadResourceString(IDS_STATE_COMPLETE),
        LoadResourceString(IDS_STATE_DOWNLOAD_ERROR), LoadResourceString(IDS_STATE_INSTALL_ERROR),
        LoadResourceString(IDS_STATE_DELTA_ERROR),
    };
    static const std::wstring empty;
    // States index the list in order, 0 to 6; any other state gives an empty text.
    return state >= 0 && state < int(texts.size()) ? texts[size_t(state)] : empty;
}

client_packet_info::client_packet_info(const std::string& info_path, const std::string& public_key)
    : file_(info_path, public_key, true) {}

// The description's length in wide characters, the unit that CutText counts.
size_t client_packet_info::CutLength() { return base::Utf8ToWide(GetInfo().description).size(); }

std::vector<PackageMetaCategory> client_packet_info::GetCategories() {
    std::vector<PackageMetaCategory> result = GetInfo().meta_categories;
    // Every row offers the no-grouping meta besides its own.
    result.push_back(GetNoGroupingMeta());
    return result;
}

std::vector<PackageCategory> client_packet_info::GetCategory(const std::string& key) {
    std::vector<PackageCategory> result = CategoriesOfMeta(GetInfo(), key);
    // A key the package names no category for still gets one: alphabetical for no grouping,
    // otherwise the others category for that key.
    if (!result.empty()) return result;
    if (key == GetNoGroupingMeta().metaid) result.push_back(GetAlphabeticalCategory());
    else result.push_back(MakeOthersCategoryId(key));
    return result;
}

std::vector<PackageMetaCategory> client_download_screen_packet_info::GetCategories() {
    // The download-state meta comes first, ahead of the packet's own metas.
    std::vector<PackageMetaCategory> result(1, GetDownloadStateMeta());
    std::vector<PackageMetaCategory> own = packet->GetCategories();
    result.insert(result.end(), own.begin(), own.end());
    return result;
}

std::vector<PackageCategory> client_download_screen_packet_info::GetDownloadScreenCategory(const std::string& key,
                                                                                          bool downloading) {
    if (key == GetDownloadStateMeta().metaid)
        return std::vector<PackageCategory>(1, downloading ? GetDownloadingCategory() : GetWaitingCategory());
    return packet->GetCategory(key);
}

bool client_downloading_packet_info::OffersReinstall() const {
    // A reinstall is offered only for state 5 with an installer at a path the service treats as
    // temporary.
    return status_record.state == 5 && IsServiceTempInstaller(base::AnsiToWide(status_record.msi_path));
}

void client_downloading_packet_info::OnLink(const std::wstring& href) {
    if (href != L"reinstall" || !OffersReinstall() || !reinstaller) return;
    reinstaller->RunManualInstall(base::AnsiToWide(status_record.msi_path));
    try {
        // A reinstall that took marks the row installed, so BuildHtml shows state 3 from then on.
        // Every kind of exception is caught here.
        if (reinstaller->IsPacketInstalled(status_record.name)) installed = true;
    } catch (...) {
        // A service that cannot answer leaves the row as it was; the next status tells the state.
    }
}

client_update_packet_info::client_update_packet_info(const std::string& info_path, const std::string& public_key,
                                                     bool is_update, int32_t delta_size, CheckedMaster* checked_master,
                                                     const std::set<std::string>* queued_names)
    : client_packet_info(info_path, public_key), is_update(is_update), delta_size(delta_size),
      checked_master(checked_master), queued_names(queued_names) {}

std::wstring client_update_packet_info::GetRowHtml(bool expanded, bool box_locked, size_t detail_chars) {
    const PackageInfo& info = GetInfo();
    const std::string& name = GetFullName();
    std::wostringstream s;
    s << HtmlPageHeader();
    AppendCheckboxOpening(s, expanded);
    bool queued = false;
    if (is_update) {
        queued = IsQueued(queued_names, name);
        // A queued package is shown checked and locked whatever its checked state is.
        if (queued || (checked_master && checked_master->IsChecked(name))) s << L"checked=true";
        if (queued || box_locked) s << L" disabled=true";
    } else {
        // A row without an update keeps its box locked and unchecked.
        s << L"disabled=true";
    }
    s << L">&nbsp;</button></td>" << L"<td align=left valign=top width=100%>" << InertMarkup(info.title);
    if (queued) s << L" " << LoadResourceString(IDS_ROW_UPDATING);
    s << L"</td>" << L"<td width=100 align=right valign=top>";
    if (!is_update) s << L"<font color='" << kGreyColor << L"'>" << LoadResourceString(IDS_ROW_NO_UPDATES) << L"</font>";
    else if (delta_size != 0) AppendSize(s, delta_size);
    else { s << LoadResourceString(IDS_ROW_UP_TO); AppendSize(s, info.data_size); }
    s << L"</td></tr>";
    // The checkbox cell spans both rows, so the details row needs only the two cells beside it.
    if (expanded) AppendDetails(s, info, 2, detail_chars);
    s << L"</table>";
    s << HtmlPageFooter();
    return s.str();
}

void client_update_packet_info::ToggleChecked() {
    // The flip goes through the master, which notifies listeners only because the state changes.
    if (checked_master) checked_master->SetChecked(GetFullName(), !checked_master->IsChecked(GetFullName()));
}

client_new_install_packet_info::client_new_install_packet_info(const std::string& info_path,
                                                               const std::string& public_key,
                                                               CheckedMaster* checked_master,
                                                               const std::set<std::string>* queued_names)
    : client_packet_info(info_path, public_key), checked_master(checked_master), queued_names(queued_names) {}

std::wstring client_new_install_packet_info::GetRowHtml(bool expanded, bool box_locked, size_t detail_chars) {
    const PackageInfo& info = GetInfo();
    const std::string& name = GetFullName();
    std::wostringstream s;
    s << HtmlPageHeader();
    AppendCheckboxOpening(s, expanded);
    bool queued = IsQueued(queued_names, name);
    if (queued || (checked_master && checked_master->IsChecked(name))) s << L"checked=true";
    if (queued || box_locked) s << L" disabled=true";
    s << L">&nbsp;</button></td>" << L"<td align=left valign=top width=100%>" << InertMarkup(info.title);
    if (queued) s << L" " << LoadResourceString(IDS_ROW_UPDATING);
    s << L"</td><td width=100 align=right>";
    AppendSize(s, info.data_size);
    s << L"</td></tr>";
    if (expanded) AppendDetails(s, info, 2, detail_chars);
    s << L"</table>";
    s << HtmlPageFooter();
    return s.str();
}

void client_new_install_packet_info::ToggleChecked() {
    if (checked_master) checked_master->SetChecked(GetFullName(), !checked_master->IsChecked(GetFullName()));
}

std::wstring client_downloading_packet_info::BuildHtml(bool expanded, size_t detail_chars) {
    const PackageInfo& info = packet->GetInfo();
    // A row marked installed shows as complete whatever state the last status record held.
    int state = installed ? 3 : status_record.state;
    bool done = state == 3;
    bool failed = state == 4 || state == 5 || state == 6;
    std::wostringstream s;
    s << HtmlPageHeader();
    s << L"<table width=100%><tr><td align=left valign=top width=100%>" << InertMarkup(info.title) << L"</td><td align=right valign=top>";
    if (failed) s << L"<font color='" << kRedColor << L"'>";
    else if (done) s << L"<font color='" << kBlueColor << L"'>";
    s << DownloadStateText(state);
    // The reinstall link replaces the plain failure text only when the handler can install; the
    // percentage is shown only in state 1.
    if (state == 5 && OffersReinstall() && install_handler && install_handler->CanInstall())
        s << LoadResourceString(IDS_ROW_REINSTALL_LINK);
    else if (state == 1) s << L"&nbsp;(" << status_record.percent << L"%)";
    if (failed || done) s << L"</font>";
    s << L"</td><td width=100 align=right valign=top>";
    AppendSize(s, info.data_size);
    s << L"</td></tr>";
    // This row has no checkbox cell, so the details span all three columns.
    if (expanded) AppendDetails(s, info, 3, detail_chars);
    s << L"</table>";
    s << HtmlPageFooter();
    return s.str();
}

std::wstring client_packets_header::GetHtml(bool) {
    std::wostringstream s;
    s << HtmlPageHeader() << L"<b>" << InertMarkup(title) << L"</b>" << HtmlPageFooter();
    return s.str();
}

const std::wstring& client_packets_header::GetKey() {
    // A static empty string lets a reference be returned that outlives the call.
    static const std::wstring empty;
    return empty;
}
