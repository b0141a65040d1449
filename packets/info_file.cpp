/*
 * Reads a signed package description into a PackageInfo. The signed-file base is given the whole
 * content and key, and the data part after GetDataOffset is depth-checked and parsed as UTF-8 XML.
 * ReadPackageInfo then fills the fields from the package_info root through the element helpers,
 * which throw when a required child is missing. The lenient flag lets data_size and sign_size be
 * absent, and MissingSize records the first one absent, so that a received description can later
 * be held as a strict reading by the constructor that takes a path.
 */
#include "info_file.h"


#include <tinyxml.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/exception.h"
#include "base/numbers.h"
#include "basalt/file_utils.h"
#include "base/strings.h"
#include "xml_depth.h"

namespace UpdateServerLib {

namespace {

// The element's text as the XML library gives it; empty when it has none.
std::string TextOf(const TiXmlElement& element) {
    // GetText returns null for an element with no text child, which is mapped to an empty string.
    const char* text = element.GetText();
    return text ? std::string(text) : std::string();
}

// The document is handed to the parser zero-terminated, so a zero byte ends it.
void ParseDocument(TiXmlDocument& document, const char* text, const std::string& quoted) {
    // The nesting limit is checked before TinyXML parses, and both failures throw the same
    // message, which quotes the whole text.
    if (!XmlNestingWithinLimit(text)) throw basalt::exception("Ошибка при разборе XML: " + quoted);
    document.Parse(text, nullptr, TIXML_ENCODING_UTF8);
    if (document.Error()) throw basalt::exception("Ошибка при разборе XML: " + quoted);
}

// The first of the size elements, in the strict reading's order, that the document lacks.
const char* MissingSize(const TiXmlDocument& document) {
    // A missing root reports data_size, the first name, just as a root lacking both sizes does.
    const TiXmlElement* root = document.FirstChildElement("package_info");
    for (const char* name : {"data_size", "sign_size"})
        if (!root || !root->FirstChildElement(name)) return name;
    return nullptr;
}

}  // namespace

void ReadElementText(const TiXmlElement& parent, const char* name, std::string& out) {
    // Only the first child with this name is read; later ones with the same name are ignored.
    const TiXmlElement* child = parent.FirstChildElement(name);
    if (!child) throw basalt::exception(std::string("В файле описания пакета не найдена секция: ") + name);
    out = TextOf(*child);
}

void ReadElementTextW(const TiXmlElement& parent, const char* name, std::wstring& out) {
    std::string text;
    ReadElementText(parent, name, text);
    // The text is read as UTF-8 and converted, so the error for a missing child is the same as in
    // the narrow reader.
    out = base::Utf8ToWide(text);
}

void ReadOptionalElementText(const TiXmlElement& parent, const char* name, std::string& out, bool& present) {
    const TiXmlElement* child = parent.FirstChildElement(name);
    // present is true even when the element holds no text, and then out becomes empty; when the
    // element is absent, out keeps its previous value.
    present = child != nullptr;
    if (child) out = TextOf(*child);
}

void ReadElementInt(const TiXmlElement& parent, const char* name, bool lenient, int& out) {
    // A lenient read that lacks the child returns before ReadElementText can throw, so out keeps
    // the caller's value (0 from PackageInfo's defaults). A child that is present is read in
    // either mode.
    if (lenient && !parent.FirstChildElement(name)) return;
    std::string text;
    ReadElementText(parent, name, text);
    out = base::LeadingInt(text);
}

// Read like atoi, but into 64 bits: an installer may be larger than 2 GiB.
void ReadElementInt(const TiXmlElement& parent, const char* name, bool lenient, int64_t& out) {
    if (lenient && !parent.FirstChildElement(name)) return;
    std::string text;
    ReadElementText(parent, name, text);
    out = base::LeadingInt64(text);
}

CInfoFile::CInfoFile(const std::string& path, const std::string& publicKey, bool lenient)
    : CInfoFile(path, SignUtility::ReadSignedFile(path), publicKey, lenient) {}

// The file is read once: the signature is checked and the document parsed from the same bytes.
CInfoFile::CInfoFile(const std::string& path, const std::string& content, const std::string& publicKey, bool lenient)
    : CSignedFileBase(path, content, publicKey), lenient_(lenient), path_(path), info_file_name_(FileNameFromPath(path)) {
    // substr throws std::out_of_range when the data offset passes the end of content; the
    // received-content constructor clamps instead.
    std::string text = content.substr(static_cast<size_t>(GetDataOffset()));
    TiXmlDocument document;
    // The same text is used twice: c_str for parsing and the string itself for the error message.
    ParseDocument(document, text.c_str(), text);
    ReadPackageInfo(document, info_);
    // missing_size_ points at a string literal, so it stays valid in copies made by the defaulted
    // copy constructor.
    missing_size_ = MissingSize(document);
}

CInfoFile::CInfoFile(const std::string& content, const std::string& publicKey)
    : CSignedFileBase(std::string(), content, publicKey),
      // Received descriptions are stored and read again, strictly, by the repository, which
      // skips one without sizes; refusing it here would fail the whole reply it came in.
      lenient_(true) {
    TiXmlDocument document;
    // The offset is clamped to the content's size, so an offset past the end yields the
    // terminating zero, an empty text.
    ParseDocument(document, content.c_str() + std::min<size_t>(static_cast<size_t>(GetDataOffset()), content.size()),
                  content);
    ReadPackageInfo(document, info_);
    missing_size_ = MissingSize(document);
}

CInfoFile::CInfoFile(const CInfoFile& received, const std::string& path) : CInfoFile(received) {
    // info_ was read leniently; the checks below reproduce what a strict read of the file at path
    // would have refused.
    lenient_ = false;
    path_ = path;
    info_file_name_ = FileNameFromPath(path);
    // The strict reading's checks, in its order.
    if (info_file_name_ != info_.full_name) throw basalt::exception("Имя info-файла не совпадает с полным названием пакета");
    if (missing_size_) throw basalt::exception(std::string("В файле описания пакета не найдена секция: ") + missing_size_);
}

CInfoFile::~CInfoFile() = default;

void CInfoFile::ReadPackageInfo(const TiXmlDocument& document, PackageInfo& info) const {
    const TiXmlElement* root = document.FirstChildElement("package_info");
    if (!root) throw basalt::exception("В файле описания пакета не найдена секция package_info");

    ReadElementText(*root, "full_name", info.full_name);
    // An empty file name, as with received content, skips this comparison.
    if (!info_file_name_.empty() && info_file_name_ != info.full_name)
        throw basalt::exception("Имя info-файла не совпадает с полным названием пакета");
    info.id = ParsePackageFullName(info.full_name);

    ReadElementTextW(*root, "title", info.title);
    ReadElementText(*root, "issue", info.issue);
    ReadOptionalElementText(*root, "issue_date", info.issue_date, info.has_issue_date);
    ReadElementText(*root, "author", info.author);
    // Only these two elements depend on lenient_; all others listed here are required in both
    // modes, and issue_date is optional in both.
    ReadElementInt(*root, "data_size", lenient_, info.data_size);
    ReadElementInt(*root, "sign_size", lenient_, info.sign_size);
    ReadElementText(*root, "description", info.description);

    if (const TiXmlElement* features = root->FirstChildElement("features")) {
        // Features without text are skipped, so an empty feature element adds nothing.
        for (const TiXmlElement* e = features->FirstChildElement("feature"); e; e = e->NextSiblingElement("feature"))
            if (const char* text = e->GetText()) info.features.push_back(text);
    }

    if (const TiXmlElement* requirements = root->FirstChildElement("requirements"))
        ReadRequirements(*requirements, info);

    const TiXmlElement* categories = root->FirstChildElement("categories");
    if (!categories) return;

    // These sets catch duplicate ids; knownMeta also lets each category's metaid be checked.
    std::set<std::string> knownMeta;
    std::set<std::string> knownCategories;
    // Meta categories are all read before any category, wherever they stand in the document.
    for (const TiXmlElement* e = categories->FirstChildElement("meta_category"); e;
         e = e->NextSiblingElement("meta_category")) {
        PackageMetaCategory meta;
        meta.title = base::Utf8ToWide(TextOf(*e));
        const char* metaid = e->Attribute("metaid");
        if (!metaid) throw basalt::exception("нет идентификатора метакатегории: " + base::WideToAnsi(meta.title));
        meta.metaid = metaid;
        // insert's second is false when the id is already in the set, so a repeated metaid throws.
        if (!knownMeta.insert(meta.metaid).second)
            throw basalt::exception("дублирование метакатегории: " + meta.metaid);
        info.meta_categories.push_back(meta);
    }

    // Every meta id starts out unclaimed, and each category erases the one it names. For example,
    // with metas a and b and a single category naming a, b stays unclaimed and is dropped below.
    std::set<std::string> unclaimedMeta = knownMeta;
    for (const TiXmlElement* e = categories->FirstChildElement("category"); e; e = e->NextSiblingElement("category")) {
        PackageCategory category;
        category.title = base::Utf8ToWide(TextOf(*e));
        const char* catid = e->Attribute("catid");
        if (!catid) throw basalt::exception("нет идентификатора категории: " + base::WideToAnsi(category.title));
        category.catid = catid;
        if (!knownCategories.insert(category.catid).second)
            throw basalt::exception("дублирование категории: " + category.catid);
        const char* metaid = e->Attribute("metaid");
        if (!metaid) throw basalt::exception("нет идентификатора метакатегории: " + base::WideToAnsi(category.title));
        category.metaid = metaid;
        // Every meta_category has been read by this point, so a category may name a meta that
        // appears after it in the document.
        if (!knownMeta.count(category.metaid))
            throw basalt::exception("отсутствует метакатегория: " + category.metaid);
        unclaimedMeta.erase(category.metaid);
        info.categories.push_back(category);
    }

    // std::string compares as unsigned bytes, a prefix first: the order the ids are kept in.
    std::sort(info.meta_categories.begin(), info.meta_categories.end(),
              [](const PackageMetaCategory& a, const PackageMetaCategory& b) { return a.metaid < b.metaid; });
    // remove_if keeps the order of the elements it keeps, so the sort done above still holds after
    // the erase.
    info.meta_categories.erase(
        std::remove_if(info.meta_categories.begin(), info.meta_categories.end(),
                       [&](const PackageMetaCategory& m) { return unclaimedMeta.count(m.metaid) != 0; }),
        info.meta_categories.end());
    // Categories are kept ascending by catid, and duplicates have already been refused.
    std::sort(info.categories.begin(), info.categories.end(),
              [](const PackageCategory& a, const PackageCategory& b) { return a.catid < b.catid; });
}

void CInfoFile::ReadRequirements(const TiXmlElement& element, PackageInfo& info) const {
    static const char* const kKinds[] = {"feature", "package"};
    // kKinds is indexed by the enum values 0 and 1, so all feature requirements are pushed before
    // any package requirement.
    for (int kind = PackageRequirement::kFeature; kind <= PackageRequirement::kPackage; ++kind) {
        for (const TiXmlElement* e = element.FirstChildElement(kKinds[kind]); e; e = e->NextSiblingElement(kKinds[kind])) {
            const char* text = e->GetText();
            // A requirement element without text is skipped rather than stored with an empty name.
            if (!text) continue;
            PackageRequirement requirement;
            requirement.kind = kind;
            requirement.name = text;
            const char* op = e->Attribute("op");
            requirement.op = op ? op : "eq";
            const char* fwd = e->Attribute("fwd");
            // Only the exact text "true" sets fwd; "True" or "1" leave it false.
            requirement.fwd = fwd && std::string(fwd) == "true";
            info.requirements.push_back(requirement);
        }
    }
}

}  // namespace UpdateServerLib
