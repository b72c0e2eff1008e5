#include "http_core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <csignal>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace devserver {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

Deadline after_ms(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

const char* reason(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

std::string json_error(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return "{\"success\":false,\"error\":\"" + escaped + "\"}";
}

std::string head_text(const HttpResponse& res, bool keep_alive, size_t length) {
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return head;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::atomic<long> g_open_connections{0};

// TLS writes go through write(2), which raises SIGPIPE when the peer has gone: the serving
// threads block it and see EPIPE instead (the signal stays pending on the thread, harmlessly).
void block_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

struct HttpServer::Connection {
    int fd = -1;
    SSL* ssl = nullptr;
    bool handshaken = false;
    std::string peer;
    std::string in;  // bytes read and not used yet
    Deadline idle_deadline;
    std::unique_ptr<HttpRequest> pending;  // read, waiting for the slow lane
    bool pending_keep_alive = false;

    explicit Connection(int f) : fd(f) { ++g_open_connections; }
    ~Connection() {
        if (ssl) SSL_free(ssl);
        ::close(fd);
        --g_open_connections;
    }
};

namespace {

using Connection = HttpServer::Connection;

enum class Io { Ready, TimedOut, Stopped, Failed };

// Waits for the socket in slices of at most 100 ms so that a stop is seen quickly.
Io wait_io(const Connection& c, bool for_write, Deadline deadline, const std::atomic<bool>& stopping) {
    for (;;) {
        if (stopping.load()) return Io::Stopped;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Io::TimedOut;
        pollfd p{c.fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (r > 0) return Io::Ready;
        if (r < 0 && errno != EINTR) return Io::Failed;
    }
}

// Reads some bytes: > 0 bytes read, 0 peer closed, -1 failure, -2 deadline or stop.
long read_some(Connection& c, char* buffer, size_t size, Deadline deadline, const std::atomic<bool>& stopping) {
    for (;;) {
        bool want_write = false;
        if (c.ssl) {
            const int n = SSL_read(c.ssl, buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)));
            if (n > 0) return n;
            const int e = SSL_get_error(c.ssl, n);
            if (e == SSL_ERROR_ZERO_RETURN) return 0;
            if (e == SSL_ERROR_WANT_WRITE) want_write = true;
            else if (e != SSL_ERROR_WANT_READ) {
                ERR_clear_error();
                return -1;
            }
        } else {
            const ssize_t n = ::recv(c.fd, buffer, size, 0);
            if (n >= 0) return static_cast<long>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        }
        const Io io = wait_io(c, want_write, deadline, stopping);
        if (io == Io::Failed) return -1;
        if (io != Io::Ready) return -2;
    }
}

bool write_all(Connection& c, const char* data, size_t size, Deadline deadline, const std::atomic<bool>& stopping) {
    while (size > 0) {
        bool want_read = false;
        if (c.ssl) {
            const int n = SSL_write(c.ssl, data, static_cast<int>(std::min<size_t>(size, 1 << 20)));
            if (n > 0) {
                data += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            const int e = SSL_get_error(c.ssl, n);
            if (e == SSL_ERROR_WANT_READ) want_read = true;
            else if (e != SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                return false;
            }
        } else {
            const ssize_t n = ::send(c.fd, data, size, MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        }
        if (wait_io(c, !want_read, deadline, stopping) != Io::Ready) return false;
    }
    return true;
}

bool handshake(Connection& c, Deadline deadline, const std::atomic<bool>& stopping) {
    for (;;) {
        const int r = SSL_do_handshake(c.ssl);
        if (r == 1) return true;
        const int e = SSL_get_error(c.ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            return false;
        }
        if (wait_io(c, e == SSL_ERROR_WANT_WRITE, deadline, stopping) != Io::Ready) return false;
    }
}

// What went wrong while reading a request: no reply (the peer left or was idle), or an error reply.
struct Refusal {
    int status = 0;  // 0: close without a reply
    std::string error;
};

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return {};
}

bool HttpRequest::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

std::string HttpRequest::param(const std::string& name) const {
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

void HttpResponse::set(std::string content, const std::string& content_type) {
    body = std::move(content);
    set_header("Content-Type", content_type);
}

void HttpResponse::set_header(const std::string& name, const std::string& value) {
    for (auto& h : headers)
        if (lower(h.first) == lower(name)) {
            h.second = value;
            return;
        }
    headers.emplace_back(name, value);
}

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (lower(h.first) == lower(name)) return h.second;
    return {};
}

std::string url_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

void parse_query(std::string_view text, std::multimap<std::string, std::string>& out) {
    while (!text.empty()) {
        const size_t amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        if (!pair.empty()) {
            const size_t eq = pair.find('=');
            out.emplace(url_decode(pair.substr(0, eq), true),
                        eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
}

bool parse_multipart(std::string_view content_type, std::string_view body, std::vector<FormPart>& parts) {
    // The boundary parameter, quoted or not.
    const std::string type = lower(content_type);
    const size_t at = type.find("boundary=");
    if (at == std::string::npos) return false;
    std::string_view boundary = content_type.substr(at + 9);
    boundary = boundary.substr(0, boundary.find(';'));
    boundary = trim(boundary);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty() || boundary.size() > 70) return false;
    const std::string delimiter = "--" + std::string(boundary);
    const std::string next = "\r\n" + delimiter;

    size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) return false;
    pos += delimiter.size();
    for (;;) {
        if (body.substr(pos, 2) == "--") return true;  // closing delimiter
        if (body.substr(pos, 2) != "\r\n") return false;
        pos += 2;
        const size_t head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) return false;
        FormPart part;
        std::string_view head = body.substr(pos, head_end - pos);
        while (!head.empty()) {
            const size_t eol = head.find("\r\n");
            const std::string_view line = head.substr(0, eol);
            const size_t colon = line.find(':');
            if (colon == std::string_view::npos) return false;
            const std::string name = lower(trim(line.substr(0, colon)));
            const std::string_view value = trim(line.substr(colon + 1));
            if (name == "content-disposition") {
                // form-data; name="x"; filename="y"
                const auto field = [&](std::string_view key, std::string& out) {
                    const std::string wanted = std::string(key) + "=\"";
                    size_t k = 0;
                    while ((k = value.find(wanted, k)) != std::string_view::npos) {
                        if (k == 0 || value[k - 1] == ' ' || value[k - 1] == ';') {
                            const size_t end = value.find('"', k + wanted.size());
                            if (end == std::string_view::npos) return false;
                            out = std::string(value.substr(k + wanted.size(), end - k - wanted.size()));
                            return true;
                        }
                        k += wanted.size();
                    }
                    return false;
                };
                if (lower(value.substr(0, 9)) != "form-data" || !field("name", part.name)) return false;
                part.has_filename = field("filename", part.filename);
            } else if (name == "content-type") {
                part.content_type = std::string(value);
            }
            if (eol == std::string_view::npos) break;
            head.remove_prefix(eol + 2);
        }
        if (part.name.empty()) return false;
        const size_t content_start = head_end + 4;
        const size_t end = body.find(next, content_start);
        if (end == std::string_view::npos) return false;
        part.content = body.substr(content_start, end - content_start);
        parts.push_back(std::move(part));
        pos = end + next.size();
    }
}

HttpServer::HttpServer(HttpLimits limits, Handler handler, Logger logger, SSL_CTX* tls)
    : _limits(limits), _handler(std::move(handler)), _logger(std::move(logger)), _tls(tls) {}

HttpServer::~HttpServer() {
    stop();
    for (auto& t : _workers)
        if (t.joinable()) t.join();
    if (_listen_fd >= 0) ::close(_listen_fd);
    if (_epoll_fd >= 0) ::close(_epoll_fd);
    if (_wake_fd >= 0) ::close(_wake_fd);
}

int HttpServer::bind(const std::string& host, int port) {
    const auto fail = [&](const std::string& why) {
        if (_listen_fd >= 0) ::close(_listen_fd);
        _listen_fd = -1;
        throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port) + ": " + why);
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        fail("not a numeric address");
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
    _listen_fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (_listen_fd < 0) fail(std::strerror(errno));
    // SO_REUSEADDR only lets a restarted service take its port while old connections linger;
    // without SO_REUSEPORT a port that another process listens on stays an error.
    const int one = 1;
    ::setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(_listen_fd, found->ai_addr, found->ai_addrlen) != 0) fail(std::strerror(errno));
    if (::listen(_listen_fd, 1024) != 0) fail(std::strerror(errno));
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&bound), &len);
    const int actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                   : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    _epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    _wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = _listen_fd;
    ::epoll_ctl(_epoll_fd, EPOLL_CTL_ADD, _listen_fd, &ev);
    ev.data.fd = _wake_fd;
    ::epoll_ctl(_epoll_fd, EPOLL_CTL_ADD, _wake_fd, &ev);
    return actual;
}

