// Damaged copies of valid files: every reader ends in its exception or in a correct result,
// never in a crash, a hang or unbounded memory.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <cryptopp/gzip.h>

#include <cstring>
#include <iostream>
#include <random>

#include "base/exception.h"
#include "base/strings.h"
#include "info_file.h"
#include "reader_fixtures.h"
#include "sign_file.h"
#include "testsupport.h"

using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;
using UpdateServerLib::CInfoFile;

namespace {

const std::string kNotVerified = "Подпись файла не подтверждена";

// A few random edits: flipped bits, overwritten, inserted or deleted runs, a cut end. from
// keeps the first bytes intact (the signature line, when only the data is to be damaged).
std::string Mutate(std::string bytes, std::mt19937& rng, size_t from = 0) {
    int edits = 1 + rng() % 4;
    for (int e = 0; e < edits; ++e) {
        size_t span = bytes.size() > from ? bytes.size() - from : 0;
        size_t at = from + (span ? rng() % span : 0);
        switch (rng() % 6) {
            case 0:
                if (at < bytes.size()) bytes[at] ^= static_cast<char>(1u << (rng() % 8));
                break;
            case 1:
                if (at < bytes.size()) bytes[at] = static_cast<char>(rng());
                break;
            case 2: {
                const char* interesting[] = {"<", ">", "/>", "\"", "=", "\n", "\r", "\0", "&", "<a>", "</b>", "\xff", " "};
                const char* s = interesting[rng() % 13];
                bytes.insert(at, s, s[0] ? strlen(s) : 1);
                break;
            }
            case 3:
                bytes.erase(at, 1 + rng() % 16);
                break;
            case 4:
                bytes.insert(at, bytes.substr(at, rng() % 64));
                break;
            default:
                bytes.resize(at);
                break;
        }
    }
    return bytes;
}

std::string Describe(const PackageInfo& i) {
    std::string s = i.full_name + "|" + base::WideToAnsi(i.title) + "|" + i.issue + "|" + i.author + "|" +
                    std::to_string(i.data_size) + "|" + std::to_string(i.sign_size) + "|" + i.description;
    for (const auto& c : i.categories) s += "|" + c.catid + ":" + c.metaid;
    for (const auto& m : i.meta_categories) s += "|" + m.metaid;
    for (const auto& f : i.features) s += "|f" + f;
    for (const auto& r : i.requirements) s += "|r" + r.name + r.op;
    return s;
}

PROCESS_MEMORY_COUNTERS MemoryCounters() {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters;
}

// Holds a mutation test to a fixed amount of memory: the peak may not rise by more than a
// bound that has nothing to do with the number of cases, and nothing may stay allocated.
class MemoryBound {
public:
    MemoryBound() : before_(MemoryCounters()) {}
    ~MemoryBound() {
        PROCESS_MEMORY_COUNTERS after = MemoryCounters();
        EXPECT_LT(after.PeakWorkingSetSize, before_.PeakWorkingSetSize + 64u * 1024 * 1024);
        EXPECT_LT(after.PagefileUsage, before_.PagefileUsage + 16u * 1024 * 1024);
    }

private:
    PROCESS_MEMORY_COUNTERS before_;
};

}  // namespace

// Any change of a single data byte breaks the signature, wherever it stands.
TEST(ReaderMutations, FlippedByteAnywhereAfterTheSignatureLine) {
    std::string key = readerfixtures::PublicKey();
    std::string info = readerfixtures::Bytes("valid/zet-2.0.info");
    size_t data = info.find('\n') + 1;
    for (size_t at = data; at < info.size(); ++at) {
        std::string damaged = info;
        damaged[at] ^= 0x20;
        try {
            CInfoFile f(damaged, key);
            ADD_FAILURE() << "accepted with byte " << at << " changed";
        } catch (const basalt::exception& e) {
            ASSERT_EQ(kNotVerified, e.what()) << at;
        }
    }

    TempDir tmp;
    std::string sign = readerfixtures::Bytes("valid/zet-2.0.sign");
    std::wstring path = tmp.file(L"zet-2.0.sign");
    for (size_t at = sign.find('\n') + 1; at < sign.size(); ++at) {
        std::string damaged = sign;
        damaged[at] ^= 0x01;
        WriteFileBytes(path, damaged);
        try {
            CSignFile f(path, key);
            ADD_FAILURE() << "accepted with byte " << at << " changed";
        } catch (const basalt::exception& e) {
            ASSERT_EQ(kNotVerified, e.what()) << at;
        }
    }
}

