// Where the service keeps its files: beside the program, and in the data folders under the common
// application-data folder. The one place where a packet's full name becomes a file path.
#pragma once
#include <boost/noncopyable.hpp>
#include <string>
#include <vector>

#include "packet_id.h"

// File names of the program folder; constants of the program, set before any thread starts.
extern const wchar_t* const kUiProgramFileName;  // "Velcor.exe"
extern const wchar_t* const kConfigFileName;     // "OrvanUpdate.config"

// Where the layout is rooted. Empty fields mean the machine's own: the running program's module
// file name and the common application-data folder. Tests pass folders of their own.
struct LayoutRoots {
    std::wstring program_path;
    std::wstring data_root;
};

class RepositoryLayout : boost::noncopyable {
public:
    // Creates the data folders that are missing; a folder that cannot be created is not reported
    // here (the first writer into it fails).
    explicit RepositoryLayout(const LayoutRoots& roots = LayoutRoots());
    // Lets go of the staging folder held open for the writes below these folders.
    ~RepositoryLayout();

    const std::wstring& GetExePath() const { return exe_path_; }
    const std::wstring& GetUiProgramPath() const { return ui_program_path_; }
    const std::wstring& GetInstalledDir() const { return installed_dir_; }
    const std::wstring& GetInfoDir() const { return info_dir_; }
    const std::wstring& GetTempDir() const { return temp_dir_; }
    const std::wstring& GetSignDir() const { return sign_dir_; }
    const std::wstring& GetInstallDir() const { return install_dir_; }
    const std::wstring& GetConfigPath() const { return config_path_; }
    const std::wstring& GetPublicKeyPath() const { return public_key_path_; }
    const std::wstring& GetLogFilePath() const { return log_file_path_; }
    // Where every file written below the data folders is made before it is moved over its name
    // (StagingPathFor); the layout hands it to the file helpers when it is built.
    const std::wstring& GetStagingDir() const { return staging_dir_; }
    // Removes what a process killed midway left in the staging folder. For the engine as it
    // starts, before it writes anything: a second layout on the same folders (the removal of a
    // self-update's copy, a start-up report) must not take files that the engine is writing.
    // Only a staging folder of the service's own is cleared: none with a link, junction or
    // mount point at it or above it among the data folders (the second stage of a self-update
    // builds its engine without the service's start-up check); false when it was left as it is.
    bool ClearStaging() const;

    // Sign\<full name>.sign; Temp\<full name>.delta or .msiz; Temp\<full name>.msi.
    // Each refuses an identity whose full name could leave its folder (CheckFullNameForPath).
    std::wstring GetSignFilePath(const PacketId& id) const;
    std::wstring GetDownloadFilePath(const PacketId& id) const;
    std::wstring GetMsiFilePath(const PacketId& id) const;

    // Every folder that the layout lays out below a data root, each after its parent: "Orvan",
    // "Orvan\\OrvanUpdate" and the data folders with their parents, the staging folder among
    // them. The service secures them all before a layout is built on them.
    static std::vector<std::wstring> DataFolders(const std::wstring& dataRoot);
    // The service log's path below a data root, found without making or looking at any folder (a
    // failed start, whose folders may have been refused, writes its cause there).
    static std::wstring LogFilePathUnder(const std::wstring& dataRoot);

    // A full name comes from the update server or a COM client: before it names a file it must be
    // a plain file name. Refused: empty, "." or "..", path separators, a drive colon, quotes,
    // wildcards and the other characters Windows forbids in names, control characters, a dot or
    // blank at the end, and reserved device names (IsPacketFileName).
    // Throws basalt::exception "Недопустимое полное имя пакета: " + name.
    static void CheckFullNameForPath(const std::string& fullName);

private:
    std::wstring exe_path_;
    std::wstring ui_program_path_;
    std::wstring program_dir_;
    std::wstring installed_dir_;
    std::wstring info_dir_;
    std::wstring temp_dir_;
    std::wstring sign_dir_;
    std::wstring install_dir_;
    std::wstring config_path_;
    std::wstring public_key_path_;
    std::wstring log_dir_;
    std::wstring log_file_path_;
    std::wstring staging_dir_;
    std::wstring update_dir_;      // "\Orvan\OrvanUpdate" below the data root: what the staging folder serves
    bool staging_usable_ = false;  // a folder of its own, with no link among the data folders
};
