// The HTTP layer's server: Boost.Beast parses requests and writes replies, Asio runs every
// connection on one event loop (reads, writes, handshakes and their deadlines), and a pool of
// workers runs the handler on requests that have arrived whole.
#include "http_core.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <unordered_set>

namespace devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string json_error(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return "{\"success\":false,\"error\":\"" + escaped + "\"}";
}

HttpResponse refusal(int status, const std::string& error) {
    HttpResponse res;
    res.status = status;
    res.set(json_error(error), "application/json");
    return res;
}

HttpResponse busy() {
    HttpResponse res = refusal(503, "Service busy, try again");
    res.set_header("Retry-After", "1");
    return res;
}

bool is_parse_error(const error_code& ec) {
    return ec.category() == make_error_code(http::error::bad_method).category();
}

// What a request head that Beast could not read is answered with.
HttpResponse head_refusal(const error_code& ec) {
    if (ec == http::error::header_limit) return refusal(431, "Request head too large");
    if (ec == http::error::body_limit) return refusal(413, "Request body too large");
    if (ec == http::error::bad_content_length) return refusal(400, "Invalid Content-Length");
    if (ec == http::error::bad_transfer_encoding) return refusal(400, "Invalid Transfer-Encoding");
    if (ec == http::error::bad_line_ending) return refusal(400, "Lines must end with CR LF");
    if (ec == http::error::bad_field || ec == http::error::bad_value) return refusal(400, "Malformed header line");
    return refusal(400, "Malformed request line");
}

}  // namespace

struct HttpServer::Impl {
    // What the loop's end needs of an open connection.
    struct Open {
        virtual ~Open() = default;
        virtual void close_now() = 0;
        // From the whole request's arrival to its reply's last byte.
        virtual bool answering() const = 0;
    };
    struct Job {
        std::shared_ptr<const HttpRequest> request;
        std::function<void(HttpResponse)> done;  // called on the worker; hands the reply to the loop
    };

    explicit Impl(HttpServer& s) : server(s) {}

    HttpServer& server;
    asio::io_context loop{1};
    tcp::acceptor acceptor{loop};
    tcp protocol = tcp::v4();
    asio::steady_timer accept_pause{loop};
    asio::steady_timer drain_timer{loop};
    Clock::time_point drain_deadline;
    std::unique_ptr<asio::ssl::context> tls;
    std::atomic<long> open{0};
    std::mutex connections_mutex;
    std::unordered_set<Open*> connections;

    std::mutex mutex;
    std::condition_variable ready_cv, slow_cv;
    std::deque<Job> ready, slow_ready;
    std::vector<std::thread> workers;

    void accept();
    // False when the lane's queue is full.
    bool enqueue(Job job, bool slow);
    void work(bool slow);
    void join_workers();
    // On the loop, once stop() is asked: no new connection, and every connection not answering a
    // request closes; the loop ends when the replies under way are written (within a bound), so a
    // request the handler carried out is not left without its answer.
    void begin_drain();
    void wait_for_replies();
    // When the loop has stopped: every connection still open is closed (its client sees the end
    // at once, not a silence) and new ones are refused.
    void close_all();
    // The server's private parts, for the connections.
    Counters& counters() { return server._counters; }
    bool slow_lane(const HttpRequest& request) const { return server._slow_lane && server._slow_lane(request); }
    void log(const HttpRequest& request, const HttpResponse& res) {
        ++server._counters.served;
        if (server._logger) server._logger(request, res);
    }
};

namespace {

using Impl = HttpServer::Impl;

// One connection, from its first byte to its close; every step runs on the event loop.
template <class Stream>
class Session : public Impl::Open, public std::enable_shared_from_this<Session<Stream>> {
public:
    static constexpr bool TLS = !std::is_same_v<Stream, tcp::socket>;

    Session(Impl& impl, Stream stream, std::string peer)
        : _impl(impl),
          _server(impl.server),
          _limits(impl.server.limits()),
          _stream(std::move(stream)),
          _timer(impl.loop),
          _peer(std::move(peer)) {
        ++_impl.open;
        std::lock_guard<std::mutex> lock(_impl.connections_mutex);
        _impl.connections.insert(this);
    }
    ~Session() override {
        --_impl.open;
        std::lock_guard<std::mutex> lock(_impl.connections_mutex);
        _impl.connections.erase(this);
    }
    void close_now() override {
        error_code ignored;
        socket().close(ignored);
    }
    bool answering() const override { return _answering; }

