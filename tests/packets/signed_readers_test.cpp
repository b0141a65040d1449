// The readers of signed files (signature check, packet descriptions, ".sign" descriptors) and
// gzip, against files made by the packet tool (make_reader_fixtures.py lists the cases).
#include <gtest/gtest.h>

#include <cryptopp/files.h>
#include <cryptopp/queue.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <boost/thread/thread.hpp>
#include <vector>

#include "base/exception.h"
#include "base/strings.h"
#include "info_file.h"
#include "reader_fixtures.h"
#include "sign_file.h"
#include "sign_utility.h"
#include "testsupport.h"

using testsupport::Ansi;
using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;
using UpdateServerLib::CInfoFile;

namespace {

// One row of cases.tsv, with its four tab-separated fields in column order. Only the expectation
// is unescaped; the reader, file and key names are taken as written.
struct Case {
    std::string reader, file, key, expectation;
};

// Turns the backslash escapes \n, \t and \0 into their characters, and any other escaped character
// into itself. For example, the text a\tb becomes "a", TAB, "b", and a\\b becomes a\b. A backslash
// at the very end has nothing to escape and is kept as it is.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        // The pre-increment steps past the backslash, so the escaped character is not looked at a
        // second time.
        char c = text[++i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c == '0' ? '\0' : c;
    }
    return out;
}

// Splits each non-empty line at every tab and keeps empty fields, so "a\t\tb\tc" gives four fields
// with an empty second one. A line that gives any count but four throws, naming the line, so a
// malformed fixture stops the test instead of being skipped.
std::vector<Case> LoadCases() {
    std::istringstream in(readerfixtures::Bytes("cases.tsv"));
    std::vector<Case> cases;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> f;
        size_t pos = 0, tab;
        while ((tab = line.find('\t', pos)) != std::string::npos) {
            f.push_back(line.substr(pos, tab - pos));
            pos = tab + 1;
        }
        f.push_back(line.substr(pos));
        if (f.size() != 4) throw std::runtime_error("bad case line: " + line);
        cases.push_back(Case{f[0], f[1], f[2], Unescape(f[3])});
    }
    return cases;
}

// A leading '-' in a case's file name marks a file that must not exist; the mark is stripped
// before the fixture path is built.
std::wstring CasePath(const std::string& file) {
    return readerfixtures::Path(file[0] == '-' ? file.substr(1) : file);
}

// What a reader did, in the terms of cases.tsv: "ok", "error:" + message, "badcast" or
// "fail:" + the library's text.
std::string Outcome(const std::function<void()>& read) {
    // The order of the handlers matters. std::bad_cast derives from std::exception, so it must be
    // caught before the std::exception handler or it would be reported as "fail:".
    try {
        read();
        return "ok";
    } catch (const basalt::exception& e) {
        return std::string("error:") + e.what();
    } catch (const std::bad_cast& e) {
        // Only the exact text "bad cast" becomes "badcast". Any other text gets a prefix that no
        // expectation uses, so the case fails and shows that text.
        return std::string(e.what()) == "bad cast" ? "badcast" : std::string("bad_cast with text ") + e.what();
    } catch (const std::exception& e) {
        return std::string("fail:") + e.what();
    }
}

// UTF-8 text of cases.tsv as narrow ANSI text, like the readers' messages.
std::string Narrow(const std::string& utf8) { return base::WideToAnsi(base::Utf8ToWide(utf8)); }

// Reads both files whole into memory and compares them byte for byte.
bool SameFile(const std::wstring& a, const std::wstring& b) { return ReadFileBytes(a) == ReadFileBytes(b); }

}  // namespace