// Damage anywhere, the signature line included: the file is refused, or (when the damage
// left the signature valid, e.g. one digit's case) read exactly as the original.
TEST(ReaderMutations, RandomDamageOfWholeFiles) {
    MemoryBound memory;
    std::string key = readerfixtures::PublicKey();
    std::string info = readerfixtures::Bytes("valid/zet-2.0.info");
    std::string sign = readerfixtures::Bytes("valid/zet-2.0.sign");
    const std::string original = Describe(CInfoFile(info, key).GetPackageInfo());
    const int originalSize = CSignFile(readerfixtures::Path("valid/zet-2.0.sign"), key).GetDigest().size;

    std::mt19937 rng(1104);
    TempDir tmp;
    std::wstring infoPath = tmp.file(L"zet-2.0.info");
    std::wstring signPath = tmp.file(L"zet-2.0.sign");
    int refused = 0, accepted = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string damaged = Mutate(info, rng);
        WriteFileBytes(infoPath, damaged);
        try {
            CInfoFile f(base::WideToAnsi(infoPath), key, false);
            EXPECT_EQ(original, Describe(f.GetPackageInfo())) << i;
            ++accepted;
        } catch (const basalt::exception&) {
            ++refused;
        }

        damaged = Mutate(sign, rng);
        WriteFileBytes(signPath, damaged);
        try {
            CSignFile f(signPath, key);
            EXPECT_EQ(originalSize, f.GetDigest().size) << i;
            ++accepted;
        } catch (const basalt::exception&) {
            ++refused;
        }
    }
    EXPECT_GT(refused, 3000);
    std::cout << "whole-file damage: " << refused << " refused, " << accepted << " accepted\n";
}

// Damaged data that carries a valid signature reaches the parsers: each ends in its own
// exception or reads something, and nothing else leaves them.
TEST(ReaderMutations, ResignedDamageReachesTheParsers) {
    MemoryBound memory;
    readerfixtures::TestSigner signer;
    std::string key = readerfixtures::PublicKey();
    std::string infoData = readerfixtures::DataPart(readerfixtures::Bytes("valid/zet-2.0.info"));
    std::string signData = readerfixtures::DataPart(readerfixtures::Bytes("valid/zet-2.0.sign"));
    std::mt19937 rng(1106);
    TempDir tmp;
    std::wstring infoPath = tmp.file(L"zet-2.0.info");
    std::wstring signPath = tmp.file(L"zet-2.0.sign");
    int infoRead = 0, infoRefused = 0, signRead = 0, signRefused = 0, badCasts = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string content = signer.Sign(Mutate(infoData, rng));
        try {
            CInfoFile f(content, key);
            ++infoRead;
        } catch (const basalt::exception& e) {
            EXPECT_NE(kNotVerified, e.what());
            ++infoRefused;
        }
        if (i % 4 == 0) {  // the path constructor too, with its name check
            WriteFileBytes(infoPath, content);
            try {
                CInfoFile f(base::WideToAnsi(infoPath), key, i % 8 == 0);
                EXPECT_EQ("zet-2.0", f.GetPackageInfo().full_name);
            } catch (const basalt::exception& e) {
                EXPECT_NE(kNotVerified, e.what());
            }
        }

        WriteFileBytes(signPath, signer.Sign(Mutate(signData, rng)));
        try {
            CSignFile f(signPath, key);
            ++signRead;
        } catch (const basalt::exception& e) {
            EXPECT_NE(kNotVerified, e.what());
            ++signRefused;
        } catch (const std::bad_cast& e) {
            EXPECT_STREQ("bad cast", e.what());
            ++badCasts;
        }
    }
    // Both outcomes must occur, or the damage did not reach the parsers.
    EXPECT_GT(infoRead, 0);
    EXPECT_GT(infoRefused, 0);
    EXPECT_GT(signRead, 0);
    EXPECT_GT(signRefused + badCasts, 0);
    std::cout << "info: " << infoRead << " read, " << infoRefused << " refused; sign: " << signRead << " read, "
              << signRefused << " refused, " << badCasts << " bad sizes\n";
}

// Damaged gzip: the library's exception, or exactly the original content (damage in a
// header field the decompressor does not check).
TEST(ReaderMutations, DamagedGzip) {
    MemoryBound memory;
    std::string plain;
    std::mt19937 textRng(7);
    const char* words[] = {"installer ", "cabinet ", "stream ", "\x01\x02\x03\x04", "orvan ", "table "};
    while (plain.size() < 40000) plain += words[textRng() % 6];
    std::string gz;
    CryptoPP::StringSource(plain, true, new CryptoPP::Gzip(new CryptoPP::StringSink(gz), 9));

    TempDir tmp;
    std::wstring source = tmp.file(L"p.msiz"), target = tmp.file(L"p.msi");
    std::mt19937 rng(1061);
    int failed = 0, same = 0;
    for (int i = 0; i < 3000; ++i) {
        WriteFileBytes(source, Mutate(gz, rng));
        try {
            GunzipFile(source, target);
            EXPECT_EQ(plain, ReadFileBytes(target)) << i;
            ++same;
        } catch (const CryptoPP::Exception&) {
            ++failed;
        }
    }
    EXPECT_GT(failed, 2500);
    std::cout << "gzip damage: " << failed << " failed, " << same << " unchanged\n";
}
