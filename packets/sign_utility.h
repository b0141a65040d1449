// Signed files: one signature line, a line feed, then the signed data. The line must follow
//   <signature hash="sha256" cipher="rsa1024" value="HEX"/>
// and HEX is an RSASSA-PKCS1-v1_5 SHA-256 signature over the data. Every reader of such a file
// derives CSignedFileBase, whose constructor verifies the signature before the reader parses
// anything, so an object exists only for a file whose signature holds.
#pragma once
#include <istream>
#include <string>

namespace SignUtility {

// Matches a signature line, one character at a time, against the template.
class CSignatureTemplate {
public:
    class ISignInfoReceiver {
    public:
        virtual void AddHashChar(char ch) = 0;
        virtual void AddCipherChar(char ch) = 0;
        virtual void AddSignChar(char ch) = 0;

    protected:
        ~ISignInfoReceiver() = default;
    };

    // The receiver is not owned; null is refused with basalt::exception.
    explicit CSignatureTemplate(ISignInfoReceiver* receiver);

    // Throws basalt::exception on a character the template does not allow here. Sets no
    // condition at the end of the line: the fields are judged by CSignatureInfo::Check.
    void Feed(char ch);
    // The template character at the position, or '\0' past the end.
    char NextTemplateChar() const;

    static const std::string& TemplateText();

private:
    int mode_;           // 0 literal text, 1 "$hash", 2 "$ciph", 3 "$sign"
    unsigned position_;  // next template character
    ISignInfoReceiver* receiver_;
};

// Collects the three fields of a signature line and judges them.
class CSignatureInfo : public CSignatureTemplate::ISignInfoReceiver {
public:
    void AddHashChar(char ch) override;
    void AddCipherChar(char ch) override;
    void AddSignChar(char ch) override;
    // After the whole line: both names complete and allowed, the value not empty.
    void Check() const;

    const std::string& GetHash() const { return hash_; }
    const std::string& GetCipher() const { return cipher_; }
    const std::string& GetSign() const { return sign_; }

private:
    std::string hash_;
    std::string cipher_;
    std::string sign_;
};

// RSASSA-PKCS1-v1_5 with SHA-256 over everything from the stream's position to its end.
// publicKey is the hex text of a DER SubjectPublicKeyInfo (other characters skipped); one that
// does not decode throws CryptoPP::BERDecodeErr. A wrong signature, one of the wrong length
// included, gives false. The key decoded last is kept, so that a run of checks with one key
// decodes it once.
bool VerifyRsaSha256(const std::string& publicKey, std::istream& message, const std::string& signHex);

// The whole content of a signed file, read at once. path is narrow (ANSI code page); the file is
// opened like the C run time does, without sharing restriction. Throws basalt::exception
// "Не могу открыть подписанный файл для чтения: " + path when it cannot be opened or read.
std::string ReadSignedFile(const std::string& path);

class CSignedFileBase {
public:
    // path is narrow, in the ANSI code page. Throws basalt::exception (or the key's decoding
    // error) on every failure.
    CSignedFileBase(const std::string& path, const std::string& publicKey);
    // stream is binary and stands at the file's first byte; it is left at its end.
    CSignedFileBase(std::istream& stream, const std::string& publicKey);
    // content is the whole signed file: read from path (ReadSignedFile), or received, with no path
    // (empty). path only names it in messages.
    CSignedFileBase(const std::string& path, const std::string& content, const std::string& publicKey);
    virtual ~CSignedFileBase();

    // Where the signed data begins: the length of the signature line + 1.
    int GetDataOffset() const;

protected:
    static std::string ReadSignatureLine(std::istream& stream, const std::string& path);
    static void VerifySignature(const std::string& publicKey, std::istream& stream,
                                const std::string& signatureLine);

private:
    std::string path_;
    std::string signature_line_;
};

}  // namespace SignUtility
