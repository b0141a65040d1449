// The six update-server requests against the test update server: what goes on the wire, byte for
// byte, and how each reply is read, refused or turned into files.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>

#include "../packets/reader_fixtures.h"
#include "base/exception.h"
#include "basalt/file_utils.h"
#include "base/strings.h"
#include "heap_meter.h"
#include "sign_file.h"
#include "test_server.h"
#include "testsupport.h"
#include "update_server.h"

using namespace serverlinktest;

namespace {

using testsupport::FailureOf;

// What a reader passed over: name and why, in the order it was told.
typedef std::vector<std::pair<std::string, std::string>> PassedOver;
UpdateServerLib::PassedOverHook Record(PassedOver& passed) {
    return [&passed](const std::string& name, const std::string& why) { passed.emplace_back(name, why); };
}

std::string CUInt(uint32_t v) {
    std::string out;
    if (v < 0x80) {
        out += static_cast<char>(v);
    } else if (v < 0x4000) {
        out += static_cast<char>(0x80 | (v >> 8));
        out += static_cast<char>(v & 0xFF);
    } else if (v < 0x200000) {
        out += static_cast<char>(0xC0 | (v >> 16));
        out += static_cast<char>((v >> 8) & 0xFF);
        out += static_cast<char>(v & 0xFF);
    } else {
        out += '\xF0';
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
    }
    return out;
}

class UpdateServerTest : public ServerTest {
protected:
    // A reply of the server replaced by these bytes.
    void Answer(const std::string& path, const std::string& body, int status = 200) {
        server.SetControl("\"routes\": {\"" + path + "\": {\"status\": " + std::to_string(status) + ", \"body_hex\": \"" +
                          Hex(body) + "\"}}");
    }
    FileDigest MsiDigest(const std::string& fullName) {
        std::string path = base::WideToAnsi(server.RepoPath(L"msi\\" + base::AnsiToWide(fullName) + L".msi"));
        return FileDigest(FileSizeByPath(path), "sha256", FileSha256Hex(path));
    }
    int RepoFileSize(const std::wstring& relative) { return static_cast<int>(server.RepoFile(relative).size()); }
};

TEST_F(UpdateServerTest, ServerInfoReadsItsSixFields) {
    ServerInfo info = UpdateServerLib::GetServerInfo(server.Settings());
    EXPECT_EQ("orvan-test", info.tag);
    EXPECT_EQ(u8"Тестовый сервер обновлений", info.name);
    EXPECT_EQ(u8"Москва", info.city);
    EXPECT_EQ("Orvan", info.organization);
    EXPECT_EQ("+7 000 000-00-00", info.phone);
    EXPECT_EQ(u8"Дежурный", info.person);
    auto requests = Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("GET", requests[0].method);
    EXPECT_EQ("/serverinfo", requests[0].target);
}

TEST_F(UpdateServerTest, ServerInfoFailuresAreWrapped) {
    const std::string prefix = "Ошибка при разборе server info: ";
    const std::string full =
        "<server_info><tag>t</tag><name>n</name><city>c</city><organization>o</organization>"
        "<contact_info><phone>p</phone><person>q</person></contact_info></server_info>";
    std::string deep, unopened;
    for (int i = 0; i < 20000; ++i) deep += "<a>";
    for (int i = 0; i < 20000; ++i) unopened += "</a>";
    struct Case {
        std::string xml;
        std::string failure;
    } cases[] = {
        {full, ""},
        {"<server_info><tag>t</tag><name>n</name><organization>o</organization></server_info>",
         prefix + "элемент не найден или пустой: city"},
        {"<server_info><tag>t</tag><name>n</name><city>c</city><organization>  </organization></server_info>",
         prefix + "элемент не найден или пустой: organization"},
        {"<server_info><tag>t</tag><name>n</name><city>c</city><organization>o</organization></server_info>",
         prefix + "не найден элемент contact_info"},
        {"<info><tag>t</tag></info>", prefix + "не найден базовый элемент server_info"},
        {"<server_info><tag>t</tag", prefix + "ошибка при разборе XML: <server_info><tag>t</tag"},
        // Nesting deep enough to exhaust the parser's stack is refused before it parses.
        {deep, prefix + "ошибка при разборе XML: " + deep},
        // Closing tags in front open no room for it.
        {unopened + deep, prefix + "ошибка при разборе XML: " + unopened + deep},
        // The text ends at a NUL byte.
        {full.substr(0, 40) + std::string(1, '\0') + full.substr(40),
         prefix + "ошибка при разборе XML: " + full.substr(0, 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        Answer("/serverinfo", c.xml);
        EXPECT_EQ(c.failure, FailureOf([&] { UpdateServerLib::GetServerInfo(server.Settings()); }));
    }
}

TEST_F(UpdateServerTest, InfoListGivesTheNamesInReplyOrder) {
    std::vector<std::string> names = UpdateServerLib::GetInfoList(server.Settings());
    std::vector<std::string> expected = {"addons-0.9", "citymap-2023.1", "citymap-2023.2", "tannix-3.0",
                                         "viewer-1.0", "viewer-1.1", "viewer-2.0"};
    EXPECT_EQ(expected, names);

    // A line without a name names no file: it is passed over.
    Answer("/infolist", "<rv_il full_name=\"b-2\" />\n<rv_il other=\"x\" />\n<rv_il full_name=\"a-1\"/>\n\nrest");
    PassedOver passed;
    EXPECT_EQ((std::vector<std::string>{"b-2", "a-1"}), UpdateServerLib::GetInfoList(server.Settings(), Record(passed)));
    EXPECT_EQ((PassedOver{{"", "недопустимое имя файла"}}), passed);
}

TEST_F(UpdateServerTest, LineRepliesAreFramed) {
    struct Case {
        std::string body;
        std::string failure;
    } cases[] = {
        {"", "Пустой ответ на запрос /infolist"},
        {"<rv_il full_name=\"a-1\" />\n", "Ответ на запрос /infolist не завершается пустой строкой"},
        {"<rv_il full_name=\"a-1\" />\r\n\r\n", "Ответ на запрос /infolist не завершается пустой строкой"},
        {"<rv_xx full_name=\"a-1\" />\n\n",
         "Неправильный тэг начала инфо-строки: rv_il; в строке: <rv_xx full_name=\"a-1\" />"},
        {"\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Answer("/infolist", c.body);
        EXPECT_EQ(c.failure, FailureOf([&] { UpdateServerLib::GetInfoList(server.Settings()); }));
    }
}

// Names and versions of replies end up in local file names. In the lists a synchronisation reads,
// an entry that carries one able to leave its folder is passed over and the others are taken; a
// "/prepare" reply that carries one is refused whole.
TEST_F(UpdateServerTest, NamesThatCouldLeaveTheirFolderArePassedOverOrRefused) {
    // (A quote cannot reach a value through an info line: it ends the value.)
    const char* bad[] = {"..\\evil-1", "a/b-1", "c:evil-1", "tab\there-1", "del\x7f-1", ".."};
    for (const char* value : bad) {
        SCOPED_TRACE(value);
        Answer("/infolist", "<rv_il full_name=\"a-1\" />\n<rv_il full_name=\"" + std::string(value) +
                                "\" />\n<rv_il full_name=\"b-2\" />\n\n");
        PassedOver passed;
        EXPECT_EQ((std::vector<std::string>{"a-1", "b-2"}), UpdateServerLib::GetInfoList(server.Settings(), Record(passed)));
        EXPECT_EQ((PassedOver{{value, "недопустимое имя файла"}}), passed);

        Answer("/prepare", "<rv_prepare pkg=\"viewer-2.0\" status=\"ready\" src_ver=\"" + std::string(value) +
                               "\" size=\"10\" />\n\n");
        EXPECT_EQ("Недопустимое имя в ответе на запрос /prepare: " + std::string(value), FailureOf([&] {
                      UpdateServerLib::PreparePackets(server.Settings(), {PrepareRequest{"viewer-2.0", "", FileDigest()}});
                  }));

        Answer("/querydeltalist", "<rv_deltadesc pkg=\"viewer-2.0\" src_ver=\"" + std::string(value) +
                                      "\" delta_size=\"10\" />\n<rv_deltadesc pkg=\"" + std::string(value) +
                                      "\" src_ver=\"1.1\" delta_size=\"20\" />\n<rv_deltadesc pkg=\"viewer-2.0\" "
                                      "src_ver=\"1.0\" delta_size=\"30\" />\n\n");
        passed.clear();
        const std::vector<DeltaDesc> deltas = UpdateServerLib::QueryDeltaList(
            server.Settings(), {DeltaDescRequest{"viewer-1.1", MsiDigest("viewer-1.1")}}, Record(passed));
        ASSERT_EQ(1u, deltas.size());
        EXPECT_EQ(30, deltas[0].delta_size);
        EXPECT_EQ((PassedOver{{"viewer-2.0-from-" + std::string(value), "недопустимое имя файла"},
                              {std::string(value) + "-from-1.1", "недопустимое имя файла"}}),
                  passed);
    }
    // Nor can a reserved device name, or a dot or blank at the end, name a file.
    for (const char* value : {"CON.b-1", "AUX .d-1", "com1.c-1", "a-1.", "a-1 "}) {
        SCOPED_TRACE(value);
        Answer("/infolist", "<rv_il full_name=\"" + std::string(value) + "\" />\n<rv_il full_name=\"b-2\" />\n\n");
        PassedOver passed;
        EXPECT_EQ(std::vector<std::string>{"b-2"}, UpdateServerLib::GetInfoList(server.Settings(), Record(passed)));
        EXPECT_EQ((PassedOver{{value, "недопустимое имя файла"}}), passed);
    }
    // Dots inside a name are harmless.
    Answer("/infolist", "<rv_il full_name=\"viewer-1.0..2\" />\n\n");
    EXPECT_EQ(std::vector<std::string>{"viewer-1.0..2"}, UpdateServerLib::GetInfoList(server.Settings()));
}

TEST_F(UpdateServerTest, FilteredInfoListSendsNamesAndSavesDescriptions) {
    testsupport::TempDir dir;
    auto infos = UpdateServerLib::GetFilteredInfoList(server.Settings(), {"viewer-1.0", "citymap-2023.2"},
                                                      server.PublicKey(), dir.path() + L"\\");
    ASSERT_EQ(2u, infos.size());
    EXPECT_EQ("viewer-1.0", infos[0].full_name);
    EXPECT_EQ("citymap-2023.2", infos[1].full_name);
    EXPECT_EQ(RepoFileSize(L"download\\viewer-1.0.msiz"), infos[0].data_size);
    EXPECT_EQ(server.RepoFile(L"info\\viewer-1.0.info"), testsupport::ReadFileBytes(dir.file(L"viewer-1.0.info")));
    EXPECT_EQ(server.RepoFile(L"info\\citymap-2023.2.info"),
              testsupport::ReadFileBytes(dir.file(L"citymap-2023.2.info")));

    auto requests = Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    EXPECT_EQ("/filteredinfolist", requests[0].target);
    EXPECT_EQ("<req_pkginfo name=\"viewer-1.0\" />\n<req_pkginfo name=\"citymap-2023.2\" />\n\n", requests[0].body);

    // Without a folder nothing is written.
    EXPECT_EQ(1u, UpdateServerLib::GetFilteredInfoList(server.Settings(), {"viewer-1.0"}, server.PublicKey(), L"").size());

    EXPECT_EQ("Пустой список пакетов в запросе /filteredinfolist", FailureOf([&] {
                  UpdateServerLib::GetFilteredInfoList(server.Settings(), {}, server.PublicKey(), dir.path() + L"\\");
              }));
    EXPECT_EQ(2u, Requests().size());  // the empty list opened no connection
}

TEST_F(UpdateServerTest, FilteredInfoListReplyShapes) {
    std::string a = server.RepoFile(L"info\\viewer-1.0.info");
    std::string b = server.RepoFile(L"info\\citymap-2023.1.info");
    struct Case {
        const char* what;
        std::string body;
        std::string failure;
        std::vector<std::string> written;
        PassedOver passed;
    } cases[] = {
        {"count 0", CUInt(0), "", {}},
        {"extra bytes after the files", CUInt(2) + CUInt(a.size()) + CUInt(b.size()) + a + b + "tail", "",
         {"viewer-1.0", "citymap-2023.1"}},
        // Saved under its own name, not under the one asked for.
        {"another packet than requested", CUInt(1) + CUInt(b.size()) + b, "", {"citymap-2023.1"}},
        {"second file cut short", CUInt(2) + CUInt(a.size()) + CUInt(b.size()) + a + b.substr(0, 100),
         "Неправильный формат файла информационных пакетов", {"viewer-1.0"}},
        {"count larger than the body", CUInt(1000) + CUInt(a.size()), "read beyond EOF", {}},
        // Must not make the reader set up four billion sizes first.
        {"huge count", std::string("\xF0\xFF\xFF\xFF\xFF", 5) + CUInt(10), "read beyond EOF", {}},
        {"empty body", "", "read beyond EOF", {}},
        {"description with a backslash name",
         CUInt(2) + CUInt(a.size()) + CUInt(0) + a, "", {}},  // replaced below
        // Passed over: its name cannot be a file's, and the reply goes on.
        {"description with a drive name", "", "", {}, {{"C:evil-1.0", "недопустимое имя файла"}}},
    };
    std::string backslash = testsupport::ReadFileBytes(testsupport::FixturePath("serverlink/backslash_name.info"));
    std::string drive = testsupport::ReadFileBytes(testsupport::FixturePath("serverlink/drive_name.info"));
    cases[7].body = CUInt(2) + CUInt(a.size()) + CUInt(backslash.size()) + a + backslash;
    cases[7].written = {"viewer-1.0"};
    cases[7].passed = {{"..\\evil-1.0", "недопустимое имя файла"}};
    cases[8].body = CUInt(1) + CUInt(drive.size()) + drive;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        Answer("/filteredinfolist", c.body);
        std::vector<PackageInfo> infos;
        PassedOver passed;
        std::string failure = FailureOf([&] {
            infos = UpdateServerLib::GetFilteredInfoList(server.Settings(), {"viewer-1.0"}, server.PublicKey(),
                                                         dir.path() + L"\\", UpdateServerLib::StoredInfoHook(),
                                                         Record(passed));
        });
        EXPECT_EQ(c.failure, failure);
        EXPECT_EQ(c.passed, passed);
        for (const std::string& name : c.written)
            EXPECT_TRUE(testsupport::PathExists(dir.file(base::AnsiToWide(name) + L".info"))) << name;
        EXPECT_EQ(c.written.size(), testsupport::FileNames(dir.path()).size());
        if (c.failure.empty()) {
            EXPECT_EQ(c.written.size(), infos.size());
        }
    }
    // Nothing escaped into the parent of the folder.
    EXPECT_FALSE(testsupport::PathExists(server.StatePath(L"evil-1.0.info")));
}

// The reply is up to 64 MB that the server chose: reading it takes no copy of it and no table
// whose length the reply's own count decides.
TEST_F(UpdateServerTest, FilteredInfoListReaderHoldsNoCopyOfTheBodyAndNoTableFromTheCount) {
    std::string a = server.RepoFile(L"info\\viewer-1.0.info");
    std::string b = server.RepoFile(L"info\\citymap-2023.1.info");
    const std::string padding(8 << 20, '\0');
    const struct {
        const char* what;
        std::string body;
        size_t infos;
        std::string failure;
    } cases[] = {
        // 8 million sizes of 0 stand where the count promises 268 million.
        {"huge count over zero sizes", std::string("\xF0\x0F\xFF\xFF\xFF", 5) + padding, 0, "read beyond EOF"},
        {"two files and ignored bytes after them", CUInt(2) + CUInt(a.size()) + CUInt(b.size()) + a + b + padding, 2,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<PackageInfo> infos;
        std::string failure;
        const size_t peak = PeakHeapDuring([&] {
            failure = FailureOf([&] {
                infos = ReadFilteredInfoList(c.body.data(), static_cast<uint32_t>(c.body.size()), server.PublicKey(),
                                             L"");
            });
        });
        EXPECT_EQ(c.failure, failure);
        EXPECT_EQ(c.infos, infos.size());
        EXPECT_LT(peak, 1u << 20);
    }
}

// Readers of /filteredinfolist replies built here, large enough to be checked and written
// several descriptions at a time.
class FilteredInfoListReader : public ::testing::Test {
protected:
    std::string Description(const std::string& fullName, const std::string& text) {
        return signer_.Sign("<package_info><full_name>" + fullName + "</full_name><title>t</title><issue>1</issue>"
                            "<author>a</author><data_size>1</data_size><sign_size>1</sign_size><description>" +
                            text + "</description></package_info>");
    }
    static std::string Name(const char* prefix, int i) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%s%03d-1", prefix, i);
        return std::string(buffer);
    }
    static std::string Reply(const std::vector<std::string>& files) {
        std::string sizes, bodies;
        for (const std::string& f : files) {
            sizes += CUInt(static_cast<uint32_t>(f.size()));
            bodies += f;
        }
        return CUInt(static_cast<uint32_t>(files.size())) + sizes + bodies;
    }
    static std::string Key() {
        return testsupport::ReadFileBytes(testsupport::FixturePath("keys/rsa_public_key"));
    }

private:
    readerfixtures::TestSigner signer_;
};

// The reply ends as a reading one by one would: the first failure's error, only the descriptions
// before it written, a name given twice holding the later description, and the results in the
// reply's order. A description whose name cannot be a file's is passed over on the way.
TEST_F(FilteredInfoListReader, LargeReplyEndsAsReadOneByOne) {
    std::vector<std::string> good;  // p000 to p099, then p000 to p049 again with another text
    for (int i = 0; i < 150; ++i) good.push_back(Description(Name("p", i % 100), i < 100 ? "first" : "second"));
    std::vector<std::string> after;  // never reached by a reading one by one
    std::string badSignature = Description(Name("x", 0), "x");
    badSignature[badSignature.size() - 30] ^= 1;
    after.push_back(badSignature);
    for (int i = 0; i < 48; ++i) after.push_back(Description(Name("q", i), "q"));

    const std::string key = Key();

    const std::string badSignatureFailure = FailureOf([&] {
        const std::string alone = Reply({badSignature});
        ReadFilteredInfoList(alone.data(), static_cast<uint32_t>(alone.size()), key, L"");
    });
    ASSERT_NE("", badSignatureFailure);

    struct Case {
        const char* what;
        std::string unsafe;  // placed between good and after when not empty
        std::string failure;
    } cases[] = {
        {"all good", "", ""},
        {"an unsafe name after 150, then a bad signature", Description("..\\evil-1", "e"), badSignatureFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> files = good;
        if (!c.unsafe.empty()) {
            files.push_back(c.unsafe);
            files.insert(files.end(), after.begin(), after.end());
        }
        const std::string body = Reply(files);
        testsupport::TempDir dir;
        std::vector<std::wstring> stored;
        std::vector<PackageInfo> infos;
        PassedOver passed;
        std::string failure = FailureOf([&] {
            infos = ReadFilteredInfoList(body.data(), static_cast<uint32_t>(body.size()), key, dir.path() + L"\\",
                                         [&](const std::wstring& path, const UpdateServerLib::CInfoFile&) {
                                             stored.push_back(path);
                                         },
                                         Record(passed));
        });
        EXPECT_EQ(c.failure, failure);
        const PassedOver unsafePassed = {{"..\\evil-1", "недопустимое имя файла"}};
        EXPECT_EQ(c.unsafe.empty() ? PassedOver() : unsafePassed, passed);
        EXPECT_EQ(100u, testsupport::FileNames(dir.path()).size());
        // Told once per file written, also when a name was written twice; not told of a failed reply.
        EXPECT_EQ(c.failure.empty() ? 150u : 0u, stored.size());
        EXPECT_EQ(good[100], testsupport::ReadFileBytes(dir.file(L"p000-1.info")));
        EXPECT_EQ(good[149], testsupport::ReadFileBytes(dir.file(L"p049-1.info")));
        EXPECT_EQ(good[50], testsupport::ReadFileBytes(dir.file(L"p050-1.info")));
        if (c.failure.empty()) {
            ASSERT_EQ(good.size(), infos.size());
            for (size_t i = 0; i < infos.size(); ++i) EXPECT_EQ(Name("p", static_cast<int>(i % 100)), infos[i].full_name);
        }
    }
}

// A description that cannot become its file is passed over with the reason, and the others are
// written, told of and returned: a name too long for the folder, and a name at which a folder with
// something in it stands.
TEST_F(FilteredInfoListReader, DescriptionsThatCannotBecomeTheirFilesArePassedOver) {
    testsupport::TempDir dir;
    const std::wstring planted = dir.file(L"planted-1.info");
    ASSERT_TRUE(CreateDirectoryW(planted.c_str(), nullptr));
    testsupport::WriteFileBytes(planted + L"\\keep", "x");
    const std::string longName = std::string(226, 'L') + "-1.0";  // 230 characters
    const std::string body = Reply({Description("a-1", "a"), Description(longName, "l"), Description("planted-1", "p"),
                                    Description("b-1", "b")});
    PassedOver passed;
    std::vector<std::wstring> stored;
    const std::vector<PackageInfo> infos =
        ReadFilteredInfoList(body.data(), static_cast<uint32_t>(body.size()), Key(), dir.path() + L"\\",
                             [&](const std::wstring& path, const UpdateServerLib::CInfoFile&) { stored.push_back(path); },
                             Record(passed));
    ASSERT_EQ(2u, infos.size());
    EXPECT_EQ("a-1", infos[0].full_name);
    EXPECT_EQ("b-1", infos[1].full_name);
    EXPECT_EQ((std::vector<std::wstring>{dir.file(L"a-1.info"), dir.file(L"b-1.info")}), stored);
    EXPECT_TRUE(testsupport::PathExists(dir.file(L"a-1.info")));
    EXPECT_TRUE(testsupport::PathExists(dir.file(L"b-1.info")));
    EXPECT_EQ("x", testsupport::ReadFileBytes(planted + L"\\keep"));
    ASSERT_EQ(2u, passed.size());
    EXPECT_EQ(longName, passed[0].first);
    EXPECT_EQ("имя файла слишком длинное для папки " + base::WideToAnsi(dir.path() + L"\\"), passed[0].second);
    EXPECT_EQ("planted-1", passed[1].first);
    EXPECT_EQ(0u, passed[1].second.find("Не могу записать файл " + base::WideToAnsi(planted) + ", ошибка ")) << passed[1].second;
}

// Names that differ only in letter case are one file on Windows: given one right after the other,
// each is written whole and the later one is what stays.
TEST_F(FilteredInfoListReader, NamesDifferingInCaseAreOneFile) {
    std::vector<std::string> files;
    for (int i = 0; i < 100; ++i) {
        files.push_back(Description(Name("c", i), "lower"));
        files.push_back(Description(Name("C", i), "upper"));
    }
    const std::string body = Reply(files);
    testsupport::TempDir dir;
    size_t stored = 0;
    ReadFilteredInfoList(body.data(), static_cast<uint32_t>(body.size()), Key(), dir.path() + L"\\",
                         [&](const std::wstring&, const UpdateServerLib::CInfoFile&) { ++stored; });
    EXPECT_EQ(files.size(), stored);
    EXPECT_EQ(100u, testsupport::FileNames(dir.path()).size());
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(files[2 * i + 1], testsupport::ReadFileBytes(dir.file(base::AnsiToWide(Name("c", i)) + L".info"))) << i;
}

TEST_F(UpdateServerTest, DownloadFileStreamsIntoTheLocalFile) {
    testsupport::TempDir dir;
    UpdateServerLib::DownloadFile(server.Settings(), "viewer-1.1.msiz", dir.file(L"v.msiz"), nullptr);
    EXPECT_EQ(server.RepoFile(L"download\\viewer-1.1.msiz"), testsupport::ReadFileBytes(dir.file(L"v.msiz")));
    ASSERT_EQ(1u, Requests().size());
    EXPECT_EQ("/download/viewer-1.1.msiz", Requests()[0].target);

    // An error page stays in the file for the caller to delete.
    EXPECT_EQ("Ошибка при запросе: HTTP 404 Not Found", FailureOf([&] {
                  UpdateServerLib::DownloadFile(server.Settings(), "nothing-1.0.msiz", dir.file(L"n.msiz"), nullptr);
              }));
    EXPECT_EQ("Not Found: nothing-1.0.msiz", testsupport::ReadFileBytes(dir.file(L"n.msiz")));

    // The local file exists, emptied, before any connection is tried.
    testsupport::WriteFileBytes(dir.file(L"old"), "old content");
    ConnectionSettings nowhere(L"http://127.0.0.1:1", ProxySettings());
    EXPECT_EQ("Не могу запросить URL: соединение не установлено, ошибка 10061",
              FailureOf([&] { UpdateServerLib::DownloadFile(nowhere, "viewer-1.1.msiz", dir.file(L"old"), nullptr); }));
    EXPECT_EQ("", testsupport::ReadFileBytes(dir.file(L"old")));
}

TEST_F(UpdateServerTest, QueryDeltaListSendsDigestsAndReadsSizes) {
    FileDigest d10 = MsiDigest("viewer-1.0");
    FileDigest d11 = MsiDigest("viewer-1.1");
    FileDigest wrong(d11.size, "sha256", std::string(64, '0'));
    auto deltas = UpdateServerLib::QueryDeltaList(
        server.Settings(), {{"viewer-1.1", d11}, {"citymap-2023.1", wrong}, {"viewer-1.0", d10}});
    ASSERT_EQ(2u, deltas.size());
    EXPECT_EQ("viewer-2.0", deltas[0].pkg);
    EXPECT_EQ("1.1", deltas[0].src_ver);
    EXPECT_EQ(RepoFileSize(L"download\\viewer-2.0-from-1.1.delta"), deltas[0].delta_size);
    EXPECT_EQ("viewer-1.1", deltas[1].pkg);
    EXPECT_EQ("1.0", deltas[1].src_ver);

    auto requests = Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("/querydeltalist", requests[0].target);
    EXPECT_EQ("<req_deltadesc src_pkg=\"viewer-1.1\" src_size=\"" + std::to_string(d11.size) +
                  "\" hash=\"sha256\" src_hash_value=\"" + d11.hash_value + "\" />\n" +
                  "<req_deltadesc src_pkg=\"citymap-2023.1\" src_size=\"" + std::to_string(d11.size) +
                  "\" hash=\"sha256\" src_hash_value=\"" + std::string(64, '0') + "\" />\n" +
                  "<req_deltadesc src_pkg=\"viewer-1.0\" src_size=\"" + std::to_string(d10.size) +
                  "\" hash=\"sha256\" src_hash_value=\"" + d10.hash_value + "\" />\n\n",
              requests[0].body);

    Answer("/querydeltalist", "<rv_deltadesc pkg=\"a-2\" src_ver=\"1\" />\n<rv_deltadesc pkg=\"b-3\" src_ver=\"2\" "
                              "delta_size=\" -17x\" />\n\n");
    deltas = UpdateServerLib::QueryDeltaList(server.Settings(), {{"viewer-1.1", d11}});
    ASSERT_EQ(2u, deltas.size());
    EXPECT_EQ(0, deltas[0].delta_size);
    EXPECT_EQ(-17, deltas[1].delta_size);

    size_t before = Requests().size();
    EXPECT_EQ("Пустой список пакетов в запросе /querydeltalist",
              FailureOf([&] { UpdateServerLib::QueryDeltaList(server.Settings(), {}); }));
    EXPECT_EQ(before, Requests().size());
}

TEST_F(UpdateServerTest, PreparePacketsWritesWholeAndDeltaLines) {
    FileDigest d11 = MsiDigest("viewer-1.1");
    server.SetControl("\"prepare_polls\": {\"citymap-2023.2\": 1}, \"fault\": [\"addons-0.9\"]");
    auto results = UpdateServerLib::PreparePackets(
        server.Settings(), {{"citymap-2023.2", "", FileDigest(5, "sha256", "ignored")},
                            {"viewer-2.0", "1.1", d11},
                            {"addons-0.9", "", FileDigest()}});
    auto requests = Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("/prepare", requests[0].target);
    // No digest goes with a whole packet; the attributes of a delta follow in a fixed order.
    EXPECT_EQ("<req_prepare pkg=\"citymap-2023.2\" />\n"
              "<req_prepare pkg=\"viewer-2.0\" src_ver=\"1.1\" src_size=\"" +
                  std::to_string(d11.size) + "\" hash=\"sha256\" src_hash_value=\"" + d11.hash_value +
                  "\" />\n"
                  "<req_prepare pkg=\"addons-0.9\" />\n\n",
              requests[0].body);

    ASSERT_EQ(3u, results.size());
    EXPECT_EQ("citymap-2023.2", results[0].pkg);
    EXPECT_EQ(PrepareStatusPrepare, results[0].status);
    EXPECT_EQ("viewer-2.0", results[1].pkg);
    EXPECT_EQ(PrepareStatusReady, results[1].status);
    EXPECT_EQ("1.1", results[1].src_ver);
    EXPECT_EQ(RepoFileSize(L"download\\viewer-2.0-from-1.1.delta"), results[1].size);
    EXPECT_EQ("ok", results[1].msg);
    EXPECT_EQ(PrepareStatusFault, results[2].status);

    EXPECT_EQ("Пустой список пакетов в запросе /prepare",
              FailureOf([&] { UpdateServerLib::PreparePackets(server.Settings(), {}); }));
    EXPECT_EQ(1u, Requests().size());
}

TEST_F(UpdateServerTest, PrepareStatusWords) {
    struct Case {
        std::string line;
        std::string failure;
        int status;
    } cases[] = {
        {"<rv_prepare pkg=\"a-1\" status=\"ready\" />", "", PrepareStatusReady},
        {"<rv_prepare pkg=\"a-1\" status=\"download\" />", "", PrepareStatusDownload},
        {"<rv_prepare pkg=\"a-1\" status=\"prepare\" />", "", PrepareStatusPrepare},
        {"<rv_prepare pkg=\"a-1\" status=\"fault\" />", "", PrepareStatusFault},
        {"<rv_prepare pkg=\"a-1\" status=\"Ready\" />", "Некорректный статус пакета: Ready", 0},
        {"<rv_prepare pkg=\"a-1\" />", "Некорректный статус пакета: ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Answer("/prepare", c.line + "\n\n");
        std::vector<PrepareResult> results;
        EXPECT_EQ(c.failure, FailureOf([&] {
                      results = UpdateServerLib::PreparePackets(server.Settings(), {PrepareRequest{"a-1", "", FileDigest()}});
                  }));
        if (c.failure.empty()) {
            ASSERT_EQ(1u, results.size());
            EXPECT_EQ(c.status, results[0].status);
        }
    }
}

// The size of a prepared file bounds its download, so it is read whole or not at all: anything but
// decimal digits of a number from 1 to the largest int gives 0, no size, whatever atoi would make
// of it; a number beyond the range is not held at its end.
TEST_F(UpdateServerTest, APreparedFileSizeIsAWholePositiveNumberOrNone) {
    const struct {
        const char* attribute;  // as it stands in the line
        int size;
    } cases[] = {
        {"size=\"267995\"", 267995},      {"size=\"0267995\"", 267995},  {"size=\"2147483647\"", 2147483647},
        {"size=\"2147483648\"", 0},       {"size=\"99999999999999999999\"", 0},
        {"size=\"-1\"", 0},               {"size=\"abc\"", 0},            {"size=\"\"", 0},
        {"", 0},                           {"size=\"0\"", 0},              {"size=\"+5\"", 0},
        {"size=\" 5\"", 0},               {"size=\"5 \"", 0},             {"size=\"12abc\"", 0},
        {"size=\"1e3\"", 0},              {"size=\"0x10\"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attribute);
        Answer("/prepare", "<rv_prepare pkg=\"a-1\" status=\"ready\" " + std::string(c.attribute) + " />\n\n");
        const std::vector<PrepareResult> results =
            UpdateServerLib::PreparePackets(server.Settings(), {PrepareRequest{"a-1", "", FileDigest()}});
        ASSERT_EQ(1u, results.size());
        EXPECT_EQ(c.size, results[0].size);
    }
}

// Random damage to whole responses, status line and framing included: every outcome is a result or
// a standard exception, never a crash or a hang.
TEST_F(UpdateServerTest, DamagedRepliesNeverCrash) {
    auto response = [](const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    std::string line = "<rv_il full_name=\"a-1\" />\n";
    char size[16];
    std::snprintf(size, sizeof size, "%x", static_cast<unsigned>(line.size()));
    std::string info = server.RepoFile(L"info\\viewer-1.0.info");
    struct Target {
        const char* path;
        std::string raw;
        std::function<void()> call;
    } targets[] = {
        {"/infolist",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + line + "\r\n" +
             "1\r\n\n\r\n0\r\n\r\n",
         [&] { UpdateServerLib::GetInfoList(server.Settings()); }},
        {"/prepare", response("<rv_prepare pkg=\"viewer-2.0\" status=\"ready\" src_ver=\"1.1\" />\n\n"),
         [&] { UpdateServerLib::PreparePackets(server.Settings(), {PrepareRequest{"viewer-2.0", "", FileDigest()}}); }},
        {"/filteredinfolist", response(CUInt(1) + CUInt(info.size()) + info),
         [&] { UpdateServerLib::GetFilteredInfoList(server.Settings(), {"viewer-1.0"}, server.PublicKey(), L""); }},
        {"/serverinfo",
         response("<server_info><tag>t</tag><name>n</name><city>c</city><organization>o</organization>"
                  "<contact_info><phone>p</phone><person>q</person></contact_info></server_info>"),
         [&] { UpdateServerLib::GetServerInfo(server.Settings()); }},
    };
    std::mt19937 rng(20261212);
    for (const Target& t : targets) {
        SCOPED_TRACE(t.path);
        // The undamaged response is accepted.
        server.SetControl(std::string("\"routes\": {\"") + t.path + "\": {\"raw_hex\": \"" + Hex(t.raw) + "\"}}");
        EXPECT_EQ("", FailureOf(t.call));
        int accepted = 0;
        for (int i = 0; i < 60; ++i) {
            std::string raw = t.raw;
            int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits && !raw.empty(); ++e) {
                size_t at = rng() % raw.size();
                switch (rng() % 4) {
                    case 0: raw[at] = static_cast<char>(raw[at] ^ (1 << (rng() % 8))); break;
                    case 1: raw.erase(at, 1); break;
                    case 2: raw.insert(at, 1, static_cast<char>(rng() % 256)); break;
                    default: raw.resize(at); break;
                }
            }
            server.SetControl(std::string("\"routes\": {\"") + t.path + "\": {\"raw_hex\": \"" + Hex(raw) + "\"}}");
            if (FailureOf(t.call).empty()) ++accepted;
        }
        // Most damage is noticed; what slips through (a flipped byte inside a value) is harmless.
        EXPECT_LT(accepted, 60);
    }
}

}  // namespace
