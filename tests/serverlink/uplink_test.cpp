// The downloader and the preparation dispatcher with their threads, against the test update
// server and an engine stand-in over a scratch folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/exception.h"
#include "basalt/file_utils.h"
#include "base/strings.h"
#include "downloader.h"
#include "test_server.h"
#include "testsupport.h"
#include "uplink_dispatcher.h"

using namespace serverlinktest;

namespace {

typedef std::vector<std::pair<std::string, bool>> Reports;

// Collects reports of packet ends from whichever thread makes them.
class ReportBook {
public:
    void Add(const std::string& name, bool ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back({name, ok});
        changed_.notify_all();
    }
    bool WaitFor(size_t n, int seconds = 30) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return reports_.size() >= n; });
    }
    Reports Get() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    Reports reports_;
};

class RecordingListener : public CDownloader::IDownloadListener {
public:
    void OnDownloadFinished(const std::string& name, bool ok) override { book.Add(name, ok); }
    ReportBook book;
};

// The engine as the update server link sees it: folders in a scratch folder, installers "stored"
// by pointing at the repository's, and a book of what was logged and reported.
class FakeCore : public IUpLinkCore {
public:
    FakeCore(const ConnectionSettings& settings, const std::wstring& root)
        : settings_(settings), sign_(root + L"\\Sign"), temp_(root + L"\\Temp") {
        CreateDirectoryW(sign_.c_str(), nullptr);
        CreateDirectoryW(temp_.c_str(), nullptr);
    }

    ConnectionSettings GetConnectionSettings() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return settings_;
    }
    std::wstring GetSignDir() override { return sign_; }
    std::wstring GetTempDir() override { return temp_; }
    void Log(const std::wstring& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failLog) throw basalt::exception("log cannot be written");
        log_.push_back(text);
    }
    bool FindNewestStoredMsi(const std::string& packetName, PacketId& newest) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = stored.find(packetName);
        if (it == stored.end()) return false;
        newest = PacketId(it->second.first);
        return true;
    }
    std::wstring GetStoredMsiPath(const std::string& fullName) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& s : stored)
            if (s.second.first == fullName) return s.second.second;
        throw basalt::exception("Не найден MSI: " + fullName + ".msi");
    }
    void SetDeltaSize(const std::string& deltaFullName, int size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        deltaSizes[deltaFullName] = size;
    }
    bool GetDeltaSize(const std::string& deltaFullName, int& size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = deltaSizes.find(deltaFullName);
        if (it == deltaSizes.end()) return false;
        size = it->second;
        return true;
    }
    int GetServerDataSize(const std::string& packetName) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = dataSizes.find(packetName);
        return it == dataSizes.end() ? 0 : it->second;
    }
    void OnDownloadFinished(const std::string& name, bool ok) override { book.Add(name, ok); }

    std::vector<std::wstring> LogLines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }
    bool Logged(const std::wstring& line) {
        auto lines = LogLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool LoggedStartingWith(const std::wstring& start) {
        for (const std::wstring& line : LogLines())
            if (line.compare(0, start.size(), start) == 0) return true;
        return false;
    }
    std::wstring SignFile(const std::wstring& name) const { return sign_ + L"\\" + name; }
    std::wstring TempFile(const std::wstring& name) const { return temp_ + L"\\" + name; }

    // Set before the threads start, or under the test's own ordering.
    std::map<std::string, std::pair<std::string, std::wstring>> stored;  // name -> full name, path
    std::map<std::string, int> deltaSizes;
    std::map<std::string, int> dataSizes;
    std::atomic<bool> failLog{false};
    ReportBook book;

private:
    std::mutex mutex_;
    ConnectionSettings settings_;
    std::wstring sign_;
    std::wstring temp_;
    std::vector<std::wstring> log_;
};

using testsupport::FailureOf;

// Waits until condition holds; false after the time limit.
bool WaitUntil(const std::function<bool()>& condition, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string FileHeader(size_t n) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
}

class UpLinkTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        core_.reset(new FakeCore(server.Settings(), dir_.path()));
    }
    FakeCore& core() { return *core_; }
    std::vector<std::string> Targets() {
        std::vector<std::string> out;
        for (const auto& r : Requests()) out.push_back(r.target);
        return out;
    }
    std::vector<std::string> PrepareBodies() {
        std::vector<std::string> out;
        for (const auto& r : Requests())
            if (r.target == "/prepare") out.push_back(r.body);
        return out;
    }
    // The size of a queued name's packet file in the repository, as "/prepare" announces it.
    int FileSize(const std::string& name) {
        return static_cast<int>(
            server.RepoFile(L"download\\" + base::AnsiToWide(name) + (PacketId(name).is_delta ? L".delta" : L".msiz")).size());
    }
    std::wstring RepoMsi(const std::string& fullName) { return server.RepoPath(L"msi\\" + base::AnsiToWide(fullName) + L".msi"); }
    std::string Digest(const std::string& fullName) {
        std::string path = base::WideToAnsi(RepoMsi(fullName));
        return "src_size=\"" + std::to_string(FileSizeByPath(path)) + "\" hash=\"sha256\" src_hash_value=\"" +
               FileSha256Hex(path) + "\"";
    }

    testsupport::TempDir dir_;
    std::unique_ptr<FakeCore> core_;
};

