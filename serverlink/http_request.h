// One HTTP/1.1 exchange with the update server over a connection of its own, and the listeners
// that watch a GET block by block (byte counts, stopping) or stream its body into a file.
//
// The reply is either held whole in memory (line, XML and binary replies) or, with a
// FileWriteListener, written to a file while it arrives so that memory never holds more than
// the headers and one block.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/owners.h"
#include "connection_settings.h"

class HttpRequest;

bool ReadStatusCallback(int bytes, HttpRequest* request);

namespace UpdateServerLib {

// Told of every block read from the connection; false stops the transfer.
// Objects are never deleted through this interface.
class IDataRecvListener {
public:
    virtual bool OnDataReceived(int bytes) = 0;

protected:
    ~IDataRecvListener() = default;
};

// The same event with access to the request's receive buffer.
class IDataRecvListenerInternal : public IDataRecvListener {
public:
    virtual bool OnDataReceivedInternal(HttpRequest& request, int bytes) = 0;

protected:
    ~IDataRecvListenerInternal() = default;
};

// Streams a reply body into a file. The file is created (or emptied) by the constructor, so it
// exists even when the request fails; one that cannot be opened is not reported here (its absence
// shows when it is read). A write that fails or falls short (a full disk) throws
// basalt::exception from Flush; in the hook it stops the transfer, so the request fails: a file
// cut short must never be taken for a whole download.
class FileWriteListener : public IDataRecvListenerInternal {
public:
    FileWriteListener(const std::wstring& path, IDataRecvListener* outer);
    ~FileWriteListener();
    FileWriteListener(const FileWriteListener&) = delete;
    FileWriteListener& operator=(const FileWriteListener&) = delete;

    bool OnDataReceived(int bytes) override;
    bool OnDataReceivedInternal(HttpRequest& request, int bytes) override;
    // Appends the body bytes waiting in the receive buffer and empties it back to the body start.
    void Flush(HttpRequest& request);

private:
    IDataRecvListener* outer_;
    std::wstring path_;
    base::UniqueFileHandle file_;
};

class HttpSpecialClientConnection;
class HttpExchange;

// Bytes that arrive block by block; room for the next block is not zero-filled first, since it
// is overwritten at once (this runs for every read of a download).
class ReceiveBuffer {
public:
    const char* data() const { return data_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }
    // Room for n more bytes, at data() + size(); Commit makes them part of the buffer.
    char* Reserve(size_t n);
    void Commit(size_t n) { size_ += n; }
    // Drops the first n bytes.
    void Consume(size_t n);

private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The connection of one request and its receive buffer. Status line and headers are kept as
// they came; body bytes are kept decoded (a chunked body loses its framing before it lands here).
class HttpSpecialClient {
public:
    HttpSpecialClient();
    ~HttpSpecialClient();
    HttpSpecialClient(const HttpSpecialClient&) = delete;
    HttpSpecialClient& operator=(const HttpSpecialClient&) = delete;

    // Length of the status line and headers; 0 until the empty line that ends them has arrived.
    uint32_t HeaderLength() const { return header_length_; }
    // Body bytes received and not yet cut away.
    const ReceiveBuffer& BufferedBody() const { return body_; }
    // Cuts the buffer back to the body start.
    void DiscardBufferedBody() { body_.clear(); }

