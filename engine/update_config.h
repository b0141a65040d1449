// The service's settings, kept in "OrvanUpdate.config" beside the program, and the connection
// settings derived from them.
#pragma once
#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "connection_settings.h"

class UpdateConfig : boost::noncopyable {
public:
    // Loads the file. A missing or unparsable file leaves the defaults; a custom_port that is not
    // exactly a decimal number throws boost::bad_lexical_cast, a last_update_time that gives no
    // valid date throws basalt::exception.
    UpdateConfig(const std::wstring& configPath, const std::wstring& defaultServerUrl);
    // Saves the file; a failing save is not reported.
    ~UpdateConfig();

    // Derives the connection settings again and writes the file. The new file replaces the old one
    // only once it has been written whole, so a failing disk never leaves a truncated file.
    void Save();

    // A copy taken under the lock: requests never hold a reference into the configuration.
    ConnectionSettings GetConnectionSettings() const;

    bool GetUseDefaultServer() const;
    void SetUseDefaultServer(bool value);
    std::vector<std::string> CustomServers() const;
    // Exchanges the lists: the caller's list receives the previous entries.
    void SetCustomServers(std::vector<std::string>& servers);
    int GetSelProxyType() const;
    void SetSelProxyType(int value);
    std::string CustomProxyServer() const;
    void SetCustomProxyServer(const std::string& host);
    int GetCustomProxyPort() const;
    void SetCustomProxyPort(int port);
    bool GetAutoUpdateEnabled() const;
    void SetAutoUpdateEnabled(bool value);
    int GetAutoUpdatePeriod() const;
    void SetAutoUpdatePeriod(int value);
    bool GetNotificationsEnabled() const;
    void SetNotificationsEnabled(bool value);
    bool GetAutoInstallEnabled() const;
    void SetAutoInstallEnabled(bool value);
    bool HasLastUpdateTime() const;
    int64_t GetLastUpdateTime() const;  // seconds since 1970-01-01 00:00 UTC
    void SetLastUpdateTime(int64_t time);

private:
    void Load();
    void UpdateConnectionSettings();  // caller holds the mutex
    void SaveLocked();

    mutable boost::mutex mutex_;
    const std::wstring default_server_url_;
    const std::wstring config_path_;
    ConnectionSettings settings_;
    bool use_default_server_ = true;
    std::vector<std::string> custom_servers_;
    int proxy_type_ = 2;
    std::string custom_proxy_host_;
    int custom_proxy_port_ = 80;
    bool auto_update_ = true;
    int auto_update_period_ = 1;
    bool notifications_ = true;
    bool auto_install_ = true;
    int64_t last_update_time_ = 0;
    bool has_last_update_time_ = false;
};
