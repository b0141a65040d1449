/*
 * Reads the digest that a ".sign" file records, checks files against it, and hashes files with
 * SHA-256. The constructor first lets SignUtility::CSignedFileBase verify the signature line and
 * everything after it. It then reopens the file, reads the data past the signature line and parses
 * it as a data_file info line. CheckFile compares a file's size and then its SHA-256 hex digest
 * with that record.
 */
#include "sign_file.h"

#include <windows.h>

#include <cryptopp/files.h>
#include <cryptopp/sha.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "base/exception.h"
#include "base/numbers.h"
#include "base/owners.h"
#include "basalt/file_utils.h"
#include "basalt/fs.h"
#include "base/strings.h"
#include "info_line.h"
#include "sign_utility.h"

CSignFile::CSignFile(const std::wstring& path, const std::string& publicKey) : path_(path) {
    int dataOffset;
    {
        // An open that fails is not reported by itself: the stream reads as empty and the
        // signature step refuses it.
        std::ifstream file(path.c_str(), std::ios::in | std::ios::binary);
        SignUtility::CSignedFileBase signedFile(file, publicKey);
        dataOffset = signedFile.GetDataOffset();
    }
    // The first stream has closed at the end of its scope; a second one reads the data from the
    // offset just past the signature line's line feed.
    std::ifstream file(path.c_str(), std::ios::in | std::ios::binary);
    file.seekg(dataOffset);
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    InfoLineMap attributes = ParseInfoLine("data_file", data);
    InfoLineMap::const_iterator it = attributes.find("size");
    if (it == attributes.end()) throw basalt::exception("Некорректный sign-файл - нет размера файла");
    int size = base::StrictStringToInt(it->second);
    it = attributes.find("hash");
    if (it == attributes.end()) throw basalt::exception("Некорректный sign-файл - нет типа хэша");
    // Only "sha256" gets through, and digest_ is set nowhere else, so the stored hash name is
    // always "sha256".
    if (it->second != "sha256") throw basalt::exception("Неправильный алгоритм хэширования: " + it->second);
    std::string hash = it->second;
    it = attributes.find("hash_value");
    if (it == attributes.end()) throw basalt::exception("Некорректный sign-файл - нет хэша файла");
    digest_.reset(new FileDigest(size, hash, it->second));
}

bool CSignFile::CheckFile(const std::wstring& path) const {
    std::string narrow = base::WideToAnsi(path);
    try {
        // Mismatches are thrown and caught in the same block as the helpers' own failures, so
        // every one of them ends as false.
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
    // Large reads: under Wine every system call costs about as much as hashing a few kilobytes.
    const DWORD kBlock = 1 << 20;
    base::UniqueFileHandle file = OpenForSequentialRead(base::AnsiToWide(path));
    if (!file) throw CryptoPP::FileStore::OpenErr(path);
    CryptoPP::SHA256 sha;
    std::unique_ptr<CryptoPP::byte[]> buffer(new CryptoPP::byte[kBlock]);
    for (;;) {
        DWORD got = 0;
        // A synchronous ReadFile that succeeds with 0 bytes marks the end of the file.
        if (!ReadFile(file.get(), buffer.get(), kBlock, &got, nullptr)) throw CryptoPP::FileStore::ReadErr();
        if (got == 0) break;
        sha.Update(buffer.get(), got);
    }
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    sha.Final(digest);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (CryptoPP::byte b : digest) {
        // High nibble first: byte 0xA3 gives "a3", and the 32 digest bytes give 64 digits.
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}