    IDataRecvListener* listener = nullptr;  // not owned

private:
    friend class ::HttpRequest;
    friend class HttpExchange;
    friend bool ::ReadStatusCallback(int bytes, ::HttpRequest* request);
    std::unique_ptr<HttpSpecialClientConnection> connection_;
    std::string listener_failure_;  // why the listener stopped the transfer, when it threw
    std::string reason_;            // the text of the status line
    std::string header_bytes_;
    uint32_t header_length_ = 0;
    ReceiveBuffer body_;
    uint32_t body_count_ = 0;  // every body byte received, also those a listener cut away
    int status_ = 0;
};

}  // namespace UpdateServerLib

// The least an exchange must move, the way curl's --speed-limit and --speed-time judge a
// transfer: fewer than bytes_per_second on average over any stretch of period fails it. Bytes
// sent (the request with its body) and bytes received (status line and headers included) count
// alike. A transfer that keeps moving faster than that may take as long as it needs.
// bytes_per_second 0: no floor.
struct RateFloor {
    uint32_t bytes_per_second = 0;
    std::chrono::milliseconds period{0};
};

namespace UpdateServerLib {
// The floor of every request to the update server: a server that drips its reply, or never
// finishes its head, cannot hold the thread that asked (a synchronisation, the preparation poll,
// a download) for longer than a period; one that keeps above it may take as long as it needs.
const uint32_t kMinRequestRate = 1024;  // bytes a second
const std::chrono::milliseconds kMinRequestRatePeriod = std::chrono::minutes(2);
inline RateFloor RequestRateFloor() {
    RateFloor floor;
    floor.bytes_per_second = kMinRequestRate;
    floor.period = kMinRequestRatePeriod;
    return floor;
}
}  // namespace UpdateServerLib

// What may end an exchange besides the time-out of each wait: a moment after which it fails, an
// event that fails it at its next wait once set, and a floor under its rate, which every request
// has unless its caller sets another (tests shorten it). Without them a server that keeps
// sending, a byte at a time, holds a request as long as it likes.
struct ExchangeLimit {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    HANDLE stop = nullptr;  // not owned
    // A body longer than this fails the request as soon as it passes it; a Content-Length beyond
    // it, before the first body byte.
    uint64_t max_body = ~0ull;
    // Judged from the start of the exchange, sending included; the status line and headers must
    // also come whole within the period after the request has been sent.
    RateFloor min_rate = UpdateServerLib::RequestRateFloor();
};

namespace UpdateServerLib {

// Judges a transfer against a RateFloor from the bytes moved (sent or read) and when. Samples are
// kept at least a step (an eighth of the period) apart, so that memory stays small however fast
// the reads come; the stretch judged is therefore the period, or at most a step more.
class TransferRateWatch {
public:
    typedef std::chrono::steady_clock Clock;
    TransferRateWatch(const RateFloor& floor, Clock::time_point start);
    void Add(uint64_t bytes, Clock::time_point now);
    // True once a whole period lies behind and fewer bytes came in it than the floor asks for.
    bool TooSlow(Clock::time_point now);
    // How long a wait may last before the next judgement is due.
    std::chrono::milliseconds Step() const { return step_; }

private:
    struct Sample {
        Clock::time_point at;
        uint64_t total;
    };
    RateFloor floor_;
    std::chrono::milliseconds step_;
    uint64_t total_ = 0;
    std::deque<Sample> samples_;
};

// The failure of a transfer below its floor, e.g. "Передача прервана: меньше 1024 байт/с в течение 120 с".
std::string SlowTransferMessage(const RateFloor& floor);

// The stop of the whole update server link, for the stop of the service: every exchange in
// progress, on any thread, ends at its present wait, and every one begun meanwhile fails at once,
// so that no thread the stop joins waits on a server. Calls nest; requests go again once each
// StopAllRequests has had its ResumeRequests.
void StopAllRequests();
void ResumeRequests();
bool RequestsStopped();
// The failure's cause of an exchange ended so.
extern const char kRequestsStopped[];
// For the local work that follows the exchanges (checking, writing, deleting, logging what a reply
// held): looked at between its entries, so that a stop never waits for it either. Throws
// basalt::exception with kRequestsStopped while the link is stopped.
void ThrowIfRequestsStopped();

class StopRequestsScope {
public:
    StopRequestsScope() { StopAllRequests(); }
    ~StopRequestsScope() { ResumeRequests(); }
    StopRequestsScope(const StopRequestsScope&) = delete;
    StopRequestsScope& operator=(const StopRequestsScope&) = delete;
};

}  // namespace UpdateServerLib

// One request and its reply; destroying it closes the connection and frees the buffer, so
// callers copy what they need from the body first.
class HttpRequest {
public:
    // Throw basalt::exception "Не могу запросить URL: <cause>" when the exchange fails (no
    // connection, time-out, URL refused, stopped, a POST status refused), and
    // "Ошибка при запросе: HTTP <status> <reason>" when it completes with a status other than 200;
    // a reply below the floor fails with SlowTransferMessage alone. The cause says what happened:
    // the status with its text, the Windows error of a refused or dropped connection, the wait
    // that ran out, the stop.
    // A GET never follows a redirect; a POST follows 301, 302 and 303.
    static std::unique_ptr<HttpRequest> Get(const std::wstring& url, const ProxySettings& proxy,
                                            UpdateServerLib::IDataRecvListener* listener,
                                            const ExchangeLimit& limit = ExchangeLimit());
    static std::unique_ptr<HttpRequest> Post(const std::wstring& url, const ProxySettings& proxy,
                                             const std::string& body, const ExchangeLimit& limit = ExchangeLimit());

    ~HttpRequest();
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    uint32_t GetBodyLength() const { return body_length_; }
    // The first body byte in the receive buffer; valid while the request lives.
    const char* GetBody() const { return body_; }
    UpdateServerLib::HttpSpecialClient& Client() { return client_; }

private:
    HttpRequest() = default;
    void Perform(const std::string& method, const std::wstring& url, const ProxySettings& proxy,
                 const std::string& body);

    ExchangeLimit limit_;
    uint32_t body_length_ = 0;
    const char* body_ = nullptr;
    UpdateServerLib::HttpSpecialClient client_;
};

// The read hook of a GET with a listener: called with the size of every read, headers included,
// before the bytes join the receive buffer. An exception from the listener stops the transfer,
// and its text becomes the request's cause.
bool ReadStatusCallback(int bytes, HttpRequest* request);

namespace UpdateServerLib {
// A proxy that the settings name but that cannot be used (a name outside ASCII, one that names no
// host, an Internet Explorer setting that is no address) is passed over: every request goes direct,
// as with none. What a request's failure then adds, and what a caller may log: "прокси-сервер
// "<name>" не использован: <why>" (ANSI text); empty when the proxy is used or none is named.
std::string ProxyPassedOver(const ProxySettings& proxy);
// How a URL goes on the wire: unsafe bytes percent-encoded, delimiters kept. Exposed for tests.
std::string EscapeUrl(const std::string& url);
// The longest escaped URL that is still sent.
const size_t kMaxUrlLength = 2083;
// The most one receive asks for: status line and headers in small pieces, so that few body bytes
// share a read with them, the body in large ones. Under Wine each receive costs tens of
// microseconds whatever its size, so small body reads would cap a download far below the link.
// No peer sees these sizes.
const size_t kHeaderReadBlock = 2048;
const size_t kBodyReadBlock = 1 << 20;
// The most that may wait unparsed: the status line with the headers, a chunk-size line with its
// extensions, the trailers. Anything longer fails the request instead of growing the buffer.
const size_t kMaxUnparsed = 8192;
}  // namespace UpdateServerLib
