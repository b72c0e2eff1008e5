// The substitute REST service: every endpoint the tracker speaks, under "/api", plus a page at
// "/" that shows what the app sent.
#pragma once

#include "dev_settings.h"
#include "dev_store.h"
#include "http_core.h"

#include <QDate>
#include <QHash>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace devserver {

class DevServer {
public:
    // Opens (creating) the data file and seeds the demo account when asked to.
    explicit DevServer(Settings settings);
    ~DevServer();

    // Binds and starts serving on a thread of its own; returns the port. Throws "cannot bind ..."
    // when the address or port is taken.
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
    const HttpServer::Counters& counters() const { return _http->counters(); }

    // Faults switched on and off while serving, for tests.
    // Requests whose path starts with one of these get no reply: the connection just closes, as
    // when the service is out of reach. Empty: everything is answered.
    void set_unreachable(const QStringList& path_prefixes);
    // Requests whose path starts with one of these are held without a word until the list no
    // longer names them (or the service stops); then their connection closes unanswered. A
    // service that takes connections and never answers.
    void set_silent(const QStringList& path_prefixes);
    // Every time-log upload is refused with this answer until it is set to nothing.
    struct UploadRefusal {
        UploadRefusal(int status = 403, QString message = {}, bool should_logout = false, bool should_close_app = false,
                      QString retry_after = {})
            : status(status),
              message(std::move(message)),
              should_logout(should_logout),
              should_close_app(should_close_app),
              retry_after(std::move(retry_after)) {}
        int status = 403;
        QString message;
        bool should_logout = false;
        bool should_close_app = false;
        QString retry_after;  // a Retry-After header, when not empty
    };
    void set_upload_refusal(std::optional<UploadRefusal> refusal);

private:
    struct Caller {
        qint64 user = 0;
        QString session;
    };
    void _handle(const HttpRequest& req, HttpResponse& res);
    bool _host_allowed(const std::string& host) const;
    bool _faulted(HttpResponse& res);
    bool _unreachable_path(const std::string& path);
    bool _roll(double rate);
    void _pause(int ms) const;
    std::optional<Caller> _authorize(const HttpRequest& req, HttpResponse& res);
    std::optional<qint64> _page_user(const HttpRequest& req);
    // A page form sent from this service's own page (its Origin, else its Referer).
    bool _same_origin(const HttpRequest& req) const;

    // Sign-in attempts: a growing wait per account and per address after a few failures.
    int _wait_left_s(const QStringList& keys);
    void _failed(const QStringList& keys);
    void _succeeded(const QStringList& keys);

    void _signin(const HttpRequest& req, HttpResponse& res);
    void _refresh(const HttpRequest& req, HttpResponse& res);
    void _change_password(const HttpRequest& req, HttpResponse& res);
    void _tasks(const HttpRequest& req, HttpResponse& res);
    void _upload(const HttpRequest& req, HttpResponse& res);
    void _idle(const HttpRequest& req, HttpResponse& res);
    void _page(const HttpRequest& req, HttpResponse& res);
    void _page_signin(const HttpRequest& req, HttpResponse& res);
    void _picture(const HttpRequest& req, HttpResponse& res, bool snapshot, const std::string& id);

    Settings _settings;
    std::unique_ptr<DevStore> _store;
    SSL_CTX* _tls = nullptr;
    std::unique_ptr<HttpServer> _http;
    std::thread _thread;
    struct Attempts {
        int failures = 0;
        std::chrono::steady_clock::time_point blocked_until, last;
    };
    std::mutex _attempts_mutex;
    QHash<QString, Attempts> _attempts;
    int _port = 0;
    std::mutex _faults_mutex;
    QStringList _unreachable;
    QStringList _silent;
    bool _stopping = false;
    std::condition_variable _faults_cv;
    // Holds a request the silent list names; true when it was held.
    bool _held_silent(const std::string& path);
    std::optional<UploadRefusal> _upload_refusal;
    std::mutex _random_mutex;
    std::mt19937 _random{std::random_device{}()};
};

// The media type of a Content-Type value, lower case, without parameters.
std::string media_type(const std::string& content_type);
// The value of the named cookie in the request's Cookie headers, or empty.
QString cookie(const HttpRequest& req, const char* name);
// One line on standard output, whole.
void log_line(const QString& line);
// Escapes control characters (and backslashes) so that outside text stays on one log line.
QString printable(const std::string& text);
// The page at "/" for one user: the day view of `day`, then the time logs, page number from 0,
// rows per page.
QString render_page(DevStore& store, qint64 user, const QDate& day, int page, int rows);
// The day view: one local day of the user's time logs as a timeline, with each task's total.
QString render_day(DevStore& store, qint64 user, const QDate& day);
// A day written YYYY-MM-DD that exists, or nothing.
std::optional<QDate> parse_day(const QString& text);
// The answer to a day that is not one.
QString render_bad_day();
// The sign-in form of the page, with an optional notice.
QString render_signin_form(const QString& notice);

}  // namespace devserver
