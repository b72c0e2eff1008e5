#include "sync/http_transport.h"

#include "sync/http_form.h"
#include "sync/http_proxy.h"
#include "sync/http_watchdog.h"
#include "version_config.h"

#include <QCryptographicHash>
#include <QUrl>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <httplib.h>
#include <map>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <time.h>
#include <unistd.h>

namespace httplib {
namespace detail {
// The parser the client reads every reply's headers with. The library exports it; its split
// header does not declare it.
bool read_headers(Stream& strm, Headers& headers);
}  // namespace detail
}  // namespace httplib

namespace zm {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long> g_connections{0};

const std::string AGENT = std::string("zeltmoriva-http/") + FULL_VERSION;

// What one call has seen so far; the thread's current call, for the socket callback.
struct Call {
    Clock::time_point last_activity = Clock::now();
    Clock::time_point socket_opened{};
    bool socket_made = false;
    bool headers_received = false;
    bool too_large = false;
    QString tunnel_failure;  // why a proxy refused to open a tunnel
    qint64 max_body = 0;
    HttpResponse* response = nullptr;

    void touch() { last_activity = Clock::now(); }
};

thread_local Call* t_call = nullptr;

// Sets the thread's current call for as long as it is in flight, also when the library throws.
struct CallInFlight {
    explicit CallInFlight(Call& call) { t_call = &call; }
    ~CallInFlight() { t_call = nullptr; }
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;
};

// The parts of a URL the client needs; throws HttpError for anything but http(s)://host.
struct Target {
    QString scheme, host;
    int port = 0;
    std::string path;  // with the query, as sent on the request line
};

Target target_of(const QString& text, const QString& shown) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.isRelative())
        throw HttpError(
            QString("Request failed: URL using bad/illegal format or missing URL (%1)").arg(shown).toStdString());
    if (scheme != "http" && scheme != "https")
        throw HttpError(QString("Request failed: Unsupported protocol (%1)").arg(shown).toStdString());
    if (url.host().isEmpty() || !url.userInfo().isEmpty())
        throw HttpError(QString("Request failed: URL rejected: Bad hostname (%1)").arg(shown).toStdString());
    Target target;
    target.scheme = scheme;
    target.host = url.host(QUrl::FullyEncoded);  // an international name goes in its ASCII form
    target.port = url.port(scheme == "https" ? 443 : 80);
    target.path = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment).toStdString();
    if (target.path.empty() || target.path[0] != '/') target.path.insert(0, "/");
    return target;
}

// SIGPIPE is held back on this thread while a call writes to a socket the peer may have closed
// (TLS writes do not ask the kernel to spare the signal), and one raised meanwhile is taken.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        _was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &_old);
    }
    ~SigpipeHeld() {
        if (!_was_pending && sigismember(&_old, SIGPIPE) != 1) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec none{0, 0};
            while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {}
        }
        pthread_sigmask(SIG_SETMASK, &_old, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t _old;
    bool _was_pending = false;
};

// HTTPS through an HTTP proxy. The tunnel (CONNECT) is opened here as part of the connection's
// set-up, not by the library: its own CONNECT locks the client's socket a second time when the
// proxy answers "Connection: close" (as a refused tunnel does) and then never returns.
class TunnelClient : public httplib::SSLClient {
public:
    TunnelClient(const std::string& host, int port, HttpProxy proxy)
        : SSLClient(host, port),
          _proxy(std::move(proxy)),
          _target(host.find(':') == std::string::npos ? host + ':' + std::to_string(port)
                                                      : '[' + host + "]:" + std::to_string(port)) {}

private:
    bool create_and_connect_socket(Socket& socket, httplib::Error& error) override {
        if (!is_valid()) return false;
        const socket_t sock = httplib::detail::create_client_socket(
            _proxy.host.toStdString(), std::string(), _proxy.port, address_family_, tcp_nodelay_, socket_options_,
            connection_timeout_sec_, connection_timeout_usec_, read_timeout_sec_, read_timeout_usec_,
            write_timeout_sec_, write_timeout_usec_, interface_, error);
        if (sock == INVALID_SOCKET) return false;
        if (!_open_tunnel(sock, error)) {
            ::close(sock);
            return false;
        }
        socket.sock = sock;
        return true;
    }

