// Boost.Asio needs winsock2.h ahead of windows.h: these come first.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/thread/thread.hpp>

#include "http_request.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "basalt/fs.h"
#include "base/exception.h"
#include "base/numbers.h"
#include "base/strings.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

const DWORD kTimeoutMs = 10000;
const size_t kSendBlock = 4096;
const int kMaxRedirects = 10;
// Line, XML and description replies are small; a server that sends more than this into memory
// is not one to trust with the rest of the process's memory.
const size_t kMaxHeldBody = 64 * 1024 * 1024;

const char kCannotRequest[] = "Не могу запросить URL";
const char kRequestError[] = "Ошибка при запросе";

// The stop of the whole link. The event is made once and lives as long as the process: a wait on
// it may be in progress on any thread at any time.
struct LinkStop {
    std::mutex mutex;  // the holders' count and the event's state change together
    int holders = 0;
    std::atomic<bool> stopped{false};
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

LinkStop& TheLinkStop() {
    static LinkStop stop;
    return stop;
}

// "HTTP 500 Internal Server Error": the status and the server's own text for it, which is cut to
// printable ASCII (it goes into the log); the usual text when the server gave none.
std::string StatusText(int status, const std::string& reason) {
    std::string text;
    for (char c : reason) {
        if (text.size() >= 80) break;
        if (c >= 0x20 && c < 0x7F) text += c;
    }
    if (text.empty()) text = std::string(http::obsolete_reason(static_cast<http::status>(status)));
    return "HTTP " + std::to_string(status) + " " + text;
}

struct UrlParts {
    std::string host;  // as written, brackets of an IPv6 literal included
    uint16_t port = 80;
    std::string target;  // path and query; never empty
};

bool IsDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Only "http" URLs, without user information. The fragment is never sent.
bool CrackHttpUrl(const std::string& url, UrlParts& out) {
    size_t sep = url.find("://");
    if (sep != 4) return false;
    for (size_t i = 0; i < 4; ++i)
        if ((url[i] | 0x20) != "http"[i]) return false;
    size_t authStart = sep + 3;
    size_t authEnd = url.find_first_of("/?#", authStart);
    std::string auth = url.substr(authStart, authEnd == std::string::npos ? std::string::npos : authEnd - authStart);
    if (auth.empty() || auth.find('@') != std::string::npos) return false;

    std::string portText;
    if (auth[0] == '[') {
        size_t close = auth.find(']');
        if (close == std::string::npos) return false;
        out.host = auth.substr(0, close + 1);
        std::string rest = auth.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            portText = rest.substr(1);
        }
    } else {
        size_t colon = auth.find(':');
        out.host = auth.substr(0, colon);
        if (colon != std::string::npos) portText = auth.substr(colon + 1);
    }
    if (out.host.empty()) return false;
    out.port = 80;
    if (!portText.empty()) {
        int p = 0;
        if (!IsDigits(portText) || portText.size() > 5 || !base::TryParseInt(portText, p)) return false;
        if (p == 0 || p > 65535) return false;
        out.port = static_cast<uint16_t>(p);
    }

    std::string rest = authEnd == std::string::npos ? std::string() : url.substr(authEnd);
    size_t hash = rest.find('#');
    if (hash != std::string::npos) rest.erase(hash);
    if (rest.empty() || rest[0] != '/') rest.insert(0, "/");
    out.target = rest;
    return true;
}

std::string HostForResolver(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool IsPlausibleHost(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[') return true;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_'))
            return false;
    return !host.empty();
}

bool IsAscii(const std::wstring& text) {
    for (wchar_t c : text)
        if (c >= 0x80) return false;
    return true;
}

// Text of a configuration or of the registry put into a message, which is narrow ANSI text: a
// character the code page cannot hold is written as its code, never as a "?" that hides what the
// user typed.
std::string ForMessage(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        const std::wstring one(1, c);
        const std::string narrow = base::WideToAnsi(one);
        if (!narrow.empty() && base::AnsiToWide(narrow) == one) {
            out += narrow;
        } else {
            char code[16];
            std::snprintf(code, sizeof code, "\\x{%04X}", static_cast<unsigned>(c));
            out += code;
        }
    }
    return out;
}

