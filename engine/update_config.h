// The service's settings, kept in "OrvanUpdate.config" beside the program, and the connection
// settings derived from them.
//
// The narrow texts (the custom servers, the proxy host) are UTF-8, the file's own bytes: whatever
// a user types, in any script, is written and read back unchanged. The settings object converts
// them at the COM boundary, and the connection settings are widened from them.
#pragma once
#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "connection_settings.h"

class TiXmlElement;

class UpdateConfig : boost::noncopyable {
public:
    // Told each line about the file that the service log should keep (CR LF included).
    typedef std::function<void(const std::wstring& line)> LogSink;

    // Loads the file. A missing file leaves the defaults. Text in the file that is not UTF-8 is
    // read as text in the ANSI code page (what the service wrote before), each piece between two
    // markup brackets on its own, so the rest keeps its UTF-8, and the log says so; a save keeps
    // such a file aside before it writes over it (see Save). The user's file is never lost to them:
    // one that cannot be parsed is moved aside (SpoiledFilePath) and the defaults are used; one
    // that another process holds is tried again for a few seconds, and if it still cannot be read
    // the defaults are used and the file is left as it is, never written over before it has been
    // read (see Save and SaveUnasked); a value that cannot be read (custom_port not exactly a
    // decimal int, last_update_time not a valid date) keeps its default and the file is copied
    // aside before it is next written. Each of these is told to log, with the value or the reason
    // and the file's path.
    UpdateConfig(const std::wstring& configPath, const std::wstring& defaultServerUrl, LogSink log = LogSink());
    // Saves as SaveUnasked does; a save that cannot happen is logged.
    ~UpdateConfig();

    // The save that the user asks for: derives the connection settings again and writes the file.
    // The new file replaces the old one only once it has been written whole, so a failing disk
    // never leaves a truncated file. A file that still has to be kept aside (a spoiled one, one
    // holding values that could not be read, one with text that is read as ANSI, one that could
    // never be read) is kept aside first, and is not written over when that fails. Throws
    // basalt::exception saying why when nothing was written; the log has said it too.
    void Save();
    // The service's own save (after an automatic pass, at the stop): as Save, except that a file
    // that could not be read at the start is left as it is (the next start reads it). False when
    // nothing was written (the log says why); never throws for a file that cannot be read or
    // written.
    bool SaveUnasked();

    // A free name beside the file for a copy that is kept because it could not be read:
    // "<file>.bad", else "<file>.bad.2", "<file>.bad.3" ...; empty when all are taken.
    static std::wstring SpoiledFilePath(const std::wstring& configPath);

    // A copy taken under the lock: requests never hold a reference into the configuration.
    ConnectionSettings GetConnectionSettings() const;

    bool GetUseDefaultServer() const;
    void SetUseDefaultServer(bool value);
    std::vector<std::string> CustomServers() const;  // UTF-8
    // Exchanges the lists: the caller's list receives the previous entries.
    void SetCustomServers(std::vector<std::string>& servers);
    int GetSelProxyType() const;
    void SetSelProxyType(int value);
    std::string CustomProxyServer() const;  // UTF-8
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
    enum class Caller { User, Service };
    void ReadValues(const TiXmlElement* root);  // caller holds the mutex
    void UpdateConnectionSettings();  // caller holds the mutex
    // Why nothing was written (already logged), empty when the file holds the settings now.
    std::wstring SaveLocked(Caller by);
    // Keeps a line for the log; caller holds the mutex. The lines are written by WriteLines once
    // the mutex is released: a line may wait for the log file, and the settings' readers (every
    // request starts with GetConnectionSettings) should not wait with it.
    void Log(const std::wstring& line);
    // The kept lines, in order; caller holds no lock. Never throws.
    void WriteLines() noexcept;
    // On leaving a scope that holds the mutex (declared before the lock): the lines it kept.
    struct LinesWritten {
        UpdateConfig* config;
        ~LinesWritten() { config->WriteLines(); }
    };
    // Keeps the file as it is under a free ".bad" name (moved when it is not the configuration any
    // more, copied when the rest of it still is); true when kept, also when a copy already there
    // holds the same bytes. failure receives the line logged when it could not be kept. Caller
    // holds the mutex.
    bool KeepAside(bool move, const std::wstring& why, std::wstring* failure = nullptr);

    mutable boost::mutex mutex_;
    // Taken by WriteLines around taking the kept lines and writing them, so that lines kept by
    // two operations are written in the order they were kept. Never taken with mutex_ held.
    boost::mutex write_lines_mutex_;
    std::vector<std::wstring> lines_;  // kept for the log, guarded by mutex_
    const std::wstring default_server_url_;
    const std::wstring config_path_;
    const LogSink log_;
    // The file on disk holds a value that could not be read, and no copy of it has been kept
    // aside yet: no save may write over it before one is.
    bool keep_before_write_ = false;
    // The file is there but could not be opened or read at the start: the settings in use are the
    // defaults, and only a save of the user's may replace it, after keeping it aside.
    bool unread_ = false;
    bool drop_last_update_time_ = false;  // its text could not be read; the copy keeps it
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
