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

// Passes writes on to another buffer until a byte budget is spent, then refuses them: the
// stream turns bad and the decompressor's sink reports its write error.
class BoundedOutputBuffer : public std::streambuf {
public:
    BoundedOutputBuffer(std::streambuf* target, uint64_t budget) : target_(target), left_(budget) {}

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        if (count < 0 || static_cast<uint64_t>(count) > left_) return 0;
        std::streamsize written = target_->sputn(data, count);
        left_ -= static_cast<uint64_t>(written);
        return written;
    }
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        char c = traits_type::to_char_type(ch);
        return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
    }
    int sync() override { return target_->pubsync(); }

private:
    std::streambuf* target_;
    uint64_t left_;
};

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
    : SignUtility::CSignedFileBase(WideToAnsi(path), publicKey), path_(path), data_offset_(-1) {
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
    digest.size = StrictStringToInt(size);
    const char* hash = element.Attribute("hash");
    if (!hash) throw basalt::exception("не найден атрибут hash");
    digest.hash = hash;
    const char* hashValue = element.Attribute("hash_value");
    if (!hashValue) throw basalt::exception("не найден атрибут hash_value");
    digest.hash_value = hashValue;
}

void CDeltaFile::CheckSource(const std::wstring& sourcePath) const {
    std::string narrow = WideToAnsi(sourcePath);
    if (FileSizeByPath(narrow) != src_file_.size) throw basalt::exception("неправильный размер файла");
    if (FileSha256Hex(narrow) != src_file_.hash_value) throw basalt::exception("неправильный хэш файла");
}

void CDeltaFile::Apply(const std::wstring& sourcePath, const std::wstring& outputPath) const {
    // Declared first so that they act after every file below is closed.
    const std::wstring diffPath = path_ + L".diff";
    TempFilesGuard diffGuard;  // scratch: never dismissed
    TempFilesGuard outputGuard;
    diffGuard.AddFile(diffPath);
    outputGuard.AddFile(outputPath);

    {
        std::ifstream delta(path_.c_str(), std::ios::in | std::ios::binary);
        // A header whose end was not found leaves nothing to unpack: the failed seek makes the
        // stream read as empty and the decompressor refuses it.
        delta.seekg(data_offset_);
        std::ofstream diff(diffPath.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
        BoundedOutputBuffer bounded(diff.rdbuf(), kMaxDiffSize);
        std::ostream diffStream(&bounded);
        GunzipStream(delta, diffStream);
        diff.close();
        if (diff.fail()) throw std::runtime_error("can't write data");
    }
    {
        HANDLE handle = CreateFileW(outputPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_FLAG_RANDOM_ACCESS | FILE_ATTRIBUTE_NORMAL, nullptr);
        basalt::file_write_win32 output(handle);
        basalt::file_read_win32 diff(diffPath.c_str());
        basalt::file_read_win32 source(sourcePath.c_str());
        DiffLib::RestoreNewFile(source, diff, output, nullptr);
    }
    outputGuard.Dismiss();
}

}  // namespace UpdateServerLib