// The host of a wide "scheme://[user@]host[:port]/..." URL as written; empty when there is none.
std::wstring HostOfUrl(const std::wstring& url) {
    const size_t sep = url.find(L"://");
    if (sep == std::wstring::npos) return std::wstring();
    const size_t start = sep + 3;
    const size_t end = url.find_first_of(L"/?#", start);
    std::wstring auth = url.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    const size_t at = auth.rfind(L'@');
    if (at != std::wstring::npos) auth.erase(0, at + 1);
    if (!auth.empty() && auth[0] == L'[') return auth.substr(0, auth.find(L']') + 1);
    return auth.substr(0, auth.find(L':'));
}

// A name in letters other than Latin ("обновления.рф") is reached only through its ASCII form
// (IDNA, "xn--..."), which this client does not make: the name would go to the resolver or the
// proxy as escaped ANSI bytes that name nothing.
const char kNotAsciiName[] = "имя не в ASCII, а национальные доменные имена (IDN) не поддерживаются";

// The proxy of the Internet Explorer settings, read from the account the process runs under.
bool ReadSystemProxy(std::wstring& value) {
    base::UniqueHkey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                      KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    bool ok = false;
    if (RegQueryValueExW(key.get(), L"ProxyServer", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
        std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key.get(), L"ProxyServer", nullptr, &type, reinterpret_cast<BYTE*>(&buf[0]), &size) ==
            ERROR_SUCCESS) {
            buf.resize(wcsnlen(buf.c_str(), buf.size()));
            value = buf;
            ok = !value.empty();
        }
    }
    return ok;
}

struct Route {
    bool viaProxy = false;
    std::string host;
    uint16_t port = 80;
    // A proxy that was set but not applied, and why: a failure of the direct request says it.
    std::string passedOver;
};

// A proxy that cannot be applied is ignored: the request then goes direct.
Route ChooseProxy(const ProxySettings& proxy) {
    Route route;
    if (proxy.use_system_proxy) {
        std::wstring value;
        if (ReadSystemProxy(value)) {
            // A bare "host:port" serves as well as a full URL.
            std::string text = base::WideToAnsi(value);
            if (text.find("://") == std::string::npos) text = "http://" + text;
            UrlParts parts;
            if (IsAscii(value) && CrackHttpUrl(text, parts) && IsPlausibleHost(parts.host)) {
                route.viaProxy = true;
                route.host = parts.host;
                route.port = parts.port;
            } else {
                route.passedOver = "прокси-сервер \"" + ForMessage(value) +
                                   "\" из настроек Internet Explorer не использован: " +
                                   (IsAscii(value) ? "недопустимый адрес" : kNotAsciiName);
            }
        }
    } else if (!proxy.host.empty() && proxy.port != 0) {
        uint16_t port = static_cast<uint16_t>(proxy.port & 0xFFFF);
        std::string host = base::WideToAnsi(proxy.host);
        if (port != 0 && IsAscii(proxy.host) && IsPlausibleHost(host)) {
            route.viaProxy = true;
            route.host = host;
            route.port = port;
        } else if (port != 0) {
            route.passedOver = "прокси-сервер \"" + ForMessage(proxy.host) + "\" не использован: " +
                               (IsAscii(proxy.host) ? "недопустимое имя" : kNotAsciiName);
        }
    }
    return route;
}

std::string Authority(const std::string& host, uint16_t port) {
    return port == 80 ? host : host + ":" + std::to_string(port);
}

// Resolves a Location against the URL it came from.
std::string ResolveLocation(const std::string& base, const UrlParts& baseParts, const std::string& location) {
    if (location.find("://") != std::string::npos) return location;
    std::string origin = base.substr(0, 7) + Authority(baseParts.host, baseParts.port);
    if (!location.empty() && location[0] == '/') return origin + location;
    std::string dir = baseParts.target.substr(0, baseParts.target.find('?'));
    dir.erase(dir.rfind('/') + 1);
    return origin + dir + location;
}

}  // namespace

