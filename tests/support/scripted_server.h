// A one-connection-at-a-time server on 127.0.0.1 whose timing a test scripts byte by byte: how
// long the TLS handshake is held back, then pieces of the raw reply, each after its own pause.
// For time-out tests that need more control than an HTTP server library gives.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zmtest {

struct ReplyPiece {
    std::chrono::milliseconds pause;  // before this piece is sent
    std::string bytes;
};

class ScriptedServer {
public:
    // tls: the server speaks HTTPS with a self-signed certificate (ca_file()) for common_name
    // whose subject alternative names are names (127.0.0.1 unless told otherwise).
    explicit ScriptedServer(bool tls = false, const QString& names = "IP:127.0.0.1",
                            const QString& common_name = "127.0.0.1")
        : _tls(tls) {
        std::signal(SIGPIPE, SIG_IGN);  // TLS writes to a client that already gave up
        if (_tls) _make_certificate(names, common_name);
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(_fd, 8) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        socklen_t length = sizeof address;
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
    }
    ~ScriptedServer() { stop(); }

    // Serves every connection the same way until stop().
    void start(std::chrono::milliseconds handshake_delay, std::vector<ReplyPiece> script) {
        _thread = std::thread([this, handshake_delay, script] { _serve(handshake_delay, script); });
    }
    void stop() {
        _stopping = true;
        if (_thread.joinable()) _thread.join();
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
        if (_ctx) SSL_CTX_free(_ctx);
        _ctx = nullptr;
    }

    QString url(const QString& path = "/") const {
        return QString("%1://127.0.0.1:%2%3").arg(_tls ? "https" : "http").arg(_port).arg(path);
    }
    QString ca_file() const { return _dir.filePath("cert.pem"); }
    int port() const { return _port; }
    // The head of every request received so far (request line and headers), in order.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _requests;
    }

private:
    void _make_certificate(const QString& names, const QString& common_name) {
        const int status = QProcess::execute(
            "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                        "/CN=" + common_name, "-addext", "subjectAltName=" + names, "-days", "1", "-keyout",
                        _dir.filePath("key.pem"), "-out", _dir.filePath("cert.pem")});
        if (status != 0) throw std::runtime_error("openssl could not make a test certificate");
        _ctx = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(_ctx, _dir.filePath("cert.pem").toLocal8Bit().constData(), SSL_FILETYPE_PEM) !=
                1 ||
            SSL_CTX_use_PrivateKey_file(_ctx, _dir.filePath("key.pem").toLocal8Bit().constData(), SSL_FILETYPE_PEM) !=
                1)
            throw std::runtime_error("cannot load the test certificate");
    }

    void _serve(std::chrono::milliseconds handshake_delay, const std::vector<ReplyPiece>& script) {
        while (!_stopping) {
            pollfd waiting{_fd, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int client = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            _pause(handshake_delay);
            SSL* ssl = nullptr;
            if (_tls && !_stopping) {
                ssl = SSL_new(_ctx);
                SSL_set_fd(ssl, client);
                if (SSL_accept(ssl) != 1) {
                    SSL_free(ssl);
                    ::close(client);
                    continue;
                }
            }
            // Reads the request head (the tests send no body), then plays the script.
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos && !_stopping) {
                const int n = ssl ? SSL_read(ssl, buffer, sizeof buffer)
                                  : static_cast<int>(::read(client, buffer, sizeof buffer));
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _requests.push_back(request.substr(0, request.find("\r\n\r\n")));
            }
            for (const ReplyPiece& piece : script) {
                _pause(piece.pause);
                if (_stopping) break;
                if (ssl) SSL_write(ssl, piece.bytes.data(), static_cast<int>(piece.bytes.size()));
                else if (::send(client, piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL) < 0) break;
            }
            if (ssl) {
                SSL_shutdown(ssl);
                SSL_free(ssl);
            }
            ::close(client);
        }
    }

    // Sleeps in small steps so that stop() is never held up for long.
    void _pause(std::chrono::milliseconds length) {
        const auto end = std::chrono::steady_clock::now() + length;
        while (!_stopping && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    bool _tls;
    QTemporaryDir _dir;
    SSL_CTX* _ctx = nullptr;
    int _fd = -1;
    int _port = 0;
    std::atomic<bool> _stopping{false};
    std::thread _thread;
    mutable std::mutex _mutex;
    std::vector<std::string> _requests;
};

}  // namespace zmtest
