// Rows of the packet lists and the HTML page each of them shows. Texts of the packet
// descriptions go into the pages as they are, without escaping: the view must cope.
#pragma once

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "info_file.h"

// The one set of checked packets (full names) of the main view, shared by all screens.
class CheckedMaster {
public:
    class INotifyListener {
    public:
        virtual void OnCheckedChanged() = 0;

    protected:
        ~INotifyListener() = default;
    };

    bool IsChecked(const std::string& name) const { return checked.count(name) != 0; }
    // Notifies the listeners only when the set changed.
    void SetChecked(const std::string& name, bool is_checked);
    void NotifyListeners();

    std::set<INotifyListener*> listeners;
    std::set<std::string> checked;
};

class IHtmlInfoSource {
public:
    virtual ~IHtmlInfoSource() = default;
    // A complete page; expanded for the selected row.
    virtual std::wstring GetHtml(bool expanded) = 0;
    // The expanded page with the description cut to its first chars characters and an ellipsis,
    // for a list item too tall otherwise; rows with nothing to cut give their expanded page.
    virtual std::wstring GetCutHtml(size_t chars) {
        (void)chars;
        return GetHtml(true);
    }
    // How many characters of the description GetCutHtml can cut (0: nothing).
    virtual size_t CutLength() { return 0; }
    virtual void ToggleChecked() {}
    virtual void OnLink(const std::wstring& href) { (void)href; }
    virtual bool IsCheckable() = 0;
    // The groupings this row offers, and the groups it belongs to under one of them (by the
    // grouping's meta-category id).
    virtual std::vector<PackageMetaCategory> GetCategories() = 0;
    virtual std::vector<PackageCategory> GetCategory(const std::string& key) = 0;
    virtual const std::wstring& GetKey() = 0;
};

// Groupings and groups the user interface adds to the server's. Their ids begin with a blank or
// with "~~" so that, compared as bytes, they sort before or after every id of the server.
const PackageMetaCategory& GetNoGroupingMeta();
const PackageCategory& GetAlphabeticalCategory();
PackageCategory MakeOthersCategoryId(const std::string& key);
const PackageMetaCategory& GetDownloadStateMeta();
const PackageCategory& GetDownloadingCategory();
const PackageCategory& GetWaitingCategory();
// Rows of this meta-category appear only in lists that show hidden rows (the downloads list).
extern const char* const HiddenMetaId;
bool IsHiddenRow(IHtmlInfoSource& row);
// The description's categories of one meta-category, in their stored order.
std::vector<PackageCategory> CategoriesOfMeta(const PackageInfo& info, const std::string& key);

// Common base of the packet rows: one verified packet description.
class client_packet_info : public IHtmlInfoSource {
public:
    // Reads and verifies the description; throws what the reader throws.
    client_packet_info(const std::string& info_path, const std::string& public_key);
    std::wstring GetHtml(bool expanded) final { return GetRowHtml(expanded, false, std::wstring::npos); }
    std::wstring GetCutHtml(size_t chars) final { return GetRowHtml(true, false, chars); }
    size_t CutLength() override;
    // The row's page; with box_locked its checkbox shows the check but takes no click (the
    // downloads screen's waiting rows, whose checks belong to the packet screens); the expanded
    // description cut to detail_chars characters (npos: whole).
    virtual std::wstring GetRowHtml(bool expanded, bool box_locked, size_t detail_chars) = 0;
    bool IsCheckable() override { return true; }
    std::vector<PackageMetaCategory> GetCategories() override;
    std::vector<PackageCategory> GetCategory(const std::string& key) override;
    const std::wstring& GetKey() override { return file_.GetPackageInfo().title; }
    const PackageInfo& GetInfo() const { return file_.GetPackageInfo(); }
    // The row's identity: the packet's full name.
    const std::string& GetFullName() const { return file_.GetInfoFileName(); }

protected:
    UpdateServerLib::CInfoFile file_;
};

// A row of the installed-packets screen.
class client_update_packet_info : public client_packet_info {
public:
    client_update_packet_info(const std::string& info_path, const std::string& public_key, bool is_update,
                              int32_t delta_size, CheckedMaster* checked_master, const std::set<std::string>* queued_names);
    std::wstring GetRowHtml(bool expanded, bool box_locked, size_t detail_chars) override;
    void ToggleChecked() override;

    bool is_update;
    int32_t delta_size;
    CheckedMaster* checked_master;
    const std::set<std::string>* queued_names;
};

// A row of the new-packets screen.
class client_new_install_packet_info : public client_packet_info {
public:
    client_new_install_packet_info(const std::string& info_path, const std::string& public_key,
                                   CheckedMaster* checked_master, const std::set<std::string>* queued_names);
    std::wstring GetRowHtml(bool expanded, bool box_locked, size_t detail_chars) override;
    void ToggleChecked() override;

