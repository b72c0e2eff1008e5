// The HTTP layer of the substitute service, on Boost.Beast (parsing) and Asio (I/O), built for
// hostile and slow clients: every connection is read and written by one event loop, so idle
// keep-alive connections, slow heads and slow bodies hold no worker; a worker takes a request only
// once it has arrived whole. Heads are bounded in size and line count, bodies are counted however
// they are framed (length or chunked) and compressed bodies are refused. When every worker is
// busy and the ready queue is full, new work is answered 503 at once.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace devserver {

struct HttpRequest {
    std::string method, target, path, query;                   // path percent-decoded
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
    std::multimap<std::string, std::string> params;            // query, decoded
    std::string body;
    std::string peer;  // client address, without port

    // The first header of that (lower-case) name, or empty.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    std::string param(const std::string& name) const;
    bool has_param(const std::string& name) const { return params.count(name) > 0; }
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool cut_off = false;     // a fault for tests: headers promise a body that never comes
    bool unanswered = false;  // a fault for tests: the connection closes without any reply

    void set(std::string content, const std::string& content_type);
    void set_header(const std::string& name, const std::string& value);
    std::string header(std::string_view name) const;
};

struct HttpLimits {
    size_t max_head_bytes = 16 * 1024;  // request line and headers together
    int max_header_lines = 64;
    size_t max_body_bytes = 20 * 1024 * 1024;
    int head_timeout_ms = 3000;   // from the first byte of a request to the end of its head
    int body_silence_ms = 5000;   // longest pause while a body arrives
    int body_timeout_ms = 60000;  // whole body
    int write_timeout_ms = 10000;
    int idle_timeout_ms = 2000;  // a kept-alive (or fresh) connection that sends nothing is closed
    int workers = 48;
    int slow_workers = 2;      // the slow lane: requests that spend much CPU (password checks)
    size_t ready_queue = 512;  // connections with a request waiting for a worker
    size_t max_connections = 8192;
};

class HttpServer {
public:
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
    using Logger = std::function<void(const HttpRequest&, const HttpResponse&)>;

    // tls: a server context (owned by the caller) or null for plain HTTP.
    HttpServer(HttpLimits limits, Handler handler, Logger logger, SSL_CTX* tls = nullptr);
    ~HttpServer();

    // Requests for which this answers true are answered by the slow lane's few workers, so that
    // a crowd of them (sign-ins: a key derivation each) leaves the other workers free.
    void set_slow_lane(std::function<bool(const HttpRequest&)> predicate) { _slow_lane = std::move(predicate); }

    // Binds (no SO_REUSEPORT: a port in use is an error) and listens; port 0 takes a free one.
    // Returns the port; throws std::runtime_error "cannot bind HOST:PORT: reason".
    int bind(const std::string& host, int port);
    // Serves until stop(); the workers run on threads of their own.
    void run();
    // Asks run() to return: no new connection is taken and idle ones close at once; requests the
    // handler already has get their replies (within two seconds), and queued ones are closed
    // unanswered, without being run.
    void stop();
    bool stopping() const { return _stopping.load(); }
    const HttpLimits& limits() const { return _limits; }

    struct Counters {
        std::atomic<long> accepted{0}, refused_busy{0}, timed_out{0}, served{0};
    };
    const Counters& counters() const { return _counters; }

    struct Impl;

private:
    HttpLimits _limits;
    Handler _handler;
    Logger _logger;
    std::function<bool(const HttpRequest&)> _slow_lane;
    std::atomic<bool> _stopping{false};
    Counters _counters;
    std::unique_ptr<Impl> _impl;
};

// Percent-decoding (plus as space when asked).
std::string url_decode(std::string_view text, bool plus_as_space);
// "a=1&b=2" into the map.
void parse_query(std::string_view text, std::multimap<std::string, std::string>& out);

// One part of a multipart/form-data body; name, filename and content point into the body.
struct FormPart {
    std::string name, filename, content_type;
    bool has_filename = false;
    std::string_view content;
};
// Parses a multipart/form-data body with the boundary of its Content-Type; false when broken.
bool parse_multipart(std::string_view content_type, std::string_view body, std::vector<FormPart>& parts);

}  // namespace devserver