    void start() {
        if constexpr (TLS) {
            arm(_limits.head_timeout_ms);
            _stream.async_handshake(asio::ssl::stream_base::server,
                                    [self = this->shared_from_this()](const error_code& ec) {
                                        self->disarm();
                                        if (ec) return self->close();
                                        self->next_request();
                                    });
        } else {
            next_request();
        }
    }

private:
    tcp::socket& socket() { return beast::get_lowest_layer(_stream); }

    // A deadline for the operation in progress: when it passes, the socket's operations are
    // cancelled and their handlers see `_expired`.
    void arm(int ms) {
        _expired = false;
        const unsigned generation = ++_generation;
        _timer.expires_after(std::chrono::milliseconds(std::max(ms, 1)));
        _timer.async_wait([self = this->shared_from_this(), generation](const error_code& ec) {
            if (ec || generation != self->_generation) return;
            self->_expired = true;
            error_code ignored;
            self->socket().cancel(ignored);
        });
    }
    void disarm() {
        ++_generation;
        _timer.cancel();
    }

    void close() {
        disarm();
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
    }

    void next_request() {
        if (_server.stopping()) return close();
        _request = HttpRequest();
        _request.peer = _peer;
        _parser.emplace();
        _parser->header_limit(static_cast<std::uint32_t>(std::min<size_t>(_limits.max_head_bytes, UINT32_MAX)));
        _parser->body_limit(_limits.max_body_bytes);
        // Empty lines between requests are passed over.
        while (_buffer.size() >= 2 && std::string_view(static_cast<const char*>(_buffer.data().data()), 2) == "\r\n")
            _buffer.consume(2);
        if (_buffer.size() > 0) return read_head();
        // Between requests a connection costs a socket and this timer, nothing more.
        arm(_limits.idle_timeout_ms);
        _stream.async_read_some(_buffer.prepare(4096),
                                [self = this->shared_from_this()](const error_code& ec, size_t n) {
                                    self->disarm();
                                    if (ec) {
                                        if (self->_expired) ++self->_impl.counters().timed_out;
                                        return self->close();
                                    }
                                    self->_buffer.commit(n);
                                    self->next_request_bytes();
                                });
    }
    void next_request_bytes() {
        while (_buffer.size() >= 2 && std::string_view(static_cast<const char*>(_buffer.data().data()), 2) == "\r\n")
            _buffer.consume(2);
        if (_buffer.size() == 0) return next_request();
        read_head();
    }

    void read_head() {
        arm(_limits.head_timeout_ms);  // from the first byte of the request to the end of its head
        http::async_read_header(_stream, _buffer, *_parser,
                                [self = this->shared_from_this()](const error_code& ec, size_t) {
                                    self->disarm();
                                    self->on_head(ec);
                                });
    }