namespace UpdateServerLib {

std::string ProxyPassedOver(const ProxySettings& proxy) { return ChooseProxy(proxy).passedOver; }

std::string EscapeUrl(const std::string& url) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (unsigned char c : url) {
        bool unsafe = c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr;
        if (unsafe) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

TransferRateWatch::TransferRateWatch(const RateFloor& floor, Clock::time_point start)
    : floor_(floor), step_(std::max(floor.period / 8, std::chrono::milliseconds(1))) {
    samples_.push_back(Sample{start, 0});
}

void TransferRateWatch::Add(uint64_t bytes, Clock::time_point now) {
    total_ += bytes;
    if (now - samples_.back().at >= step_) samples_.push_back(Sample{now, total_});
}

bool TransferRateWatch::TooSlow(Clock::time_point now) {
    if (floor_.bytes_per_second == 0) return false;
    // Judging is a sample too: a stretch of silence after a burst is measured from the burst's end.
    if (now - samples_.back().at >= step_) samples_.push_back(Sample{now, total_});
    const Clock::time_point stretchStart = now - floor_.period;
    // The newest sample from before the stretch is where it is measured from.
    while (samples_.size() >= 2 && samples_[1].at <= stretchStart) samples_.pop_front();
    const Sample& from = samples_.front();
    if (from.at > stretchStart) return false;  // not a whole period yet
    const long long elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - from.at).count();
    return (total_ - from.total) * 1000 < static_cast<uint64_t>(floor_.bytes_per_second) * elapsedMs;
}

std::string SlowTransferMessage(const RateFloor& floor) {
    const long long ms = floor.period.count();
    const std::string period = ms % 1000 == 0 ? std::to_string(ms / 1000) + " с" : std::to_string(ms) + " мс";
    return "Передача прервана: меньше " + std::to_string(floor.bytes_per_second) + " байт/с в течение " + period;
}

const char kRequestsStopped[] = "запрос остановлен";

void StopAllRequests() {
    LinkStop& stop = TheLinkStop();
    std::lock_guard<std::mutex> lock(stop.mutex);
    if (stop.holders++ == 0) {
        stop.stopped = true;
        if (stop.event) ::SetEvent(stop.event);
    }
}

void ResumeRequests() {
    LinkStop& stop = TheLinkStop();
    std::lock_guard<std::mutex> lock(stop.mutex);
    if (stop.holders > 0 && --stop.holders == 0) {
        stop.stopped = false;
        if (stop.event) ::ResetEvent(stop.event);
    }
}

bool RequestsStopped() { return TheLinkStop().stopped; }

void ThrowIfRequestsStopped() {
    if (RequestsStopped()) throw basalt::exception(kRequestsStopped);
}

char* ReceiveBuffer::Reserve(size_t n) {
    if (capacity_ - size_ < n) {
        size_t capacity = std::max(std::max(capacity_ * 2, size_ + n), static_cast<size_t>(4096));
        std::unique_ptr<char[]> grown(new char[capacity]);
        if (size_) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = capacity;
    }
    return data_.get() + size_;
}

void ReceiveBuffer::Consume(size_t n) {
    if (n >= size_) {
        size_ = 0;
        return;
    }
    std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
}

class HttpSpecialClientConnection {
public:
    asio::io_context io;
    tcp::socket socket{io};
};

HttpSpecialClient::HttpSpecialClient() = default;
HttpSpecialClient::~HttpSpecialClient() = default;

FileWriteListener::FileWriteListener(const std::wstring& path, IDataRecvListener* outer)
    : outer_(outer),
      path_(path),
      file_(CreateFreshFile(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {}

FileWriteListener::~FileWriteListener() = default;

bool FileWriteListener::OnDataReceived(int) { return true; }

bool FileWriteListener::OnDataReceivedInternal(HttpRequest& request, int bytes) {
    bool goOn = outer_ ? outer_->OnDataReceived(bytes) : true;
    Flush(request);
    return goOn;
}

void FileWriteListener::Flush(HttpRequest& request) {
    HttpSpecialClient& client = request.Client();
    if (client.HeaderLength() == 0) return;
    const ReceiveBuffer& body = client.BufferedBody();
    if (body.empty()) return;
    if (file_) {
        DWORD written = 0;
        if (!WriteFile(file_.get(), body.data(), static_cast<DWORD>(body.size()), &written, nullptr) ||
            written != body.size())
            throw basalt::exception("Не могу записать файл " + base::WideToAnsi(path_));
    }
    client.DiscardBufferedBody();
}

}  // namespace UpdateServerLib

bool ReadStatusCallback(int bytes, HttpRequest* request) {
    if (!request || !request->Client().listener) return true;
    // The request layer has no log of its own: what the listener failed with becomes the cause of
    // the request's failure, which its caller logs.
    try {
        UpdateServerLib::IDataRecvListener* listener = request->Client().listener;
        if (auto* internal = dynamic_cast<UpdateServerLib::IDataRecvListenerInternal*>(listener))
            return internal->OnDataReceivedInternal(*request, bytes);
        return listener->OnDataReceived(bytes);
    } catch (const std::exception& e) {
        request->Client().listener_failure_ = e.what();
        return false;
    } catch (...) {
        request->Client().listener_failure_ = "unknown exception";
        return false;
    }
}

std::unique_ptr<HttpRequest> HttpRequest::Get(const std::wstring& url, const ProxySettings& proxy,
                                              UpdateServerLib::IDataRecvListener* listener, const ExchangeLimit& limit) {
    std::unique_ptr<HttpRequest> request(new HttpRequest);
    request->client_.listener = listener;
    request->limit_ = limit;
    request->Perform("GET", url, proxy, std::string());
    return request;
}

std::unique_ptr<HttpRequest> HttpRequest::Post(const std::wstring& url, const ProxySettings& proxy,
                                               const std::string& body, const ExchangeLimit& limit) {
    std::unique_ptr<HttpRequest> request(new HttpRequest);
    request->limit_ = limit;
    request->Perform("POST", url, proxy, body);
    return request;
}

HttpRequest::~HttpRequest() = default;

namespace UpdateServerLib {

// One request on a connection of its own. Returns false when the exchange fails; the reply's
// status, Location and body are left in the client.
class HttpExchange {
public:
    typedef std::chrono::steady_clock Clock;

    HttpExchange(HttpRequest& request, HttpSpecialClient& client, HttpSpecialClientConnection& connection,
                 const ExchangeLimit& limit)
        : request_(request), client_(client), conn_(connection), limit_(limit) {}

    // The message of a failed exchange: the floor's, or "Не могу запросить URL" with the cause.
    std::string Failure() const {
        if (slow_) return UpdateServerLib::SlowTransferMessage(limit_.min_rate);
        return cause_.empty() ? std::string(kCannotRequest) : std::string(kCannotRequest) + ": " + cause_;
    }

    bool Run(const std::string& method, const UrlParts& url, const Route& route, const std::string& body,
             bool withHook, std::string& location) {
        // From the start: connecting and sending are judged by the floor as receiving is.
        if (limit_.min_rate.bytes_per_second != 0)
            rate_.reset(new UpdateServerLib::TransferRateWatch(limit_.min_rate, Clock::now()));
        try {
            if (Stopped()) return Fail(kRequestsStopped);
            if (!Connect(route.viaProxy ? route.host : url.host, route.viaProxy ? route.port : url.port))
                return false;
            if (!Send(BuildRequest(method, url, route, body))) return false;
            return Receive(withHook, location);
        } catch (const std::exception& e) {
            return Fail(e.what());
        }
    }

private:
    // The first cause found is the one told; always false.
    bool Fail(const std::string& cause) {
        if (cause_.empty() && !slow_) cause_ = cause;
        return false;
    }
    bool FailSlow() {
        if (cause_.empty()) slow_ = true;
        return false;
    }
    static std::string WithError(const char* what, int error) { return std::string(what) + ", ошибка " + std::to_string(error); }
    // Why a wait ended without its event: the stop, the deadline, or its own time-out.
    bool FailWait(const char* timedOut) {
        if (Stopped()) return Fail(kRequestsStopped);
        if (std::chrono::steady_clock::now() >= limit_.deadline) return Fail("истёк срок запроса");
        return Fail(timedOut);
    }
    // How long the next wait may last: the time-out of a wait, or less when the deadline is nearer;
    // 0 once the deadline has passed.
    DWORD WaitBudget() const {
        const auto now = std::chrono::steady_clock::now();
        if (now >= limit_.deadline) return 0;
        const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(limit_.deadline - now).count();
        return static_cast<DWORD>(std::min<long long>(left, kTimeoutMs));
    }

    // The exchange's own stop, or the stop of the whole link.
    bool Stopped() const {
        return UpdateServerLib::RequestsStopped() ||
               (limit_.stop && ::WaitForSingleObject(limit_.stop, 0) == WAIT_OBJECT_0);
    }

    // Waits for event, or for either stop; WAIT_OBJECT_0 only for the event.
    DWORD WaitOrStop(HANDLE event, DWORD ms) const {
        HANDLE events[3] = {event};
        DWORD count = 1;
        if (limit_.stop) events[count++] = limit_.stop;
        if (HANDLE all = TheLinkStop().event) events[count++] = all;
        return ::WaitForMultipleObjects(count, events, FALSE, ms);
    }

    // Waits for the event within the budget; false on the time-out, the deadline or the stop.
    bool WaitFor(HANDLE event) const {
        const DWORD budget = WaitBudget();
        if (budget == 0) return false;
        return WaitOrStop(event, budget) == WAIT_OBJECT_0;
    }

    // The lookup of a name runs on a thread of its own so that its wait ends like the others:
    // Winsock's lookup has no time-out, and nothing stops it. A lookup given up on ends by itself
    // later and touches nothing but its own state.
    bool Resolve(const std::string& host, uint16_t port, std::vector<tcp::endpoint>& endpoints) {
        error_code ec;
        const asio::ip::address numeric = asio::ip::make_address(host, ec);
        if (!ec) {
            endpoints.assign(1, tcp::endpoint(numeric, port));
            return true;
        }
        struct Lookup {
            base::UniqueHandle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
            std::vector<tcp::endpoint> endpoints;
        };
        auto lookup = std::make_shared<Lookup>();
        if (!lookup->done) return Fail(WithError("не могу создать событие", static_cast<int>(::GetLastError())));
        boost::thread([lookup, host, port] {
            asio::io_context io;
            tcp::resolver resolver(io);
            error_code failed;
            for (const auto& entry : resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, failed))
                lookup->endpoints.push_back(entry.endpoint());
            ::SetEvent(lookup->done.get());
        }).detach();
        if (!WaitFor(lookup->done.get())) return FailWait("имя сервера не найдено за 10 с");
        endpoints = lookup->endpoints;
        if (endpoints.empty()) return Fail("имя сервера не найдено: " + host);
        return true;
    }

    bool Connect(const std::string& host, uint16_t port) {
        std::vector<tcp::endpoint> endpoints;
        if (!Resolve(HostForResolver(host), port, endpoints)) return false;

        // A blocking connect under Winsock can wait forever; the timer bounds it, and the stop
        // event is looked at between short runs.
        error_code result = asio::error::would_block;
        bool timedOut = false, stopped = false;
        asio::steady_timer timer(conn_.io);
        asio::async_connect(conn_.socket, endpoints, [&](const error_code& e, const tcp::endpoint&) {
            result = e;
            timer.cancel();
        });
        timer.expires_after(std::chrono::milliseconds(WaitBudget()));
        timer.async_wait([&](const error_code& e) {
            if (!e) {
                timedOut = true;
                error_code ignored;
                conn_.socket.close(ignored);
            }
        });
        while (!conn_.io.stopped()) {
            conn_.io.run_for(std::chrono::milliseconds(100));
            if (!conn_.io.stopped() && Stopped()) {
                stopped = true;
                timer.cancel();
                error_code ignored;
                conn_.socket.close(ignored);
            }
        }
        if (stopped) return Fail(kRequestsStopped);
        if (timedOut) return FailWait("нет соединения за 10 с");
        if (result) return Fail(WithError("соединение не установлено", result.value()));
        if (!conn_.socket.is_open()) return Fail("соединение не установлено");

        // From here every send and receive returns at once when it would have to wait, and the
        // waits are made here, on an event of the socket beside the stop events.
        ready_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!ready_ || ::WSAEventSelect(conn_.socket.native_handle(), ready_.get(), FD_READ | FD_WRITE | FD_CLOSE) != 0)
            return Fail(WithError("ошибка сокета", ::WSAGetLastError()));
        error_code failed;
        conn_.socket.non_blocking(true, failed);
        if (failed) return Fail(WithError("ошибка сокета", failed.value()));
        return true;
    }

    // What is looked at before every send and receive and after every wait: the stops, the
    // deadline, the floor, and a head that has not come whole within the period since the request
    // went out (whatever it has brought). False, with the failure, when one of them ends the
    // exchange.
    bool StillGoing() {
        const Clock::time_point now = Clock::now();
        if (Stopped() || now >= limit_.deadline) return FailWait("");
        if (rate_ && (rate_->TooSlow(now) || (request_sent_ && client_.header_length_ == 0 &&
                                              now - sent_at_ >= limit_.min_rate.period)))
            return FailSlow();
        return true;
    }

    // Waits for the socket after a send or receive that would have blocked: at most the time-out
    // since waitingSince, less when the deadline is nearer, and no longer than a step of the rate
    // watch at a time, so that a floor is judged on time. The events are taken, which readies the
    // event for the next wait. False, with the failure, on the time-out (timedOut is its cause),
    // the deadline, a stop or the floor.
    bool AwaitSocket(Clock::time_point waitingSince, const char* timedOut) {
        for (;;) {
            if (!StillGoing()) return false;
            const Clock::time_point now = Clock::now();
            const long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - waitingSince).count();
            if (waited >= static_cast<long long>(kTimeoutMs)) return Fail(timedOut);
            long long budget = static_cast<long long>(kTimeoutMs) - waited;
            if (limit_.deadline != Clock::time_point::max())
                budget = std::min<long long>(
                    budget, std::chrono::duration_cast<std::chrono::milliseconds>(limit_.deadline - now).count() + 1);
            if (rate_) budget = std::min<long long>(budget, rate_->Step().count());
            const DWORD woke = WaitOrStop(ready_.get(), static_cast<DWORD>(std::max<long long>(budget, 1)));
            if (woke == WAIT_TIMEOUT) continue;
            if (woke == WAIT_OBJECT_0 + 1 || woke == WAIT_OBJECT_0 + 2) continue;  // a stop: told at the top
            if (woke != WAIT_OBJECT_0) return Fail(WithError("ошибка ожидания", static_cast<int>(::GetLastError())));
            WSANETWORKEVENTS taken;
            if (::WSAEnumNetworkEvents(conn_.socket.native_handle(), ready_.get(), &taken) != 0)
                return Fail(WithError("ошибка сокета", ::WSAGetLastError()));
            return true;
        }
    }

