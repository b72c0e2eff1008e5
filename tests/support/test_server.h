// An HTTP server on 127.0.0.1 for one test: the test scripts its replies and reads back every
// request it received.
#pragma once

#include <QString>

#include <sys/socket.h>

#include <arpa/inet.h>
#include <functional>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zmtest {

struct SeenRequest {
    std::string method, path, body;
    httplib::Headers headers;
    httplib::Params params;
    httplib::MultipartFormDataMap files;
    std::vector<std::string> part_order;  // names of the multipart parts as they arrived
};

class TestServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    TestServer() {
        _server.set_tcp_nodelay(true);
        _server.new_task_queue = [] { return new httplib::ThreadPool(12); };
        _server.set_keep_alive_timeout(1);
    }
    ~TestServer() { stop(); }

    // Every request to path (any method) goes to handler, after being recorded. Bodies are
    // read here, multipart forms part by part so their order is kept.
    void on(const std::string& path, Handler handler) {
        _server.Get(path, [this, handler](const httplib::Request& req, httplib::Response& res) {
            _record({req.method, req.path, req.body, req.headers, req.params, {}, {}});
            handler(req, res);
        });
        _server.Post(path, [this, handler](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
            SeenRequest seen{req.method, req.path, {}, req.headers, req.params, {}, {}};
            if (req.is_multipart_form_data()) {
                httplib::MultipartFormData current;
                const auto flush = [&] {
                    if (!current.name.empty()) seen.files.emplace(current.name, current);
                };
                reader(
                    [&](const httplib::MultipartFormData& header) {
                        flush();
                        current = header;
                        seen.part_order.push_back(header.name);
                        return true;
                    },
                    [&](const char* data, size_t length) {
                        current.content.append(data, length);
                        return true;
                    });
                flush();
            } else {
                reader([&](const char* data, size_t length) {
                    seen.body.append(data, length);
                    return true;
                });
            }
            _record(seen);
            handler(req, res);
        });
    }

    int start() {
        _port = _server.bind_to_any_port("127.0.0.1");
        _thread = std::thread([this] { _server.listen_after_bind(); });
        return _port;  // already listening: connections wait in the backlog until served
    }
    void stop() {
        _server.stop();
        if (_thread.joinable()) _thread.join();
    }

    int port() const { return _port; }
    QString base_url() const { return QString("http://127.0.0.1:%1/api").arg(_port); }
    std::vector<SeenRequest> seen() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _seen;
    }
    size_t count(const std::string& path) {
        std::lock_guard<std::mutex> lock(_mutex);
        size_t n = 0;
        for (const auto& r : _seen) n += r.path == path;
        return n;
    }

private:
    void _record(SeenRequest seen) {
        std::lock_guard<std::mutex> lock(_mutex);
        _seen.push_back(std::move(seen));
    }

    httplib::Server _server;
    std::thread _thread;
    int _port = 0;
    std::mutex _mutex;
    std::vector<SeenRequest> _seen;
};

// A port on 127.0.0.1 that was bound and closed again: connecting to it is refused.
inline int refused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace zmtest