    void on_head(const error_code& ec) {
        if (ec) {
            if (_expired) {
                ++_impl.counters().timed_out;
                return refuse(refusal(408, "Request head not received in time"));
            }
            if (ec == http::error::end_of_stream || ec == http::error::partial_message || !is_parse_error(ec))
                return close();
            return refuse(head_refusal(ec));
        }
        const auto& message = _parser->get();
        _request.method = std::string(message.method_string());
        _request.target = std::string(message.target());
        if ((message.version() != 11 && message.version() != 10) || _request.target.empty() ||
            _request.target[0] != '/')
            return refuse(refusal(400, "Malformed request line"));
        const size_t q = _request.target.find('?');
        _request.path = url_decode(std::string_view(_request.target).substr(0, q), false);
        if (q != std::string::npos) {
            _request.query = _request.target.substr(q + 1);
            parse_query(_request.query, _request.params);
        }
        int lines = 0;
        for (const auto& field : message) {
            if (++lines > _limits.max_header_lines) return refuse(refusal(431, "Too many header lines"));
            _request.headers.emplace_back(
                lower(std::string_view(field.name_string().data(), field.name_string().size())),
                std::string(field.value()));
        }
        // Compressed bodies are refused before a byte of them is read.
        const std::string encoding = lower(_request.header("content-encoding"));
        if (!encoding.empty() && encoding != "identity")
            return refuse(refusal(415, "Compressed request bodies are not accepted"));
        const std::string transfer = lower(_request.header("transfer-encoding"));
        if (!transfer.empty() && transfer != "chunked") return refuse(refusal(501, "Transfer-Encoding not supported"));
        const std::string expect = lower(_request.header("expect"));
        if (!expect.empty() && expect != "100-continue") return refuse(refusal(417, "Unsupported Expect"));
        if (_parser->is_done()) return dispatch();
        _body_deadline = Clock::now() + std::chrono::milliseconds(_limits.body_timeout_ms);
        if (!expect.empty() && _buffer.size() == 0) {
            static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
            arm(_limits.write_timeout_ms);
            return asio::async_write(_stream, asio::buffer(CONTINUE, sizeof CONTINUE - 1),
                                     [self = this->shared_from_this()](const error_code& ec, size_t) {
                                         self->disarm();
                                         if (ec) return self->close();
                                         self->read_body();
                                     });
        }
        read_body();
    }

    // The body arrives a piece at a time, each within the pause allowed, all within the body's
    // time; no worker waits for it.
    void read_body() {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(_body_deadline - Clock::now()).count();
        if (left <= 0) {
            ++_impl.counters().timed_out;
            return refuse(refusal(408, "Request body not received in time"));
        }
        arm(static_cast<int>(std::min<long long>(left, _limits.body_silence_ms)));
        http::async_read_some(_stream, _buffer, *_parser,
                              [self = this->shared_from_this()](const error_code& ec, size_t) {
                                  self->disarm();
                                  self->on_body(ec);
                              });
    }

    void on_body(const error_code& ec) {
        if (ec) {
            if (_expired) {
                ++_impl.counters().timed_out;
                return refuse(refusal(408, "Request body not received in time"));
            }
            if (ec == http::error::body_limit) return refuse(refusal(413, "Request body too large"));
            if (ec == http::error::end_of_stream || ec == http::error::partial_message || !is_parse_error(ec))
                return close();
            return refuse(refusal(400, "Malformed chunk"));
        }
        if (_parser->is_done()) return dispatch();
        read_body();
    }

    // The whole request is here: a worker of its lane answers it, or it is told the service is busy.
    void dispatch() {
        _answering = true;
        _request.body = std::move(_parser->get().body());
        const bool keep_alive = _parser->get().keep_alive();
        auto request = std::make_shared<const HttpRequest>(std::move(_request));
        const bool slow = _impl.slow_lane(*request);
        auto self = this->shared_from_this();
        Impl::Job job{request, [self, request, keep_alive](HttpResponse res) {
                          asio::post(self->_impl.loop, [self, request, keep_alive, res = std::move(res)]() mutable {
                              self->reply(request, std::move(res), keep_alive);
                          });
                      }};
        if (_impl.enqueue(std::move(job), slow)) return;
        ++_impl.counters().refused_busy;
        reply(request, busy(), false);
    }

    void refuse(HttpResponse res) {
        reply(std::make_shared<const HttpRequest>(std::move(_request)), std::move(res), false, true);
    }

    // Writes the reply; then the next request, or the close (after a moment of reading what the
    // client still sends when its request was refused, so that the reply is not lost to a reset).
    void reply(std::shared_ptr<const HttpRequest> request, HttpResponse res, bool keep_alive, bool linger = false) {
        _answering = true;
        auto answer = std::make_shared<const HttpResponse>(std::move(res));
        if (answer->unanswered) {
            _answering = false;
            log(*request, *answer);
            return close();
        }
        const bool keep = keep_alive && !answer->cut_off && !_server.stopping();
        auto out = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(answer->status), 11);
        for (const auto& [name, value] : answer->headers) out->insert(name, value);
        // A cut-off reply promises a body that never comes; a reply to HEAD names the length only.
        const size_t length = answer->cut_off ? 64 : answer->body.size();
        if (!answer->cut_off && request->method != "HEAD") out->body() = answer->body;
        out->set(http::field::content_length, std::to_string(length));
        out->set(http::field::connection, keep ? "keep-alive" : "close");
        arm(_limits.write_timeout_ms);
        http::async_write(
            _stream, *out,
            [self = this->shared_from_this(), out, request, answer, keep, linger](const error_code& ec, size_t) {
                self->disarm();
                self->_answering = false;
                self->log(*request, *answer);
                if (ec || !keep) return linger && !ec ? self->linger() : self->close();
                self->next_request();
            });
    }

