// Access to the signed files that make_reader_fixtures.py writes into the build tree, and a
// signer with the test key for the cases that need freshly signed data.
#pragma once
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <string>

#include "testsupport.h"

namespace readerfixtures {

// The folder of the generated files, or one of them ('/' separated).
inline std::wstring Path(const std::string& relative = "") {
    std::wstring p = testsupport::BinaryPath("tests/packets/reader_fixtures" + (relative.empty() ? "" : "/" + relative));
    return p;
}

inline std::string Bytes(const std::string& relative) { return testsupport::ReadFileBytes(Path(relative)); }

inline std::string PublicKey() { return Bytes("rsa_public_key"); }

// Signs data the way the update server does, with the test key of tests/fixtures/keys.
class TestSigner {
public:
    TestSigner() {
        std::string pem = testsupport::ReadFileBytes(testsupport::FixturePath("keys/test_private_key.pem"));
        std::string body;
        size_t begin = pem.find('\n'), end = pem.find("-----END");
        body = pem.substr(begin + 1, end - begin - 1);
        CryptoPP::StringSource source(body, true, new CryptoPP::Base64Decoder);
        key_.Load(source);
    }

    // A whole signed file: signature line, line feed, data.
    std::string Sign(const std::string& data) {
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer signer(key_);
        std::string signature;
        CryptoPP::StringSource(data, true, new CryptoPP::SignerFilter(rng_, signer, new CryptoPP::StringSink(signature)));
        std::string hex;
        CryptoPP::StringSource(signature, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), false));
        return "<signature hash=\"sha256\" cipher=\"rsa1024\" value=\"" + hex + "\"/>\n" + data;
    }

private:
    CryptoPP::RSA::PrivateKey key_;
    CryptoPP::AutoSeededRandomPool rng_;
};

// The data part of a signed file: everything after the first line feed.
inline std::string DataPart(const std::string& signedFile) { return signedFile.substr(signedFile.find('\n') + 1); }

}  // namespace readerfixtures