// Every case the fixture script wrote: each reader against its good and bad files.
TEST(SignedReaders, FixtureCases) {
    std::vector<Case> cases = LoadCases();
    // Guards against a truncated or empty cases.tsv, which would otherwise let the loop pass
    // without checking anything.
    ASSERT_GT(cases.size(), 100u);
    TempDir tmp;
    for (const Case& c : cases) {
        std::wstring path = CasePath(c.file);
        std::string narrowPath = base::WideToAnsi(path);
        // A '-' case first checks that the file is really absent, so the outcome comes from the
        // reader's missing-file path.
        if (c.file[0] == '-') {
            ASSERT_FALSE(testsupport::PathExists(path)) << c.file;
        }
        // The key field names a fixture file, and the reader gets that file's bytes as the key
        // text.
        std::string key = readerfixtures::Bytes(c.key);
        // Every case uses the same output path. Only gunzip writes to it, and only the "ok:"
        // expectation reads it afterwards.
        std::wstring output = tmp.file(L"gunzip.out");
        std::string got;
        if (c.reader == "signed") {
            got = Outcome([&] { SignUtility::CSignedFileBase f(narrowPath, key); });
        } else if (c.reader == "info" || c.reader == "info_lenient") {
            got = Outcome([&] { CInfoFile f(narrowPath, key, c.reader == "info_lenient"); });
        } else if (c.reader == "info_bytes") {
            // The bytes are read before the lambda, so the recorded outcome covers only the
            // constructor's parsing and checking.
            std::string content = ReadFileBytes(path);
            got = Outcome([&] { CInfoFile f(content, key); });
        } else if (c.reader == "sign") {
            got = Outcome([&] { CSignFile f(path, key); });
        } else if (c.reader == "gunzip") {
            got = Outcome([&] { GunzipFile(path, output); });
        } else {
            // FAIL() returns from the test function, so one unknown reader ends the whole test. An
            // unknown expectation, below, fails only its own case.
            FAIL() << "unknown reader " << c.reader;
        }

        const std::string& want = c.expectation;
        std::string where = c.reader + " " + c.file;
        // There are five kinds of expectation: exactly "ok" or "badcast"; "ok:" followed by a
        // fixture that the output must equal; "fail" for any library exception; "xmlerror"; and
        // "error:" followed by a message in which {path} may appear.
        if (want == "ok" || want == "badcast") {
            EXPECT_EQ(want, got) << where;
        } else if (want.compare(0, 3, "ok:") == 0) {
            EXPECT_EQ("ok", got) << where;
            // The output is compared only after a success, so a failed read reports one failure
            // rather than a second one about a stale output file.
            if (got == "ok") {
                EXPECT_TRUE(SameFile(readerfixtures::Path(want.substr(3)), output)) << where;
            }
        } else if (want == "fail") {
            // find() returning 0 means got starts with "fail:"; the library's text after the
            // prefix may be anything.
            EXPECT_EQ(0u, got.find("fail:")) << where << ": " << got;
        } else if (want == "xmlerror") {
            std::string content = ReadFileBytes(path);
            // A reader given bytes quotes its whole input. The file readers quote only what
            // DataPart returns for that file's content.
            std::string quoted = c.reader == "info_bytes" ? content : readerfixtures::DataPart(content);
            EXPECT_EQ("error:" + Ansi(L"Ошибка при разборе XML: ") + quoted, got) << where;
        } else if (want.compare(0, 6, "error:") == 0) {
            // The UTF-8 expectation is converted to the narrow ANSI form the readers throw. Only
            // the first "{path}" is replaced, and 6 is its length.
            std::string expected = Narrow(want);
            size_t at = expected.find("{path}");
            if (at != std::string::npos) expected.replace(at, 6, narrowPath);
            EXPECT_EQ(expected, got) << where;
        } else {
            ADD_FAILURE() << "unknown expectation " << want;
        }
    }
}