    // Each read waits at most the time-out for its first byte.
    size_t ReadSome(void* buffer, size_t size, error_code& ec) {
        const Clock::time_point waitingSince = Clock::now();
        for (;;) {
            if (!StillGoing()) {
                ec = asio::error::timed_out;
                return 0;
            }
            const size_t n = conn_.socket.read_some(asio::buffer(buffer, size), ec);
            if (ec != asio::error::would_block) {
                if (rate_) rate_->Add(n, Clock::now());
                return n;
            }
            if (!AwaitSocket(waitingSince, "нет ответа за 10 с")) {
                ec = asio::error::timed_out;
                return 0;
            }
        }
    }

    static std::string BuildRequest(const std::string& method, const UrlParts& url, const Route& route,
                                    const std::string& body) {
        std::string target = route.viaProxy ? "http://" + Authority(url.host, url.port) + url.target : url.target;
        http::request<http::string_body> req(method == "POST" ? http::verb::post : http::verb::get, target, 11);
        if (method == "POST") {
            req.set(http::field::content_length, std::to_string(body.size()));
            req.set(http::field::content_type, "text/plain");
            req.body() = body;
        }
        req.set(http::field::host, route.viaProxy ? Authority(url.host, url.port) : url.host);
        std::ostringstream os;
        os << req;
        return os.str();
    }

