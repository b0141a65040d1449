// ".sign" descriptors of installers, file digests and gzip decompression.
//
// A ".sign" file is a signed file whose data is one info line
//   <data_file size="123" hash="sha256" hash_value="<64 lower-case hex digits>"/>
// describing the ".msi" that a packet installs.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "base/numbers.h"  // BadCastError and StrictStringToInt, the reading of the sizes

// Size, algorithm name and hex digest of a file; "sha256" in every digest the system accepts.
struct FileDigest {
    int size;
    std::string hash;
    std::string hash_value;

    FileDigest() : size(0) {}
    FileDigest(int size, const std::string& hash, const std::string& hashValue)
        : size(size), hash(hash), hash_value(hashValue) {}
};

class CSignFile {
public:
    // Verifies the signature and reads the digest. Throws basalt::exception (signature and
    // attribute errors) or BadCastError (a size that does not convert).
    CSignFile(const std::wstring& path, const std::string& publicKey);
    CSignFile(const CSignFile&) = delete;
    CSignFile& operator=(const CSignFile&) = delete;

    // True when the file has the recorded size and SHA-256; false on any mismatch or error.
    // The size is compared first, so a file of the wrong size is never read.
    bool CheckFile(const std::wstring& path) const;

    const FileDigest& GetDigest() const { return *digest_; }

private:
    std::unique_ptr<FileDigest> digest_;
    std::wstring path_;
};

// SHA-256 of the whole file as 64 lower-case hex digits. path is narrow (ANSI code page).
// Throws the library's CryptoPP::FileStore::OpenErr when the file cannot be opened.
std::string FileSha256Hex(const std::string& path);

// No bound on the decompressed size.
const uint64_t kNoOutputLimit = ~0ull;

// Decompresses the first gzip member of source, read from sourceOffset on, into target (created
// or emptied first), in blocks of about 1 MB. Throws the library's exceptions: a damaged member
// Gunzip::HeaderErr, TailErr, CrcErr, LengthErr or an Inflator::Err; a source that fails while
// it is read FileStore::ReadErr (one that cannot be opened reads as empty, like a negative
// sourceOffset); an unwritable target, or output that would pass maxOutput bytes,
// FileSink::WriteErr. A failure leaves a partly written or empty target, which the caller
// deletes.
void GunzipFile(const std::wstring& source, const std::wstring& target, int64_t sourceOffset = 0,
                uint64_t maxOutput = kNoOutputLimit);
