// Packet descriptions: a signed file whose data is a UTF-8 XML document with the root
// package_info. A CInfoFile exists only when the signature holds and the document was read
// completely.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "packet_id.h"
#include "sign_utility.h"

class TiXmlDocument;
class TiXmlElement;

struct PackageCategory {
    std::string catid;
    std::string metaid;  // the meta category it belongs to
    std::wstring title;
};

struct PackageMetaCategory {
    std::string metaid;
    std::wstring title;
};

struct PackageRequirement {
    enum { kFeature = 0, kPackage = 1 };
    int kind = kFeature;
    std::string name;
    std::string op;    // "eq" when the attribute is absent; not validated
    bool fwd = false;  // the attribute is exactly "true"
};

struct PackageInfo {
    std::string full_name;
    PacketId id;
    std::wstring title;
    std::string issue;       // UTF-8
    std::string issue_date;  // UTF-8; empty when absent
    bool has_issue_date = false;
    std::string author;  // UTF-8
    int64_t data_size = 0;  // size of the compressed installer; stays 0 when a lenient read lacks it
    int sign_size = 0;
    std::string description;  // UTF-8
    std::vector<PackageCategory> categories;           // ascending by catid
    std::vector<PackageMetaCategory> meta_categories;  // ascending by metaid; only referred ones
    std::vector<std::string> features;
    std::vector<PackageRequirement> requirements;  // feature ones first, then package ones
};

namespace UpdateServerLib {

class CInfoFile : public SignUtility::CSignedFileBase {
public:
    // path is narrow (ANSI code page). When lenient, data_size and sign_size may be missing.
    // A file with a non-empty name must carry that name as its full_name.
    CInfoFile(const std::string& path, const std::string& publicKey, bool lenient);
    // content is a whole signed description as received; there is no file name to compare,
    // and data_size and sign_size may be missing.
    CInfoFile(const std::string& content, const std::string& publicKey);
    // A description read by the constructor above and since written whole to path, held as if
    // read strictly from that file: refused like that reading (basalt::exception with its
    // message) when the file's name is not the full name or data_size or sign_size is missing.
    CInfoFile(const CInfoFile& received, const std::string& path);
    CInfoFile(const CInfoFile&) = default;
    ~CInfoFile() override;

    const PackageInfo& GetPackageInfo() const { return info_; }
    const PacketId& GetPacketId() const { return info_.id; }
    const std::string& GetInfoFileName() const { return info_file_name_; }
    const std::string& GetFilePath() const { return path_; }

protected:
    CInfoFile(const std::string& path, const std::string& content, const std::string& publicKey, bool lenient);

    void ReadPackageInfo(const TiXmlDocument& document, PackageInfo& info) const;
    void ReadRequirements(const TiXmlElement& element, PackageInfo& info) const;

private:
    bool lenient_;
    const char* missing_size_ = nullptr;  // the first of data_size and sign_size that is missing
    std::string path_;
    std::string info_file_name_;
    PackageInfo info_;
};

// Texts are the XML library's element texts (white space condensed); an element that is
// present but holds no text gives an empty text.
// Throws basalt::exception "В файле описания пакета не найдена секция: <name>" when missing.
void ReadElementText(const TiXmlElement& parent, const char* name, std::string& out);
void ReadElementTextW(const TiXmlElement& parent, const char* name, std::wstring& out);
void ReadOptionalElementText(const TiXmlElement& parent, const char* name, std::string& out, bool& present);
// atoi of the text; when lenient, a missing child leaves out untouched.
void ReadElementInt(const TiXmlElement& parent, const char* name, bool lenient, int& out);

}  // namespace UpdateServerLib