// The file and bytes constructors must yield the same PackageInfo. Only the file constructor also
// knows a file name and a path.
TEST(InfoFile, ReadsEveryPartOfADescription) {
    std::string key = readerfixtures::PublicKey();
    std::string path = base::WideToAnsi(readerfixtures::Path("valid/zet-2.0.info"));
    CInfoFile fromFile(path, key, false);
    CInfoFile fromBytes(readerfixtures::Bytes("valid/zet-2.0.info"), key);
    EXPECT_EQ("zet-2.0", fromFile.GetInfoFileName());
    EXPECT_EQ(path, fromFile.GetFilePath());
    EXPECT_EQ("", fromBytes.GetInfoFileName());
    EXPECT_EQ("", fromBytes.GetFilePath());

    for (const CInfoFile* f : {&fromFile, &fromBytes}) {
        const PackageInfo& info = f->GetPackageInfo();
        EXPECT_EQ("zet-2.0", info.full_name);
        EXPECT_EQ("zet", f->GetPacketId().name);
        EXPECT_EQ("2.0", f->GetPacketId().version);
        EXPECT_FALSE(f->GetPacketId().is_delta);
        // white space condensed; the second title element is ignored
        EXPECT_EQ(L"Карта Москвы", info.title);
        EXPECT_EQ("5", info.issue);
        EXPECT_TRUE(info.has_issue_date);
        EXPECT_EQ("2024-01-01", info.issue_date);
        EXPECT_EQ(u8"Орван", info.author);
        EXPECT_EQ(1234, info.data_size);
        EXPECT_EQ(429, info.sign_size);
        EXPECT_EQ(u8"Первая строка вторая строка", info.description);
        EXPECT_EQ(std::vector<std::string>({"base", "maps"}), info.features);

        // feature requirements first, then package ones; fwd only for the exact text "true"
        ASSERT_EQ(4u, info.requirements.size());
        // The expected requirements in order: two of kind 0, then two of kind 1, matching the
        // feature-first order described above.
        const struct {
            int kind;
            const char* name;
            const char* op;
            bool fwd;
        } reqs[] = {{0, "gps", "eq", false}, {0, "net", "eq", false}, {1, "viewer", "ge", true}, {1, "tannix", "eq", false}};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(reqs[i].kind, info.requirements[i].kind) << i;
            EXPECT_EQ(reqs[i].name, info.requirements[i].name) << i;
            EXPECT_EQ(reqs[i].op, info.requirements[i].op) << i;
            EXPECT_EQ(reqs[i].fwd, info.requirements[i].fwd) << i;
        }

        // meta categories m2, m1, m3 with categories c2 (m1) and c1 (m2): m3 goes, both sorted
        ASSERT_EQ(2u, info.meta_categories.size());
        EXPECT_EQ("m1", info.meta_categories[0].metaid);
        EXPECT_EQ(L"Первая", info.meta_categories[0].title);
        EXPECT_EQ("m2", info.meta_categories[1].metaid);
        ASSERT_EQ(2u, info.categories.size());
        EXPECT_EQ("c1", info.categories[0].catid);
        EXPECT_EQ("m2", info.categories[0].metaid);
        EXPECT_EQ(L"Кат 1", info.categories[0].title);
        EXPECT_EQ("c2", info.categories[1].catid);
        EXPECT_EQ("m1", info.categories[1].metaid);
    }
}