    void log(const HttpRequest& request, const HttpResponse& res) { _impl.log(request, res); }

    void linger() {
        if constexpr (TLS) {
            close();
        } else {
            error_code ignored;
            socket().shutdown(tcp::socket::shutdown_send, ignored);
            _drain = std::make_unique<char[]>(DRAIN_BUFFER);
            arm(1000);
            drain();
        }
    }
    void drain() {
        socket().async_read_some(asio::buffer(_drain.get(), DRAIN_BUFFER),
                                 [self = this->shared_from_this()](const error_code& ec, size_t n) {
                                     self->_dropped += n;
                                     if (ec || self->_dropped > 4 * 1024 * 1024) return self->close();
                                     self->drain();
                                 });
    }

    static constexpr size_t DRAIN_BUFFER = 16384;
    Impl& _impl;
    HttpServer& _server;
    const HttpLimits& _limits;
    Stream _stream;
    asio::steady_timer _timer;
    unsigned _generation = 0;
    bool _expired = false;
    std::string _peer;
    beast::flat_buffer _buffer;
    std::optional<http::request_parser<http::string_body>> _parser;
    HttpRequest _request;
    Clock::time_point _body_deadline;
    std::unique_ptr<char[]> _drain;
    size_t _dropped = 0;
    bool _answering = false;
};

}  // namespace

void HttpServer::Impl::accept() {
    // Sockets are taken with accept4 and SOCK_CLOEXEC (Asio's own accept leaves them open across
    // exec): a program that the process starts, as tests start the app, must not inherit them.
    acceptor.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        for (;;) {
            const int fd =
                ec ? -1 : ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (!ec && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (!ec && (errno == EINTR || errno == ECONNABORTED)) continue;
                // Out of descriptors, say: try again in a moment rather than spin.
                accept_pause.expires_after(std::chrono::milliseconds(50));
                accept_pause.async_wait([this](const error_code& e) {
                    if (!e) accept();
                });
                return;
            }
            ++server._counters.accepted;
            tcp::socket socket(loop);
            error_code failed;
            socket.assign(protocol, fd, failed);
            if (failed) {
                ::close(fd);
                continue;
            }
            const auto remote = socket.remote_endpoint(failed);
            if (failed || static_cast<size_t>(open.load()) >= server._limits.max_connections) {
                ++server._counters.refused_busy;  // the socket closes as it goes
                continue;
            }
            socket.set_option(tcp::no_delay(true), failed);
            std::string peer = remote.address().to_string();
            if (tls)
                std::make_shared<Session<asio::ssl::stream<tcp::socket>>>(
                    *this, asio::ssl::stream<tcp::socket>(std::move(socket), *tls), std::move(peer))
                    ->start();
            else std::make_shared<Session<tcp::socket>>(*this, std::move(socket), std::move(peer))->start();
        }
        accept();
    });
}

bool HttpServer::Impl::enqueue(Job job, bool slow) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto& queue = slow ? slow_ready : ready;
        if (queue.size() >= server._limits.ready_queue) return false;
        queue.push_back(std::move(job));
    }
    (slow ? slow_cv : ready_cv).notify_one();
    return true;
}

void HttpServer::Impl::work(bool slow) {
    auto& queue = slow ? slow_ready : ready;
    auto& cv = slow ? slow_cv : ready_cv;
    for (;;) {
        Job job;
        bool stopping;
        {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return server.stopping() || !queue.empty(); });
            if (queue.empty()) return;
            job = std::move(queue.front());
            queue.pop_front();
            stopping = server.stopping();
        }
        HttpResponse res;
        if (stopping) {
            // Not begun: the connection closes and the client knows nothing was done.
            res.unanswered = true;
        } else {
            try {
                server._handler(*job.request, res);
            } catch (...) {
                res = refusal(500, "Internal server error");
            }
        }
        job.done(std::move(res));
    }
}