    // Sends CONNECT and reads the proxy's answer head, no further (the TLS handshake follows).
    bool _open_tunnel(socket_t sock, httplib::Error& error) {
        std::string head = "CONNECT " + _target + " HTTP/1.1\r\nHost: " + _target + "\r\n";
        if (!_proxy.user.isEmpty()) {
            const QByteArray credentials = (_proxy.user + ':' + _proxy.password).toUtf8().toBase64();
            head += "Proxy-Authorization: Basic " + credentials.toStdString() + "\r\n";
        }
        head += "\r\n";
        // The whole exchange is part of the set-up and has its bound, however the proxy trickles.
        const auto until = Clock::now() + std::chrono::seconds(connection_timeout_sec_) +
                           std::chrono::microseconds(connection_timeout_usec_);
        const auto wait_ms = [&] {
            return int(std::max<qint64>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
        };
        for (size_t sent = 0; sent < head.size();) {
            pollfd ready{sock, POLLOUT, 0};
            if (::poll(&ready, 1, wait_ms()) <= 0) return (error = httplib::Error::ConnectionTimeout), false;
            const ssize_t n = ::send(sock, head.data() + sent, head.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return (error = httplib::Error::Connection), false;
            sent += size_t(n);
        }
        std::string answer;
        while (answer.find("\r\n\r\n") == std::string::npos) {
            if (answer.size() > 16 * 1024) return _refused("an answer head without end", error);
            pollfd ready{sock, POLLIN, 0};
            if (::poll(&ready, 1, wait_ms()) <= 0) return (error = httplib::Error::ConnectionTimeout), false;
            char byte;  // one at a time: nothing past the head may be taken from the tunnel
            const ssize_t n = ::recv(sock, &byte, 1, 0);
            if (n <= 0) return _refused("no answer", error);
            answer += byte;
        }
        const std::string status_line = answer.substr(0, answer.find("\r\n"));
        const size_t space = status_line.find(' ');
        const std::string code = space == std::string::npos ? std::string() : status_line.substr(space + 1, 3);
        if (status_line.rfind("HTTP/1.", 0) != 0 || code.size() != 3 || code[0] != '2')
            return _refused("response " + (code.empty() ? std::string("none") : code), error);
        return true;
    }

    bool _refused(const std::string& what, httplib::Error& error) {
        if (t_call) t_call->tunnel_failure = QString("CONNECT tunnel failed, %1").arg(QString::fromStdString(what));
        error = httplib::Error::Connection;
        return false;
    }

    HttpProxy _proxy;
    std::string _target;
};

// This thread's clients, one per scheme://host:port (and CA file and proxy, which a client
// keeps for its life). Never shared with another thread; the watchdog only stops a call that is
// still under way on this thread.
using Clients = std::map<std::string, std::unique_ptr<httplib::ClientImpl>>;
Clients& thread_clients() {
    thread_local Clients clients;
    return clients;
}
constexpr size_t MAX_CLIENTS_PER_THREAD = 8;

httplib::ClientImpl& client_for(const std::string& key, const Target& target, const QString& ca_bundle,
                                const std::optional<HttpProxy>& proxy) {
    Clients& clients = thread_clients();
    if (const auto it = clients.find(key); it != clients.end()) return *it->second;
    if (clients.size() >= MAX_CLIENTS_PER_THREAD) clients.clear();  // a thread that wandered over many hosts
    const std::string host = target.host.toStdString();
    std::unique_ptr<httplib::ClientImpl> client;
    httplib::SSLClient* tls = nullptr;
    if (target.scheme == "https") {
        auto secure = proxy ? std::make_unique<TunnelClient>(host, target.port, *proxy)
                            : std::make_unique<httplib::SSLClient>(host, target.port);
        tls = secure.get();
        client = std::move(secure);
    } else {
        client = std::make_unique<httplib::ClientImpl>(host, target.port);
        if (proxy) {
            client->set_proxy(proxy->host.toStdString(), proxy->port);
            if (!proxy->user.isEmpty())
                client->set_proxy_basic_auth(proxy->user.toStdString(), proxy->password.toStdString());
        }
    }
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    client->set_follow_location(false);
    client->set_url_encode(false);  // the path goes out as the URL gives it
    client->set_decompress(false);  // none asked for: a body arrives as sent
    client->set_socket_options([](socket_t) {
        ++g_connections;  // once per new socket, never for a reused connection
        if (t_call) {
            t_call->socket_made = true;
            t_call->socket_opened = Clock::now();
        }
    });
    if (tls) {
        tls->enable_server_certificate_verification(true);
        if (!ca_bundle.isEmpty()) tls->set_ca_cert_path(ca_bundle.toLocal8Bit().toStdString());
        // OpenSSL checks the name during the handshake by the standard's rules (subject
        // alternative names decide when present; no partial wildcards), before the library's
        // own check, which also accepts a common name that the alternative names contradict.
        if (SSL_CTX* context = tls->ssl_context()) {
            X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
            if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
            }
        }
    }
    return *clients.emplace(key, std::move(client)).first->second;
}

long verify_result_of(httplib::ClientImpl& client) {
    const auto* tls = dynamic_cast<httplib::SSLClient*>(&client);
    return tls ? tls->get_openssl_verify_result() : X509_V_OK;
}

void drop_client(const std::string& key) { thread_clients().erase(key); }

std::string last_tls_error() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return {};
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

void fill_headers(const httplib::Headers& from, HttpHeaders& to) {
    for (const auto& [name, value] : from)
        to.add(QString::fromLatin1(name.data(), static_cast<int>(name.size())).trimmed(),
               QString::fromUtf8(value.data(), static_cast<int>(value.size())).trimmed());
}

qint64 deadline_ms_of(const HttpRequest& request) {
    if (request.deadline_ms > 0) return request.deadline_ms;
    return qint64(deadline_of(request)) * 1000;
}

struct Failure {
    httplib::Error error;
    long verify_result;
};

[[noreturn]] void fail(const Failure& failure, const Call& call, const HttpRequest& request, const Target& target,
                       const std::optional<HttpProxy>& proxy, const QString& shown) {
    const auto text = [&](const QString& what) { return QString("%1 (%2)").arg(what, shown).toStdString(); };
    const auto waited = [&](Clock::time_point since) {
        // The library's waits are exact: a wait that ended without data lasted the whole bound.
        return Clock::now() - since >= std::chrono::seconds(request.timeout_s) - std::chrono::milliseconds(50);
    };
    const auto no_data = [&] {
        return HttpTimeout(
            QString("Request timed out: no data for %1 seconds (%2)").arg(request.timeout_s).arg(shown).toStdString());
    };
    const auto no_connection = [&] {
        return HttpTimeout(QString("Request timed out: no connection within %1 seconds (%2)")
                               .arg(request.timeout_s)
                               .arg(shown)
                               .toStdString());
    };
    using httplib::Error;
    switch (failure.error) {
        case Error::Connection:
            if (!call.tunnel_failure.isEmpty())
                throw HttpConnectionError(text("Connection failed: " + call.tunnel_failure));
            if (!call.socket_made) {
                if (proxy)
                    throw HttpConnectionError(
                        text(QString("Connection failed: Could not resolve proxy: %1").arg(proxy->host)));
                throw HttpConnectionError(
                    text(QString("Connection failed: Could not resolve host: %1").arg(target.host)));
            }
            throw HttpConnectionError(text(QString("Connection failed: Couldn't connect to %1 port %2")
                                               .arg(proxy ? proxy->host : target.host)
                                               .arg(proxy ? proxy->port : target.port)));
        case Error::ConnectionTimeout: throw no_connection();
        case Error::SSLConnection: {
            if (call.socket_made && waited(call.socket_opened)) throw no_connection();
            const std::string detail = last_tls_error();
            throw HttpConnectionError(text("Connection failed: TLS handshake failed" +
                                           (detail.empty() ? QString() : ": " + QString::fromStdString(detail))));
        }
        case Error::SSLServerVerification:
            if (failure.verify_result != X509_V_OK && failure.verify_result != X509_V_ERR_HOSTNAME_MISMATCH &&
                failure.verify_result != X509_V_ERR_IP_ADDRESS_MISMATCH)
                throw HttpConnectionError(text(QString("Connection failed: SSL certificate problem: %1")
                                                   .arg(X509_verify_cert_error_string(failure.verify_result))));
            throw HttpConnectionError(
                text(QString("Connection failed: SSL: the certificate does not name host '%1'").arg(target.host)));
        case Error::SSLLoadingCerts:
            throw HttpConnectionError(
                text(QString("Connection failed: Problem with the SSL CA cert (path? access rights?): %1")
                         .arg(request.ca_bundle.isEmpty() ? QString("the system's default") : request.ca_bundle)));
        case Error::Read:
            if (waited(call.last_activity)) throw no_data();
            if (!call.headers_received)
                throw HttpConnectionError(text("Connection failed: Server returned nothing (no headers, no data)"));
            throw HttpError(text("Request failed: Transferred a partial file"));
        case Error::Write:
            if (waited(call.last_activity)) throw no_data();
            throw HttpConnectionError(text("Connection failed: Failed sending data to the peer"));
        default: throw HttpError(text("Request failed: " + QString::fromStdString(httplib::to_string(failure.error))));
    }
}

}  // namespace

