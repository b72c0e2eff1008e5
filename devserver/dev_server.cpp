#include "dev_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace devserver {
namespace {

const char* const PAGE_COOKIE = "zm_page";
const int PAGE_SESSION_TTL_S = 12 * 3600;
const double LONGEST_TIMELOG_S = 24 * 3600;

void reply(HttpResponse& res, int status, const QJsonObject& body) {
    res.status = status;
    res.set(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

QJsonObject failure(const QString& error) { return {{"success", false}, {"error", error}}; }

// The JSON object of a request body, or a 415/400 reply and nothing.
std::optional<QJsonObject> json_body(const HttpRequest& req, HttpResponse& res) {
    if (media_type(req.header("content-type")) != "application/json") {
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

bool is_jpeg(std::string_view bytes) { return bytes.size() >= 3 && bytes.compare(0, 3, "\xff\xd8\xff") == 0; }

bool strict_integer(const QJsonValue& v, qint64* out) {
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    if (d != static_cast<double>(static_cast<qint64>(d))) return false;
    *out = static_cast<qint64>(d);
    return true;
}

}  // namespace

std::string media_type(const std::string& content_type) {
    std::string type = content_type.substr(0, content_type.find(';'));
    type.erase(0, type.find_first_not_of(" \t"));
    type.erase(type.find_last_not_of(" \t") + 1);
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type;
}

QString cookie(const HttpRequest& req, const char* name) {
    for (const auto& [n, v] : req.headers) {
        if (n != "cookie") continue;
        for (const QString& pair : QString::fromStdString(v).split(';')) {
            const int eq = pair.indexOf('=');
            if (eq > 0 && pair.left(eq).trimmed() == name) return pair.mid(eq + 1).trimmed();
        }
    }
    return {};
}

QString printable(const std::string& text) {
    QString out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '\\') out += QString("\\x%1").arg(c, 2, 16, QChar('0'));
        else out += QChar(c);  // bytes above 0x7f shown one by one: nothing can break the line
    }
    return out;
}

void log_line(const QString& line) {
    static std::mutex mutex;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(bytes.constData(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

DevServer::DevServer(Settings settings)
    : _settings(std::move(settings)), _store(std::make_unique<DevStore>(_settings.data_file)) {
    if (_settings.seed_demo)
        _store->seed_demo(_settings.demo_email, _settings.demo_password, _settings.demo_interval_minutes);
    for (const QString& id : _settings.inactive_tasks) _store->set_task_active(id.toLongLong(), false);
    for (const QString& id : _settings.deleted_tasks) _store->delete_task(id.toLongLong());
    if (_settings.https()) {
        _tls = SSL_CTX_new(TLS_server_method());
        if (!_tls || SSL_CTX_set_min_proto_version(_tls, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(_tls, _settings.tls_cert.toLocal8Bit().constData()) != 1 ||
            SSL_CTX_use_PrivateKey_file(_tls, _settings.tls_key.toLocal8Bit().constData(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(_tls) != 1) {
            if (_tls) SSL_CTX_free(_tls);
            throw std::runtime_error("cannot set up the server (TLS certificate or key unreadable?)");
        }
    }
    HttpLimits limits;
    limits.max_body_bytes = _settings.max_upload_bytes;
    limits.workers = _settings.workers;
    _http = std::make_unique<HttpServer>(
        limits, [this](const HttpRequest& req, HttpResponse& res) { _handle(req, res); },
        [](const HttpRequest& req, const HttpResponse& res) {
            // Method, path and status only: bodies carry passwords and headers carry tokens.
            log_line(QString("%1 %2 -> %3")
                         .arg(req.method.empty() ? QString("-") : printable(req.method),
                              req.path.empty() ? QString("-") : printable(req.path),
                              res.unanswered ? QString("no reply") : QString::number(res.status)));
        },
        _tls);
    // Password checks (a key derivation each) take the slow lane.
    _http->set_slow_lane([](const HttpRequest& req) {
        return req.method == "POST" && (req.path == "/api/auth/signin/desktop" ||
                                        req.path == "/api/auth/change-password" || req.path == "/signin");
    });
}

DevServer::~DevServer() {
    stop();
    _http.reset();
    if (_tls) SSL_CTX_free(_tls);
}

QString DevServer::origin() const {
    return QString("%1://%2:%3").arg(_settings.https() ? "https" : "http", _settings.host).arg(_port);
}

int DevServer::start() {
    _port = _http->bind(_settings.host.toStdString(), _settings.port);
    _thread = std::thread([this] { _http->run(); });
    return _port;
}

void DevServer::request_stop() {
    {
        std::lock_guard<std::mutex> lock(_faults_mutex);
        _stopping = true;
    }
    _faults_cv.notify_all();
    if (_http) _http->stop();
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

void DevServer::_pause(int ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!_http->stopping() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
}

bool DevServer::_host_allowed(const std::string& host_header) const {
    // Only the address the service was started on (a page elsewhere must not reach it through a
    // name that resolves to this machine).
    const QString host = QString::fromStdString(host_header).toLower();
    const QString port = QString::number(_port);
    const QString bound = _settings.host.toLower();
    QStringList names{bound.contains(':') ? "[" + bound + "]" : bound};
    if (bound == "127.0.0.1" || bound == "::1") names << "localhost";
    for (const QString& name : names)
        if (host == name + ":" + port || ((_settings.https() ? port == "443" : port == "80") && host == name))
            return true;
    if (bound == "0.0.0.0" || bound == "::") {
        // Every address of the machine: any address literal, never a name.
        const QString name = host.left(host.lastIndexOf(':'));
        static const QRegularExpression literal(R"(^(\d{1,3}(\.\d{1,3}){3}|\[[0-9a-f:.]+\]|localhost)$)");
        return host.endsWith(":" + port) && literal.match(name).hasMatch();
    }
    return false;
}

void DevServer::set_unreachable(const QStringList& path_prefixes) {
    std::lock_guard<std::mutex> lock(_faults_mutex);
    _unreachable = path_prefixes;
}

void DevServer::set_silent(const QStringList& path_prefixes) {
    {
        std::lock_guard<std::mutex> lock(_faults_mutex);
        _silent = path_prefixes;
    }
    _faults_cv.notify_all();
}

bool DevServer::_held_silent(const std::string& path) {
    const QString p = QString::fromStdString(path);
    const auto named = [&] {
        return std::any_of(_silent.begin(), _silent.end(), [&](const QString& prefix) { return p.startsWith(prefix); });
    };
    std::unique_lock<std::mutex> lock(_faults_mutex);
    if (!named()) return false;
    _faults_cv.wait(lock, [&] { return _stopping || !named(); });
    return true;
}

void DevServer::set_upload_refusal(std::optional<UploadRefusal> refusal) {
    std::lock_guard<std::mutex> lock(_faults_mutex);
    _upload_refusal = std::move(refusal);
}

bool DevServer::_unreachable_path(const std::string& path) {
    const QString p = QString::fromStdString(path);
    std::lock_guard<std::mutex> lock(_faults_mutex);
    return std::any_of(_unreachable.begin(), _unreachable.end(),
                       [&](const QString& prefix) { return p.startsWith(prefix); });
}

bool DevServer::_faulted(HttpResponse& res) {
    if (_settings.delay_ms > 0) _pause(_settings.delay_ms);
    if (_roll(_settings.fail_rate)) {
        reply(res, 500, failure("Injected server failure"));
        return true;
    }
    if (_roll(_settings.drop_rate)) {
        // Headers promise a body that never comes: the connection closes under the client.
        res.status = 200;
        res.set_header("Content-Type", "application/json");
        res.cut_off = true;
        return true;
    }
    if (_roll(_settings.garbage_rate)) {
        res.status = 200;
        res.set("<html>this is not JSON", "application/json");
        return true;
    }
    return false;
}

std::optional<DevServer::Caller> DevServer::_authorize(const HttpRequest& req, HttpResponse& res) {
    // "Bearer <token>", the scheme in any case.
    const QString header = QString::fromStdString(req.header("authorization")).trimmed();
    const int space = header.indexOf(' ');
    const QString token = space < 0 ? QString() : header.mid(space + 1).trimmed();
    if (space < 0 || header.left(space).compare("bearer", Qt::CaseInsensitive) != 0 || token.isEmpty()) {
        reply(res, 401, failure("Missing bearer token"));
        return std::nullopt;
    }
    Caller caller;
    switch (_store->check_access(token, &caller.user, &caller.session)) {
        case DevStore::TokenState::Valid: return caller;
        case DevStore::TokenState::Expired: reply(res, 401, failure("Token expired")); return std::nullopt;
        case DevStore::TokenState::Unknown: break;
    }
    reply(res, 401, failure("Invalid token"));
    return std::nullopt;
}

bool DevServer::_same_origin(const HttpRequest& req) const {
    // A browser names the site a form was sent from: a form on another site must not sign this
    // browser in or out. Origin first, else Referer; a form that names neither is refused too.
    const QString own =
        QString("%1://%2/").arg(_settings.https() ? "https" : "http", QString::fromStdString(req.header("host")));
    const QString origin = QString::fromStdString(req.header("origin"));
    if (!origin.isEmpty()) return (origin + "/").compare(own, Qt::CaseInsensitive) == 0;
    return QString::fromStdString(req.header("referer")).startsWith(own, Qt::CaseInsensitive);
}

std::optional<qint64> DevServer::_page_user(const HttpRequest& req) {
    const QString token = cookie(req, PAGE_COOKIE);
    if (token.isEmpty()) return std::nullopt;
    return _store->page_session_user(token);
}

int DevServer::_wait_left_s(const QStringList& keys) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(_attempts_mutex);
    long long left_ms = 0;
    for (const QString& key : keys) {
        const auto it = _attempts.constFind(key);
        if (it != _attempts.constEnd() && it->blocked_until > now)
            left_ms = std::max<long long>(
                left_ms, std::chrono::duration_cast<std::chrono::milliseconds>(it->blocked_until - now).count());
    }
    return static_cast<int>((left_ms + 999) / 1000);
}

void DevServer::_failed(const QStringList& keys) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(_attempts_mutex);
    // Forget keys quiet for an hour, so that the table stays small.
    if (_attempts.size() > 10000)
        for (auto it = _attempts.begin(); it != _attempts.end();)
            it = now - it->last > std::chrono::hours(1) ? _attempts.erase(it) : std::next(it);
    for (const QString& key : keys) {
        Attempts& a = _attempts[key];
        if (now - a.last > std::chrono::hours(1)) a.failures = 0;
        a.last = now;
        if (++a.failures <= _settings.free_failures) continue;
        const int doublings = std::min(a.failures - _settings.free_failures - 1, 16);
        const long long wait_ms =
            std::min<long long>(static_cast<long long>(_settings.signin_delay_ms) << doublings, 60000);
        a.blocked_until = now + std::chrono::milliseconds(wait_ms);
    }
}

void DevServer::_succeeded(const QStringList& keys) {
    std::lock_guard<std::mutex> lock(_attempts_mutex);
    for (const QString& key : keys) _attempts.remove(key);
}

void DevServer::_handle(const HttpRequest& req, HttpResponse& res) {
    if (!_host_allowed(req.header("host"))) return reply(res, 421, failure("Unknown Host"));
    res.set_header("X-Content-Type-Options", "nosniff");
    const std::string& path = req.path;
    if (_unreachable_path(path) || _held_silent(path)) {
        res.unanswered = true;
        return;
    }
    const bool api = path.rfind("/api/", 0) == 0;
    if (!api) {
        // The page and its pictures are never shown inside another site's frame.
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; style-src 'unsafe-inline'; frame-ancestors 'none'");
    }
    if (api && path.rfind("/api/dev/", 0) != 0) {
        res.set_header("X-App-Version", _settings.app_version.toStdString());
        res.set_header("X-Force-Update", _settings.force_update ? "true" : "false");
        if (_faulted(res)) return;
    }
    try {
        const bool get = req.method == "GET", post = req.method == "POST";
        if (get && path == "/api/status")
            return reply(res, 200, {{"status", "ok"}, {"service", "ZeltMoriva substitute service"}});
        if (post && path == "/api/auth/signin/desktop") return _signin(req, res);
        if (post && path == "/api/auth/refresh") return _refresh(req, res);
        if (post && path == "/api/auth/change-password") return _change_password(req, res);
        if (get && path == "/api/tasks/me/with-time") return _tasks(req, res);
        if (post && path == "/api/timelogs/desktop") return _upload(req, res);
        if (post && path == "/api/slack/idle") return _idle(req, res);
        if (get && path == "/api/dev/stats") {
            // For tests and the developer: what the service holds (counts only), never faulted.
            const DevStore::Counts c = _store->counts();
            return reply(res, 200,
                         {{"timelogs", c.timelogs}, {"repeats", c.repeats}, {"idle_notices", c.idle_notices}});
        }
        if (get && path == "/") return _page(req, res);
        if (post && (path == "/signin" || path == "/signout") && !_same_origin(req))
            return reply(res, 403, failure("Form sent from another site"));
        if (post && path == "/signin") return _page_signin(req, res);
        if (post && path == "/signout") {
            _store->close_page_session(cookie(req, PAGE_COOKIE));
            res.status = 303;
            res.set_header("Location", "/");
            res.set_header("Set-Cookie", std::string(PAGE_COOKIE) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
            return;
        }
        static const QRegularExpression picture(R"(^/(screenshots|snapshots)/(\d{1,18})$)");
        const auto m = picture.match(QString::fromStdString(path));
        if (get && m.hasMatch()) return _picture(req, res, m.captured(1) == "snapshots", m.captured(2).toStdString());
        reply(res, 404, failure("Not found"));
    } catch (const std::exception& e) {
        log_line("internal error: " + printable(e.what()));
        reply(res, 500, failure("Internal server error"));
    }
}

void DevServer::_signin(const HttpRequest& req, HttpResponse& res) {
    const auto body = json_body(req, res);
    if (!body) return;
    const QString email = body->value("email").toString().trimmed();
    const QString password = body->value("password").toString();
    if (email.isEmpty() || password.isEmpty()) return reply(res, 400, failure("Email and password are required"));
    static const QRegularExpression shape(R"(^[^@\s]+@[^@\s]+\.[^@\s]+$)");
    if (!shape.match(email).hasMatch()) return reply(res, 422, failure("Invalid email format"));
    const QStringList keys{"account:" + email.toLower(), "address:" + QString::fromStdString(req.peer)};
    if (const int wait = _wait_left_s(keys)) {
        res.set_header("Retry-After", std::to_string(wait));
        return reply(res, 429, failure(QString("Too many sign-in attempts; try again in %1 s").arg(wait)));
    }
    const auto user = _store->user_by_email(email);
    // An unknown e-mail costs the same key derivation as a wrong password.
    const bool ok = user ? _store->check_password(*user, password) : (_store->spend_password_check(password), false);
    if (!ok) {
        _failed(keys);
        return reply(res, 401, failure("Invalid email or password"));
    }
    _succeeded(keys);
    if (!_store->user_active(*user)) return reply(res, 404, failure("User profile not found"));
    const auto tokens = _store->issue_tokens(*user, _settings.access_ttl_s, _settings.refresh_ttl_s);
    res.set_header("X-Force-Reinitialize-DB", _settings.force_reinitialize_db ? "true" : "false");
    reply(res, 200,
          {{"success", true},
           {"token", QJsonObject{{"token", tokens.access}, {"expires_in", _settings.access_ttl_s}}},
           {"refresh_token", tokens.refresh},
           {"user", _store->profile(*user)}});
}

void DevServer::_refresh(const HttpRequest& req, HttpResponse& res) {
    const auto body = json_body(req, res);
    if (!body) return;
    const QString refresh = body->value("refresh_token").toString();
    if (refresh.isEmpty()) return reply(res, 400, failure("refresh_token is required"));
    // The refresh token is used up: the reply carries the next one, and the access tokens handed
    // out before stop working.
    const auto tokens = _store->refresh(refresh, _settings.access_ttl_s);
    if (!tokens) return reply(res, 401, failure("Invalid or expired refresh token"));
    reply(res, 200,
          {{"success", true},
           {"access_token", tokens->access},
           {"expires_in", _settings.access_ttl_s},
           {"refresh_token", tokens->refresh}});
}

void DevServer::_change_password(const HttpRequest& req, HttpResponse& res) {
    const auto caller = _authorize(req, res);
    if (!caller) return;
    const auto body = json_body(req, res);
    if (!body) return;
    if (!body->value("current_password").isString() || !body->value("new_password").isString())
        return reply(res, 400, failure("current_password and new_password are required"));
    const QString current = body->value("current_password").toString();
    const QString next = body->value("new_password").toString();
    // The current password is guessed no faster here than at sign-in.
    const QStringList keys{"account:" + _store->user_email(caller->user).toLower(),
                           "address:" + QString::fromStdString(req.peer)};
    if (const int wait = _wait_left_s(keys)) {
        res.set_header("Retry-After", std::to_string(wait));
        return reply(res, 429, failure(QString("Too many attempts; try again in %1 s").arg(wait)));
    }
    if (!_store->check_password(caller->user, current)) {
        _failed(keys);
        return reply(res, 200, failure("Current password is incorrect"));
    }
    _succeeded(keys);
    if (next.toUcs4().size() < 8) return reply(res, 200, failure("New password must be at least 8 characters long"));
    if (next == current) return reply(res, 200, failure("New password must be different from the current password"));
    _store->set_password(caller->user, next, caller->session);
    reply(res, 200, {{"success", true}, {"message", "Password changed successfully"}});
}

void DevServer::_tasks(const HttpRequest& req, HttpResponse& res) {
    const auto caller = _authorize(req, res);
    if (!caller) return;
    if (!req.has_param("start_at") || !req.has_param("end_at"))
        return reply(res, 400, failure("start_at and end_at are required"));
    const auto start = parse_iso_epoch(QString::fromStdString(req.param("start_at")));
    const auto end = parse_iso_epoch(QString::fromStdString(req.param("end_at")));
    if (!start || !end || *end < *start)
        return reply(res, 400, failure("start_at and end_at must be ISO 8601 date-times with an offset, start first"));
    if (req.has_param("user_id") && QString::fromStdString(req.param("user_id")).toLongLong() != caller->user)
        return reply(res, 403, failure("user_id does not match the signed-in user"));
    reply(
        res, 200,
        {{"success", true}, {"response", QJsonObject{{"data", _store->tasks_with_time(caller->user, *start, *end)}}}});
}

void DevServer::_upload(const HttpRequest& req, HttpResponse& res) {
    const auto caller = _authorize(req, res);
    if (!caller) return;
    const auto refuse = [&](int status, const QString& error) {
        reply(res, status,
              {{"success", false},
               {"error", error},
               {"message", error},
               {"should_logout", false},
               {"should_close_app", false}});
    };
    const std::string content_type = req.header("content-type");
    if (media_type(content_type) != "multipart/form-data")
        return refuse(415, "Content-Type must be multipart/form-data");
    std::vector<FormPart> parts;
    if (!parse_multipart(content_type, req.body, parts)) return refuse(400, "Malformed multipart body");
    const auto part = [&](const char* name) -> const FormPart* {
        for (const FormPart& p : parts)
            if (p.name == name) return &p;
        return nullptr;
    };
    const auto text = [&](const char* name) {
        const FormPart* p = part(name);
        return p ? QString::fromUtf8(p->content.data(), static_cast<int>(p->content.size())) : QString();
    };
    TimeLog log;
    bool ok = false;
    log.task_id = text("taskId").toLongLong(&ok);
    log.start = text("start");
    log.end = text("end");
    const auto start = parse_iso_epoch(log.start);
    const auto end = parse_iso_epoch(log.end);
    if (!ok) return refuse(400, "taskId is required and must be a number");
    if (!start || !end) return refuse(400, "start and end must be ISO 8601 date-times with an offset");
    if (*end < *start) return refuse(400, "end is before start");
    if (*end - *start > LONGEST_TIMELOG_S) return refuse(400, "A time log is at most 24 hours long");
    // Pictures: an empty part is no picture; anything else must be a JPEG. The bytes stay in the
    // request body (no copy) until the store has written them.
    for (const auto& [name, bytes, file_name] :
         {std::tuple<const char*, QByteArray*, QString*>{"screenshotFile", &log.screenshot, &log.screenshot_name},
          {"snapshotFile", &log.snapshot, &log.snapshot_name}}) {
        const FormPart* p = part(name);
        if (!p || p->content.empty()) continue;
        if (!is_jpeg(p->content)) return refuse(415, QString("%1 must be a JPEG image").arg(name));
        *bytes = QByteArray::fromRawData(p->content.data(), static_cast<int>(p->content.size()));
        *file_name = QString::fromStdString(p->filename);
    }
    std::optional<UploadRefusal> refusal;
    {
        std::lock_guard<std::mutex> lock(_faults_mutex);
        refusal = _upload_refusal;
    }
    if (refusal) {
        if (!refusal->retry_after.isEmpty()) res.set_header("Retry-After", refusal->retry_after.toStdString());
        return reply(res, refusal->status,
                     {{"success", false},
                      {"error", refusal->message},
                      {"message", refusal->message},
                      {"should_logout", refusal->should_logout},
                      {"should_close_app", refusal->should_close_app}});
    }
    switch (_store->task_state(caller->user, log.task_id)) {
        case DevStore::TaskState::Missing: return refuse(404, "Task does not exist");
        case DevStore::TaskState::Inactive: return refuse(200, "Task not active");
        case DevStore::TaskState::Active: break;
    }
    log.start_epoch = *start;
    log.end_epoch = *end;
    for (const FormPart& p : parts)
        if (!p.has_filename)
            log.fields.insert(QString::fromStdString(p.name),
                              QString::fromUtf8(p.content.data(), static_cast<int>(p.content.size())));
    const DevStore::Added added = _store->add_timelog(caller->user, log);
    if (added.repeat)
        log_line(
            QString("repeated upload: time log %1 (user %2, task %3, %4 to %5) was stored before; answered with it")
                .arg(added.id)
                .arg(caller->user)
                .arg(log.task_id)
                .arg(printable(log.start.toStdString()), printable(log.end.toStdString())));
    reply(res, 200,
          {{"success", true},
           {"data", QJsonObject{{"id", added.id},
                                {"screenshot_url", added.has_screenshot ? QJsonValue(origin() + "/screenshots/" +
                                                                                     QString::number(added.id))
                                                                        : QJsonValue()}}},
           {"message", "Timelog created successfully"}});
}

void DevServer::_idle(const HttpRequest& req, HttpResponse& res) {
    const auto caller = _authorize(req, res);
    if (!caller) return;
    const auto body = json_body(req, res);
    if (!body) return;
    for (const char* key :
         {"user_id", "user_name", "task_id", "project_id", "task_name", "project_name", "slack_id", "idle_duration"})
        if (!body->contains(key)) return reply(res, 400, failure(QString("Missing key: %1").arg(key)));
    qint64 user_id = 0;
    if (!strict_integer(body->value("user_id"), &user_id) || user_id != caller->user)
        return reply(res, 403, failure("user_id does not match the signed-in user"));
    _store->add_idle_notice(caller->user, *body);
    reply(res, 200, {{"success", true}, {"message", "Slack notification sent successfully"}});
}

void DevServer::_page(const HttpRequest& req, HttpResponse& res) {
    res.set_header("Cache-Control", "no-store");
    const auto user = _page_user(req);
    if (!user) return res.set(render_signin_form(QString()).toStdString(), "text/html; charset=utf-8");
    bool ok = false;
    const int page = QString::fromStdString(req.param("page")).toInt(&ok);
    // The day shown: today on this machine's clock, or the one asked for.
    std::optional<QDate> day = QDate::currentDate();
    if (req.has_param("day") && !(day = parse_day(QString::fromStdString(req.param("day"))))) {
        res.status = 400;
        return res.set(render_bad_day().toStdString(), "text/html; charset=utf-8");
    }
    res.set(render_page(*_store, *user, *day, ok && page > 0 ? std::min(page, 1000000) : 0, _settings.page_rows)
                .toStdString(),
            "text/html; charset=utf-8");
}

void DevServer::_page_signin(const HttpRequest& req, HttpResponse& res) {
    res.set_header("Cache-Control", "no-store");
    if (media_type(req.header("content-type")) != "application/x-www-form-urlencoded")
        return reply(res, 415, failure("Content-Type must be application/x-www-form-urlencoded"));
    std::multimap<std::string, std::string> form;
    parse_query(req.body, form);
    const auto value = [&](const char* name) {
        const auto it = form.find(name);
        return it == form.end() ? QString() : QString::fromStdString(it->second);
    };
    const QString email = value("email").trimmed();
    const QString password = value("password");
    const QStringList keys{"account:" + email.toLower(), "address:" + QString::fromStdString(req.peer)};
    if (const int wait = _wait_left_s(keys)) {
        res.status = 429;
        res.set_header("Retry-After", std::to_string(wait));
        return res.set(
            render_signin_form(QString("Too many sign-in attempts; try again in %1 s.").arg(wait)).toStdString(),
            "text/html; charset=utf-8");
    }
    const auto user = email.isEmpty() ? std::nullopt : _store->user_by_email(email);
    const bool ok = user ? _store->check_password(*user, password) : (_store->spend_password_check(password), false);
    if (!ok || !_store->user_active(*user)) {
        if (!ok) _failed(keys);
        res.status = 401;
        return res.set(render_signin_form("Invalid email or password.").toStdString(), "text/html; charset=utf-8");
    }
    _succeeded(keys);
    const QString token = _store->open_page_session(*user, PAGE_SESSION_TTL_S);
    res.status = 303;
    res.set_header("Location", "/");
    res.set_header("Set-Cookie", QString("%1=%2; Path=/; Max-Age=%3; HttpOnly; SameSite=Strict%4")
                                     .arg(PAGE_COOKIE, token)
                                     .arg(PAGE_SESSION_TTL_S)
                                     .arg(_settings.https() ? "; Secure" : "")
                                     .toStdString());
}

void DevServer::_picture(const HttpRequest& req, HttpResponse& res, bool snapshot, const std::string& id) {
    // Only the owner's pictures: through the page's session, or the owner's bearer token.
    std::optional<qint64> owner = _page_user(req);
    if (!owner && req.has_header("authorization")) {
        HttpResponse ignored;
        if (const auto caller = _authorize(req, ignored)) owner = caller->user;
    }
    const QByteArray bytes = owner ? _store->picture(std::stoll(id), snapshot, *owner) : QByteArray();
    if (bytes.isNull()) return reply(res, 404, failure("Picture not found"));
    res.set_header("Cache-Control", "private, no-store");
    res.set(bytes.toStdString(), "image/jpeg");
}

}  // namespace devserver
