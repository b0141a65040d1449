#include "delta_file.h"


#include <windows.h>

#include <tinyxml.h>

#include <cstdint>
#include <cstring>
#include <fstream>

#include "base/exception.h"
#include "basalt/file.h"
#include "basalt/file_utils.h"
#include "basalt/fs.h"
#include "base/strings.h"
#include "diff_lib.h"
#include "xml_depth.h"

namespace UpdateServerLib {
namespace {

const char kHeaderEnd[] = "</package_delta>\n";
const size_t kHeaderEndLength = sizeof(kHeaderEnd) - 1;

// The restorer reads the unpacked diff through 32-bit file objects that stop below 2 GiB, so
// more would be useless; the bound keeps a small delta from unpacking into an unlimited file.
const uint64_t kMaxDiffSize = 0x7FFFFFFF;

std::string ElementText(const TiXmlElement& root, const char* name) {
    const TiXmlElement* element = root.FirstChildElement(name);
    const char* text = element ? element->GetText() : nullptr;
    // An element without text cannot give the name the header should hold: refused like a
    // missing one.
    if (!text) throw basalt::exception(std::string("не найден элемент ") + name);
    return text;
}

const TiXmlElement& RequiredElement(const TiXmlElement& root, const char* name) {
    const TiXmlElement* element = root.FirstChildElement(name);
    if (!element) throw basalt::exception(std::string("не найден элемент ") + name);
    return *element;
}

}  // namespace

CDeltaFile::CDeltaFile(const std::wstring& path, const std::string& publicKey)
    : SignUtility::CSignedFileBase(base::WideToAnsi(path), publicKey), path_(path), data_offset_(-1) {
    std::ifstream file(path.c_str(), std::ios::in | std::ios::binary);
    file.seekg(GetDataOffset());

    std::string header;
    std::streamoff position = GetDataOffset();
    bool found = false;
    for (int ch; (ch = file.get()) != std::char_traits<char>::eof();) {
        header.push_back(static_cast<char>(ch));
        ++position;
        if (header.size() > kHeaderEndLength &&
            header.compare(header.size() - kHeaderEndLength, kHeaderEndLength, kHeaderEnd) == 0) {
            found = true;
            break;
        }
    }
    data_offset_ = found ? static_cast<int>(position) : -1;

    TiXmlDocument document;
    if (!XmlNestingWithinLimit(header.c_str())) throw basalt::exception("Ошибка при разборе XML: " + header);
    document.Parse(header.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (document.Error()) throw basalt::exception("Ошибка при разборе XML: " + header);
    const TiXmlElement* root = document.FirstChildElement("package_delta");
    if (!root) throw basalt::exception("не найден элемент package_delta");
    full_name_ = ElementText(*root, "full_name");
    src_package_ = ElementText(*root, "src_package");
    ReadFileDigest(RequiredElement(*root, "src_file"), src_file_);
    ReadFileDigest(RequiredElement(*root, "dst_file"), dst_file_);
}

CDeltaFile::~CDeltaFile() = default;

void CDeltaFile::ReadFileDigest(const TiXmlElement& element, FileDigest& digest) {
    const char* size = element.Attribute("size");
    if (!size) throw basalt::exception("не найден атрибут size");
    digest.size = base::StrictStringToInt(size);
    const char* hash = element.Attribute("hash");
    if (!hash) throw basalt::exception("не найден атрибут hash");
    digest.hash = hash;
    const char* hashValue = element.Attribute("hash_value");
    if (!hashValue) throw basalt::exception("не найден атрибут hash_value");
    digest.hash_value = hashValue;
}

void CDeltaFile::CheckSource(const std::wstring& sourcePath) const {
    std::string narrow = base::WideToAnsi(sourcePath);
    if (FileSizeByPath(narrow) != src_file_.size) throw basalt::exception("неправильный размер файла");
    if (FileSha256Hex(narrow) != src_file_.hash_value) throw basalt::exception("неправильный хэш файла");
}

void CDeltaFile::Apply(const std::wstring& sourcePath, const std::wstring& outputPath, uint64_t maxOutput) const {
    // Declared first so that they act after every file below is closed.
    // Scratch among the service's own staging files: nothing planted beside the delta is in the way.
    const std::wstring diffPath = StagingPathFor(path_ + L".diff");
    TempFilesGuard diffGuard;  // scratch: never dismissed
    TempFilesGuard outputGuard;
    diffGuard.AddFile(diffPath);
    outputGuard.AddFile(outputPath);

    // A header whose end was not found (offset -1) leaves nothing to unpack, which the
    // decompressor refuses.
    GunzipFile(path_, diffPath, data_offset_, kMaxDiffSize);
    {
        basalt::file_write_win32 output(
            CreateFreshFile(outputPath, GENERIC_READ | GENERIC_WRITE, 0, FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_NORMAL)
                .release());
        basalt::file_read_win32 diff(diffPath.c_str());
        basalt::file_read_win32 source(sourcePath.c_str());
        DiffLib::RestoreNewFile(source, diff, output, nullptr, maxOutput);
    }
    outputGuard.Dismiss();
}

}  // namespace UpdateServerLib
