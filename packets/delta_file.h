// ".delta" files: a signed file whose data is a short XML header, closed by the 17 bytes
// "</package_delta>\n", followed by one gzip member holding a "$DF3$" diff. The header records
// the digests of the source installer the delta starts from and of the installer it rebuilds.
#pragma once
#include <string>

#include "sign_file.h"
#include "sign_utility.h"

class TiXmlElement;

namespace UpdateServerLib {

class CDeltaFile : public SignUtility::CSignedFileBase {
public:
    // Verifies the signature over the whole file and reads the header. Throws basalt::exception
    // (signature, XML, missing elements or attributes) or BadCastError (a size that does not
    // convert).
    CDeltaFile(const std::wstring& path, const std::string& publicKey);
    ~CDeltaFile() override;
    CDeltaFile(const CDeltaFile&) = delete;
    CDeltaFile& operator=(const CDeltaFile&) = delete;

    // Throws unless the file has the size and SHA-256 recorded for the source; the size is
    // compared first, so a file of the wrong size is never read.
    void CheckSource(const std::wstring& sourcePath) const;

    // Rebuilds the new installer into outputPath. The diff is unpacked into a staging file of the
    // delta's path + ".diff" (StagingPathFor: the staging folder of the delta's data folder, else
    // beside the delta with ".part" added) and deleted again; on any failure the output does not exist afterwards
    // (also a file that stood there before). An installer that would grow past maxOutput bytes
    // fails as soon as it would (the restorer's "Restored file too large").
    void Apply(const std::wstring& sourcePath, const std::wstring& outputPath,
               uint64_t maxOutput = kNoOutputLimit) const;

    const std::string& GetFullName() const { return full_name_; }
    const std::string& GetSrcPackage() const { return src_package_; }
    const FileDigest& GetSrcFile() const { return src_file_; }
    const FileDigest& GetDstFile() const { return dst_file_; }
    // Offset of the compressed diff in the file; -1 when the header's end was not found.
    int GetCompressedDiffOffset() const { return data_offset_; }

    static void ReadFileDigest(const TiXmlElement& element, FileDigest& digest);

private:
    std::wstring path_;
    std::string full_name_;
    std::string src_package_;
    FileDigest src_file_;
    FileDigest dst_file_;
    int data_offset_;
};

}  // namespace UpdateServerLib
