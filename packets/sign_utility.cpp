/*
 * Checks signed files. The first line must follow the template <signature hash="$hash"
 * cipher="$ciph" value="$sign"/>, and every byte after its line feed is the message under an RSA
 * PKCS#1 v1.5 SHA-256 signature. Each CSignedFileBase constructor reads that line with
 * ReadSignatureLine and passes it to VerifySignature, which feeds it character by character to a
 * CSignatureTemplate. The template matches literal characters and routes field characters to a
 * CSignatureInfo, whose Check then requires allowed names and a signature. VerifyRsaSha256 hashes
 * the rest of the same stream, using a verifier cached per key.
 */
#include "sign_utility.h"

#include <cryptopp/cryptlib.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <windows.h>

#include <cctype>
#include <fstream>
#include <istream>
#include <memory>
#include <mutex>
#include <streambuf>

#include "base/exception.h"
#include "base/owners.h"
#include "basalt/fs.h"
#include "base/strings.h"

namespace SignUtility {

namespace {

// Bytes already in memory as a stream without a copy of them: a description may be as large as
// the reply that brought it. The signature check only reads.
class ReadOnlyBuffer : public std::streambuf {
public:
    explicit ReadOnlyBuffer(const std::string& bytes) {
        char* begin = const_cast<char*>(bytes.data());
        // Only the get area is set; with no put area, writes through this buffer fail.
        setg(begin, begin, begin + bytes.size());
    }
};

const char kHashFieldName[] = "$hash";
const char kCipherFieldName[] = "$ciph";
const char kSignFieldName[] = "$sign";
const unsigned kFieldNameLength = 5;
const unsigned kMaxSignatureLine = 1024;  // the line feed must be among these bytes

const char* const kAllowedHashes[] = {"sha256"};
const char* const kAllowedCiphers[] = {"rsa1024"};

template <size_t N>
bool IsPrefixOfAllowed(const std::string& text, const char* const (&allowed)[N]) {
    // A name is accepted while it is a prefix of an allowed one, so it is checked as each
    // character arrives: "sha" passes and "shb" does not. Whether the name is complete is left to
    // IsAllowed in Check.
    for (const char* name : allowed)
        if (std::string(name).compare(0, text.size(), text) == 0 && text.size() <= std::string(name).size())
            return true;
    return false;
}

template <size_t N>
bool IsAllowed(const std::string& text, const char* const (&allowed)[N]) {
    for (const char* name : allowed)
        if (text == name) return true;
    return false;
}

bool IsAsciiAlnum(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

bool IsHexDigit(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

}  // namespace

// ---- CSignatureTemplate ----

const std::string& CSignatureTemplate::TemplateText() {
    // Each placeholder is five characters starting with '$', equal to one of the field name
    // constants.
    static const std::string text = "<signature hash=\"$hash\" cipher=\"$ciph\" value=\"$sign\"/>";
    return text;
}

CSignatureTemplate::CSignatureTemplate(ISignInfoReceiver* receiver) : mode_(0), position_(0), receiver_(receiver) {
    if (!receiver)
        throw basalt::exception(
            "Нулевой указатель ISignInfoReceiver* sign_info_ptr в вызове CSignatureTemplate::CSignatureTemplate( )");
}

char CSignatureTemplate::NextTemplateChar() const {
    const std::string& text = TemplateText();
    return position_ < text.size() ? text[position_] : '\0';
}

void CSignatureTemplate::Feed(char ch) {
    // mode_ 0 matches template characters; 1, 2 and 3 collect the hash, cipher and signature
    // fields.
    if (mode_ != 0) {
        if (ch == '"') {
            mode_ = 0;  // the quote closes the field and is matched against the template below
        } else {
            switch (mode_) {
                case 1: receiver_->AddHashChar(ch); break;
                case 2: receiver_->AddCipherChar(ch); break;
                default: receiver_->AddSignChar(ch); break;
            }
            return;
        }
    }
    const std::string& text = TemplateText();
    // Any character after the template's closing "/>", such as a carriage return before the line
    // feed, is refused here.
    if (position_ >= text.size()) throw basalt::exception("Неправильная сигнатура (выход за границы шаблона)");
    char expected = NextTemplateChar();
    // Example: with the template at "$hash" and input "sha256", 's' selects mode 1 and moves
    // position_ past "$hash" to the closing quote. "ha256" then goes to the receiver, and the
    // input '"' returns to mode 0 and matches that quote.
    if (expected == '$') {
        std::string field = text.substr(position_, kFieldNameLength);
        if (field == kHashFieldName)
            mode_ = 1;
        else if (field == kCipherFieldName)
            mode_ = 2;
        else if (field == kSignFieldName)
            mode_ = 3;
        else
            throw basalt::exception("Неправильный шаблон подписи: " + text);
        position_ += kFieldNameLength;
        // The character that stands where the placeholder begins is the field's first one; a
        // quote here means an empty field and fails that field's check.
        switch (mode_) {
            case 1: receiver_->AddHashChar(ch); break;
            case 2: receiver_->AddCipherChar(ch); break;
            default: receiver_->AddSignChar(ch); break;
        }
        return;
    }
    if (ch != expected) throw basalt::exception("Неправильная сигнатура (несовпадение с шаблоном)");
    ++position_;
}

// ---- CSignatureInfo ----

void CSignatureInfo::AddHashChar(char ch) {
    if (!IsAsciiAlnum(ch)) throw basalt::exception("Недопустимое значение алгоритма хэширования");
    hash_ += ch;
    if (!IsPrefixOfAllowed(hash_, kAllowedHashes))
        throw basalt::exception("Недопустимое значение алгоритма хэширования");
}

void CSignatureInfo::AddCipherChar(char ch) {
    if (!IsAsciiAlnum(ch)) throw basalt::exception("Недопустимое значение алгоритма шифрования");
    cipher_ += ch;
    if (!IsPrefixOfAllowed(cipher_, kAllowedCiphers))
        throw basalt::exception("Недопустимое значение алгоритма шифрования");
}

void CSignatureInfo::AddSignChar(char ch) {
    if (!IsHexDigit(ch)) throw basalt::exception("Недопустимое значение подписи");
    // No length limit here; VerifyRsaSha256 checks the decoded length against the verifier's
    // signature length.
    sign_ += ch;
}

void CSignatureInfo::Check() const {
    if (!IsAllowed(hash_, kAllowedHashes)) throw basalt::exception("Недопустимое значение алгоритма хэширования");
    if (!IsAllowed(cipher_, kAllowedCiphers)) throw basalt::exception("Недопустимое значение алгоритма шифрования");
    // A name that stopped at a prefix, such as "sha", passes every per-character check but fails
    // here.
    if (sign_.empty()) throw basalt::exception("Недопустимое значение подписи");
}

// ---- VerifyRsaSha256 ----

namespace {

typedef CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier Verifier;

// Decoding the key costs about as much as checking a signature, and a synchronisation checks
// thousands with one key. The verifier is only used through its const operations, which keep
// their state in the accumulator, so threads may share it.
std::shared_ptr<const Verifier> VerifierFor(const std::string& publicKey) {
    static std::mutex mutex;
    static std::string cachedKey;
    static std::shared_ptr<const Verifier> cached;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Only one key is cached; a different key replaces it.
        if (cached && cachedKey == publicKey) return cached;
    }
    // The lock is not held while decoding, so two threads may decode the same key at once. The
    // last to store wins, and each returns a usable verifier. A caller holding an older shared_ptr
    // keeps that verifier alive after the cache moves on.
    CryptoPP::StringSource keySource(publicKey, true, new CryptoPP::HexDecoder);
    std::shared_ptr<const Verifier> verifier = std::make_shared<const Verifier>(keySource);
    std::lock_guard<std::mutex> lock(mutex);
    cachedKey = publicKey;
    cached = verifier;
    return verifier;
}

}  // namespace

bool VerifyRsaSha256(const std::string& publicKey, std::istream& message, const std::string& signHex) {
    using namespace CryptoPP;
    std::shared_ptr<const Verifier> shared = VerifierFor(publicKey);
    const Verifier& verifier = *shared;

    std::string signature;
    StringSource(signHex, true, new HexDecoder(new StringSink(signature)));
    // A signature of another length is refused before any RSA arithmetic.
    if (signature.size() != verifier.SignatureLength()) return false;

    std::unique_ptr<PK_MessageAccumulator> accumulator(verifier.NewVerificationAccumulator());
    verifier.InputSignature(*accumulator, reinterpret_cast<const byte*>(signature.data()), signature.size());
    char buffer[64 * 1024];
    for (;;) {
        // A short read at the end sets failbit only after gcount bytes have arrived, so the last
        // partial block is hashed before the loop stops.
        message.read(buffer, sizeof buffer);
        std::streamsize got = message.gcount();
        if (got > 0) accumulator->Update(reinterpret_cast<const byte*>(buffer), static_cast<size_t>(got));
        if (!message) break;
    }
    // The message is every byte left in the stream, so the stream must stand just past the
    // signature line's line feed when this is called.
    return verifier.VerifyAndRestart(*accumulator);
}

// ---- CSignedFileBase ----

CSignedFileBase::CSignedFileBase(const std::string& path, const std::string& publicKey) : path_(path) {
    // The C run time opens without any sharing restriction: others may read and write meanwhile.
    std::ifstream file(path.c_str(), std::ios::in | std::ios::binary);
    if (!file.is_open()) throw basalt::exception("Не могу открыть подписанный файл для чтения: " + path);
    // The line is read first, so the verification continues from the byte after its line feed.
    signature_line_ = ReadSignatureLine(file, path_);
    VerifySignature(publicKey, file, signature_line_);
}

CSignedFileBase::CSignedFileBase(std::istream& stream, const std::string& publicKey) {
    // path_ stays empty, so the messages from this constructor name no path.
    signature_line_ = ReadSignatureLine(stream, path_);
    VerifySignature(publicKey, stream, signature_line_);
}

CSignedFileBase::CSignedFileBase(const std::string& path, const std::string& content, const std::string& publicKey)
    : path_(path) {
    // The buffer and stream live only in this constructor, and content is read in place, so the
    // check ends before the bytes could be released.
    ReadOnlyBuffer bytes(content);
    std::istream stream(&bytes);
    signature_line_ = ReadSignatureLine(stream, path_);
    VerifySignature(publicKey, stream, signature_line_);
}

std::string ReadSignedFile(const std::string& path) {
    const std::string error = "Не могу открыть подписанный файл для чтения: " + path;
    base::UniqueFileHandle file = OpenForSequentialRead(base::AnsiToWide(path));
    LARGE_INTEGER size;
    // Files above 0x7FFFFFFF bytes are refused, so the size fits the DWORD length of the single
    // ReadFile below.
    if (!file || !GetFileSizeEx(file.get(), &size) || size.QuadPart > 0x7FFFFFFF) throw basalt::exception(error);
    std::string content(static_cast<size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    // One read must return the whole file, and a short read counts as a failure. An empty file
    // skips the read and gives an empty string.
    if (!content.empty() &&
        (!ReadFile(file.get(), &content[0], static_cast<DWORD>(content.size()), &got, nullptr) || got != content.size()))
        throw basalt::exception(error);
    return content;
}

CSignedFileBase::~CSignedFileBase() = default;

// Example: a 150-byte signature line puts the data at offset 151, just past its line feed.
int CSignedFileBase::GetDataOffset() const { return static_cast<int>(signature_line_.size()) + 1; }

std::string CSignedFileBase::ReadSignatureLine(std::istream& stream, const std::string& path) {
    std::string line;
    std::streambuf* buffer = stream.rdbuf();
    // Reads straight from the buffer one byte at a time, so the stream stops exactly after the
    // line feed. At most 1024 bytes are read, so the line proper holds at most 1023.
    for (unsigned i = 0; i < kMaxSignatureLine; ++i) {
        // A stream with no buffer counts as ended.
        int ch = buffer ? buffer->sbumpc() : std::char_traits<char>::eof();
        if (ch == std::char_traits<char>::eof()) {
            stream.setstate(std::ios::eofbit);
            throw basalt::exception("Некорректный файл (не найдена подпись): " + path);
        }
        if (ch == '\n') return line;
        line += static_cast<char>(ch);
    }
    throw basalt::exception("Некорректная подпись в файле (выход за максимальный размер): " + path);
}

void CSignedFileBase::VerifySignature(const std::string& publicKey, std::istream& stream,
                                      const std::string& signatureLine) {
    CSignatureInfo info;
    CSignatureTemplate matcher(&info);
    // Every character of the line goes through the template; the line feed is not part of it.
    for (char ch : signatureLine) matcher.Feed(ch);
    info.Check();
    // The RSA check over the rest of the stream runs only after the template match and the name
    // checks have passed.
    if (!VerifyRsaSha256(publicKey, stream, info.GetSign()))
        throw basalt::exception("Подпись файла не подтверждена");
}

}  // namespace SignUtility