TEST_F(UpLinkTest, DownloaderFetchesDescriptorThenPacketFileInQueueOrder) {
    // The first packet file trickles in, so that two more names arrive while it runs.
    server.SetControl("\"routes\": {\"/download/viewer-1.0.msiz\": {\"throttle_ms\": 20}}");
    RecordingListener listener;
    CDownloader downloader(&core(), &listener);
    downloader.Add("viewer-1.0", FileSize("viewer-1.0"));
    ASSERT_TRUE(WaitUntil([&] { return downloader.GetCurrentName() == "viewer-1.0" && downloader.GetBytesReceived() > 0; }));
    downloader.Add("viewer-2.0-from-1.1", FileSize("viewer-2.0-from-1.1"));
    downloader.Add("citymap-2023.1", FileSize("citymap-2023.1"));
    ASSERT_TRUE(listener.book.WaitFor(3));

    EXPECT_EQ((Reports{{"viewer-1.0", true}, {"viewer-2.0-from-1.1", true}, {"citymap-2023.1", true}}), listener.book.Get());
    EXPECT_EQ((std::vector<std::string>{"/download/viewer-1.0.sign", "/download/viewer-1.0.msiz",
                                        "/download/viewer-2.0.sign", "/download/viewer-2.0-from-1.1.delta",
                                        "/download/citymap-2023.1.sign", "/download/citymap-2023.1.msiz"}),
              Targets());
    // A delta's descriptor is that of its target packet.
    EXPECT_EQ(server.RepoFile(L"download\\viewer-1.0.sign"), testsupport::ReadFileBytes(core().SignFile(L"viewer-1.0.sign")));
    EXPECT_EQ(server.RepoFile(L"download\\viewer-1.0.msiz"), testsupport::ReadFileBytes(core().TempFile(L"viewer-1.0.msiz")));
    EXPECT_EQ(server.RepoFile(L"download\\viewer-2.0.sign"), testsupport::ReadFileBytes(core().SignFile(L"viewer-2.0.sign")));
    EXPECT_EQ(server.RepoFile(L"download\\viewer-2.0-from-1.1.delta"),
              testsupport::ReadFileBytes(core().TempFile(L"viewer-2.0-from-1.1.delta")));
    EXPECT_TRUE(testsupport::PathExists(core().TempFile(L"citymap-2023.1.msiz")));

    EXPECT_TRUE(core().Logged(L"Пакет добавлен в очередь загрузки: viewer-2.0-from-1.1\r\n"));
    EXPECT_TRUE(core().Logged(L"Загрузка пакета viewer-2.0-from-1.1 завершена успешно\r\n"));
    // The count belongs to the last packet file alone, its status line and headers included.
    ASSERT_TRUE(WaitUntil([&] { return downloader.GetCurrentName().empty(); }));
    size_t size = server.RepoFile(L"download\\citymap-2023.1.msiz").size();
    EXPECT_EQ(static_cast<int>(FileHeader(size).size() + size), downloader.GetBytesReceived());
}

// The service can be killed in the middle of a transfer, and the next request takes a file under
// its final name as whole: neither file has that name before both have arrived.
TEST_F(UpLinkTest, DownloaderGivesFilesTheirFinalNamesOnlyWhenWhole) {
    struct Case {
        std::string name;
        std::wstring sign;
        std::wstring file;
    } cases[] = {
        {"viewer-1.0", L"viewer-1.0.sign", L"viewer-1.0.msiz"},
        {"viewer-2.0-from-1.1", L"viewer-2.0.sign", L"viewer-2.0-from-1.1.delta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.SetControl("\"routes\": {\"/download/" + base::WideToAnsi(c.file) + "\": {\"throttle_ms\": 20, \"chunk_size\": 512}}");
        RecordingListener listener;
        CDownloader downloader(&core(), &listener);
        downloader.Add(c.name, FileSize(c.name));
        ASSERT_TRUE(WaitUntil([&] { return downloader.GetCurrentName() == c.name && downloader.GetBytesReceived() > 0; }));
        EXPECT_FALSE(testsupport::PathExists(core().SignFile(c.sign)));
        EXPECT_FALSE(testsupport::PathExists(core().TempFile(c.file)));
        EXPECT_TRUE(testsupport::PathExists(core().TempFile(c.file + L".part")));

        ASSERT_TRUE(listener.book.WaitFor(1));
        EXPECT_EQ((Reports{{c.name, true}}), listener.book.Get());
        EXPECT_EQ(server.RepoFile(L"download\\" + c.sign), testsupport::ReadFileBytes(core().SignFile(c.sign)));
        EXPECT_EQ(server.RepoFile(L"download\\" + c.file), testsupport::ReadFileBytes(core().TempFile(c.file)));
        EXPECT_FALSE(testsupport::PathExists(core().SignFile(c.sign + L".part")));
        EXPECT_FALSE(testsupport::PathExists(core().TempFile(c.file + L".part")));
    }
}