    // Bytes sent count for the floor as bytes received do: a large request body that the server
    // takes in steadily is a transfer that moves, however long it lasts. Each send waits at most
    // the time-out for room.
    bool Send(const std::string& bytes) {
        size_t sent = 0;
        bool waiting = false;
        Clock::time_point waitingSince;
        while (sent < bytes.size()) {
            if (!StillGoing()) return false;
            error_code ec;
            size_t n = conn_.socket.write_some(asio::buffer(bytes.data() + sent, std::min(kSendBlock, bytes.size() - sent)),
                                               ec);
            if (ec == asio::error::would_block) {
                if (!waiting) waitingSince = Clock::now();
                waiting = true;
                if (!AwaitSocket(waitingSince, "сервер не принимает запрос 10 с")) return false;
                continue;
            }
            if (ec) return Fail(WithError("соединение разорвано при отправке", ec.value()));
            waiting = false;
            sent += n;
            if (rate_) rate_->Add(n, Clock::now());
        }
        // The server cannot answer before it has the request: the head's period starts here.
        sent_at_ = Clock::now();
        request_sent_ = true;
        return true;
    }

    bool Receive(bool withHook, std::string& location) {
        ReceiveBuffer pending;  // raw bytes the parser has not taken yet
        uint64_t interimBytes = 0;
        // Interim replies (1xx) may come before the reply, each a status line and headers with no
        // body: HTTP/1.1 asks a client to read past them. 101 switches protocols and ends the
        // exchange as any final status would.
        for (;;) {
            http::response_parser<http::buffer_body> parser;
            uint64_t consumed = 0;
            if (!ReceiveOne(parser, pending, consumed, withHook)) return false;
            const int status = parser.get().result_int();
            if (status >= 100 && status < 200 && status != 101) {
                // They count against the bytes that may wait unparsed, so an endless series of
                // them ends like any other endless header.
                interimBytes += consumed;
                if (interimBytes > kMaxUnparsed) return Fail("промежуточные ответы длиннее 8 КБ");
                client_.header_length_ = 0;
                continue;
            }
            client_.status_ = status;
            client_.reason_ = std::string(parser.get().reason());
            auto it = parser.get().find(http::field::location);
            if (it != parser.get().end()) location = std::string(it->value());
            return true;
        }
    }

