#include <windows.h>

#include <boost/lexical_cast.hpp>
#include <boost/thread/thread.hpp>
#include <ctime>
#include <gtest/gtest.h>
#include <memory>

#include "base/owners.h"
#include "base/exception.h"
#include "base/strings.h"
#include "testsupport.h"
#include "update_config.h"

using testsupport::ReadFileBytes;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

namespace {

const wchar_t kDefaultUrl[] = L"http://default.example";

int64_t LocalMidnight(int day, int month, int year) {
    std::tm t = {};
    t.tm_mday = day;
    t.tm_mon = month - 1;
    t.tm_year = year - 1900;
    t.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&t));
}

std::string Config(const std::string& body) { return "<update_config>" + body + "</update_config>"; }

// True when the file is there and holds these bytes; a missing one fails the check, not the test.
bool Holds(const std::wstring& file, const std::string& bytes) {
    return testsupport::PathExists(file) && ReadFileBytes(file) == bytes;
}

// The text of the failure of a user's save; empty when it wrote the file.
std::string SaveFailure(UpdateConfig& config) {
    try {
        config.Save();
        return std::string();
    } catch (const basalt::exception& e) {
        return e.what();
    }
}

const std::string kMySettings =
    Config("<server><use_default>false</use_default><custom_servers><custom_server>http://mine.example:8080"
           "</custom_server></custom_servers></server><proxy sel_type=\"custom\"><custom_proxy>proxy.example"
           "</custom_proxy><custom_port>3128</custom_port></proxy>");