void HttpServer::stop() {
    _stopping = true;
    if (_wake_fd >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = ::write(_wake_fd, &one, sizeof one);
        (void)ignored;
    }
    {
        std::lock_guard<std::mutex> lock(_queue_mutex);
    }
    _queue_cv.notify_all();
    _slow_cv.notify_all();
}

void HttpServer::run() {
    if (_listen_fd < 0) throw std::logic_error("bind() first");
    for (int i = 0; i < _limits.workers; ++i) _workers.emplace_back([this] { _worker(); });
    if (_slow_lane)
        for (int i = 0; i < _limits.slow_workers; ++i) _workers.emplace_back([this] { _slow_worker(); });
    std::vector<epoll_event> events(256);
    auto next_sweep = Clock::now();
    while (!_stopping.load()) {
        const int n = ::epoll_wait(_epoll_fd, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == _wake_fd) {
                uint64_t drained = 0;
                ssize_t ignored = ::read(_wake_fd, &drained, sizeof drained);
                (void)ignored;
            } else if (fd == _listen_fd) {
                for (;;) {
                    sockaddr_storage addr{};
                    socklen_t len = sizeof addr;
                    const int c = ::accept4(_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) break;
                    ++_counters.accepted;
                    auto conn = std::make_unique<Connection>(c);
                    if (static_cast<size_t>(g_open_connections.load()) > _limits.max_connections) {
                        ++_counters.refused_busy;
                        continue;  // closed by the destructor
                    }
                    const int one = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    char text[INET6_ADDRSTRLEN] = {0};
                    if (addr.ss_family == AF_INET6)
                        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
                    else
                        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
                    conn->peer = text;
                    if (_tls) {
                        conn->ssl = SSL_new(_tls);
                        SSL_set_fd(conn->ssl, c);
                        SSL_set_accept_state(conn->ssl);
                    }
                    _park(std::move(conn));
                }
            } else {
                std::unique_ptr<Connection> conn;
                {
                    std::lock_guard<std::mutex> lock(_parked_mutex);
                    const auto it = _parked.find(fd);
                    if (it == _parked.end()) continue;
                    conn = std::move(it->second);
                    _parked.erase(it);
                    ::epoll_ctl(_epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
                }
                std::unique_lock<std::mutex> lock(_queue_mutex);
                if (_ready.size() >= _limits.ready_queue) {
                    lock.unlock();
                    _refuse_busy(std::move(conn));
                    continue;
                }
                _ready.push_back(std::move(conn));
                lock.unlock();
                _queue_cv.notify_one();
            }
        }
        const auto now = Clock::now();
        if (now >= next_sweep) {
            next_sweep = now + std::chrono::milliseconds(100);
            std::lock_guard<std::mutex> lock(_parked_mutex);
            for (auto it = _parked.begin(); it != _parked.end();) {
                if (it->second->idle_deadline <= now) {
                    ++_counters.timed_out;
                    it = _parked.erase(it);  // closing removes it from the epoll set
                } else {
                    ++it;
                }
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(_queue_mutex);  // no worker misses the news between its check and its wait
    }
    _queue_cv.notify_all();
    _slow_cv.notify_all();
    for (auto& t : _workers) t.join();
    _workers.clear();
    std::lock_guard<std::mutex> lock(_parked_mutex);
    _parked.clear();
    _ready.clear();
    _slow_ready.clear();
}

void HttpServer::_park(std::unique_ptr<Connection> c) {
    if (_stopping.load()) return;
    c->idle_deadline = after_ms(_limits.idle_timeout_ms);
    const int fd = c->fd;
    std::lock_guard<std::mutex> lock(_parked_mutex);
    _parked[fd] = std::move(c);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    if (::epoll_ctl(_epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) _parked.erase(fd);
}

void HttpServer::_refuse_busy(std::unique_ptr<Connection> c) {
    ++_counters.refused_busy;
    if (c->ssl) return;  // no handshake yet: closing is all that can be said
    HttpResponse res;
    res.status = 503;
    res.set(json_error("Service busy, try again"), "application/json");
    res.set_header("Retry-After", "1");
    const std::string text = head_text(res, false, res.body.size()) + res.body;
    ssize_t ignored = ::send(c->fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
}

void HttpServer::_after_reply(std::unique_ptr<Connection> c, bool keep) {
    // Bytes of a next request already here: a worker of the main lane reads it; else wait.
    if (!keep || _stopping.load()) return;
    if (!c->in.empty() || (c->ssl && SSL_pending(c->ssl) > 0)) {
        std::unique_lock<std::mutex> lock(_queue_mutex);
        _ready.push_front(std::move(c));
        lock.unlock();
        _queue_cv.notify_one();
        return;
    }
    _park(std::move(c));
}

void HttpServer::_worker() {
    block_sigpipe();
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            std::unique_lock<std::mutex> lock(_queue_mutex);
            _queue_cv.wait(lock, [&] { return _stopping.load() || !_ready.empty(); });
            if (_stopping.load()) return;
            c = std::move(_ready.front());
            _ready.pop_front();
        }
        if (c->ssl && !c->handshaken) {
            if (!handshake(*c, after_ms(_limits.head_timeout_ms), _stopping)) continue;
            c->handshaken = true;
        }
        Outcome outcome = Outcome::Keep;
        do {
            outcome = _serve_one(*c);
        } while (outcome == Outcome::Keep && !_stopping.load() && (!c->in.empty() || (c->ssl && SSL_pending(c->ssl) > 0)));
        if (outcome == Outcome::Keep) _park(std::move(c));
        if (outcome != Outcome::HandOff) continue;
        std::unique_lock<std::mutex> lock(_queue_mutex);
        if (_slow_ready.size() >= _limits.ready_queue) {
            lock.unlock();
            HttpResponse res;
            res.status = 503;
            res.set(json_error("Service busy, try again"), "application/json");
            res.set_header("Retry-After", "1");
            _send(*c, *c->pending, res, false);
            continue;
        }
        _slow_ready.push_back(std::move(c));
        lock.unlock();
        _slow_cv.notify_one();
    }
}

void HttpServer::_slow_worker() {
    block_sigpipe();
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            std::unique_lock<std::mutex> lock(_queue_mutex);
            _slow_cv.wait(lock, [&] { return _stopping.load() || !_slow_ready.empty(); });
            if (_stopping.load()) return;
            c = std::move(_slow_ready.front());
            _slow_ready.pop_front();
        }
        const std::unique_ptr<HttpRequest> req = std::move(c->pending);
        const bool keep = _answer(*c, *req, c->pending_keep_alive);
        _after_reply(std::move(c), keep);
    }
}