    // Reads one message; bytes already waiting in pending are fed first.
    bool ReceiveOne(http::response_parser<http::buffer_body>& parser, ReceiveBuffer& pending, uint64_t& consumed,
                    bool withHook) {
        // A download may be of any size unless its size was announced. (boost::none would trip a
        // comparison of Beast 1.74 that treats a disabled limit as exceeded.)
        parser.body_limit(limit_.max_body);
        // Stop after the header once, so that its exact length is known.
        parser.eager(false);
        parser.header_limit(static_cast<std::uint32_t>(kMaxUnparsed));

        if (!pending.empty()) {
            if (!Feed(parser, pending, consumed)) return false;
            if (!parser.is_done() && pending.size() > kMaxUnparsed) return Fail(kUnparsedTooLong);
        }
        while (!parser.is_done()) {
            size_t want = parser.is_header_done() ? UpdateServerLib::kBodyReadBlock : UpdateServerLib::kHeaderReadBlock;
            error_code ec;
            size_t n = ReadSome(pending.Reserve(want), want, ec);
            if (ec == asio::error::eof) {
                // A connection closed before any byte is no reply at all (the parser would take
                // it for an empty message).
                if (!parser.got_some()) return Fail("соединение закрыто сервером без ответа");
                parser.put_eof(ec);
                if (ec) return Fail("соединение закрыто сервером до конца ответа");
                break;
            }
            if (ec) return Fail(WithError("соединение разорвано", ec.value()));
            if (n == 0) continue;
            if (withHook && !ReadStatusCallback(static_cast<int>(n), &request_))
                return Fail(client_.listener_failure_.empty() ? "передача остановлена получателем"
                                                              : "передача остановлена: " + client_.listener_failure_);
            pending.Commit(n);
            if (!Feed(parser, pending, consumed)) return false;
            // What the parser leaves is an unfinished status line, header, chunk-size line or
            // trailer; one that never ends would otherwise grow the buffer without bound.
            if (!parser.is_done() && pending.size() > kMaxUnparsed) return Fail(kUnparsedTooLong);
        }
        return true;
    }

