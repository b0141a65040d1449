#include "sign_file.h"

#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/gzip.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>
#include <cryptopp/simple.h>

#include <fstream>
#include <iterator>

#include "base/exception.h"
#include "base/numbers.h"
#include "basalt/file_utils.h"
#include "base/strings.h"
#include "info_line.h"
#include "sign_utility.h"

int StrictStringToInt(const std::string& text) {
    int value = 0;
    if (!TryParseInt(text, value)) throw BadCastError();
    return value;
}

CSignFile::CSignFile(const std::wstring& path, const std::string& publicKey) : path_(path) {
    int dataOffset;
    {
        // An open that fails is not reported by itself: the stream reads as empty and the
        // signature step refuses it.
        std::ifstream file(path.c_str(), std::ios::in | std::ios::binary);
        SignUtility::CSignedFileBase signedFile(file, publicKey);
        dataOffset = signedFile.GetDataOffset();
    }
    std::ifstream file(path.c_str(), std::ios::in | std::ios::binary);
    file.seekg(dataOffset);
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    InfoLineMap attributes = ParseInfoLine("data_file", data);
    InfoLineMap::const_iterator it = attributes.find("size");
    if (it == attributes.end()) throw basalt::exception("Некорректный sign-файл - нет размера файла");
    int size = StrictStringToInt(it->second);
    it = attributes.find("hash");
    if (it == attributes.end()) throw basalt::exception("Некорректный sign-файл - нет типа хэша");
    if (it->second != "sha256") throw basalt::exception("Неправильный алгоритм хэширования: " + it->second);
    std::string hash = it->second;
    it = attributes.find("hash_value");
    if (it == attributes.end()) throw basalt::exception("Некорректный sign-файл - нет хэша файла");
    digest_.reset(new FileDigest(size, hash, it->second));
}

bool CSignFile::CheckFile(const std::wstring& path) const {
    std::string narrow = WideToAnsi(path);
    try {
        if (FileSizeByPath(narrow) != digest_->size)
            throw basalt::exception("Несовпадение размера файла: " + narrow);
        if (FileSha256Hex(narrow) != digest_->hash_value)
            throw basalt::exception("Несовпадение хэша для файла: " + narrow);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::string FileSha256Hex(const std::string& path) {
    using namespace CryptoPP;
    std::string hex;
    SHA256 sha;
    FileSource(path.c_str(), true, new HashFilter(sha, new HexEncoder(new StringSink(hex), false)));
    return hex;
}

namespace {

// The library's Gunzip hands every byte after the end of the first member on to its output
// unchanged, so trailing bytes would land in the "decompressed" file. This one passes on only
// what it decompresses and drops the rest.
class FirstMemberGunzip : public CryptoPP::Gunzip {
public:
    explicit FirstMemberGunzip(CryptoPP::BufferedTransformation& output)
        : Gunzip(new CryptoPP::BitBucket), output_(output) {}

protected:
    void ProcessDecompressedData(const CryptoPP::byte* data, size_t length) override {
        output_.Put(data, length);
        Gunzip::ProcessDecompressedData(data, length);  // CRC-32 and length of the trailer
    }

private:
    CryptoPP::BufferedTransformation& output_;
};

}  // namespace

void GunzipStream(std::istream& input, std::ostream& output) {
    using namespace CryptoPP;
    FileSink sink(output);
    FileSource(input, true, new FirstMemberGunzip(sink));
    sink.MessageEnd();  // flushes the stream and reports a failed write
}

void GunzipFile(const std::wstring& source, const std::wstring& target) {
    std::ifstream in(source.c_str(), std::ios::in | std::ios::binary);
    std::ofstream out(target.c_str(), std::ios::out | std::ios::binary | std::ios::trunc);
    GunzipStream(in, out);
}