TEST(InfoFile, OddButAcceptedDocuments) {
    std::string key = readerfixtures::PublicKey();
    // Builds a reader for one fixture and returns a copy of its PackageInfo. The reader itself is
    // a temporary.
    auto read = [&](const std::string& rel, bool lenient) {
        return CInfoFile(base::WideToAnsi(readerfixtures::Path(rel)), key, lenient).GetPackageInfo();
    };
    PackageInfo sizes = read("info/sizes-1.0.info", false);
    EXPECT_EQ(12, sizes.data_size);  // "12abc"
    EXPECT_EQ(0, sizes.sign_size);   // "abc"
    // 5 GiB is 5 × 1024³ = 5368709120 bytes, which does not fit in 32 bits, so data_size has to
    // hold a 64-bit value.
    EXPECT_EQ(5368709120LL, read("info/big-1.0.info", false).data_size);  // 5 GiB

    // The lenient mode accepts a description without a data size and gives 0. The issue date and
    // both category lists are also empty here.
    PackageInfo lenient = read("info/no_data_size-1.0.info", true);
    EXPECT_EQ(0, lenient.data_size);
    EXPECT_FALSE(lenient.has_issue_date);
    EXPECT_EQ("", lenient.issue_date);
    EXPECT_TRUE(lenient.categories.empty());
    EXPECT_TRUE(lenient.meta_categories.empty());

    PackageInfo empty = read("info/empty_elements-1.0.info", false);
    EXPECT_EQ(L"", empty.title);
    EXPECT_EQ("", empty.issue);
    EXPECT_EQ("", empty.description);  // its first content is an element, not text
    EXPECT_EQ(0, empty.data_size);

    // The invalid byte becomes U+FFFD. The literal is split because "\xFFFDb" would take the b as
    // another hex digit.
    EXPECT_EQ(L"a\xFFFD" L"b", read("info/bad_utf8-1.0.info", false).title);
    EXPECT_EQ("bom-1.0", read("info/bom-1.0.info", false).full_name);
    EXPECT_EQ("zero_byte-1.0", read("info/zero_byte-1.0.info", false).full_name);

    // A category that comes before its meta category is still kept, together with that meta
    // category.
    PackageInfo metaLater = read("info/meta_before-1.0.info", false);
    ASSERT_EQ(1u, metaLater.categories.size());
    ASSERT_EQ(1u, metaLater.meta_categories.size());

    // A file named just ".info" gives an empty info file name, while its content is still read in
    // full.
    CInfoFile unnamed(base::WideToAnsi(readerfixtures::Path("info/.info")), key, false);
    EXPECT_EQ("", unnamed.GetInfoFileName());
    EXPECT_EQ("zet-2.0", unnamed.GetPackageInfo().full_name);
}

// A key text that does not decode is the library's error, not a reader's message.
TEST(SignatureCheck, UndecodableKeyIsTheLibrarysError) {
    std::string path = base::WideToAnsi(readerfixtures::Path("valid/zet-2.0.info"));
    // The Crypto++ decode error passes through the reader without being wrapped, for an empty key
    // text as well.
    EXPECT_THROW(CInfoFile(path, "not a key", false), CryptoPP::BERDecodeErr);
    EXPECT_THROW(CInfoFile(path, "", false), CryptoPP::BERDecodeErr);
    std::istringstream message("data");
    EXPECT_THROW(SignUtility::VerifyRsaSha256("3000", message, "00"), CryptoPP::BERDecodeErr);
}

TEST(SignatureCheck, TemplateMatcher) {
    try {
        // A null receiver is rejected in the constructor with a basalt::exception carrying the
        // message below.
        SignUtility::CSignatureTemplate t(nullptr);
        ADD_FAILURE() << "null receiver accepted";
    } catch (const basalt::exception& e) {
        EXPECT_EQ("Нулевой указатель ISignInfoReceiver* sign_info_ptr в вызове CSignatureTemplate::CSignatureTemplate( )",
                  std::string(e.what()));
    }
    EXPECT_EQ(54u, SignUtility::CSignatureTemplate::TemplateText().size());

    SignUtility::CSignatureInfo info;
    SignUtility::CSignatureTemplate t(&info);
    // NextTemplateChar gives the character the matcher expects next: '<' before any input, and
    // '\0' once the whole template has been matched.
    EXPECT_EQ('<', t.NextTemplateChar());
    // Characters are fed one at a time. The attribute values are collected into info as they are
    // matched.
    for (char ch : std::string("<signature hash=\"sha256\" cipher=\"rsa1024\" value=\"0aF9\"/>")) t.Feed(ch);
    EXPECT_EQ('\0', t.NextTemplateChar());
    EXPECT_NO_THROW(info.Check());
    EXPECT_EQ("sha256", info.GetHash());
    EXPECT_EQ("rsa1024", info.GetCipher());
    EXPECT_EQ("0aF9", info.GetSign());

    std::string file = readerfixtures::Bytes("valid/zet-2.0.sign");
    SignUtility::CSignedFileBase f(base::WideToAnsi(readerfixtures::Path("valid/zet-2.0.sign")), readerfixtures::PublicKey());
    // The data starts right after the first newline. If that newline were at index 60, the offset
    // would be 61.
    EXPECT_EQ(static_cast<int>(file.find('\n')) + 1, f.GetDataOffset());
}