    // Hands the waiting bytes to the parser; decoded body bytes join the receive buffer.
    bool Feed(http::response_parser<http::buffer_body>& parser, ReceiveBuffer& pending, uint64_t& consumed) {
        size_t offset = 0;
        while (offset < pending.size() && !parser.is_done()) {
            size_t room = pending.size() - offset;
            ReceiveBuffer& body = client_.body_;
            if (parser.is_header_done()) {
                // Decoding never makes data longer, so the raw size is room enough.
                parser.get().body().data = body.Reserve(room);
                parser.get().body().size = room;
            }
            error_code ec;
            size_t used = parser.put(asio::buffer(pending.data() + offset, room), ec);
            size_t decoded = 0;
            if (parser.get().body().data) {
                decoded = room - parser.get().body().size;
                body.Commit(decoded);
                parser.get().body().data = nullptr;
                parser.get().body().size = 0;
            }
            client_.body_count_ += static_cast<uint32_t>(decoded);
            if (body.size() > kMaxHeldBody) return Fail("ответ больше 64 МБ");
            offset += used;
            consumed += used;
            if (client_.header_length_ == 0 && parser.is_header_done()) {
                client_.header_length_ = static_cast<uint32_t>(consumed);
                parser.eager(true);
            }
            if (ec == http::error::need_more) break;
            if (ec == http::error::body_limit) return Fail("ответ длиннее объявленного размера");
            if (ec == http::error::header_limit) return Fail(kUnparsedTooLong);
            if (ec && ec != http::error::need_buffer) return Fail("неверный ответ сервера: " + ec.message());
            if (used == 0 && decoded == 0) break;
        }
        pending.Consume(offset);
        return true;
    }

