// Info lines and the framing of line replies.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "base/exception.h"
#include "info_line.h"
#include "testsupport.h"

using testsupport::Wide;

namespace {

std::vector<std::string> Lines(const std::string& body) {
    std::vector<std::string> out;
    for (const InfoLineView& l : SplitLines(body.data(), static_cast<uint32_t>(body.size())))
        out.push_back(std::string(l.data, l.length));
    return out;
}

std::wstring MessageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const basalt::exception& e) {
        return Wide(e.what());
    }
    return L"<no exception>";
}

}  // namespace

TEST(SplitLines, KeepsOnlyLinesClosedByLineFeed) {
    typedef std::vector<std::string> L;
    EXPECT_EQ(L(), Lines(""));
    EXPECT_EQ(L({""}), Lines("\n"));
    EXPECT_EQ(L({"a"}), Lines("a\nb"));
    EXPECT_EQ(L({"a", ""}), Lines("a\n\n"));
    EXPECT_EQ(L({"a\r", "\r"}), Lines("a\r\n\r\n"));
    EXPECT_EQ(L({std::string("x\0y", 3), ""}), Lines(std::string("x\0y\n\n", 5)));
}

TEST(SplitLines, LinesAreViewsIntoTheBody) {
    std::string body = "ab\ncd\n";
    std::vector<InfoLineView> lines = SplitLines(body.data(), static_cast<uint32_t>(body.size()));
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(body.data(), lines[0].data);
    EXPECT_EQ(body.data() + 3, lines[1].data);
}

