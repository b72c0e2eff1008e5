// The substitute REST service: every endpoint the tracker speaks, under "/api", plus a page at
// "/" that shows what the app sent.
#pragma once

#include "dev_settings.h"
#include "dev_store.h"

#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace devserver {

class DevServer {
public:
    // Opens (creating) the data file and seeds the demo account when asked to.
    explicit DevServer(Settings settings);
    ~DevServer();

    // Binds and starts serving on a thread of its own; returns the port. Throws when it cannot bind.
    int start();
    // Stops serving and waits for the serving thread (from the thread that started it).
    void stop();
    // Asks the server to stop; safe from any thread (a signal watcher).
    void request_stop();
    // Blocks until the server has stopped.
    void wait();

    DevStore& store() { return *_store; }
    const Settings& settings() const { return _settings; }
    int port() const { return _port; }
    QString origin() const;
    QString base_url() const { return origin() + "/api"; }

private:
    void _routes();
    bool _roll(double rate);
    void _version_headers(httplib::Response& res) const;
    std::optional<qint64> _authorize(const httplib::Request& req, httplib::Response& res);

    Settings _settings;
    std::unique_ptr<DevStore> _store;
    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    int _port = 0;
    std::mutex _random_mutex;
    std::mt19937 _random{std::random_device{}()};
};

// One line on standard output, whole.
void log_line(const QString& line);
// The page at "/".
QString render_page(DevStore& store);

}  // namespace devserver
