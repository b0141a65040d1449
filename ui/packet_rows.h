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
    virtual void ToggleChecked() {}
    virtual void OnLink(const std::wstring& href) { (void)href; }
    virtual bool IsCheckable() = 0;
    virtual const std::wstring& GetKey() = 0;
};

// Common base of the packet rows: one verified packet description.
class client_packet_info : public IHtmlInfoSource {
public:
    // Reads and verifies the description; throws what the reader throws.
    client_packet_info(const std::string& info_path, const std::string& public_key);
    bool IsCheckable() override { return true; }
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
    std::wstring GetHtml(bool expanded) override;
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
    std::wstring GetHtml(bool expanded) override;
    void ToggleChecked() override;

    CheckedMaster* checked_master;
    const std::set<std::string>* queued_names;
};

// A row of the downloads screen for a checked packet not started yet: its packet row's page.
class client_download_screen_packet_info : public IHtmlInfoSource {
public:
    explicit client_download_screen_packet_info(const boost::shared_ptr<client_packet_info>& packet) : packet(packet) {}
    std::wstring GetHtml(bool expanded) override { return packet->GetHtml(expanded); }
    bool IsCheckable() override { return true; }
    const std::wstring& GetKey() override { return packet->GetKey(); }

    boost::shared_ptr<client_packet_info> packet;
};

// One packet of the service's download status.
struct DownloadStateRecord {
    std::string name;
    std::string info_path;
    int state = 0;  // 0 prepare .. 6 apply_delta_error
    std::string msi_path;
    int percent = 0;
};

class ICanInstallHandler {
public:
    // May a failed installation be repeated by hand now?
    virtual bool CanInstall() = 0;

protected:
    ~ICanInstallHandler() = default;
};

class client_downloading_packet_info : public client_download_screen_packet_info {
public:
    client_downloading_packet_info(const DownloadStateRecord& record, ICanInstallHandler* install_handler,
                                   const boost::shared_ptr<client_packet_info>& packet)
        : client_download_screen_packet_info(packet), status_record(record), install_handler(install_handler) {}
    std::wstring GetHtml(bool expanded) override;

    DownloadStateRecord status_record;
    ICanInstallHandler* install_handler;
    bool installed = false;
};

// The header row above a group.
class client_packets_header : public IHtmlInfoSource {
public:
    explicit client_packets_header(const std::wstring& title) : title(title) {}
    std::wstring GetHtml(bool expanded) override;
    bool IsCheckable() override { return false; }
    const std::wstring& GetKey() override;

    std::wstring title;
};

// Opening and closing of every row page. The opening takes the system's message font, once.
const std::wstring& HtmlPageHeader();
std::wstring HtmlPageFooter();
// Status texts of downloading rows by packet state; empty for an unknown state.
const std::wstring& DownloadStateText(int state);

extern const std::wstring kGreyColor;
extern const std::wstring kRedColor;
extern const std::wstring kBlueColor;