    CheckedMaster* checked_master;
    const std::set<std::string>* queued_names;
};

// A row of the downloads screen for a checked packet not started yet: its packet row's page, its
// checkbox showing the check that the packet screens keep and taking no click here.
class client_download_screen_packet_info : public IHtmlInfoSource {
public:
    explicit client_download_screen_packet_info(const boost::shared_ptr<client_packet_info>& packet) : packet(packet) {}
    std::wstring GetHtml(bool expanded) override { return packet->GetRowHtml(expanded, true, std::wstring::npos); }
    std::wstring GetCutHtml(size_t chars) override { return packet->GetRowHtml(true, true, chars); }
    size_t CutLength() override { return packet->CutLength(); }
    bool IsCheckable() override { return true; }
    std::vector<PackageMetaCategory> GetCategories() override;
    std::vector<PackageCategory> GetCategory(const std::string& key) override { return GetDownloadScreenCategory(key, false); }
    const std::wstring& GetKey() override { return packet->GetKey(); }

    boost::shared_ptr<client_packet_info> packet;

protected:
    std::vector<PackageCategory> GetDownloadScreenCategory(const std::string& key, bool downloading);
};

// One packet of the service's download status.
struct DownloadStateRecord {
    std::string name;
    std::string info_path;
    int state = 0;  // 0 prepare .. 6 apply_delta_error
    std::string msi_path;
    int percent = 0;  // 0 to 100
};

class ICanInstallHandler {
public:
    // May a failed installation be repeated by hand now?
    virtual bool CanInstall() = 0;

protected:
    ~ICanInstallHandler() = default;
};

// What a downloading row needs for the manual repeat of a failed installation: the wait dialog
// that runs the installer, and the service's word on the packet afterwards.
class IManualReinstall {
public:
    // Runs the installer interactively and returns when it has ended.
    virtual void RunManualInstall(const std::wstring& msi_path) = 0;
    // Throws when the service cannot be asked.
    virtual bool IsPacketInstalled(const std::string& full_name) = 0;

protected:
    ~IManualReinstall() = default;
};

class client_downloading_packet_info : public client_download_screen_packet_info {
public:
    client_downloading_packet_info(const DownloadStateRecord& record, ICanInstallHandler* install_handler,
                                   const boost::shared_ptr<client_packet_info>& packet)
        : client_download_screen_packet_info(packet), status_record(record), install_handler(install_handler) {}
    std::wstring GetHtml(bool expanded) override { return BuildHtml(expanded, std::wstring::npos); }
    std::wstring GetCutHtml(size_t chars) override { return BuildHtml(true, chars); }
    std::vector<PackageCategory> GetCategory(const std::string& key) override { return GetDownloadScreenCategory(key, true); }
    // "reinstall": the manual repeat of a failed installation.
    void OnLink(const std::wstring& href) override;
    // A failed installation with an installer that may be run by hand (IsServiceTempInstaller).
    bool OffersReinstall() const;

    DownloadStateRecord status_record;
    ICanInstallHandler* install_handler;
    IManualReinstall* reinstaller = nullptr;
    bool installed = false;

private:
    std::wstring BuildHtml(bool expanded, size_t detail_chars);
};

// The header row above a group.
class client_packets_header : public IHtmlInfoSource {
public:
    explicit client_packets_header(const std::wstring& title) : title(title) {}
    std::wstring GetHtml(bool expanded) override;
    bool IsCheckable() override { return false; }
    std::vector<PackageMetaCategory> GetCategories() override { return {}; }
    std::vector<PackageCategory> GetCategory(const std::string&) override { return {}; }
    const std::wstring& GetKey() override;

    std::wstring title;
};

// A text of the server (a description's title, description, author, date; a group's title) as
// markup for a row page: its formatting stays (b, i, u, font, span, br, p, div, lists and
// headings, with the attributes color, face, size, style and align); every other tag goes and its
// text stays (a link's words, a cell's content), but nothing of a script, a style sheet or a
// comment; closing tags it never opened are dropped and the ones it opened are closed at its end.
// A "<" that begins no tag shows as written. So nothing in it can act (a button, a link) or break
// out of its cell into the row's own page, and a description reads as prose.
std::wstring InertMarkup(const std::wstring& text);

// Opening and closing of every row page. The opening takes the system's message font, once.
const std::wstring& HtmlPageHeader();
std::wstring HtmlPageFooter();
// Status texts of downloading rows by packet state; empty for an unknown state.
const std::wstring& DownloadStateText(int state);

extern const std::wstring kGreyColor;
extern const std::wstring kRedColor;
extern const std::wstring kBlueColor;