TEST(SignFile, ReadsTheDigestAndChecksFiles) {
    std::string key = readerfixtures::PublicKey();
    std::wstring msi = readerfixtures::Path("valid/zet-2.0.msi");
    std::string msiBytes = ReadFileBytes(msi);
    CSignFile sign(readerfixtures::Path("valid/zet-2.0.sign"), key);
    EXPECT_EQ(static_cast<int>(msiBytes.size()), sign.GetDigest().size);
    EXPECT_EQ("sha256", sign.GetDigest().hash);
    EXPECT_EQ(FileSha256Hex(base::WideToAnsi(msi)), sign.GetDigest().hash_value);
    EXPECT_TRUE(sign.CheckFile(msi));
    // A second call gives the same answer, so CheckFile leaves the reader's state as it found it.
    EXPECT_TRUE(sign.CheckFile(msi));  // asked again, same answer

    TempDir tmp;
    std::string altered = msiBytes;
    // Flips the lowest bit of the middle byte, which keeps the size and changes the digest.
    altered[altered.size() / 2] ^= 1;
    const struct {
        const wchar_t* name;
        std::string bytes;
    } files[] = {
        {L"altered.msi", altered},
        {L"shorter.msi", msiBytes.substr(0, msiBytes.size() - 1)},
        {L"longer.msi", msiBytes + "x"},
        {L"empty.msi", ""},
    };
    for (const auto& f : files) {
        WriteFileBytes(tmp.file(f.name), f.bytes);
        EXPECT_FALSE(sign.CheckFile(tmp.file(f.name))) << Ansi(f.name);
    }
    // A missing file and a folder both give false, not an exception.
    EXPECT_FALSE(sign.CheckFile(tmp.file(L"missing.msi")));
    EXPECT_FALSE(sign.CheckFile(tmp.path()));  // a folder

    EXPECT_EQ(123, CSignFile(readerfixtures::Path("sign/plus_size"), key).GetDigest().size);
    // INT_MIN is written as -2147483647 - 1 because the literal 2147483648 does not fit in an int,
    // so negating it would give a wider type.
    EXPECT_EQ(-2147483647 - 1, CSignFile(readerfixtures::Path("sign/int_min"), key).GetDigest().size);
    // A size of -1 matches no file, not even an empty one.
    EXPECT_FALSE(CSignFile(readerfixtures::Path("sign/minus_one"), key).CheckFile(tmp.file(L"empty.msi")));
    // upper-case digits are accepted but can never match the lower-case digest
    EXPECT_FALSE(CSignFile(readerfixtures::Path("sign/upper_hash_value"), key).CheckFile(msi));
    // attributes in any order; of a repeated one the first counts; text after "/>" is not read
    EXPECT_TRUE(CSignFile(readerfixtures::Path("sign/reordered_repeated"), key).CheckFile(msi));
}

TEST(SignFile, EmptyFileMatchesOnlySizeZeroAndTheDigestOfNothing) {
    readerfixtures::TestSigner signer;
    TempDir tmp;
    // This is the SHA-256 digest of empty input.
    const std::string emptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    WriteFileBytes(tmp.file(L"empty"), "");
    WriteFileBytes(tmp.file(L"a.sign"), signer.Sign("<data_file size=\"0\" hash=\"sha256\" hash_value=\"" + emptySha + "\"/>\n"));
    // This descriptor differs from a.sign only in its size, so the check fails on the size alone.
    WriteFileBytes(tmp.file(L"b.sign"), signer.Sign("<data_file size=\"1\" hash=\"sha256\" hash_value=\"" + emptySha + "\"/>\n"));
    EXPECT_TRUE(CSignFile(tmp.file(L"a.sign"), readerfixtures::PublicKey()).CheckFile(tmp.file(L"empty")));
    EXPECT_FALSE(CSignFile(tmp.file(L"b.sign"), readerfixtures::PublicKey()).CheckFile(tmp.file(L"empty")));
}