    HttpRequest& request_;
    HttpSpecialClient& client_;
    HttpSpecialClientConnection& conn_;
    const ExchangeLimit& limit_;
    static constexpr const char* kUnparsedTooLong = "заголовок или служебная строка ответа длиннее 8 КБ";

    base::UniqueHandle ready_;  // the socket's event, once connected
    bool request_sent_ = false;
    Clock::time_point sent_at_;  // when the last byte of the request was handed to the socket
    std::unique_ptr<TransferRateWatch> rate_;  // for the whole exchange, when there is a floor
    std::string cause_;  // why it failed, for "Не могу запросить URL: "
    bool slow_ = false;  // it failed below its floor
};

}  // namespace UpdateServerLib

namespace {

bool IsPostStatusAccepted(int status) { return (status >= 200 && status <= 206) || status == 304 || status == 305; }

}  // namespace

void HttpRequest::Perform(const std::string& method, const std::wstring& wideUrl, const ProxySettings& proxy,
                          const std::string& body) {
    bool post = method == "POST";
    Route route = ChooseProxy(proxy);
    // What failed, and a proxy that the settings name but the request went without.
    auto failure = [&route](const std::string& text) {
        return basalt::exception(route.passedOver.empty() ? text : text + " (" + route.passedOver + ")");
    };
    const std::wstring host = HostOfUrl(wideUrl);
    if (!IsAscii(host))
        throw failure(std::string(kCannotRequest) + ": сервер \"" + ForMessage(host) + "\": " + kNotAsciiName);
    // The URL goes out narrow in the ANSI code page: a character it cannot hold would become a "?",
    // which starts a query, and the request would ask for another address than the one set.
    const std::string narrowUrl = base::WideToAnsi(wideUrl);
    if (base::AnsiToWide(narrowUrl) != wideUrl.substr(0, wideUrl.find(L'\0')))
        throw failure(std::string(kCannotRequest) + ": в адресе " + ForMessage(wideUrl) +
                      " есть знаки, которых нет в кодовой странице ANSI");
    std::string url = UpdateServerLib::EscapeUrl(narrowUrl);
    for (int redirects = 0;; ++redirects) {
        UrlParts parts;
        if (url.size() > UpdateServerLib::kMaxUrlLength || !CrackHttpUrl(url, parts))
            throw basalt::exception(std::string(kCannotRequest) + ": недопустимый URL");

        // Every exchange, a followed redirect included, has a connection of its own.
        client_.connection_.reset(new UpdateServerLib::HttpSpecialClientConnection);
        client_.body_.clear();
        client_.header_length_ = 0;
        client_.body_count_ = 0;
        client_.status_ = 0;
        client_.reason_.clear();
        client_.listener_failure_.clear();
        std::string location;
        UpdateServerLib::HttpExchange exchange(*this, client_, *client_.connection_, limit_);
        if (!exchange.Run(method, parts, route, body, !post && client_.listener, location))
            throw failure(exchange.Failure());

        int status = client_.status_;
        const std::string statusText = StatusText(status, client_.reason_);
        if (!post) break;
        if (status == 301 || status == 302 || status == 303) {
            if (location.empty()) throw basalt::exception(std::string(kCannotRequest) + ": " + statusText + " без Location");
            if (redirects >= kMaxRedirects)
                throw basalt::exception(std::string(kCannotRequest) + ": больше " + std::to_string(kMaxRedirects) +
                                        " перенаправлений");
            url = UpdateServerLib::EscapeUrl(ResolveLocation(url, parts, location));
            continue;
        }
        if (!IsPostStatusAccepted(status)) throw failure(std::string(kCannotRequest) + ": " + statusText);
        break;
    }
    if (client_.status_ != 200) {
        // A streamed error page reaches its file whole, like any body: the hook has written all
        // but the last block, and no caller flushes after a failure.
        if (auto* file = dynamic_cast<UpdateServerLib::FileWriteListener*>(client_.listener)) file->Flush(*this);
        throw failure(std::string(kRequestError) + ": " + StatusText(client_.status_, client_.reason_));
    }
    static const char empty = '\0';
    body_length_ = client_.body_count_;
    body_ = client_.body_.empty() ? &empty : client_.body_.data();
}
