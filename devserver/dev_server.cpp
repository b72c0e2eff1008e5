#include "dev_server.h"

#include <httplib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace devserver {
namespace {

using httplib::Request;
using httplib::Response;

void reply(Response& res, int status, const QJsonObject& body) {
    res.status = status;
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

QJsonObject failure(const QString& error) { return {{"success", false}, {"error", error}}; }

// The JSON object of a request body, or a 415/400 reply and nothing.
std::optional<QJsonObject> json_body(const Request& req, Response& res) {
    if (req.get_header_value("Content-Type").find("application/json") != 0) {
        reply(res, 415, failure("Content-Type must be application/json"));
        return std::nullopt;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(req.body), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        reply(res, 400, failure("Malformed JSON body"));
        return std::nullopt;
    }
    return doc.object();
}

QString text_part(const Request& req, const char* name) {
    return req.has_file(name) ? QString::fromStdString(req.get_file_value(name).content) : QString();
}

}  // namespace

void log_line(const QString& line) {
    static std::mutex mutex;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(bytes.constData(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

DevServer::DevServer(Settings settings)
    : _settings(std::move(settings)), _store(std::make_unique<DevStore>(_settings.data_file)) {
    if (_settings.seed_demo) _store->seed_demo(_settings.demo_email, _settings.demo_password);
    for (const QString& id : _settings.inactive_tasks) _store->set_task_active(id.toLongLong(), false);
    for (const QString& id : _settings.deleted_tasks) _store->delete_task(id.toLongLong());
    if (_settings.https())
        _server = std::make_unique<httplib::SSLServer>(_settings.tls_cert.toLocal8Bit().constData(),
                                                       _settings.tls_key.toLocal8Bit().constData());
    else
        _server = std::make_unique<httplib::Server>();
    if (!_server->is_valid()) throw std::runtime_error("cannot set up the server (TLS certificate or key unreadable?)");
    _server->new_task_queue = [] { return new httplib::ThreadPool(16); };
    _server->set_tcp_nodelay(true);
    _server->set_payload_max_length(_settings.max_upload_bytes);
    _server->set_read_timeout(30, 0);
    // Keep connections for many requests, but let an idle one go soon so that stop() is quick.
    _server->set_keep_alive_max_count(10000);
    _server->set_keep_alive_timeout(3);
    _server->set_logger([](const Request& req, const Response& res) {
        // Method, path and status only: bodies carry passwords and headers carry tokens.
        log_line(QString("%1 %2 -> %3").arg(QString::fromStdString(req.method), QString::fromStdString(req.path)).arg(res.status));
    });
    _routes();
}

DevServer::~DevServer() { stop(); }

QString DevServer::origin() const {
    return QString("%1://%2:%3").arg(_settings.https() ? "https" : "http", _settings.host).arg(_port);
}

int DevServer::start() {
    if (_settings.port == 0) {
        _port = _server->bind_to_any_port(_settings.host.toStdString());
    } else {
        _port = _server->bind_to_port(_settings.host.toStdString(), _settings.port) ? _settings.port : -1;
    }
    if (_port <= 0) throw std::runtime_error(QString("cannot bind %1:%2").arg(_settings.host).arg(_settings.port).toStdString());
    _thread = std::thread([this] { _server->listen_after_bind(); });
    return _port;
}

void DevServer::request_stop() {
    if (_server) _server->stop();
}

void DevServer::stop() {
    request_stop();
    if (_thread.joinable()) _thread.join();
}

void DevServer::wait() {
    if (_thread.joinable()) _thread.join();
}

bool DevServer::_roll(double rate) {
    if (rate <= 0) return false;
    std::lock_guard<std::mutex> lock(_random_mutex);
    return std::uniform_real_distribution<double>(0, 1)(_random) < rate;
}

void DevServer::_version_headers(Response& res) const {
    res.set_header("X-App-Version", _settings.app_version.toStdString());
    res.set_header("X-Force-Update", _settings.force_update ? "true" : "false");
}

std::optional<qint64> DevServer::_authorize(const Request& req, Response& res) {
    const std::string header = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (header.rfind(prefix, 0) != 0 || header.size() == prefix.size()) {
        reply(res, 401, failure("Missing bearer token"));
        return std::nullopt;
    }
    qint64 user = 0;
    switch (_store->check_access(QString::fromStdString(header.substr(prefix.size())), &user)) {
    case DevStore::TokenState::Valid:
        return user;
    case DevStore::TokenState::Expired:
        reply(res, 401, failure("Token expired"));
        return std::nullopt;
    case DevStore::TokenState::Unknown:
        break;
    }
    reply(res, 401, failure("Invalid token"));
    return std::nullopt;
}

void DevServer::_routes() {
    httplib::Server& s = *_server;

    // Faults and version headers for every API request.
    s.set_pre_routing_handler([this](const Request& req, Response& res) {
        if (req.path.rfind("/api/", 0) != 0 || req.path.rfind("/api/dev/", 0) == 0)
            return httplib::Server::HandlerResponse::Unhandled;
        _version_headers(res);
        if (_settings.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(_settings.delay_ms));
        if (_roll(_settings.fail_rate)) {
            reply(res, 500, failure("Injected server failure"));
            return httplib::Server::HandlerResponse::Handled;
        }
        if (_roll(_settings.drop_rate)) {
            // Headers promise a body that never comes: the connection closes under the client.
            res.status = 200;
            res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
            return httplib::Server::HandlerResponse::Handled;
        }
        if (_roll(_settings.garbage_rate)) {
            res.status = 200;
            res.set_content("<html>this is not JSON", "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.set_exception_handler([](const Request&, Response& res, std::exception_ptr ep) {
        QString what = "unknown error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        log_line("internal error: " + what);
        reply(res, 500, failure("Internal server error"));
    });

    s.Get("/api/status", [](const Request&, Response& res) {
        reply(res, 200, {{"status", "ok"}, {"service", "ZeltMoriva substitute service"}});
    });

    s.Post("/api/auth/signin/desktop", [this](const Request& req, Response& res) {
        const auto body = json_body(req, res);
        if (!body) return;
        const QString email = body->value("email").toString().trimmed();
        const QString password = body->value("password").toString();
        if (email.isEmpty() || password.isEmpty()) return reply(res, 400, failure("Email and password are required"));
        static const QRegularExpression shape(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
        if (!shape.match(email).hasMatch()) return reply(res, 422, failure("Invalid email format"));
        const auto user = _store->user_by_email(email);
        if (!user || !_store->check_password(*user, password)) return reply(res, 401, failure("Invalid email or password"));
        if (!_store->user_active(*user)) return reply(res, 404, failure("User profile not found"));
        const auto tokens = _store->issue_tokens(*user, _settings.access_ttl_s, _settings.refresh_ttl_s);
        res.set_header("X-Force-Reinitialize-DB", _settings.force_reinitialize_db ? "true" : "false");
        reply(res, 200, {{"success", true},
                         {"token", QJsonObject{{"token", tokens.access}, {"expires_in", _settings.access_ttl_s}}},
                         {"refresh_token", tokens.refresh},
                         {"user", _store->profile(*user)}});
    });

    s.Post("/api/auth/refresh", [this](const Request& req, Response& res) {
        const auto body = json_body(req, res);
        if (!body) return;
        const QString refresh = body->value("refresh_token").toString();
        if (refresh.isEmpty()) return reply(res, 400, failure("refresh_token is required"));
        const auto access = _store->refresh(refresh, _settings.access_ttl_s);
        if (!access) return reply(res, 401, failure("Invalid or expired refresh token"));
        reply(res, 200, {{"success", true}, {"access_token", *access}, {"expires_in", _settings.access_ttl_s}});
    });

    s.Post("/api/auth/change-password", [this](const Request& req, Response& res) {
        const auto user = _authorize(req, res);
        if (!user) return;
        const auto body = json_body(req, res);
        if (!body) return;
        if (!body->value("current_password").isString() || !body->value("new_password").isString())
            return reply(res, 400, failure("current_password and new_password are required"));
        const QString current = body->value("current_password").toString();
        const QString next = body->value("new_password").toString();
        if (!_store->check_password(*user, current)) return reply(res, 200, failure("Current password is incorrect"));
        if (next.size() < 8) return reply(res, 200, failure("New password must be at least 8 characters long"));
        if (next == current) return reply(res, 200, failure("New password must be different from the current password"));
        _store->set_password(*user, next);
        reply(res, 200, {{"success", true}, {"message", "Password changed successfully"}});
    });

    s.Get("/api/tasks/me/with-time", [this](const Request& req, Response& res) {
        const auto user = _authorize(req, res);
        if (!user) return;
        if (!req.has_param("start_at") || !req.has_param("end_at"))
            return reply(res, 400, failure("start_at and end_at are required"));
        const auto start = parse_iso_epoch(QString::fromStdString(req.get_param_value("start_at")));
        const auto end = parse_iso_epoch(QString::fromStdString(req.get_param_value("end_at")));
        if (!start || !end || *end < *start)
            return reply(res, 400, failure("start_at and end_at must be ISO 8601 date-times with an offset, start first"));
        if (req.has_param("user_id") && QString::fromStdString(req.get_param_value("user_id")).toLongLong() != *user)
            return reply(res, 403, failure("user_id does not match the signed-in user"));
        reply(res, 200, {{"success", true}, {"response", QJsonObject{{"data", _store->tasks_with_time(*user, *start, *end)}}}});
    });

    s.Post("/api/timelogs/desktop", [this](const Request& req, Response& res) {
        const auto user = _authorize(req, res);
        if (!user) return;
        if (!req.is_multipart_form_data()) return reply(res, 415, failure("Content-Type must be multipart/form-data"));
        const auto refuse = [&](int status, const QString& error) {
            reply(res, status, {{"success", false}, {"error", error}, {"message", error},
                                {"should_logout", false}, {"should_close_app", false}});
        };
        TimeLog log;
        bool ok = false;
        log.task_id = text_part(req, "taskId").toLongLong(&ok);
        log.start = text_part(req, "start");
        log.end = text_part(req, "end");
        const auto start = parse_iso_epoch(log.start);
        const auto end = parse_iso_epoch(log.end);
        if (!ok) return refuse(400, "taskId is required and must be a number");
        if (!start || !end) return refuse(400, "start and end must be ISO 8601 date-times with an offset");
        if (*end < *start) return refuse(400, "end is before start");
        switch (_store->task_state(*user, log.task_id)) {
        case DevStore::TaskState::Missing:
            return refuse(404, "Task does not exist");
        case DevStore::TaskState::Inactive:
            return refuse(200, "Task not active");
        case DevStore::TaskState::Active:
            break;
        }
        log.start_epoch = *start;
        log.end_epoch = *end;
        for (const auto& [name, part] : req.files)
            if (part.filename.empty()) log.fields.insert(QString::fromStdString(name), QString::fromStdString(part.content));
        if (req.has_file("screenshotFile")) {
            const auto file = req.get_file_value("screenshotFile");
            log.screenshot = QByteArray::fromStdString(file.content);
            log.screenshot_name = QString::fromStdString(file.filename);
        }
        if (req.has_file("snapshotFile")) {
            const auto file = req.get_file_value("snapshotFile");
            log.snapshot = QByteArray::fromStdString(file.content);
            log.snapshot_name = QString::fromStdString(file.filename);
        }
        const DevStore::Added added = _store->add_timelog(*user, log);
        if (added.repeat)
            log_line(QString("repeated upload: time log %1 (user %2, task %3, %4 to %5) was stored before; answered with it")
                         .arg(added.id).arg(*user).arg(log.task_id).arg(log.start, log.end));
        reply(res, 200, {{"success", true},
                         {"data", QJsonObject{{"id", added.id},
                                              {"screenshot_url", added.has_screenshot
                                                                     ? QJsonValue(origin() + "/screenshots/" + QString::number(added.id))
                                                                     : QJsonValue()}}},
                         {"message", "Timelog created successfully"}});
    });

    s.Post("/api/slack/idle", [this](const Request& req, Response& res) {
        const auto user = _authorize(req, res);
        if (!user) return;
        const auto body = json_body(req, res);
        if (!body) return;
        for (const char* key : {"user_id", "user_name", "task_id", "project_id", "task_name", "project_name", "slack_id",
                                "idle_duration"})
            if (!body->contains(key)) return reply(res, 400, failure(QString("Missing key: %1").arg(key)));
        _store->add_idle_notice(*user, *body);
        reply(res, 200, {{"success", true}, {"message", "Slack notification sent successfully"}});
    });

    // For tests and the developer: what the service holds, never faulted.
    s.Get("/api/dev/stats", [this](const Request&, Response& res) {
        const DevStore::Counts c = _store->counts();
        reply(res, 200, {{"timelogs", c.timelogs}, {"repeats", c.repeats}, {"idle_notices", c.idle_notices}});
    });

    s.Get("/", [this](const Request&, Response& res) {
        res.set_content(render_page(*_store).toStdString(), "text/html; charset=utf-8");
    });
    s.Get(R"(/(screenshots|snapshots)/(\d+))", [this](const Request& req, Response& res) {
        const QByteArray bytes = _store->picture(std::stoll(req.matches[2]), req.matches[1] == "snapshots");
        if (bytes.isNull()) {
            res.status = 404;
            res.set_content("no picture", "text/plain");
            return;
        }
        res.set_content(bytes.toStdString(), "image/jpeg");
    });
}

}  // namespace devserver