TEST(ParseInfoLine, ReadsPairsByTheTokenRules) {
    typedef InfoLineMap M;
    const struct {
        const char* line;
        M expected;
    } cases[] = {
        {"", M()},
        {"<pkg/>", M()},
        {"<pkg name=\"zet\" ver=\"1.0\"/>", M{{"name", "zet"}, {"ver", "1.0"}}},
        {"<pkg\tname=\"zet\"\r\n ver=\"1.0\" />", M{{"name", "zet"}, {"ver", "1.0"}}},
        // the first occurrence of a key wins
        {"<pkg full_name=\"a-1\" full_name=\"b-2\"/>", M{{"full_name", "a-1"}}},
        // keys may hold blanks; a blank before "=" stays in the key, one after it eats the quote
        {"<pkg two words=\"x\"/>", M{{"two words", "x"}}},
        {"<pkg key = \"v\"/>", M{{"key ", "\"v"}}},
        // the tag's following character is not looked at
        {"<pkgname=\"zet\"/>", M{{"name", "zet"}}},
        // a value keeps "/>", "=", "<" and blanks: only the second quote ends it
        {"<pkg v=\"a/> b=<c\"/>", M{{"v", "a/> b=<c"}}},
        // an unquoted value runs on to the second quote that follows and swallows the next pair;
        // its first character goes as if it were the opening quote
        {"<pkg a=1 b=\"2\" c=\"3\"/>", M{{"a", " b=\"2"}, {"c", "3"}}},
        // without two further quotes the rest of the line is ignored
        {"<pkg a=1 b=\"2/>", M()},
        {"<pkg a=\"1\" x", M{{"a", "1"}}},
        // no line feed handling here: the value is taken as it stands
        {"<pkg a=\"\"/>", M{{"a", ""}}},
        {"<pkg a\"b=\"/>", M{{"a\"b", ""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, ParseInfoLine("pkg", c.line)) << c.line;
}

TEST(ParseInfoLine, RefusesAWrongTagAndAPairWithoutEquals) {
    EXPECT_EQ(L"Неправильный тэг начала инфо-строки: pkg; в строке: <pk a=\"1\"/>",
              MessageOf([] { ParseInfoLine("pkg", "<pk a=\"1\"/>"); }));
    EXPECT_EQ(L"Неправильный тэг начала инфо-строки: pkg; в строке: pkg a=\"1\"",
              MessageOf([] { ParseInfoLine("pkg", "pkg a=\"1\""); }));
    EXPECT_EQ(L"Неправильный тэг начала инфо-строки: data_file; в строке: <",
              MessageOf([] { ParseInfoLine("data_file", "<"); }));
    EXPECT_EQ(L"Некорректная пара в инфо-строке: \"quoted\"",
              MessageOf([] { ParseInfoLine("pkg", "<pkg a=\"1\" \"quoted\" b=\"2\"/>"); }));
}

TEST(NextInfoToken, StopsAtTheCloseMarkAndAtTheEnd) {
    std::string line = "<p a=\"1\"  />";
    size_t cursor = 2;
    std::string token;
    ASSERT_TRUE(NextInfoToken(line, cursor, token));
    EXPECT_EQ("a=\"1\"", token);
    EXPECT_EQ(8u, cursor);
    EXPECT_FALSE(NextInfoToken(line, cursor, token));
    // one character left is no token
    std::string tail = "<p x";
    cursor = 2;
    EXPECT_FALSE(NextInfoToken(tail, cursor, token));
}

TEST(ParseLineReply, FramingAndErrors) {
    const std::string path = "/infolist";
    auto parse = [&](const std::string& body) {
        return ParseLineReply(body.data(), static_cast<uint32_t>(body.size()), path, "pkg");
    };
    EXPECT_TRUE(parse("\n").empty());
    std::vector<InfoLineMap> r = parse("<pkg a=\"1\"/>\n<pkg a=\"2\"/>\n\n");
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ("1", r[0]["a"]);
    EXPECT_EQ("2", r[1]["a"]);
    // lines after the first empty one, and a tail without line feed, are not read
    r = parse("<pkg a=\"1\"/>\n\nnot an info line\n\ntail");
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("1", r[0]["a"]);

    const std::wstring notClosed = L"Ответ на запрос /infolist не завершается пустой строкой";
    EXPECT_EQ(L"Пустой ответ на запрос /infolist", MessageOf([&] { parse(""); }));
    EXPECT_EQ(L"Пустой ответ на запрос /infolist", MessageOf([&] { parse("<pkg a=\"1\"/>"); }));
    EXPECT_EQ(notClosed, MessageOf([&] { parse("<pkg a=\"1\"/>\n"); }));
    EXPECT_EQ(notClosed, MessageOf([&] { parse("<pkg a=\"1\"/>\r\n\r\n"); }));
    EXPECT_EQ(L"Неправильный тэг начала инфо-строки: pkg; в строке: <other/>",
              MessageOf([&] { parse("<pkg a=\"1\"/>\n<other/>\n\n"); }));
    EXPECT_EQ(L"Пустой ответ на запрос /prepare",
              MessageOf([] { ParseLineReply("", 0, "/prepare", "pkg"); }));
    EXPECT_EQ(L"Ответ на запрос /querydeltalist не завершается пустой строкой",
              MessageOf([] { ParseLineReply("x\n", 2, "/querydeltalist", "pkg"); }));
}

// Damaged replies end in the reader's exception or in entries whose keys stand in the body.
TEST(ParseLineReply, SurvivesRandomDamage) {
    const std::string valid =
        "<pkg full_name=\"zet-1.0\" size=\"123\"/>\n<pkg full_name=\"maps-2.0-from-1.0\" size=\"77\"/>\n\n";
    std::mt19937 rng(20261212);
    const char alphabet[] = "<>/=\" \n\rpkg\0az";
    int exceptions = 0, parsed = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string body = valid;
        int edits = 1 + rng() % 4;
        for (int e = 0; e < edits; ++e) {
            size_t at = rng() % body.size();
            switch (rng() % 3) {
                case 0: body[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
                case 1: body.erase(at, 1 + rng() % 5); break;
                default: body.resize(at); break;
            }
            if (body.empty()) body = "\n";
        }
        try {
            std::vector<InfoLineMap> entries =
                ParseLineReply(body.data(), static_cast<uint32_t>(body.size()), "/infolist", "pkg");
            for (const InfoLineMap& m : entries)
                for (const auto& kv : m) {
                    EXPECT_NE(std::string::npos, body.find(kv.first + "=")) << body;
                    EXPECT_NE(std::string::npos, body.find(kv.second)) << body;
                }
            ++parsed;
        } catch (const basalt::exception&) {
            ++exceptions;
        }
    }
    EXPECT_GT(exceptions, 0);
    EXPECT_GT(parsed, 0);
}