TEST_F(UpLinkTest, DownloaderDeletesBothFilesWhenATransferFails) {
    const int v10 = FileSize("viewer-1.0");
    // Sent without end: what a packet file without a size announced would be read for.
    const std::string endless = "\"raw_hex\": \"" + Hex("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n") +
                                "\", \"flood_hex\": \"00\", \"flood_bytes\": " + std::to_string(1LL << 40);
    struct Case {
        const char* what;
        std::string name;
        int size;  // announced for the packet file
        std::string routes;
        std::vector<std::string> targets;
        std::wstring cause;  // what the log line says after "завершена с ошибками: "
    } cases[] = {
        {"descriptor missing", "viewer-1.0", v10, "\"/download/viewer-1.0.sign\": {\"status\": 404, \"body\": \"gone\"}",
         {"/download/viewer-1.0.sign"}, L"Ошибка при запросе: HTTP 404 Not Found"},
        {"packet file cut off", "viewer-1.0", v10, "\"/download/viewer-1.0.msiz\": {\"drop_after\": 30000}",
         {"/download/viewer-1.0.sign", "/download/viewer-1.0.msiz"},
         L"Не могу запросить URL: соединение закрыто сервером до конца ответа"},
        {"packet file refused", "viewer-2.0-from-1.1", FileSize("viewer-2.0-from-1.1"),
         "\"/download/viewer-2.0-from-1.1.delta\": {\"status\": 500}",
         {"/download/viewer-2.0.sign", "/download/viewer-2.0-from-1.1.delta"},
         L"Ошибка при запросе: HTTP 500 Internal Server Error"},
        {"name that would leave the folders", "..\\evil-1.0", v10, "", {}, L"Недопустимое полное имя пакета: ..\\evil-1.0"},
        // Nothing would bound the transfer: it is not begun.
        {"no size announced", "viewer-1.0", 0, "\"/download/viewer-1.0.msiz\": {" + endless + "}", {},
         L"не объявлен размер файла viewer-1.0.msiz, а без предела он не загружается"},
        {"a size below zero", "viewer-2.0-from-1.1", -1, "\"/download/viewer-2.0-from-1.1.delta\": {" + endless + "}", {},
         L"не объявлен размер файла viewer-2.0-from-1.1.delta, а без предела он не загружается"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetControl("\"routes\": {" + c.routes + "}");
        size_t mark = server.LogSize();
        RecordingListener listener;
        {
            CDownloader downloader(&core(), &listener);
            downloader.Add(c.name, c.size);
            ASSERT_TRUE(listener.book.WaitFor(1));
        }
        EXPECT_EQ((Reports{{c.name, false}}), listener.book.Get());
        std::vector<std::string> targets;
        for (const auto& r : server.RequestsSince(mark)) targets.push_back(r.target);
        EXPECT_EQ(c.targets, targets);
        PacketId id(c.name);
        std::wstring target = base::AnsiToWide(PacketId(id.name, id.version).GetFullName());
        EXPECT_FALSE(testsupport::PathExists(core().SignFile(target + L".sign")));
        EXPECT_FALSE(testsupport::PathExists(core().TempFile(base::AnsiToWide(c.name) + (id.is_delta ? L".delta" : L".msiz"))));
        EXPECT_FALSE(testsupport::PathExists(core().SignFile(target + L".sign.part")));
        EXPECT_FALSE(
            testsupport::PathExists(core().TempFile(base::AnsiToWide(c.name) + (id.is_delta ? L".delta.part" : L".msiz.part"))));
        EXPECT_TRUE(core().Logged(L"Загрузка пакета " + base::AnsiToWide(c.name) + L" завершена с ошибками: " + c.cause + L"\r\n"));
    }
    EXPECT_FALSE(testsupport::PathExists(dir_.file(L"evil-1.0.msiz")));
}

// A server that drips a file (or its descriptor) holds the queue no longer than the floor allows:
// the packet fails with the reason in its log line, and the packet behind it is fetched. The
// floor is shortened to 2000 bytes a second over 500 ms.
TEST_F(UpLinkTest, DownloaderFailsATransferBelowItsFloorAndGoesOnWithTheQueue) {
    RateFloor floor;
    floor.bytes_per_second = 2000;
    floor.period = std::chrono::milliseconds(500);
    for (const char* dripping : {"/download/viewer-2.0.msiz", "/download/viewer-2.0.sign"}) {
        SCOPED_TRACE(dripping);
        server.SetControl(std::string("\"routes\": {\"") + dripping + "\": {\"throttle_ms\": 1000, \"chunk_size\": 1}}");
        RecordingListener listener;
        CDownloader downloader(&core(), &listener, floor);
        const auto start = std::chrono::steady_clock::now();
        downloader.Add("viewer-2.0", FileSize("viewer-2.0"));
        downloader.Add("viewer-1.0", FileSize("viewer-1.0"));
        // At a byte a second the dripping file alone would take hours.
        ASSERT_TRUE(listener.book.WaitFor(2, 20));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
        EXPECT_EQ((Reports{{"viewer-2.0", false}, {"viewer-1.0", true}}), listener.book.Get());
        EXPECT_TRUE(core().Logged(L"Загрузка пакета viewer-2.0 завершена с ошибками: " +
                                  base::AnsiToWide(UpdateServerLib::SlowTransferMessage(floor)) + L"\r\n"));
        EXPECT_FALSE(testsupport::PathExists(core().TempFile(L"viewer-2.0.msiz.part")));
        EXPECT_FALSE(testsupport::PathExists(core().SignFile(L"viewer-2.0.sign.part")));
    }
    // The service's own floor: under 1 KB a second for two minutes.
    EXPECT_EQ(1024u, DownloadRateFloor().bytes_per_second);
    EXPECT_EQ(std::chrono::milliseconds(120000), DownloadRateFloor().period);
}

// What someone left at the names the downloader writes is never written, truncated, renamed or
// deleted through; an empty folder is simply replaced, anything else fails the packet.
TEST_F(UpLinkTest, DownloaderNeverFollowsWhatStandsAtItsPartialNames) {
    testsupport::TempDir outside;
    const std::wstring target = outside.file(L"target");
    testsupport::WriteFileBytes(target, "outside");
    const struct {
        const char* what;
        std::wstring at;  // in the scratch folder
        const char* plant;  // "link", "folder", "full folder"
        bool ok;
    } cases[] = {
        {"link at the packet file", L"Temp\\viewer-1.0.msiz.part", "link", false},
        {"link at the descriptor", L"Sign\\viewer-1.0.sign.part", "link", false},
        {"folder with entries at the packet file", L"Temp\\viewer-1.0.msiz.part", "full folder", false},
        {"empty folder at the packet file", L"Temp\\viewer-1.0.msiz.part", "folder", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring at = dir_.file(c.at);
        const std::string plant = c.plant;
        if (plant == "link") {
            ASSERT_EQ(0u, testsupport::RunUnix("ln -s '" + testsupport::UnixPathOf(target) + "' '" +
                                               testsupport::UnixPathOf(at) + "'"));
        } else {
            ASSERT_TRUE(CreateDirectoryW(at.c_str(), nullptr));
            if (plant == "full folder") testsupport::WriteFileBytes(at + L"\\entry", "entry");
        }
        RecordingListener listener;
        {
            CDownloader downloader(&core(), &listener);
            downloader.Add("viewer-1.0", FileSize("viewer-1.0"));
            ASSERT_TRUE(listener.book.WaitFor(1));
        }
        EXPECT_EQ((Reports{{"viewer-1.0", c.ok}}), listener.book.Get());
        EXPECT_EQ("outside", testsupport::ReadFileBytes(target));
        if (c.ok) {
            EXPECT_EQ(server.RepoFile(L"download\\viewer-1.0.msiz"),
                      testsupport::ReadFileBytes(core().TempFile(L"viewer-1.0.msiz")));
        } else {
            EXPECT_TRUE(core().LoggedStartingWith(L"Загрузка пакета viewer-1.0 завершена с ошибками: На месте файла " +
                                                  at + L" стоит "));
            // Neither final name holds anything, least of all the planted object.
            EXPECT_FALSE(testsupport::PathExists(core().TempFile(L"viewer-1.0.msiz")));
            EXPECT_FALSE(testsupport::PathExists(core().SignFile(L"viewer-1.0.sign")));
        }
        if (plant == "link") {
            EXPECT_EQ(0u, testsupport::RunUnix("test -L '" + testsupport::UnixPathOf(at) + "' && rm '" +
                                               testsupport::UnixPathOf(at) + "'"));
        } else if (plant == "full folder") {
            EXPECT_EQ(std::vector<std::wstring>{L"entry"}, testsupport::FileNames(at));
            testsupport::RemoveTree(at);
        }
        DeleteFileW(core().TempFile(L"viewer-1.0.msiz").c_str());
        DeleteFileW(core().SignFile(L"viewer-1.0.sign").c_str());
    }
}

TEST_F(UpLinkTest, DownloaderStoppedMidTransferCleansUpAndStaysSilent) {
    server.SetControl("\"routes\": {\"/download/viewer-2.0.msiz\": {\"throttle_ms\": 50}}");
    RecordingListener listener;
    std::unique_ptr<CDownloader> downloader(new CDownloader(&core(), &listener));
    downloader->Add("viewer-2.0", FileSize("viewer-2.0"));
    downloader->Add("viewer-1.0", FileSize("viewer-1.0"));  // still queued when the stop comes
    ASSERT_TRUE(WaitUntil([&] { return downloader->GetBytesReceived() > 10000; }));
    auto start = std::chrono::steady_clock::now();
    downloader.reset();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);

    EXPECT_TRUE(listener.book.Get().empty());
    EXPECT_FALSE(testsupport::PathExists(core().SignFile(L"viewer-2.0.sign")));
    EXPECT_FALSE(testsupport::PathExists(core().TempFile(L"viewer-2.0.msiz")));
    EXPECT_FALSE(testsupport::PathExists(core().TempFile(L"viewer-2.0.msiz.part")));
    EXPECT_TRUE(core().Logged(L"Загрузка пакета viewer-2.0 завершена с ошибками: Не могу запросить URL: запрос остановлен\r\n"));
    for (const std::string& t : Targets()) EXPECT_EQ(std::string::npos, t.find("viewer-1.0")) << t;
}

// The downloader's lines only tell: with the log unwritable, every name is queued, fetched and
// reported as it would have been, a failed transfer included (no report would leave its packet
// waiting for ever).
TEST_F(UpLinkTest, DownloaderQueuesFetchesAndReportsWithoutItsLogLines) {
    server.SetControl("\"routes\": {\"/download/viewer-2.0.sign\": {\"status\": 404}}");
    RecordingListener listener;
    CDownloader downloader(&core(), &listener);
    core().failLog = true;
    EXPECT_EQ("", FailureOf([&] { downloader.Add("viewer-1.0", FileSize("viewer-1.0")); }));
    EXPECT_EQ("", FailureOf([&] { downloader.Add("viewer-2.0", FileSize("viewer-2.0")); }));
    ASSERT_TRUE(listener.book.WaitFor(2, 20));
    EXPECT_EQ((Reports{{"viewer-1.0", true}, {"viewer-2.0", false}}), listener.book.Get());
    EXPECT_EQ(server.RepoFile(L"download\\viewer-1.0.msiz"), testsupport::ReadFileBytes(core().TempFile(L"viewer-1.0.msiz")));
    EXPECT_FALSE(testsupport::PathExists(core().SignFile(L"viewer-2.0.sign")));
    EXPECT_TRUE(core().LogLines().empty());
}

// Once its line is written a request is taken, and its end no longer depends on the log: with the
// log unwritable from then on, whatever the server answers, the packet is reported and its entry
// ends, so that the book never shows it on its way for ever.
TEST_F(UpLinkTest, DispatcherEndsEveryPacketItTookWithoutItsLogLines) {
    struct Case {
        const char* what;
        std::string control;
        bool ok;
    } cases[] = {
        {"ready and fetched", "", true},
        {"ready, transfer fails", "\"routes\": {\"/download/viewer-2.0.msiz\": {\"status\": 500}}", false},
        {"refused", "\"fault\": [\"viewer-2.0\"]", false},
        {"failed poll", "\"routes\": {\"/prepare\": {\"status\": 500}}", false},
        {"no usable size",
         "\"routes\": {\"/prepare\": {\"body\": \"<rv_prepare pkg=\\\"viewer-2.0\\\" status=\\\"ready\\\" size=\\\"-1\\\" "
         "msg=\\\"ok\\\" />\\n\\n\"}}",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetControl(c.control);
        testsupport::TempDir dir;
        FakeCore core(server.Settings(), dir.path());
        CUpLinkDispatcher dispatcher(&core, 100);
        dispatcher.RequestPacket("viewer-2.0");
        core.failLog = true;
        dispatcher.StartThread();
        ASSERT_TRUE(core.book.WaitFor(1, 20));
        EXPECT_EQ((Reports{{"viewer-2.0", c.ok}}), core.book.Get());
        int state = -1;
        ASSERT_TRUE(dispatcher.GetPacketState("viewer-2.0", &state, false));
        EXPECT_EQ(c.ok ? UpLinkDownloaded : UpLinkFailed, state);
        EXPECT_EQ(c.ok, testsupport::PathExists(core.TempFile(L"viewer-2.0.msiz")));
        EXPECT_EQ(std::vector<std::wstring>{L"Пакет добавлен в список для подготовки: viewer-2.0\r\n"}, core.LogLines());
    }
}

TEST_F(UpLinkTest, DispatcherPollsUntilReadyAndHandsPacketsToTheDownloader) {
    // "prepare" once for one packet, "download" twice for another: both are asked about again.
    server.SetControl("\"prepare_polls\": {\"citymap-2023.2\": 1, \"addons-0.9\": 2}, "
                      "\"prepare_word\": {\"addons-0.9\": \"download\"}");
    {
        CUpLinkDispatcher dispatcher(&core(), 300);
        dispatcher.RequestPacket("viewer-2.0");
        dispatcher.RequestPacket("citymap-2023.2");
        dispatcher.RequestPacket("addons-0.9");
        int state = -1;
        ASSERT_TRUE(dispatcher.GetPacketState("viewer-2.0", &state, false));
        EXPECT_EQ(UpLinkWaiting, state);
        dispatcher.StartThread();
        dispatcher.StartThread();  // a second call changes nothing
        ASSERT_TRUE(core().book.WaitFor(3));
        EXPECT_EQ((Reports{{"viewer-2.0", true}, {"citymap-2023.2", true}, {"addons-0.9", true}}), core().book.Get());

        // One request for all that wait, in name order, every poll interval.
        EXPECT_EQ((std::vector<std::string>{
                      "<req_prepare pkg=\"addons-0.9\" />\n<req_prepare pkg=\"citymap-2023.2\" />\n"
                      "<req_prepare pkg=\"viewer-2.0\" />\n\n",
                      "<req_prepare pkg=\"addons-0.9\" />\n<req_prepare pkg=\"citymap-2023.2\" />\n\n",
                      "<req_prepare pkg=\"addons-0.9\" />\n\n"}),
                  PrepareBodies());
        EXPECT_TRUE(testsupport::PathExists(core().TempFile(L"citymap-2023.2.msiz")));
        EXPECT_TRUE(core().Logged(L"Пакет добавлен в список для подготовки: viewer-2.0\r\n"));

        ASSERT_TRUE(dispatcher.GetPacketState("viewer-2.0", &state, false));
        EXPECT_EQ(UpLinkDownloaded, state);
        EXPECT_TRUE(dispatcher.GetPacketState("viewer-2.0", nullptr, true));  // no pointer: nothing erased
        ASSERT_TRUE(dispatcher.GetPacketState("viewer-2.0", &state, true));
        EXPECT_FALSE(dispatcher.GetPacketState("viewer-2.0", &state, true));
        EXPECT_TRUE(dispatcher.HasRequests());
        ASSERT_TRUE(dispatcher.GetPacketState("citymap-2023.2", &state, true));
        ASSERT_TRUE(dispatcher.GetPacketState("addons-0.9", &state, true));
        EXPECT_FALSE(dispatcher.HasRequests());
    }
    // Nothing waited any more: no further polls went out.
    EXPECT_EQ(3u, PrepareBodies().size());
}

// The "/prepare" answer announces the size of the packet file: a longer file fails the download
// whatever framing brings it, and none of it is left behind. So does a descriptor that goes on far
// past any signed line.
TEST_F(UpLinkTest, AFileLongerThanItsAnnouncedSizeFailsTheDownload) {
    const std::string msiz = server.RepoFile(L"download\\viewer-2.0.msiz");
    const std::string longer = msiz + std::string(100000, 'x');
    const struct {
        const char* what;
        std::string path;
        std::string knobs;
    } cases[] = {
        {"Content-Length", "/download/viewer-2.0.msiz", "\"body_hex\": \"" + Hex(longer) + "\""},
        {"chunked", "/download/viewer-2.0.msiz", "\"body_hex\": \"" + Hex(longer) + "\", \"chunked\": true"},
        {"until the connection closes", "/download/viewer-2.0.msiz",
         "\"body_hex\": \"" + Hex(longer) + "\", \"no_length\": true"},
        {"descriptor", "/download/viewer-2.0.sign", "\"body_hex\": \"" + Hex(std::string(1 << 20, 'x')) + "\""},
    };
    // Prepared and downloaded from scratch; what the downloader reported.
    auto download = [&] {
        core().book.Clear();
        CUpLinkDispatcher dispatcher(&core(), 300);
        dispatcher.RequestPacket("viewer-2.0");
        dispatcher.StartThread();
        EXPECT_TRUE(core().book.WaitFor(1));
        return core().book.Get();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetControl("\"routes\": {\"" + c.path + "\": {" + c.knobs + "}}");
        EXPECT_EQ((Reports{{"viewer-2.0", false}}), download());
        EXPECT_TRUE(testsupport::ListFolder(core().TempFile(L"")).empty());
        EXPECT_FALSE(testsupport::PathExists(core().SignFile(L"viewer-2.0.sign")));
    }
    // The very size passes.
    server.SetControl("");
    EXPECT_EQ((Reports{{"viewer-2.0", true}}), download());
    EXPECT_EQ(msiz, testsupport::ReadFileBytes(core().TempFile(L"viewer-2.0.msiz")));
}

// A "/prepare" answer whose size is not a whole number from 1 to the largest int announces no
// bound, and the packet file is sent without end: the packet fails with the size in the log before
// anything is fetched, and a delta's size is not recorded. A size that is announced holds the
// endless file to it.
TEST_F(UpLinkTest, AReadyAnswerWithoutAUsableSizeFetchesNothingAndFailsThePacket) {
    const std::string endless = "{\"raw_hex\": \"" + Hex("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n") +
                                "\", \"flood_hex\": \"00\", \"flood_bytes\": " + std::to_string(1LL << 40) + "}";
    struct Case {
        std::string size;    // as the server sends it
        std::string srcVer;  // "" for a whole packet
    } cases[] = {
        {"-1", ""}, {"abc", ""}, {"", ""}, {"0", ""}, {"2147483648", ""}, {"99999999999999999999", ""},
        {"-1", "1.1"}, {"abc", "1.1"},
    };
    // Answers "/prepare" with that line and every packet file without end, and requests the packet
    // until its one report; returns the state the dispatcher left it in.
    auto request = [&](const std::string& answer, FakeCore& core) {
        server.SetControl("\"routes\": {\"/prepare\": {\"body_hex\": \"" + Hex(answer) +
                          "\"}, \"/download/viewer-2.0.msiz\": " + endless +
                          ", \"/download/viewer-2.0-from-1.1.delta\": " + endless + "}");
        CUpLinkDispatcher dispatcher(&core, 300);
        dispatcher.RequestPacket("viewer-2.0");
        dispatcher.StartThread();
        int state = -1;
        // An endless transfer would never end by itself.
        EXPECT_TRUE(core.book.WaitFor(1, 10));
        EXPECT_TRUE(dispatcher.GetPacketState("viewer-2.0", &state, false));
        return state;
    };
    for (const Case& c : cases) {
        const std::string name = c.srcVer.empty() ? "viewer-2.0" : "viewer-2.0-from-" + c.srcVer;
        SCOPED_TRACE(name + " size=\"" + c.size + "\"");
        const size_t mark = server.LogSize();
        testsupport::TempDir dir;
        FakeCore core(server.Settings(), dir.path());
        EXPECT_EQ(UpLinkFailed, request("<rv_prepare pkg=\"viewer-2.0\" status=\"ready\" " +
                                            (c.srcVer.empty() ? "" : "src_ver=\"" + c.srcVer + "\" ") + "size=\"" +
                                            c.size + "\" msg=\"ok\" />\n\n",
                                        core));
        EXPECT_EQ((Reports{{"viewer-2.0", false}}), core.book.Get());
        EXPECT_TRUE(core.Logged(L"Пакет " + base::AnsiToWide(name) + L" не загружается: сервер объявил размер файла \"" +
                                base::AnsiToWide(c.size) + L"\", а это не целое число от 1 до 2147483647\r\n"));
        std::vector<std::string> targets;
        for (const auto& r : server.RequestsSince(mark)) targets.push_back(r.target);
        EXPECT_EQ(std::vector<std::string>{"/prepare"}, targets);
        EXPECT_TRUE(testsupport::ListFolder(core.TempFile(L"")).empty());
        EXPECT_TRUE(testsupport::ListFolder(core.SignFile(L"")).empty());
        EXPECT_TRUE(core.deltaSizes.empty());
    }

    // An announced size holds the endless file to it: the transfer ends as soon as the file passes it.
    testsupport::TempDir dir;
    FakeCore core(server.Settings(), dir.path());
    EXPECT_EQ(UpLinkFailed,
              request("<rv_prepare pkg=\"viewer-2.0\" status=\"ready\" size=\"100000\" msg=\"ok\" />\n\n", core));
    EXPECT_EQ((Reports{{"viewer-2.0", false}}), core.book.Get());
    EXPECT_TRUE(core.Logged(L"Загрузка пакета viewer-2.0 завершена с ошибками: Не могу запросить URL: ответ длиннее "
                            L"объявленного размера\r\n"));
    EXPECT_TRUE(testsupport::ListFolder(core.TempFile(L"")).empty());
}

TEST_F(UpLinkTest, DispatcherAsksForADeltaFromTheNewestStoredInstaller) {
    core().stored["viewer"] = {"viewer-1.1", RepoMsi("viewer-1.1")};
    int deltaSize = static_cast<int>(server.RepoFile(L"download\\viewer-2.0-from-1.1.delta").size());
    {
        CUpLinkDispatcher dispatcher(&core(), 300);
        dispatcher.RequestPacket("viewer-2.0");
        dispatcher.StartThread();
        ASSERT_TRUE(core().book.WaitFor(1));
    }
    EXPECT_EQ((Reports{{"viewer-2.0-from-1.1", true}}), core().book.Get());
    EXPECT_EQ((std::vector<std::string>{"<req_prepare pkg=\"viewer-2.0\" src_ver=\"1.1\" " + Digest("viewer-1.1") + " />\n\n"}),
              PrepareBodies());
    EXPECT_EQ(deltaSize, core().deltaSizes["viewer-2.0-from-1.1"]);
    EXPECT_TRUE(core().Logged(L"Пакет добавлен в список для подготовки: viewer-2.0; src_ver=1.1\r\n"));
    EXPECT_EQ(server.RepoFile(L"download\\viewer-2.0-from-1.1.delta"),
              testsupport::ReadFileBytes(core().TempFile(L"viewer-2.0-from-1.1.delta")));
    EXPECT_TRUE(testsupport::PathExists(core().SignFile(L"viewer-2.0.sign")));
}

TEST_F(UpLinkTest, DispatcherAsksForAWholePacketWhenTheStoredOneIsNotOlder) {
    core().stored["viewer"] = {"viewer-2.0", RepoMsi("viewer-2.0")};
    CUpLinkDispatcher dispatcher(&core(), 300);
    dispatcher.RequestPacket("viewer-2.0");
    dispatcher.RequestPacket("viewer-1.1");
    dispatcher.StartThread();
    ASSERT_TRUE(core().book.WaitFor(2));
    EXPECT_EQ((std::vector<std::string>{"<req_prepare pkg=\"viewer-1.1\" />\n<req_prepare pkg=\"viewer-2.0\" />\n\n"}),
              PrepareBodies());
    EXPECT_TRUE(core().deltaSizes.empty());
}

TEST_F(UpLinkTest, DispatcherFaultEndsOnlyThatPacket) {
    server.SetControl("\"fault\": [\"citymap-2023.2\"]");
    CUpLinkDispatcher dispatcher(&core(), 300);
    dispatcher.RequestPacket("viewer-2.0");
    dispatcher.RequestPacket("citymap-2023.2");
    dispatcher.StartThread();
    ASSERT_TRUE(core().book.WaitFor(2));
    EXPECT_EQ((Reports{{"citymap-2023.2", false}, {"viewer-2.0", true}}), core().book.Get());
    int state = -1;
    ASSERT_TRUE(dispatcher.GetPacketState("citymap-2023.2", &state, false));
    EXPECT_EQ(UpLinkFailed, state);
    for (const std::string& t : Targets()) EXPECT_EQ(std::string::npos, t.find("citymap")) << t;
    EXPECT_TRUE(core().Logged(L"Сервер отказал в подготовке пакета citymap-2023.2: refused\r\n"));
}

// "/prepare" replies are unsigned and may repeat themselves: only a packet that waits for the
// answer of this poll moves on, so no second transfer overwrites the files of the first.
TEST_F(UpLinkTest, DispatcherActsOnlyOnPacketsWaitingForTheirAnswer) {
    const std::string ready = "<rv_prepare pkg=\\\"viewer-2.0\\\" status=\\\"ready\\\" size=\\\"" +
                              std::to_string(FileSize("viewer-2.0")) + "\\\" msg=\\\"ok\\\" />\\n";
    const std::string fault = "<rv_prepare pkg=\\\"viewer-2.0\\\" status=\\\"fault\\\" size=\\\"0\\\" msg=\\\"no\\\" />\\n";
    struct Case {
        const char* what;
        std::string reply;
        bool ok;
        int downloads;
    } cases[] = {
        {"ready twice", ready + ready, true, 1},
        {"ready, then fault", ready + fault, true, 1},
        {"fault, then ready", fault + ready, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetControl("\"routes\": {\"/prepare\": {\"body\": \"" + c.reply + "\\n\"}}");
        const size_t mark = server.LogSize();
        testsupport::TempDir dir;
        FakeCore core(server.Settings(), dir.path());
        CUpLinkDispatcher dispatcher(&core, 300);
        dispatcher.RequestPacket("viewer-2.0");
        dispatcher.StartThread();
        ASSERT_TRUE(core.book.WaitFor(1));
        // A second report would follow the first at once; give it time to show.
        EXPECT_FALSE(core.book.WaitFor(2, 2));
        EXPECT_EQ((Reports{{"viewer-2.0", c.ok}}), core.book.Get());
        int downloads = 0;
        for (const auto& r : server.RequestsSince(mark)) downloads += r.target == "/download/viewer-2.0.msiz";
        EXPECT_EQ(c.downloads, downloads);
        EXPECT_EQ(c.ok, testsupport::PathExists(core.TempFile(L"viewer-2.0.msiz")));
    }
}

TEST_F(UpLinkTest, DispatcherFailedPollFailsTheWaitingPackets) {
    struct Case {
        const char* what;
        std::string route;  // the "/prepare" knobs; "" for no connection at all
        Reports reports;    // sorted
    } cases[] = {
        {"no connection", "", {{"citymap-2023.2", false}, {"viewer-2.0", false}}},
        {"status 500", "{\"status\": 500}", {{"citymap-2023.2", false}, {"viewer-2.0", false}}},
        {"no closing empty line", "{\"body\": \"<rv_prepare pkg=\\\"viewer-2.0\\\" status=\\\"ready\\\" />\\n\"}",
         {{"citymap-2023.2", false}, {"viewer-2.0", false}}},
        {"bad status word", "{\"body\": \"<rv_prepare pkg=\\\"viewer-2.0\\\" status=\\\"done\\\" />\\n\\n\"}",
         {{"citymap-2023.2", false}, {"viewer-2.0", false}}},
        {"source version that would leave Temp",
         "{\"body\": \"<rv_prepare pkg=\\\"viewer-2.0\\\" status=\\\"ready\\\" src_ver=\\\"..\\\\\\\\..\\\\\\\\x\\\" />\\n\\n\"}",
         {{"citymap-2023.2", false}, {"viewer-2.0", false}}},
        // The packet already handed to the downloader keeps its own outcome.
        {"answer about a packet nobody asked for",
         "{\"body\": \"<rv_prepare pkg=\\\"viewer-2.0\\\" status=\\\"ready\\\" size=\\\"" +
             std::to_string(FileSize("viewer-2.0")) + "\\\" />\\n"
         "<rv_prepare pkg=\\\"zzz-1.0\\\" status=\\\"ready\\\" />\\n\\n\"}",
         {{"citymap-2023.2", false}, {"viewer-2.0", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.SetControl(c.route.empty() ? "" : "\"routes\": {\"/prepare\": " + c.route + "}");
        testsupport::TempDir dir;
        FakeCore core(c.route.empty() ? ConnectionSettings(L"http://127.0.0.1:1", ProxySettings()) : server.Settings(),
                      dir.path());
        CUpLinkDispatcher dispatcher(&core, 300);
        dispatcher.RequestPacket("viewer-2.0");
        dispatcher.RequestPacket("citymap-2023.2");
        dispatcher.StartThread();
        ASSERT_TRUE(core.book.WaitFor(c.reports.size()));
        Reports got = core.book.Get();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(c.reports, got);
        int state = -1;
        ASSERT_TRUE(dispatcher.GetPacketState("citymap-2023.2", &state, false));
        EXPECT_EQ(UpLinkFailed, state);
        EXPECT_TRUE(core.LoggedStartingWith(L"Запрос подготовки пакетов завершён с ошибками: "));
    }
}

// A server that drips its "/prepare" reply, its body or its head, holds the poll no longer than
// the floor allows: the packets of that poll end failed with the floor's reason in the log, and
// the same dispatcher prepares and fetches a packet asked for afterwards. The floor is shortened
// to 1024 bytes a second over 2 s; at a byte per 300 ms the reply would take half a minute.
TEST_F(UpLinkTest, ADrippedPreparationEndsAtTheFloorAndTheDispatcherGoesOn) {
    RateFloor floor;
    floor.bytes_per_second = 1024;
    floor.period = std::chrono::seconds(2);
    for (const char* drip : {"\"throttle_ms\": 300, \"chunk_size\": 1", "\"drip_head_ms\": 300"}) {
        SCOPED_TRACE(drip);
        server.SetControl(std::string("\"routes\": {\"/prepare\": {") + drip + "}}");
        testsupport::TempDir dir;
        FakeCore core(server.Settings(), dir.path());
        CUpLinkDispatcher dispatcher(&core, 300, floor);
        dispatcher.RequestPacket("viewer-2.0");
        dispatcher.StartThread();
        ASSERT_TRUE(core.book.WaitFor(1, 20));
        EXPECT_EQ((Reports{{"viewer-2.0", false}}), core.book.Get());
        int state = -1;
        ASSERT_TRUE(dispatcher.GetPacketState("viewer-2.0", &state, true));
        EXPECT_EQ(UpLinkFailed, state);
        EXPECT_TRUE(core.Logged(L"Запрос подготовки пакетов завершён с ошибками: " +
                                base::AnsiToWide(UpdateServerLib::SlowTransferMessage(floor)) + L"\r\n"));

        server.SetControl("");
        dispatcher.RequestPacket("citymap-2023.2");
        ASSERT_TRUE(core.book.WaitFor(2, 20));
        EXPECT_EQ((Reports{{"viewer-2.0", false}, {"citymap-2023.2", true}}), core.book.Get());
    }
}

// A stop during a "/prepare" exchange ends it at once, whether the dispatcher goes or the whole
// link stops first (the service's stop): the packets stay as they were before the poll (no report,
// still waiting) for the next request to ask again. The reply drips with the service's own floor.
TEST_F(UpLinkTest, AStopDuringAPreparationEndsItAtOnceAndMarksNothing) {
    server.SetControl("\"routes\": {\"/prepare\": {\"throttle_ms\": 1000, \"chunk_size\": 1}}");
    for (bool wholeLink : {false, true}) {
        SCOPED_TRACE(wholeLink ? "the whole link" : "the dispatcher");
        testsupport::TempDir dir;
        FakeCore core(server.Settings(), dir.path());
        const size_t mark = server.LogSize();
        std::unique_ptr<CUpLinkDispatcher> dispatcher(new CUpLinkDispatcher(&core, 300));
        dispatcher->RequestPacket("viewer-2.0");
        dispatcher->StartThread();
        ASSERT_TRUE(WaitUntil([&] { return !server.RequestsSince(mark).empty(); }));
        const auto start = std::chrono::steady_clock::now();
        {
            std::unique_ptr<UpdateServerLib::StopRequestsScope> stop;
            if (wholeLink) {
                stop.reset(new UpdateServerLib::StopRequestsScope);
                ASSERT_TRUE(WaitUntil([&] { return core.LoggedStartingWith(L"Запрос подготовки пакетов завершён"); }, 5));
                int state = -1;
                ASSERT_TRUE(dispatcher->GetPacketState("viewer-2.0", &state, false));
                EXPECT_EQ(UpLinkWaiting, state);
            }
            dispatcher.reset();
        }
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
        EXPECT_TRUE(core.book.Get().empty());
        EXPECT_EQ(1u, server.RequestsSince(mark).size());
    }
}

TEST_F(UpLinkTest, DispatcherRefusesBadRequests) {
    CUpLinkDispatcher dispatcher(&core(), 300);
    dispatcher.RequestPacket("viewer-2.0");
    EXPECT_EQ("Пакет уже запрошен для загрузки: viewer-2.0", FailureOf([&] { dispatcher.RequestPacket("viewer-2.0"); }));
    EXPECT_EQ("Препаристу запрошен для подготовки дельта-пакет: viewer-2.0-from-1.1",
              FailureOf([&] { dispatcher.RequestPacket("viewer-2.0-from-1.1"); }));
    EXPECT_EQ(0u, FailureOf([&] { dispatcher.RequestPacket("viewer"); }).find("Не могу разобрать полное имя пакета"));
    // A stored installer that cannot be read, or a log that cannot be written, leaves the packet out.
    core().stored["citymap"] = {"citymap-2023.1", dir_.file(L"no-such.msi")};
    EXPECT_NE("", FailureOf([&] { dispatcher.RequestPacket("citymap-2023.2"); }));
    EXPECT_FALSE(dispatcher.GetPacketState("citymap-2023.2", nullptr, false));
    core().failLog = true;
    EXPECT_EQ("log cannot be written", FailureOf([&] { dispatcher.RequestPacket("addons-0.9"); }));
    EXPECT_FALSE(dispatcher.GetPacketState("addons-0.9", nullptr, false));
    // The poll thread never started: destruction does not wait for it, and nothing was sent.
    EXPECT_TRUE(PrepareBodies().empty());
}

TEST_F(UpLinkTest, DispatcherPercentFollowsTheCurrentTransfer) {
    server.SetControl("\"routes\": {\"/download/viewer-2.0.msiz\": {\"throttle_ms\": 40}}");
    int size = static_cast<int>(server.RepoFile(L"download\\viewer-2.0.msiz").size());
    core().dataSizes["viewer"] = size;
    CUpLinkDispatcher dispatcher(&core(), 300);
    EXPECT_EQ(0, dispatcher.GetDownloadPercent("viewer-2.0"));
    dispatcher.RequestPacket("viewer-2.0");
    dispatcher.StartThread();
    int percent = 0;
    ASSERT_TRUE(WaitUntil([&] { return (percent = dispatcher.GetDownloadPercent("viewer-2.0")) >= 10; }));
    EXPECT_LE(percent, 100);
    EXPECT_EQ(0, dispatcher.GetDownloadPercent("viewer-1.1"));
    ASSERT_TRUE(core().book.WaitFor(1));
    ASSERT_TRUE(WaitUntil([&] { return dispatcher.GetDownloadPercent("viewer-2.0") == 0; }));
}

// More bytes arrive than the description's size says (the reply's headers count, and a ".msiz" of
// data that does not compress is larger than the data): the percentage stops at the whole. The
// transfer pauses with twice the described size received, then breaks off.
TEST_F(UpLinkTest, DispatcherPercentNeverPassesTheWhole) {
    const int size = static_cast<int>(server.RepoFile(L"download\\viewer-2.0.msiz").size());
    ASSERT_GT(size, 1000);
    core().dataSizes["viewer"] = size / 4;
    server.SetControl("\"routes\": {\"/download/viewer-2.0.msiz\": {\"stall_after\": " + std::to_string(size / 2) +
                      ", \"stall_seconds\": 2}}");
    CUpLinkDispatcher dispatcher(&core(), 300);
    dispatcher.RequestPacket("viewer-2.0");
    dispatcher.StartThread();
    int highest = 0;
    ASSERT_TRUE(WaitUntil([&] {
        highest = std::max(highest, dispatcher.GetDownloadPercent("viewer-2.0"));
        return !core().book.Get().empty();
    }));
    EXPECT_EQ(100, highest);
}

TEST_F(UpLinkTest, DispatcherDestroyedMidTransferReportsNothing) {
    server.SetControl("\"routes\": {\"/download/viewer-2.0.msiz\": {\"throttle_ms\": 50}}");
    core().dataSizes["viewer"] = 1000000;
    std::unique_ptr<CUpLinkDispatcher> dispatcher(new CUpLinkDispatcher(&core(), 300));
    dispatcher->RequestPacket("viewer-2.0");
    dispatcher->StartThread();
    ASSERT_TRUE(WaitUntil([&] { return dispatcher->GetDownloadPercent("viewer-2.0") > 0; }));
    auto start = std::chrono::steady_clock::now();
    dispatcher.reset();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_TRUE(core().book.Get().empty());
    EXPECT_FALSE(testsupport::PathExists(core().TempFile(L"viewer-2.0.msiz")));
    EXPECT_FALSE(testsupport::PathExists(core().SignFile(L"viewer-2.0.sign")));
}

}  // namespace