QString HttpHeaders::value(const QString& name, const QString& fallback) const {
    for (const auto& [key, v] : _items)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return v;
    return fallback;
}

bool HttpHeaders::contains(const QString& name) const {
    for (const auto& item : _items)
        if (item.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

QMap<QString, QString> HttpHeaders::to_map() const {
    QMap<QString, QString> map;
    for (const auto& [key, v] : _items) map.insert(key, v);
    return map;
}

bool read_reply_headers(const QByteArray& raw, HttpHeaders& headers) {
    httplib::detail::BufferStream stream;
    stream.write(raw.constData(), static_cast<size_t>(raw.size()));
    httplib::Headers parsed;
    if (!httplib::detail::read_headers(stream, parsed)) return false;
    fill_headers(parsed, headers);
    return true;
}

HttpResponse perform(const HttpRequest& request) {
    const QString shown = request.url.section('?', 0, 0);  // a query may carry what logs must not
    const Target target = target_of(request.url, shown);
    std::optional<HttpProxy> proxy;
    try {
        proxy = proxy_for(target.scheme, target.host);
    } catch (const std::invalid_argument& e) {
        throw HttpError(QString("Request failed: %1 (%2)").arg(e.what(), shown).toStdString());
    }

    // The request as the library sends it; the body is read from the request's own bytes.
    httplib::Request req;
    req.path = target.path;
    req.method = request.method.toStdString();
    for (const auto& [name, value] : request.headers.items())
        req.headers.emplace(name.toStdString(), value.toStdString());
    if (!req.has_header("User-Agent")) req.headers.emplace("User-Agent", AGENT);
    std::unique_ptr<MultipartBody> form;
    if (request.multipart || !request.parts.isEmpty()) {
        req.method = "POST";  // a form is always posted
        req.headers.erase("Content-Type");
        if (request.parts.isEmpty()) {
            req.headers.emplace("Content-Type", MultipartBody::EMPTY_CONTENT_TYPE);
            req.body = MultipartBody::EMPTY_BODY;
        } else {
            form = std::make_unique<MultipartBody>(request.parts);
            req.headers.emplace("Content-Type", form->content_type());
            req.content_length_ = form->size();
            req.content_provider_ = [&form = *form](size_t offset, size_t length, httplib::DataSink& sink) {
                // Small pieces (part heads, text fields) are gathered into one write; a large
                // one (the screenshot) goes out from the request's bytes as it is. A write per
                // piece (with TCP_NODELAY, a packet each) made an upload slower.
                constexpr size_t STEP = 256 * 1024, LARGE = 16 * 1024;
                std::string gathered;
                const auto flush = [&] {
                    const bool written = gathered.empty() || sink.write(gathered.data(), gathered.size());
                    gathered.clear();
                    if (t_call) t_call->touch();
                    return written;
                };
                form.write(offset, std::min(length, STEP), [&](const char* data, size_t size) {
                    if (size < LARGE) {
                        gathered.append(data, size);
                        return gathered.size() < LARGE || flush();
                    }
                    if (!flush() || !sink.write(data, size)) return false;
                    if (t_call) t_call->touch();
                    return true;
                });
                flush();
                return true;  // a failed write is the library's to report (as a write error)
            };
        }
    } else if (request.method == "POST") {
        req.body.assign(request.body.constData(), static_cast<size_t>(request.body.size()));
        if (!request.content_type.isEmpty()) {
            req.headers.erase("Content-Type");
            req.headers.emplace("Content-Type", request.content_type.toStdString());
        }
        // An empty body still says so (the library only does that for POST without a body).
        if (req.body.empty() && !req.has_header("Content-Length")) req.headers.emplace("Content-Length", "0");
    }

    HttpResponse response;
    Call call;
    call.max_body = request.max_reply_bytes;
    call.response = &response;
    req.response_handler = [&call](const httplib::Response&) {
        call.headers_received = true;
        call.touch();
        return true;
    };
    req.content_receiver = [&call](const char* data, size_t size, uint64_t, uint64_t) {
        call.touch();
        if (call.response->body.size() + static_cast<qint64>(size) > call.max_body) {
            call.too_large = true;
            return false;  // stops reading: the rest of the reply is not taken
        }
        call.response->body.append(data, static_cast<int>(size));
        return true;
    };

    // A client keeps its proxy: a changed setting takes a new one. The password is kept out of
    // the key (only its digest is in it).
    const QString proxy_key =
        proxy ? QString("%1@%2:%3#%4")
                    .arg(proxy->user, proxy->host)
                    .arg(proxy->port)
                    .arg(QString::fromLatin1(
                        QCryptographicHash::hash(proxy->password.toUtf8(), QCryptographicHash::Sha256).toHex()))
              : QString();
    const std::string key = QString("%1://%2:%3|%4|%5")
                                .arg(target.scheme, target.host)
                                .arg(target.port)
                                .arg(request.ca_bundle, proxy_key)
                                .toStdString();
    const auto deadline = Clock::now() + std::chrono::milliseconds(deadline_ms_of(request));
    const SigpipeHeld sigpipe;
    for (int attempt = 0;; ++attempt) {
        httplib::ClientImpl& client = client_for(key, target, request.ca_bundle, proxy);
        client.set_connection_timeout(request.timeout_s);
        client.set_read_timeout(request.timeout_s);
        client.set_write_timeout(request.timeout_s);
        call = Call{};
        call.max_body = request.max_reply_bytes;
        call.response = &response;
        response = HttpResponse();
        httplib::Response res;
        httplib::Error error = httplib::Error::Success;
        bool ok = false;
        bool expired = false;
        {
            const CallInFlight in_flight(call);
            HttpWatch watch(deadline, [&client] { client.stop(); });
            ok = client.send(req, res, error);
            watch.finish();
            expired = watch.expired();
        }
        if (ok) {
            response.status = res.status;
            fill_headers(res.headers, response.headers);
            return response;
        }
        const Failure failure{error, verify_result_of(client)};
        drop_client(key);  // the next call starts from a fresh client and connection
        if (expired || Clock::now() >= deadline)
            throw HttpTimeout(QString("Request timed out: no whole reply within %1 seconds (%2)")
                                  .arg(deadline_of(request))
                                  .arg(shown)
                                  .toStdString());
        if (call.too_large)
            throw HttpReplyTooLarge(QString("Reply too large: more than %1 bytes (%2)")
                                        .arg(request.max_reply_bytes)
                                        .arg(shown)
                                        .toStdString());
        // A kept connection the server had closed just before the request went out: once more on
        // a fresh one, as long as nothing came back.
        const bool stale = !call.socket_made && !call.headers_received &&
                           (error == httplib::Error::Read || error == httplib::Error::Write);
        if (attempt == 0 && stale && Clock::now() - call.last_activity < std::chrono::seconds(request.timeout_s) / 2)
            continue;
        fail(failure, call, request, target, proxy, shown);
    }
}

int deadline_of(const HttpRequest& request) {
    if (request.deadline_ms > 0) return (request.deadline_ms + 999) / 1000;
    if (request.deadline_s > 0) return request.deadline_s;
    return std::max(60, 3 * request.timeout_s);
}

QString transport_version() {
    return QString("cpp-httplib %1 (OpenSSL/%2)").arg(CPPHTTPLIB_VERSION, OpenSSL_version(OPENSSL_VERSION_STRING));
}

long connections_opened() { return g_connections.load(); }

}  // namespace zm