class UpdateConfigTest : public ::testing::Test {
protected:
    std::wstring path() const { return dir_.file(L"OrvanUpdate.config"); }
    void Write(const std::string& content) { WriteFileBytes(path(), content); }
    std::unique_ptr<UpdateConfig> Load() {
        return std::unique_ptr<UpdateConfig>(
            new UpdateConfig(path(), kDefaultUrl, [this](const std::wstring& line) { logged_ += line; }));
    }
    bool Logged(const std::wstring& part) const { return logged_.find(part) != std::wstring::npos; }
    // The file held open by another opener that shares nothing, as an editor or a copy holds it.
    base::UniqueFileHandle Hold() const {
        return base::UniqueFileHandle(
            CreateFileW(path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    TempDir dir_;
    std::wstring logged_;  // every line the configuration gave its log
};

TEST_F(UpdateConfigTest, MissingFileGivesDefaultsAndTheDestructorWritesEveryElement) {
    {
        auto c = Load();
        EXPECT_TRUE(c->GetUseDefaultServer());
        EXPECT_TRUE(c->CustomServers().empty());
        EXPECT_EQ(2, c->GetSelProxyType());
        EXPECT_EQ("", c->CustomProxyServer());
        EXPECT_EQ(80, c->GetCustomProxyPort());
        EXPECT_TRUE(c->GetAutoUpdateEnabled());
        EXPECT_EQ(1, c->GetAutoUpdatePeriod());
        EXPECT_TRUE(c->GetNotificationsEnabled());
        EXPECT_TRUE(c->GetAutoInstallEnabled());
        EXPECT_FALSE(c->HasLastUpdateTime());
        ConnectionSettings s = c->GetConnectionSettings();
        EXPECT_EQ(kDefaultUrl, s.server_url);
        EXPECT_EQ(L"", s.proxy.host);
        EXPECT_EQ(0u, s.proxy.port);
        EXPECT_TRUE(s.proxy.use_system_proxy);
        EXPECT_FALSE(testsupport::PathExists(path()));
    }
    // Indented output, CR LF line ends, no declaration, no custom_server and no last_update_time.
    EXPECT_EQ(
        "<update_config>\r\n"
        "    <server>\r\n"
        "        <use_default>true</use_default>\r\n"
        "        <custom_servers />\r\n"
        "    </server>\r\n"
        "    <proxy sel_type=\"iexplorer\">\r\n"
        "        <custom_proxy></custom_proxy>\r\n"
        "        <custom_port>80</custom_port>\r\n"
        "    </proxy>\r\n"
        "    <auto_update sel_type=\"automatic\">\r\n"
        "        <period>day</period>\r\n"
        "        <notifications>true</notifications>\r\n"
        "        <auto_install>true</auto_install>\r\n"
        "    </auto_update>\r\n"
        "</update_config>\r\n",
        ReadFileBytes(path()));
    EXPECT_FALSE(testsupport::PathExists(path() + L".new"));
}

TEST_F(UpdateConfigTest, EveryElementSurvivesARoundTripWithForeignContent) {
    Write("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
          "<!-- hand-written -->\n"
          "<update_config extra=\"1\">\n"
          "  <server><use_default>false</use_default>\n"
          "    <custom_servers><custom_server>http://a.example:8080</custom_server><custom_server/>"
          "<custom_server>http://b.example</custom_server></custom_servers>\n"
          "    <custom_server>http://outside.example</custom_server>\n"
          "  </server>\n"
          "  <proxy sel_type=\"custom\"><custom_proxy>proxy1</custom_proxy><custom_port>3128</custom_port></proxy>\n"
          "  <auto_update sel_type=\"manual\"><period>month</period><notifications>false</notifications>"
          "<auto_install>false</auto_install><last_update_time>7/11/2010</last_update_time></auto_update>\n"
          "  <foreign>kept</foreign>\n"
          "</update_config>\n");
    {
        auto c = Load();
        EXPECT_FALSE(c->GetUseDefaultServer());
        EXPECT_EQ((std::vector<std::string>{"http://a.example:8080", "http://b.example"}), c->CustomServers());
        EXPECT_EQ(3, c->GetSelProxyType());
        EXPECT_EQ("proxy1", c->CustomProxyServer());
        EXPECT_EQ(3128, c->GetCustomProxyPort());
        EXPECT_FALSE(c->GetAutoUpdateEnabled());
        EXPECT_EQ(3, c->GetAutoUpdatePeriod());
        EXPECT_FALSE(c->GetNotificationsEnabled());
        EXPECT_FALSE(c->GetAutoInstallEnabled());
        ASSERT_TRUE(c->HasLastUpdateTime());
        EXPECT_EQ(LocalMidnight(7, 11, 2010), c->GetLastUpdateTime());
        ConnectionSettings s = c->GetConnectionSettings();
        EXPECT_EQ(L"http://a.example:8080", s.server_url);
        EXPECT_EQ(L"proxy1", s.proxy.host);
        EXPECT_EQ(3128u, s.proxy.port);
        EXPECT_FALSE(s.proxy.use_system_proxy);
        c->SetAutoUpdatePeriod(2);
    }
    const std::string saved = ReadFileBytes(path());
    for (const char* kept : {"<?xml version=\"1.0\" encoding=\"utf-8\" ?>", "<!-- hand-written -->", "extra=\"1\"",
                             "<foreign>kept</foreign>", "<custom_server>http://outside.example</custom_server>",
                             "<last_update_time>7/11/2010</last_update_time>", "<period>week</period>"})
        EXPECT_NE(std::string::npos, saved.find(kept)) << kept;
    // The list was rewritten: the element without text is gone, the two addresses stay in order.
    EXPECT_NE(std::string::npos, saved.find("<custom_servers>\r\n"
                                            "            <custom_server>http://a.example:8080</custom_server>\r\n"
                                            "            <custom_server>http://b.example</custom_server>\r\n"
                                            "        </custom_servers>"));

    auto again = Load();
    EXPECT_EQ(2, again->GetAutoUpdatePeriod());
    EXPECT_EQ((std::vector<std::string>{"http://a.example:8080", "http://b.example"}), again->CustomServers());
    EXPECT_EQ(LocalMidnight(7, 11, 2010), again->GetLastUpdateTime());
}

TEST_F(UpdateConfigTest, LoadingRulesForSingleElements) {
    struct Case {
        const char* body;
        bool useDefault;
        const wchar_t* url;
        int proxyType;
        int period;
        bool notifications;
        bool useSystemProxy;
    } cases[] = {
        // use_default false without a custom server falls back to the default server.
        {"<server><use_default>false</use_default></server>", true, kDefaultUrl, 2, 1, true, true},
        {"<server><use_default>no</use_default><custom_servers><custom_server>http://x</custom_server>"
         "</custom_servers></server>",
         false, L"http://x", 2, 1, true, true},
        {"<server><use_default/><custom_servers><custom_server>http://x</custom_server></custom_servers></server>",
         true, kDefaultUrl, 2, 1, true, true},
        {"<auto_update><period>Month</period><notifications/></auto_update>", true, kDefaultUrl, 2, 1, false, true},
        {"<auto_update><period>week</period><notifications>TRUE</notifications></auto_update>", true, kDefaultUrl, 2,
         2, false, true},
        {"<proxy sel_type=\"none\"/>", true, kDefaultUrl, 1, 1, true, false},
        {"<proxy sel_type=\"Custom\"/>", true, kDefaultUrl, 1, 1, true, false},
        {"<proxy/>", true, kDefaultUrl, 2, 1, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.body);
        Write(Config(k.body));
        auto c = Load();
        EXPECT_EQ(k.useDefault, c->GetUseDefaultServer());
        EXPECT_EQ(k.url, c->GetConnectionSettings().server_url);
        EXPECT_EQ(k.proxyType, c->GetSelProxyType());
        EXPECT_EQ(k.period, c->GetAutoUpdatePeriod());
        EXPECT_EQ(k.notifications, c->GetNotificationsEnabled());
        EXPECT_EQ(k.useSystemProxy, c->GetConnectionSettings().proxy.use_system_proxy);
    }
}

// One value that cannot be read costs that value, not the rest of the file and not the service:
// it keeps its default, the log names it and the file, and the file as the user left it is copied
// aside before the first save writes over it.
TEST_F(UpdateConfigTest, UnreadableValueTakesItsDefaultIsLoggedAndTheFileIsKeptAside) {
    const std::string server = "<server><use_default>false</use_default><custom_servers>"
                               "<custom_server>http://mine.example:8080</custom_server></custom_servers></server>";
    struct Case {
        const char* name;
        const char* text;
        std::string body;
    };
    const Case cases[] = {
        {"custom_port", "abc", "<proxy sel_type=\"custom\"><custom_proxy>proxy1</custom_proxy><custom_port>abc</custom_port></proxy>"},
        {"custom_port", "99999999999", "<proxy sel_type=\"custom\"><custom_port>99999999999</custom_port></proxy>"},
        {"custom_port", "8080x", "<proxy sel_type=\"custom\"><custom_port>8080x</custom_port></proxy>"},
        {"last_update_time", "x", "<auto_update sel_type=\"manual\"><last_update_time>x</last_update_time></auto_update>"},
        {"last_update_time", "32/1/2010", "<auto_update sel_type=\"manual\"><last_update_time>32/1/2010</last_update_time></auto_update>"},
        {"last_update_time", "1/13/2010", "<auto_update sel_type=\"manual\"><last_update_time>1/13/2010</last_update_time></auto_update>"},
        {"last_update_time", "1/1/1899", "<auto_update sel_type=\"manual\"><last_update_time>1/1/1899</last_update_time></auto_update>"},
        {"last_update_time", "1-1", "<auto_update sel_type=\"manual\"><last_update_time>1-1</last_update_time></auto_update>"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + k.text);
        const std::string content = Config(server + k.body);
        Write(content);
        logged_.clear();
        {
            auto c = Load();
            // The rest of the file is read.
            EXPECT_EQ(L"http://mine.example:8080", c->GetConnectionSettings().server_url);
            EXPECT_EQ(80, c->GetCustomProxyPort());
            EXPECT_FALSE(c->HasLastUpdateTime());
            EXPECT_TRUE(Logged(L"Значение " + testsupport::Wide(k.name) + L" \"" + testsupport::Wide(k.text) +
                               L"\" в файле настроек " + path() + L" не читается"))
                << testsupport::Ansi(logged_);
            EXPECT_TRUE(Logged(L"он сохранён как " + path() + L".bad")) << testsupport::Ansi(logged_);
            EXPECT_EQ(content, ReadFileBytes(path() + L".bad"));
        }
        // The save at the end wrote the values in use; the next start reads the file silently and
        // keeps no second copy.
        logged_.clear();
        {
            auto c = Load();
            EXPECT_EQ(L"http://mine.example:8080", c->GetConnectionSettings().server_url);
        }
        EXPECT_EQ(L"", logged_);
        EXPECT_EQ(content, ReadFileBytes(path() + L".bad"));
        EXPECT_FALSE(testsupport::PathExists(path() + L".bad.2"));
        DeleteFileW((path() + L".bad").c_str());
    }
    // TinyXML drops blank texts and trims the rest: these read as "no text" and "8080".
    for (const char* port : {"", " 8080"}) {
        Write(Config(std::string("<proxy><custom_port>") + port + "</custom_port></proxy>"));
        auto c = Load();
        EXPECT_EQ(*port ? 8080 : 80, c->GetCustomProxyPort());
    }
    EXPECT_FALSE(testsupport::PathExists(path() + L".bad"));
}

// A file that does not parse at all: the service runs on the defaults, but the user's file is
// moved aside whole (never over an older copy) before anything is written, and the log says why.
TEST_F(UpdateConfigTest, SpoiledFileIsMovedAsideWholeAndTheDefaultsAreUsed) {
    const std::string good =
        Config("<server><use_default>false</use_default><custom_servers><custom_server>http://mine.example:8080/updates"
               "</custom_server></custom_servers></server><proxy sel_type=\"custom\"><custom_proxy>proxy.example"
               "</custom_proxy><custom_port>3128</custom_port></proxy><auto_update sel_type=\"manual\"><period>week"
               "</period></auto_update>");
    ASSERT_GT(good.size(), 200u);
    std::string missingSlash = good;
    missingSlash.replace(missingSlash.find("</period>"), 9, "<period>");
    std::string utf16 = "\xff\xfe";
    for (char ch : good) utf16 += std::string(1, ch) + '\0';
    std::string withNuls = good;
    withNuls.insert(good.find("<proxy"), std::string("\0\0\0", 3));
    std::string deep;
    for (int i = 0; i < 20000; ++i) deep += "<update_config>";  // would exhaust the parser's stack
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {{"one missing /", missingSlash}, {"cut at 200 bytes", good.substr(0, 200)}, {"empty", ""},
                 {"UTF-16", utf16},               {"NUL bytes", withNuls},                   {"nested too deep", deep}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Write(k.bytes);
        WriteFileBytes(path() + L".bad", "an older copy");
        logged_.clear();
        {
            auto c = Load();
            EXPECT_TRUE(c->GetUseDefaultServer());
            EXPECT_EQ(kDefaultUrl, c->GetConnectionSettings().server_url);
            EXPECT_TRUE(c->GetAutoUpdateEnabled());
            EXPECT_EQ(2, c->GetSelProxyType());
            EXPECT_FALSE(testsupport::PathExists(path()));  // gone aside at once
            EXPECT_TRUE(Logged(L"Файл настроек " + path() + L" не читается")) << testsupport::Ansi(logged_);
            EXPECT_TRUE(Logged(L"он сохранён как " + path() + L".bad.2, действуют настройки по умолчанию"))
                << testsupport::Ansi(logged_);
        }
        EXPECT_TRUE(k.bytes == ReadFileBytes(path() + L".bad.2"));
        EXPECT_EQ("an older copy", ReadFileBytes(path() + L".bad"));
        // The save at the end wrote a file of defaults that reads again.
        auto reread = Load();
        EXPECT_EQ(2, reread->GetSelProxyType());
        reread.reset();
        DeleteFileW((path() + L".bad").c_str());
        DeleteFileW((path() + L".bad.2").c_str());
    }

    // Spoiled while the service runs: its next save keeps it aside before writing.
    Write(good);
    auto c = Load();
    Write(good.substr(0, 200));
    logged_.clear();
    c->Save();
    EXPECT_EQ(good.substr(0, 200), ReadFileBytes(path() + L".bad"));
    EXPECT_NE(std::string::npos, ReadFileBytes(path()).find("http://mine.example:8080/updates"));
    EXPECT_TRUE(Logged(L"он сохранён как " + path() + L".bad")) << testsupport::Ansi(logged_);

    // One that cannot be kept aside (every name for a copy taken) is not written over either.
    Write(good.substr(0, 200));
    WriteFileBytes(path() + L".bad", "");
    for (int n = 2; n <= 100; ++n) WriteFileBytes(path() + L".bad." + std::to_wstring(n), "");
    logged_.clear();
    EXPECT_NE(std::string::npos, SaveFailure(*c).find("все имена для копий заняты"));
    EXPECT_FALSE(c->SaveUnasked());
    EXPECT_EQ(good.substr(0, 200), ReadFileBytes(path()));
    EXPECT_TRUE(Logged(L"не будет перезаписан")) << testsupport::Ansi(logged_);
    DeleteFileW(path().c_str());
}

TEST_F(UpdateConfigTest, DayPastTheEndOfTheMonthRunsIntoTheNext) {
    Write(Config("<auto_update><last_update_time>31/2/2011</last_update_time></auto_update>"));
    {
        auto c = Load();
        EXPECT_EQ(LocalMidnight(3, 3, 2011), c->GetLastUpdateTime());
    }
    EXPECT_NE(std::string::npos, ReadFileBytes(path()).find("<last_update_time>3/3/2011</last_update_time>"));
}

TEST_F(UpdateConfigTest, RequestsFollowNewSettingsOnlyAfterSave) {
    auto c = Load();
    c->SetUseDefaultServer(false);
    std::vector<std::string> list{"http://mine.example"};
    c->SetCustomServers(list);
    EXPECT_TRUE(list.empty());  // the caller receives the previous (empty) list
    c->SetSelProxyType(3);
    c->SetCustomProxyServer("proxy1");
    c->SetCustomProxyPort(3128);
    EXPECT_EQ(kDefaultUrl, c->GetConnectionSettings().server_url);
    EXPECT_TRUE(c->GetConnectionSettings().proxy.use_system_proxy);
    c->Save();
    ConnectionSettings s = c->GetConnectionSettings();
    EXPECT_EQ(L"http://mine.example", s.server_url);
    EXPECT_EQ(L"proxy1", s.proxy.host);
    EXPECT_EQ(3128u, s.proxy.port);
    EXPECT_FALSE(s.proxy.use_system_proxy);

    c->SetSelProxyType(7);  // unknown types work as "none" and are saved as "none"
    c->SetAutoUpdatePeriod(9);
    c->Save();
    EXPECT_EQ(L"", c->GetConnectionSettings().proxy.host);
    EXPECT_EQ(0u, c->GetConnectionSettings().proxy.port);
    const std::string saved = ReadFileBytes(path());
    EXPECT_NE(std::string::npos, saved.find("<proxy sel_type=\"none\">"));
    EXPECT_NE(std::string::npos, saved.find("<period>day</period>"));
}

TEST_F(UpdateConfigTest, ForeignRootOrBrokenFileGivesDefaults) {
    Write("<settings><server><use_default>false</use_default></server></settings>");
    {
        auto c = Load();
        EXPECT_EQ(kDefaultUrl, c->GetConnectionSettings().server_url);
        EXPECT_TRUE(c->GetUseDefaultServer());
    }
    const std::string saved = ReadFileBytes(path());
    size_t foreign = saved.find("<settings>");
    size_t ours = saved.find("<update_config>");
    ASSERT_NE(std::string::npos, foreign);
    ASSERT_NE(std::string::npos, ours);
    EXPECT_LT(foreign, ours);

    Write("<update_config><proxy sel_type=\"none\"><custom_port>1</custom_port>");  // cut short
    {
        auto c = Load();
        EXPECT_EQ(2, c->GetSelProxyType());
        EXPECT_EQ(80, c->GetCustomProxyPort());
    }
    auto reread = Load();  // the save produced a file that parses
    EXPECT_EQ(2, reread->GetSelProxyType());
    reread.reset();
    DeleteFileW((path() + L".bad").c_str());

    std::string deep;
    for (int i = 0; i < 20000; ++i) deep += "<update_config>";
    Write(deep);  // would exhaust the parser's stack
    {
        auto c = Load();
        EXPECT_EQ(kDefaultUrl, c->GetConnectionSettings().server_url);
    }
    // The save at teardown replaced it with a document of its own.
    EXPECT_EQ(std::string::npos, ReadFileBytes(path()).find("<update_config><update_config>"));
}

// A save that writes nothing says so: the user's save throws with the cause, the service's own
// returns false, and the log has the cause either way; the previous file stays whole.
TEST_F(UpdateConfigTest, FailedSaveIsReportedAndKeepsThePreviousFile) {
    const std::string original = Config("<proxy sel_type=\"none\"/>");
    Write(original);
    auto c = Load();
    c->SetSelProxyType(3);

    // The file held open without sharing: the new content cannot take its place.
    {
        base::UniqueFileHandle held = Hold();
        ASSERT_TRUE(held.valid());
        logged_.clear();
        const std::string failure = SaveFailure(*c);
        EXPECT_NE(std::string::npos, failure.find("не записан: файл не открывается, ошибка 32")) << failure;
        EXPECT_TRUE(Logged(L"Файл настроек " + path() + L" не записан: файл не открывается, ошибка 32\r\n"))
            << testsupport::Ansi(logged_);
        EXPECT_FALSE(c->SaveUnasked());
    }
    EXPECT_EQ(original, ReadFileBytes(path()));
    EXPECT_FALSE(testsupport::PathExists(path() + L".new"));

    // The new file cannot even be created (a folder with an entry stands in its place; an empty
    // one would simply be removed).
    ASSERT_TRUE(CreateDirectoryW((path() + L".new").c_str(), nullptr));
    testsupport::WriteFileBytes(path() + L".new\\entry", "entry");
    logged_.clear();
    const std::string failure = SaveFailure(*c);
    EXPECT_NE(std::string::npos, failure.find(testsupport::Ansi(L"не записан: не создаётся " + path() + L".new")))
        << failure;
    EXPECT_TRUE(Logged(testsupport::Wide(failure) + L"\r\n")) << testsupport::Ansi(logged_);
    EXPECT_FALSE(c->SaveUnasked());
    EXPECT_EQ(original, ReadFileBytes(path()));
    DeleteFileW((path() + L".new\\entry").c_str());
    RemoveDirectoryW((path() + L".new").c_str());

    EXPECT_EQ("", SaveFailure(*c));
    EXPECT_NE(std::string::npos, ReadFileBytes(path()).find("sel_type=\"custom\""));
    EXPECT_TRUE(c->SaveUnasked());
}

// The configuration's lines reach the log with its lock released: a line that waits for the log
// (whose file someone holds) holds up no request reading the connection settings meanwhile.
TEST_F(UpdateConfigTest, ALineWaitingForTheLogHoldsUpNoReaderOfTheSettings) {
    Write(Config("<proxy sel_type=\"none\"/>"));
    base::UniqueEvent inLog(CreateEventW(nullptr, TRUE, FALSE, nullptr)), goOn(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(inLog && goOn);
    std::unique_ptr<UpdateConfig> c(new UpdateConfig(path(), kDefaultUrl, [&](const std::wstring& line) {
        SetEvent(inLog.get());
        WaitForSingleObject(goOn.get(), 20000);
        logged_ += line;
    }));
    base::UniqueFileHandle held = Hold();  // the save fails, and its line goes to the log
    ASSERT_TRUE(held.valid());
    boost::thread saver([&] { c->SaveUnasked(); });
    const bool lineWaits = WaitForSingleObject(inLog.get(), 20000) == WAIT_OBJECT_0;
    boost::thread reader([&] { c->GetConnectionSettings(); });
    const bool readAtOnce = reader.try_join_for(boost::chrono::seconds(5));
    SetEvent(goOn.get());
    reader.join();
    saver.join();
    held.reset();
    EXPECT_TRUE(lineWaits);
    EXPECT_TRUE(readAtOnce) << "the settings were read only once the log had its line";
    EXPECT_TRUE(Logged(L"Файл настроек " + path() + L" не записан: файл не открывается, ошибка 32\r\n"))
        << testsupport::Ansi(logged_);
}

// A file that another process holds while the service starts is asked for again; one held past
// that is never written over by the service's own saves, the stop included, even once it is let
// go: nothing of it is known. Only a save that the user asks for replaces it, after keeping it.
TEST_F(UpdateConfigTest, HeldFileIsWaitedForAndNeverWrittenOverUnread) {
    // Let go while the start still asks: it is read.
    Write(kMySettings);
    {
        base::UniqueFileHandle held = Hold();
        ASSERT_TRUE(held.valid());
        boost::thread release([&held] {
            Sleep(300);
            held.reset();
        });
        auto c = Load();
        release.join();
        EXPECT_EQ(L"http://mine.example:8080", c->GetConnectionSettings().server_url);
        EXPECT_EQ(3, c->GetSelProxyType());
    }
    EXPECT_FALSE(testsupport::PathExists(path() + L".bad"));

    // Held through the start, let go before the stop (which runs the service's own save).
    Write(kMySettings);
    logged_.clear();
    {
        base::UniqueFileHandle held = Hold();
        ASSERT_TRUE(held.valid());
        auto c = Load();
        held.reset();
        EXPECT_EQ(kDefaultUrl, c->GetConnectionSettings().server_url);
        EXPECT_TRUE(c->GetAutoInstallEnabled());
        EXPECT_TRUE(Logged(L"Файл настроек " + path() + L" не читается: файл не открывается, ошибка 32; действуют "
                           L"настройки по умолчанию, и файл не будет перезаписан, пока не будет прочитан\r\n"))
            << testsupport::Ansi(logged_);
        c->SetLastUpdateTime(LocalMidnight(1, 2, 2020));  // an automatic pass, and its save
        EXPECT_FALSE(c->SaveUnasked());
    }
    EXPECT_EQ(kMySettings, ReadFileBytes(path()));
    EXPECT_FALSE(testsupport::PathExists(path() + L".bad"));
    EXPECT_TRUE(Logged(L"Файл настроек " + path() + L" не был прочитан при запуске и не перезаписывается\r\n"))
        << testsupport::Ansi(logged_);

    // The next start reads it.
    EXPECT_EQ(L"http://mine.example:8080", Load()->GetConnectionSettings().server_url);

    // The user's save in that state: refused while the file is still held (it cannot be kept
    // aside), and once it is let go the file is kept aside whole before the new one is written.
    Write(kMySettings);
    base::UniqueFileHandle held = Hold();
    ASSERT_TRUE(held.valid());
    auto c = Load();
    c->SetAutoInstallEnabled(false);
    EXPECT_NE(std::string::npos, SaveFailure(*c).find("сохранить его копию не удалось, ошибка 32"));
    held.reset();
    EXPECT_EQ(kMySettings, ReadFileBytes(path()));
    EXPECT_EQ("", SaveFailure(*c));
    EXPECT_EQ(kMySettings, ReadFileBytes(path() + L".bad"));
    EXPECT_NE(std::string::npos, ReadFileBytes(path()).find("<auto_install>false</auto_install>"));
    c.reset();  // read now: the stop writes as usual
    EXPECT_FALSE(Load()->GetAutoInstallEnabled());
}

// What TinyXML passes over in silence: text after a zero byte, and bytes it stopped before when it
// found no element. The settings are in the file but would not be read, so it is spoiled: kept
// aside whole, never written over.
TEST_F(UpdateConfigTest, TextTheParserWouldDropMakesTheFileSpoiled) {
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    const struct {
        const char* what;
        std::string bytes;
    } spoiled[] = {
        {"zero byte after the declaration", declaration + std::string(1, '\0') + kMySettings},
        {"zero byte inside the root", kMySettings.substr(0, 40) + std::string(1, '\0') + kMySettings.substr(40)},
        {"only zero bytes after the declaration", declaration + std::string(16, '\0')},
        {"text instead of an element", declaration + "use_default=false"},
    };
    for (const auto& k : spoiled) {
        SCOPED_TRACE(k.what);
        Write(k.bytes);
        logged_.clear();
        {
            auto c = Load();
            EXPECT_EQ(kDefaultUrl, c->GetConnectionSettings().server_url);
            EXPECT_TRUE(Logged(L"Файл настроек " + path() + L" не читается: ")) << testsupport::Ansi(logged_);
            EXPECT_TRUE(Logged(L"он сохранён как " + path() + L".bad")) << testsupport::Ansi(logged_);
        }
        EXPECT_TRUE(k.bytes == ReadFileBytes(path() + L".bad"));
        EXPECT_NE(std::string::npos, ReadFileBytes(path()).find("<update_config>"));  // the stop's defaults
        DeleteFileW((path() + L".bad").c_str());
    }

    // Zero bytes only at the end (a file padded by a crash) hide nothing: the file is read.
    Write(kMySettings + std::string(8, '\0'));
    EXPECT_EQ(L"http://mine.example:8080", Load()->GetConnectionSettings().server_url);
    // A declaration alone, or a root of another name, is no spoiled file: the save completes it.
    Write(declaration);
    Load().reset();
    EXPECT_NE(std::string::npos, ReadFileBytes(path()).find("<update_config>"));
    EXPECT_FALSE(testsupport::PathExists(path() + L".bad"));
}

// While a save cannot happen, every start meets the same file again: the copy kept aside at the
// first is enough, and no further copy of the same bytes is made.
TEST_F(UpdateConfigTest, SameBytesAreNeverKeptAsideTwice) {
    ASSERT_TRUE(CreateDirectoryW((path() + L".new").c_str(), nullptr));  // every save fails
    testsupport::WriteFileBytes(path() + L".new\\entry", "entry");
    const std::string badValue = Config("<proxy sel_type=\"custom\"><custom_port>80x</custom_port></proxy>");
    Write(badValue);
    for (int start = 0; start < 3; ++start) {
        logged_.clear();
        Load().reset();
        EXPECT_EQ(badValue, ReadFileBytes(path()));
        EXPECT_TRUE(Logged(L"Файл настроек " + path() + L" не записан: ")) << testsupport::Ansi(logged_);
    }
    EXPECT_TRUE(Logged(L"он уже сохранён как " + path() + L".bad")) << testsupport::Ansi(logged_);
    EXPECT_EQ(badValue, ReadFileBytes(path() + L".bad"));
    EXPECT_FALSE(testsupport::PathExists(path() + L".bad.2"));

    // A spoiled file whose bytes a copy already holds only leaves its name free.
    const std::string cut = kMySettings.substr(0, 60);
    Write(cut);
    WriteFileBytes(path() + L".bad.2", cut);
    Load().reset();
    EXPECT_FALSE(testsupport::PathExists(path()));
    EXPECT_FALSE(testsupport::PathExists(path() + L".bad.3"));
    EXPECT_EQ(cut, ReadFileBytes(path() + L".bad.2"));
    DeleteFileW((path() + L".new\\entry").c_str());
    RemoveDirectoryW((path() + L".new").c_str());
}

// What a user types in any script is what the file keeps and what comes back: Cyrillic, and text
// that the ANSI code page cannot hold (Greek, Chinese, a character beyond the BMP), which that code
// page would have turned into "?".
TEST_F(UpdateConfigTest, TextInAnyScriptSurvivesASaveAndAReload) {
    const std::vector<std::wstring> servers = {L"http://обновления.рф/", L"http://παράδειγμα.δοκιμή/ενημέρωση",
                                               L"http://例え.テスト/更新/\U0001F600"};
    const std::wstring proxy = L"прокси.предприятие.рф";
    {
        auto c = Load();
        std::vector<std::string> list;
        for (const std::wstring& server : servers) list.push_back(base::WideToUtf8(server));
        c->SetCustomServers(list);
        c->SetUseDefaultServer(false);
        c->SetCustomProxyServer(base::WideToUtf8(proxy));
        c->SetSelProxyType(3);
        c->SetCustomProxyPort(3128);
        ASSERT_EQ("", SaveFailure(*c));
        // The requests take the same text, widened.
        EXPECT_EQ(servers[0], c->GetConnectionSettings().server_url);
        EXPECT_EQ(proxy, c->GetConnectionSettings().proxy.host);
    }
    const std::string saved = ReadFileBytes(path());
    EXPECT_TRUE(base::IsUtf8(saved));
    EXPECT_NE(std::string::npos, saved.find("<custom_proxy>" + base::WideToUtf8(proxy) + "</custom_proxy>")) << saved;
    for (const std::wstring& server : servers)
        EXPECT_NE(std::string::npos, saved.find("<custom_server>" + base::WideToUtf8(server) + "</custom_server>"))
            << saved;

    logged_.clear();
    auto again = Load();
    std::vector<std::wstring> read;
    for (const std::string& server : again->CustomServers()) read.push_back(base::Utf8ToWide(server));
    EXPECT_EQ(servers, read);
    EXPECT_EQ(proxy, base::Utf8ToWide(again->CustomProxyServer()));
    EXPECT_EQ(servers[0], again->GetConnectionSettings().server_url);
    EXPECT_EQ(proxy, again->GetConnectionSettings().proxy.host);
    EXPECT_EQ(L"", logged_);  // read as it is, with nothing to report
    EXPECT_EQ(std::vector<std::wstring>{L"OrvanUpdate.config"}, testsupport::FileNames(dir_.path()));
}

// The service wrote its settings in the ANSI code page before, and a hand-edited file may be in it
// too, also behind a UTF-8 byte-order mark that an editor put in front: bytes that are not UTF-8
// are read as that text, and the next save writes the same settings in UTF-8, with a declaration
// that says so, once the file as it was is copied aside (the reading is a guess).
TEST_F(UpdateConfigTest, FileInTheAnsiCodePageIsReadWithItsValuesAndSavedInUtf8) {
    const std::string settings =
        "<update_config>\r\n"
        "    <server>\r\n"
        "        <use_default>false</use_default>\r\n"
        "        <custom_servers>\r\n"
        "            <custom_server>" + testsupport::Ansi(L"http://обновления.рф/") + "</custom_server>\r\n"
        "            <custom_server>http://127.0.0.1:8080/</custom_server>\r\n"
        "        </custom_servers>\r\n"
        "    </server>\r\n"
        "    <proxy sel_type=\"custom\">\r\n"
        "        <custom_proxy>" + testsupport::Ansi(L"прокси.рф") + "</custom_proxy>\r\n"
        "        <custom_port>3128</custom_port>\r\n"
        "    </proxy>\r\n"
        "    <auto_update sel_type=\"manual\">\r\n"
        "        <period>week</period>\r\n"
        "    </auto_update>\r\n"
        "</update_config>\r\n";
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"as the service wrote it", settings},
        {"by hand, declared windows-1251, with a comment",
         "<?xml version=\"1.0\" encoding=\"windows-1251\" ?>\r\n<!-- " + testsupport::Ansi(L"сервер отдела") +
             " -->\r\n" + settings},
        {"behind a UTF-8 byte-order mark", "\xEF\xBB\xBF" + settings},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_FALSE(base::IsUtf8(k.bytes));
        Write(k.bytes);
        logged_.clear();
        {
            auto c = Load();
            ASSERT_EQ(2u, c->CustomServers().size());
            EXPECT_EQ(L"http://обновления.рф/", base::Utf8ToWide(c->CustomServers()[0]));
            EXPECT_EQ("http://127.0.0.1:8080/", c->CustomServers()[1]);
            EXPECT_FALSE(c->GetUseDefaultServer());
            EXPECT_EQ(L"прокси.рф", base::Utf8ToWide(c->CustomProxyServer()));
            EXPECT_EQ(3, c->GetSelProxyType());
            EXPECT_EQ(3128, c->GetCustomProxyPort());
            EXPECT_FALSE(c->GetAutoUpdateEnabled());
            EXPECT_EQ(2, c->GetAutoUpdatePeriod());
            EXPECT_EQ(L"http://обновления.рф/", c->GetConnectionSettings().server_url);
            EXPECT_EQ(L"прокси.рф", c->GetConnectionSettings().proxy.host);
            EXPECT_TRUE(Logged(L"Файл настроек " + path() + L" записан не в UTF-8: он прочитан как текст в кодовой "
                               L"странице ANSI 1251")) << testsupport::Ansi(logged_);
            EXPECT_EQ(k.bytes, ReadFileBytes(path()));  // nothing written before a save
        }
        // The stop's save kept the file as it was, then wrote it.
        EXPECT_TRUE(Logged(L"Файл настроек " + path() + L" записан не в UTF-8; он сохранён как " + path() +
                           L".bad\r\n")) << testsupport::Ansi(logged_);
        EXPECT_EQ((std::vector<std::wstring>{L"OrvanUpdate.config", L"OrvanUpdate.config.bad"}),
                  testsupport::FileNames(dir_.path()));
        EXPECT_TRUE(Holds(path() + L".bad", k.bytes));
        const std::string saved = ReadFileBytes(path());
        EXPECT_TRUE(base::IsUtf8(saved)) << saved;
        EXPECT_NE(std::string::npos, saved.find("<custom_server>" + base::WideToUtf8(L"http://обновления.рф/")));
        EXPECT_NE(std::string::npos, saved.find("<custom_proxy>" + base::WideToUtf8(L"прокси.рф")));
        EXPECT_EQ(std::string::npos, saved.find("windows-1251")) << saved;
        if (k.bytes.find("<?xml") != std::string::npos) {  // the hand-made one
            EXPECT_EQ(0u, saved.find("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>")) << saved;
            EXPECT_NE(std::string::npos, saved.find("<!-- " + base::WideToUtf8(L"сервер отдела") + " -->")) << saved;
        }

        // Read again, it is UTF-8 and says nothing.
        logged_.clear();
        {
            auto again = Load();
            EXPECT_EQ(L"http://обновления.рф/", base::Utf8ToWide(again->CustomServers()[0]));
            EXPECT_EQ(L"прокси.рф", base::Utf8ToWide(again->CustomProxyServer()));
            EXPECT_EQ(L"", logged_);
        }
        EXPECT_EQ(2u, testsupport::FileNames(dir_.path()).size());
        DeleteFileW((path() + L".bad").c_str());
    }

    // A mark in front of UTF-8 text changes nothing: read silently, nothing kept.
    Write("\xEF\xBB\xBF" + Config("<server><use_default>false</use_default><custom_servers><custom_server>" +
                                   base::WideToUtf8(L"http://обновления.рф/") + "</custom_server></custom_servers></server>"));
    logged_.clear();
    EXPECT_EQ(L"http://обновления.рф/", Load()->GetConnectionSettings().server_url);
    EXPECT_EQ(L"", logged_);
    EXPECT_EQ(std::vector<std::wstring>{L"OrvanUpdate.config"}, testsupport::FileNames(dir_.path()));
}

// One piece of text in another encoding, or one broken UTF-8 sequence, costs no other value its
// letters: every value that is UTF-8 comes back exactly. The file as it was is kept beside it
// before a save writes what was read, and the log names the piece and the copy.
TEST_F(UpdateConfigTest, TextNotInUtf8GarblesNoOtherValueAndTheFileIsKeptBeforeItIsWritten) {
    const std::wstring server = L"http://обновления.рф/", proxy = L"прокси.рф";
    auto file = [&server](const std::string& comment, const std::string& proxyText) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
               "<update_config>\r\n"
               "    <!-- " + comment + " -->\r\n"
               "    <server>\r\n"
               "        <use_default>false</use_default>\r\n"
               "        <custom_servers>\r\n"
               "            <custom_server>" + base::WideToUtf8(server) + "</custom_server>\r\n"
               "            <custom_server>http://127.0.0.1:8080/</custom_server>\r\n"
               "        </custom_servers>\r\n"
               "    </server>\r\n"
               "    <proxy sel_type=\"custom\">\r\n"
               "        <custom_proxy>" + proxyText + "</custom_proxy>\r\n"
               "        <custom_port>3128</custom_port>\r\n"
               "    </proxy>\r\n"
               "</update_config>\r\n";
    };
    const std::string note = base::WideToUtf8(L"сервер отдела"), utf8Proxy = base::WideToUtf8(proxy);
    const std::string cutProxy = utf8Proxy.substr(0, utf8Proxy.size() - 1);
    const struct {
        const char* what;
        std::string bytes;
        std::wstring proxyRead;  // what the proxy host is read as
        const wchar_t* logged;   // which pieces, the first one's line and text
    } cases[] = {
        {"the proxy host in CP1251", file(note, testsupport::Ansi(proxy)), proxy,
         L"(1 из 3 с буквами вне ASCII, первый в строке 12: \"прокси.рф\")"},
        {"a surrogate in a comment", file(note + " \xED\xA0\x80", utf8Proxy), proxy,
         L"(1 из 3 с буквами вне ASCII, первый в строке 3: \"!-- "},
        {"an overlong slash in a comment", file("\xC0\xAF", utf8Proxy), proxy,
         L"(1 из 3 с буквами вне ASCII, первый в строке 3: \"!-- АЇ --\")"},
        {"the proxy host cut inside its last letter", file(note, cutProxy), testsupport::Wide(cutProxy),
         L"(1 из 3 с буквами вне ASCII, первый в строке 12: \""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Write(k.bytes);
        logged_.clear();
        {
            auto c = Load();
            ASSERT_EQ(2u, c->CustomServers().size());
            EXPECT_EQ(base::WideToUtf8(server), c->CustomServers()[0]);
            EXPECT_EQ(server, c->GetConnectionSettings().server_url);
            EXPECT_EQ("http://127.0.0.1:8080/", c->CustomServers()[1]);
            EXPECT_EQ(k.proxyRead, base::Utf8ToWide(c->CustomProxyServer()));
            EXPECT_EQ(3128, c->GetCustomProxyPort());
            EXPECT_TRUE(Logged(L"Файл настроек " + path() + L" записан в UTF-8 не целиком: фрагменты текста, которые "
                               L"не составляют UTF-8 " + k.logged)) << testsupport::Ansi(logged_);
            EXPECT_TRUE(Holds(path(), k.bytes));  // nothing written before a save
            logged_.clear();
            EXPECT_EQ("", SaveFailure(*c));
            EXPECT_EQ(L"Файл настроек " + path() + L" записан не в UTF-8; он сохранён как " + path() + L".bad\r\n",
                      logged_);
            EXPECT_TRUE(Holds(path() + L".bad", k.bytes));
        }
        // The save wrote what was read, in UTF-8, and the stop's save kept nothing more.
        const std::string saved = ReadFileBytes(path());
        EXPECT_TRUE(base::IsUtf8(saved)) << saved;
        EXPECT_NE(std::string::npos, saved.find("<custom_server>" + base::WideToUtf8(server) + "</custom_server>"));
        EXPECT_NE(std::string::npos, saved.find("<custom_proxy>" + base::WideToUtf8(k.proxyRead) + "</custom_proxy>"));
        EXPECT_TRUE(Holds(path() + L".bad", k.bytes));
        logged_.clear();
        {
            auto again = Load();
            EXPECT_EQ(base::WideToUtf8(server), again->CustomServers()[0]);
            EXPECT_EQ(k.proxyRead, base::Utf8ToWide(again->CustomProxyServer()));
        }
        EXPECT_EQ(L"", logged_);
        EXPECT_EQ(2u, testsupport::FileNames(dir_.path()).size());
        DeleteFileW((path() + L".bad").c_str());
    }

    // With no free name for the copy, the file is not written over: not by the user's save, not by
    // the service's.
    const std::string mixed = cases[0].bytes;
    Write(mixed);
    WriteFileBytes(path() + L".bad", "");
    for (int n = 2; n <= 100; ++n) WriteFileBytes(path() + L".bad." + std::to_wstring(n), "");
    {
        auto c = Load();
        EXPECT_EQ(server, c->GetConnectionSettings().server_url);
        EXPECT_NE(std::string::npos, SaveFailure(*c).find("все имена для копий заняты"));
        EXPECT_FALSE(c->SaveUnasked());
    }
    EXPECT_TRUE(mixed == ReadFileBytes(path()));
    for (int n = 1; n <= 100; ++n) DeleteFileW((path() + L".bad" + (n == 1 ? L"" : L"." + std::to_wstring(n))).c_str());
}

TEST_F(UpdateConfigTest, ConcurrentSettersAndSavesKeepTheFileWhole) {
    auto c = Load();
    std::vector<boost::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([config = c.get(), i] {
            for (int n = 0; n < 25; ++n) {
                config->SetCustomProxyPort(i * 1000 + n);
                config->Save();
                (void)config->GetConnectionSettings();
            }
        });
    }
    for (boost::thread& thread : threads) thread.join();
    const int last = c->GetCustomProxyPort();
    c->Save();
    auto reread = Load();
    EXPECT_EQ(last, reread->GetCustomProxyPort());
}

}  // namespace