void HttpServer::Impl::begin_drain() {
    error_code ignored;
    acceptor.close(ignored);
    accept_pause.cancel();
    {
        std::lock_guard<std::mutex> lock(connections_mutex);
        for (Open* c : connections)
            if (!c->answering()) c->close_now();
    }
    drain_deadline = Clock::now() + std::chrono::seconds(2);
    wait_for_replies();
}

void HttpServer::Impl::wait_for_replies() {
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(connections_mutex);
        for (Open* c : connections) busy = busy || c->answering();
    }
    if (!busy || Clock::now() >= drain_deadline) return loop.stop();
    drain_timer.expires_after(std::chrono::milliseconds(5));
    drain_timer.async_wait([this](const error_code& ec) {
        if (!ec) wait_for_replies();
    });
}

void HttpServer::Impl::close_all() {
    error_code ignored;
    acceptor.close(ignored);
    std::lock_guard<std::mutex> lock(connections_mutex);
    for (Open* c : connections) c->close_now();
}

void HttpServer::Impl::join_workers() {
    {
        std::lock_guard<std::mutex> lock(mutex);  // no worker misses the news between its check and its wait
    }
    ready_cv.notify_all();
    slow_cv.notify_all();
    for (auto& t : workers)
        if (t.joinable()) t.join();
    workers.clear();
    std::lock_guard<std::mutex> lock(mutex);
    ready.clear();
    slow_ready.clear();
}

HttpServer::HttpServer(HttpLimits limits, Handler handler, Logger logger, SSL_CTX* tls)
    : _limits(limits), _handler(std::move(handler)), _logger(std::move(logger)), _impl(std::make_unique<Impl>(*this)) {
    if (tls) {
        SSL_CTX_up_ref(tls);  // the Asio context frees its reference; the caller keeps its own
        _impl->tls = std::make_unique<asio::ssl::context>(tls);
    }
}

HttpServer::~HttpServer() {
    stop();
    _impl->join_workers();
    // Connections still open close here, while the counters they touch exist.
    _impl.reset();
}

int HttpServer::bind(const std::string& host, int port) {
    const auto fail = [&](const std::string& why) {
        error_code ignored;
        _impl->acceptor.close(ignored);
        throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port) + ": " + why);
    };
    error_code ec;
    const auto address = asio::ip::make_address(host, ec);
    if (ec || port < 0 || port > 65535) fail("not a numeric address");
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    auto& acceptor = _impl->acceptor;
    _impl->protocol = endpoint.protocol();
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) fail(std::strerror(errno));
    if (acceptor.assign(endpoint.protocol(), fd, ec)) {
        ::close(fd);
        fail(ec.message());
    }
    // SO_REUSEADDR only lets a restarted service take its port while old connections linger;
    // without SO_REUSEPORT a port that another process listens on stays an error.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec)) fail(ec.message());
    if (acceptor.listen(1024, ec)) fail(ec.message());
    return acceptor.local_endpoint().port();
}

void HttpServer::stop() {
    if (_stopping.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(_impl->mutex);  // no worker misses the news between its check and its wait
    }
    _impl->ready_cv.notify_all();
    _impl->slow_cv.notify_all();
    asio::post(_impl->loop, [impl = _impl.get()] { impl->begin_drain(); });
}

void HttpServer::run() {
    if (!_impl->acceptor.is_open()) throw std::logic_error("bind() first");
    for (int i = 0; i < _limits.workers; ++i) _impl->workers.emplace_back([this] { _impl->work(false); });
    if (_slow_lane)
        for (int i = 0; i < _limits.slow_workers; ++i) _impl->workers.emplace_back([this] { _impl->work(true); });
    _impl->accept();
    const auto guard = asio::make_work_guard(_impl->loop);
    _impl->loop.run();
    _stopping = true;
    _impl->close_all();
    _impl->join_workers();
}

}  // namespace devserver