bool HttpServer::_send(Connection& c, const HttpRequest& req, const HttpResponse& res, bool keep) {
    if (res.unanswered) {
        ++_counters.served;
        if (_logger) _logger(req, res);
        return false;
    }
    const std::string head = head_text(res, keep, res.cut_off ? 64 : res.body.size());
    const Deadline deadline = after_ms(_limits.write_timeout_ms);
    bool ok = write_all(c, head.data(), head.size(), deadline, _stopping);
    if (ok && !res.cut_off && req.method != "HEAD") ok = write_all(c, res.body.data(), res.body.size(), deadline, _stopping);
    ++_counters.served;
    if (_logger) _logger(req, res);
    return ok && keep && !res.cut_off;
}

bool HttpServer::_answer(Connection& c, const HttpRequest& req, bool keep_alive) {
    HttpResponse res;
    try {
        _handler(req, res);
    } catch (const std::exception&) {
        res = HttpResponse();
        res.status = 500;
        res.set(json_error("Internal server error"), "application/json");
    }
    return _send(c, req, res, keep_alive && !_stopping.load());
}

HttpServer::Outcome HttpServer::_serve_one(Connection& c) {
    HttpRequest req;
    req.peer = c.peer;
    bool keep_alive = false;

    char buffer[16384];
    const auto refuse = [&](const Refusal& r) {
        if (r.status == 0) return Outcome::Drop;
        HttpResponse res;
        res.status = r.status;
        res.set(json_error(r.error), "application/json");
        _send(c, req, res, false);
        // Read (and drop) what the client still sends for a moment, so that the reply is not
        // lost to a reset when the socket closes with unread bytes.
        if (!c.ssl) {
            ::shutdown(c.fd, SHUT_WR);
            const Deadline linger = after_ms(1000);
            size_t dropped = 0;
            while (dropped < 4 * 1024 * 1024) {
                const long n = read_some(c, buffer, sizeof buffer, std::min(linger, after_ms(100)), _stopping);
                if (n <= 0) break;
                dropped += static_cast<size_t>(n);
            }
        }
        return Outcome::Drop;
    };

    // Head: the request line and its headers, within the head time-out from now.
    const Deadline head_deadline = after_ms(_limits.head_timeout_ms);
    size_t end = std::string::npos;
    for (;;) {
        while (c.in.size() >= 2 && c.in.compare(0, 2, "\r\n") == 0) c.in.erase(0, 2);
        end = c.in.find("\r\n\r\n");
        if (end != std::string::npos) break;
        if (c.in.size() > _limits.max_head_bytes) return refuse({431, "Request head too large"});
        const long n = read_some(c, buffer, sizeof buffer, head_deadline, _stopping);
        if (n == -2 && !c.in.empty() && !_stopping.load()) {
            ++_counters.timed_out;
            return refuse({408, "Request head not received in time"});
        }
        if (n <= 0) return Outcome::Drop;
        c.in.append(buffer, static_cast<size_t>(n));
    }
    if (end + 4 > _limits.max_head_bytes) return refuse({431, "Request head too large"});
    std::string_view head(c.in.data(), end);
    {
        size_t eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        const size_t s1 = line.find(' ');
        const size_t s2 = line.rfind(' ');
        if (s1 == std::string_view::npos || s2 == s1) return refuse({400, "Malformed request line"});
        req.method = std::string(line.substr(0, s1));
        req.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
        const std::string_view version = line.substr(s2 + 1);
        if ((version != "HTTP/1.1" && version != "HTTP/1.0") || req.target.empty() || req.target[0] != '/')
            return refuse({400, "Malformed request line"});
        const size_t q = req.target.find('?');
        req.path = url_decode(std::string_view(req.target).substr(0, q), false);
        if (q != std::string::npos) {
            req.query = req.target.substr(q + 1);
            parse_query(req.query, req.params);
        }
        int lines = 0;
        while (eol != std::string_view::npos) {
            head.remove_prefix(eol + 2);
            eol = head.find("\r\n");
            const std::string_view h = head.substr(0, eol);
            if (++lines > _limits.max_header_lines) return refuse({431, "Too many header lines"});
            const size_t colon = h.find(':');
            if (colon == std::string_view::npos || colon == 0 || h[0] == ' ' || h[0] == '\t' ||
                h.substr(0, colon).find_first_of(" \t") != std::string_view::npos)
                return refuse({400, "Malformed header line"});
            req.headers.emplace_back(lower(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
        }
        const std::string connection = lower(req.header("connection"));
        keep_alive = version == "HTTP/1.1" ? connection.find("close") == std::string::npos
                                           : connection.find("keep-alive") != std::string::npos;
    }
    c.in.erase(0, end + 4);

    // Body framing: compressed bodies are refused, sizes are checked before reading and counted while reading.
    const std::string encoding = lower(req.header("content-encoding"));
    if (!encoding.empty() && encoding != "identity") return refuse({415, "Compressed request bodies are not accepted"});
    const std::string transfer = lower(req.header("transfer-encoding"));
    const bool chunked = !transfer.empty();
    if (chunked && transfer != "chunked") return refuse({501, "Transfer-Encoding not supported"});
    size_t length = 0;
    int lengths = 0;
    for (const auto& [n, v] : req.headers) {
        if (n != "content-length") continue;
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
            return refuse({400, "Invalid Content-Length"});
        const size_t value = std::stoull(v);
        if (lengths++ > 0 && value != length) return refuse({400, "Invalid Content-Length"});
        length = value;
    }
    if (chunked && lengths > 0) return refuse({400, "Content-Length and Transfer-Encoding together"});
    if (length > _limits.max_body_bytes) return refuse({413, "Request body too large"});
    const std::string expect = lower(req.header("expect"));
    if (!expect.empty()) {
        if (expect != "100-continue") return refuse({417, "Unsupported Expect"});
        if ((chunked || length > 0) && c.in.empty()) {
            static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!write_all(c, cont, sizeof cont - 1, after_ms(_limits.write_timeout_ms), _stopping)) return Outcome::Drop;
        }
    }
    const Deadline body_deadline = after_ms(_limits.body_timeout_ms);
    const auto more = [&](std::string& into, size_t max) -> Refusal {
        const Deadline silence = std::min(body_deadline, after_ms(_limits.body_silence_ms));
        const long n = read_some(c, buffer, std::min(max, sizeof buffer), silence, _stopping);
        if (n == -2 && !_stopping.load()) {
            ++_counters.timed_out;
            return {408, "Request body not received in time"};
        }
        if (n <= 0) return {0, {}};
        into.append(buffer, static_cast<size_t>(n));
        return {-1, {}};
    };
    if (!chunked && length > 0) {
        if (c.in.size() >= length) {
            req.body = c.in.substr(0, length);
            c.in.erase(0, length);
        } else {
            req.body.swap(c.in);
            req.body.reserve(length);
            while (req.body.size() < length) {
                const Refusal r = more(req.body, length - req.body.size());
                if (r.status >= 0) return refuse(r);
            }
        }
    } else if (chunked) {
        // Room for the largest body up front: untouched pages cost no memory, and growing the
        // buffer never holds an old and a new copy at once.
        req.body.reserve(_limits.max_body_bytes);
        for (;;) {
            size_t eol;
            while ((eol = c.in.find("\r\n")) == std::string::npos) {
                if (c.in.size() > 1024) return refuse({400, "Malformed chunk"});
                const Refusal r = more(c.in, 1024);
                if (r.status >= 0) return refuse(r);
            }
            const std::string size_text(trim(std::string_view(c.in).substr(0, std::min(eol, c.in.find(';')))));
            if (size_text.empty() || size_text.size() > 15 || size_text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return refuse({400, "Malformed chunk"});
            const size_t size = std::stoull(size_text, nullptr, 16);
            c.in.erase(0, eol + 2);
            if (size == 0) break;
            if (req.body.size() + size > _limits.max_body_bytes) return refuse({413, "Request body too large"});
            while (c.in.size() < size + 2) {
                const Refusal r = more(c.in, size + 2 - c.in.size());
                if (r.status >= 0) return refuse(r);
            }
            if (c.in.compare(size, 2, "\r\n") != 0) return refuse({400, "Malformed chunk"});
            req.body.append(c.in, 0, size);
            c.in.erase(0, size + 2);
        }
        // Trailer lines, bounded like a head, up to the empty line.
        for (;;) {
            size_t eol;
            while ((eol = c.in.find("\r\n")) == std::string::npos) {
                if (c.in.size() > _limits.max_head_bytes) return refuse({431, "Request head too large"});
                const Refusal r = more(c.in, 1024);
                if (r.status >= 0) return refuse(r);
            }
            c.in.erase(0, eol + 2);
            if (eol == 0) break;
        }
    }

    if (_slow_lane && _slow_lane(req)) {
        c.pending = std::make_unique<HttpRequest>(std::move(req));
        c.pending_keep_alive = keep_alive;
        return Outcome::HandOff;
    }
    return _answer(c, req, keep_alive) ? Outcome::Keep : Outcome::Drop;
}

}  // namespace devserver