TEST(FileDigests, Sha256AsLowerCaseHex) {
    TempDir tmp;
    WriteFileBytes(tmp.file(L"abc"), "abc");
    // The digest of "abc" is the standard SHA-256 test vector.
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", FileSha256Hex(base::WideToAnsi(tmp.file(L"abc"))));
    // larger than one read block of the library
    std::string big(3 * 1024 * 1024 + 17, 'x');
    WriteFileBytes(tmp.file(L"big"), big);
    std::string expected;
    CryptoPP::SHA256 sha;
    // The reference digest is computed in memory. The false argument makes HexEncoder write
    // lower-case hex.
    CryptoPP::StringSource(big, true, new CryptoPP::HashFilter(sha, new CryptoPP::HexEncoder(new CryptoPP::StringSink(expected), false)));
    EXPECT_EQ(expected, FileSha256Hex(base::WideToAnsi(tmp.file(L"big"))));
    // A missing file gives Crypto++'s OpenErr rather than an empty digest.
    EXPECT_THROW(FileSha256Hex(base::WideToAnsi(tmp.file(L"missing"))), CryptoPP::FileStore::OpenErr);

    FileDigest d(5, "sha256", "ab");
    FileDigest copy(d);
    EXPECT_EQ(5, copy.size);
    EXPECT_EQ("ab", copy.hash_value);
}

TEST(Gunzip, FailureLeavesAnEmptiedTarget) {
    TempDir tmp;
    // Each damaged input starts from a target that holds old content, so the empty result comes
    // from this call.
    for (const char* damage : {"gzip/empty", "gzip/notgzip"}) {
        std::wstring target = tmp.file(L"target");
        WriteFileBytes(target, "old content");
        EXPECT_ANY_THROW(GunzipFile(readerfixtures::Path(damage), target)) << damage;
        EXPECT_EQ("", ReadFileBytes(target)) << damage;
    }
    // an unwritable target: a folder stands in its place
    EXPECT_ANY_THROW(GunzipFile(readerfixtures::Path("valid/zet-2.0.msiz"), tmp.path()));
}

TEST(SignatureCheck, StreamConstructorReadsToTheEnd) {
    std::istringstream in(readerfixtures::Bytes("valid/zet-2.0.info"), std::ios::in | std::ios::binary);
    SignUtility::CSignedFileBase f(in, readerfixtures::PublicKey());
    // The stream constructor reads its input to the end, and it finds the same data offset as the
    // file constructor does.
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(static_cast<int>(readerfixtures::Bytes("valid/zet-2.0.info").find('\n')) + 1, f.GetDataOffset());
}

// Several threads verify and read at once (the service's threads all do): no shared state.
TEST(SignedReaders, ConcurrentReaders) {
    const std::string key = readerfixtures::PublicKey();
    const std::string infoPath = base::WideToAnsi(readerfixtures::Path("valid/zet-2.0.info"));
    const std::wstring signPath = readerfixtures::Path("valid/zet-2.0.sign");
    const std::wstring msi = readerfixtures::Path("valid/zet-2.0.msi");
    // The counters are atomic because all four lambdas update them through the same reference
    // capture.
    std::atomic<int> good(0), bad(0);
    std::vector<boost::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                try {
                    CInfoFile info(infoPath, key, false);
                    CSignFile sign(signPath, key);
                    (info.GetPackageInfo().categories.size() == 2 && sign.CheckFile(msi) ? good : bad)++;
                } catch (const std::exception&) {
                    bad++;
                }
            }
        });
    // Every thread is joined before the counters are read. 4 threads × 25 rounds must give 100
    // good results.
    for (boost::thread& t : threads) t.join();
    EXPECT_EQ(100, good.load());
    EXPECT_EQ(0, bad.load());
}

TEST(InfoFile, BracketsOutsideElementsAreText) {
    PackageInfo info = CInfoFile(readerfixtures::Bytes("info/brackets-1.0.info"), readerfixtures::PublicKey()).GetPackageInfo();
    std::string expected;
    // 1000 "<a>" outside any element must come back as 3000 characters of description text.
    for (int i = 0; i < 1000; ++i) expected += "<a>";
    EXPECT_EQ(expected, info.description);
}
