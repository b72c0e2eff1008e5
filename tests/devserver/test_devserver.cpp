// The substitute service through plain HTTP(S) on loopback.
#include "dev_server.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

using devserver::DevServer;
using devserver::Settings;

namespace {

QJsonObject json(const httplib::Result& r) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
}

// A plain socket on loopback, for requests no well-behaved client sends.
struct RawConnection {
    int fd = -1;
    explicit RawConnection(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~RawConnection() { ::close(fd); }
    bool send(const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // What arrives until the server closes or stays silent for timeout_ms.
    std::string receive(int timeout_ms = 3000) {
        std::string out;
        char buf[4096];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            // A whole reply (head and its Content-Length of body) is enough.
            const size_t head_end = out.find("\r\n\r\n");
            const size_t length_at = out.find("Content-Length: ");
            if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end &&
                out.size() >= head_end + 4 + std::stoul(out.substr(length_at + 16)))
                break;
        }
        return out;
    }
    // True when the server has closed the connection within timeout_ms.
    bool closed_within(int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        char c;
        return ::poll(&p, 1, timeout_ms) == 1 && ::recv(fd, &c, 1, MSG_PEEK) <= 0;
    }
};

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

class DevServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    DevServer& serve(Settings s = {}) {
        s.port = 0;
        s.data_file = dir.filePath("service.db");
        server = std::make_unique<DevServer>(s);
        server->start();
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(10, 0);
        return *server;
    }

    httplib::Result post_json(const std::string& path, const QJsonObject& body, const std::string& token = {}) {
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        return client->Post(("/api" + path).c_str(), headers, QJsonDocument(body).toJson().toStdString(),
                            "application/json");
    }

    QJsonObject sign_in(const QString& password = Settings().demo_password) {
        auto r = post_json("/auth/signin/desktop", {{"email", Settings().demo_email}, {"password", password}});
        EXPECT_EQ(r->status, 200);
        return json(r);
    }
    std::string access(const QJsonObject& signin) {
        return signin["token"].toObject()["token"].toString().toStdString();
    }

    httplib::Result upload(const std::string& token, httplib::MultipartFormDataItems items) {
        return client->Post("/api/timelogs/desktop", {{"Authorization", "Bearer " + token}}, items);
    }

    // Signs in on the page; the cookie header to send, or empty.
    std::string page_cookie(const QString& email = Settings().demo_email,
                            const QString& password = Settings().demo_password) {
        const std::string form = "email=" + QUrl::toPercentEncoding(email).toStdString() +
                                 "&password=" + QUrl::toPercentEncoding(password).toStdString();
        auto r = client->Post("/signin", {{"Origin", server->origin().toStdString()}}, form,
                              "application/x-www-form-urlencoded");
        if (!r || r->status != 303) return {};
        const std::string set = r->get_header_value("Set-Cookie");
        return set.substr(0, set.find(';'));
    }
    httplib::Result page(const std::string& cookie, const std::string& path = "/") {
        return client->Get(path.c_str(), {{"Cookie", cookie}});
    }

    QTemporaryDir dir;
    std::unique_ptr<DevServer> server;
    std::unique_ptr<httplib::Client> client;
};

httplib::MultipartFormDataItems timelog_form(const std::string& task, const std::string& start,
                                             const std::string& end) {
    return {{"taskId", task, "", ""},         {"start", start, "", ""},           {"end", end, "", ""},
            {"systemActivity", "40", "", ""}, {"keyboardActivity", "12", "", ""}, {"mouseActivity", "30", "", ""},
            {"is_manual", "0", "", ""},       {"desktopToken", "00ff", "", ""},   {"day", "2026-03-02", "", ""},
            {"deviceOS", "Linux", "", ""},    {"appVersion", "3.3", "", ""}};
}

}  // namespace

TEST_F(DevServerTest, StatusCarriesTheVersionHeaders) {
    Settings s;
    s.app_version = "3.4";
    s.force_update = true;
    serve(s);
    auto r = client->Get("/api/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("X-App-Version"), "3.4");
    EXPECT_EQ(r->get_header_value("X-Force-Update"), "true");
}

TEST_F(DevServerTest, SignInOutcomes) {
    Settings s;
    s.force_reinitialize_db = true;
    serve(s);
    const qint64 gone = server->store().add_user("gone@example.com", "password-1", {{"active", 0}});
    ASSERT_GT(gone, 0);
    struct Case {
        QJsonObject body;
        int status;
        const char* error;
    } cases[] = {
        {{{"email", s.demo_email}, {"password", "wrong"}}, 401, "Invalid email or password"},
        {{{"email", "nobody@example.com"}, {"password", "x"}}, 401, "Invalid email or password"},
        {{{"email", "not-an-email"}, {"password", "x"}}, 422, "Invalid email format"},
        {{{"email", s.demo_email}}, 400, "Email and password are required"},
        {{{"email", "gone@example.com"}, {"password", "password-1"}}, 404, "User profile not found"},
    };
    for (const Case& c : cases) {
        auto r = post_json("/auth/signin/desktop", c.body);
        EXPECT_EQ(r->status, c.status) << c.error;
        EXPECT_EQ(json(r)["error"].toString(), c.error);
    }
    EXPECT_EQ(client->Post("/api/auth/signin/desktop", "{\"email\": ", "application/json")->status, 400);
    EXPECT_EQ(client->Post("/api/auth/signin/desktop", "email=a", "application/x-www-form-urlencoded")->status, 415);

    auto r = post_json("/auth/signin/desktop", {{"email", s.demo_email.toUpper()}, {"password", s.demo_password}});
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("X-Force-Reinitialize-DB"), "true");
    const QJsonObject body = json(r);
    EXPECT_EQ(body["token"].toObject()["token"].toString().size(), 64);
    EXPECT_FALSE(body["refresh_token"].toString().isEmpty());
    const QJsonObject user = body["user"].toObject();
    for (const char* key : {"id", "email", "full_name", "name", "avatar", "change_password", "timezone",
                            "screenshots_interval", "screenshots_active", "idle_detection", "idle_detection_duration",
                            "idle_force_stop_timeout", "idle_limit", "slack_id"})
        EXPECT_TRUE(user.contains(key)) << key;
    // The file keeps no clear password and no clear token.
    const QByteArray file = zmtest::read_file(dir.filePath("service.db"));
    EXPECT_FALSE(file.contains(s.demo_password.toUtf8()));
    EXPECT_FALSE(file.contains(body["refresh_token"].toString().toUtf8()));
}

TEST_F(DevServerTest, TheDemoIntervalMayBeAFractionOfAMinute) {
    Settings s;
    s.demo_interval_minutes = 0.05;
    serve(s);
    EXPECT_EQ(sign_in()["user"].toObject()["screenshots_interval"].toDouble(), 0.05);
    server->stop();
    s.demo_interval_minutes = 2;  // a later start with another setting changes the account
    serve(s);
    EXPECT_EQ(sign_in()["user"].toObject()["screenshots_interval"].toDouble(), 2.0);
}

TEST_F(DevServerTest, ExpiredAccessTokenIsRefreshed) {
    Settings s;
    s.access_ttl_s = 1;
    serve(s);
    const QJsonObject signin = sign_in();
    const std::string old_token = access(signin);
    const auto tasks = [&](const std::string& token) {
        return client->Get(
            "/api/tasks/me/with-time?start_at=2026-03-02T00:00:00%2B00:00&end_at=2026-03-02T23:59:59.999999%2B00:00",
            {{"Authorization", "Bearer " + token}});
    };
    EXPECT_EQ(tasks(old_token)->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    auto expired = tasks(old_token);
    EXPECT_EQ(expired->status, 401);
    EXPECT_EQ(json(expired)["error"].toString(), "Token expired");
    EXPECT_EQ(tasks("not-a-token")->status, 401);
    EXPECT_EQ(client->Get("/api/tasks/me/with-time")->status, 401);

    auto refreshed = post_json("/auth/refresh", {{"refresh_token", signin["refresh_token"]}}, old_token);
    ASSERT_EQ(refreshed->status, 200);
    EXPECT_EQ(tasks(json(refreshed)["access_token"].toString().toStdString())->status, 200);
    EXPECT_EQ(post_json("/auth/refresh", {{"refresh_token", "bogus"}})->status, 401);
}

TEST_F(DevServerTest, ChangePasswordChangesTheStoredHash) {
    serve();
    const std::string token = access(sign_in());
    const QString current = Settings().demo_password;
    struct Case {
        QString current, next;
        const char* error;
    } refusals[] = {
        {"wrong-one", "another-password", "Current password is incorrect"},
        {current, "short", "New password must be at least 8 characters long"},
        {current, current, "New password must be different from the current password"},
    };
    for (const Case& c : refusals) {
        auto r = post_json("/auth/change-password", {{"current_password", c.current}, {"new_password", c.next}}, token);
        EXPECT_EQ(r->status, 200);
        EXPECT_FALSE(json(r)["success"].toBool());
        EXPECT_EQ(json(r)["error"].toString(), c.error);
    }
    EXPECT_EQ(post_json("/auth/change-password", {{"current_password", current}}, token)->status, 400);
    auto ok =
        post_json("/auth/change-password", {{"current_password", current}, {"new_password", "a-new-password"}}, token);
    EXPECT_TRUE(json(ok)["success"].toBool());
    EXPECT_EQ(json(ok)["message"].toString(), "Password changed successfully");
    EXPECT_EQ(post_json("/auth/signin/desktop", {{"email", Settings().demo_email}, {"password", current}})->status,
              401);
    sign_in("a-new-password");
}

TEST_F(DevServerTest, UploadsAreStoredWithEveryFieldAndCountTowardsTheDayWindow) {
    serve();
    const std::string token = access(sign_in());
    // With a screenshot: stored with every text part and the picture's bytes.
    std::string jpeg("\xff\xd8\xff\xe0 fake jpeg \x00\x01 bytes", 24);
    auto items = timelog_form("1", "2026-03-02T09:00:00+01:00", "2026-03-02T09:01:00+01:00");
    items.push_back({"screenshotFile", jpeg, "screenshot_5.jpg", "image/jpeg"});
    auto r = upload(token, items);
    ASSERT_EQ(r->status, 200) << r->body;
    const QJsonObject data = json(r)["data"].toObject();
    EXPECT_EQ(json(r)["message"].toString(), "Timelog created successfully");
    EXPECT_TRUE(data["screenshot_url"].toString().endsWith("/screenshots/" + QString::number(data["id"].toInt())));
    auto picture = client->Get(("/screenshots/" + std::to_string(data["id"].toInt())).c_str(),
                               {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(picture->body, jpeg);
    EXPECT_EQ(picture->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(picture->get_header_value("X-Content-Type-Options"), "nosniff");

    // Without a file, and with an empty text part: still stored.
    auto plain = timelog_form("2", "2026-03-02T23:30:00+00:00", "2026-03-02T23:31:30+00:00");
    plain.push_back({"userEmail", "", "", ""});
    ASSERT_EQ(upload(token, plain)->status, 200);

    const QList<QVariantMap> logs = server->store().timelogs();
    ASSERT_EQ(logs.size(), 2);
    const QVariantMap fields = logs[1].value("fields").toMap();
    for (const char* key : {"taskId", "start", "end", "systemActivity", "keyboardActivity", "mouseActivity",
                            "is_manual", "desktopToken", "day", "deviceOS", "appVersion"})
        EXPECT_TRUE(fields.contains(key)) << key;
    EXPECT_EQ(fields.value("keyboardActivity").toString(), "12");
    EXPECT_EQ(logs[1].value("screenshot_name").toString(), "screenshot_5.jpg");
    EXPECT_EQ(logs[0].value("fields").toMap().value("userEmail").toString(), "");
    EXPECT_EQ(logs[0].value("duration").toInt(), 90);

    // Task 1's minute falls on 2 March in UTC+1 and UTC; task 2's 23:30 UTC is 3 March in UTC+1.
    const auto spent = [&](const char* start, const char* end) {
        auto t = client->Get(QString("/api/tasks/me/with-time?start_at=%1&end_at=%2")
                                 .arg(QString(start).replace("+", "%2B"), QString(end).replace("+", "%2B"))
                                 .toStdString()
                                 .c_str(),
                             {{"Authorization", "Bearer " + token}});
        QMap<int, int> out;
        for (const auto& v : json(t)["response"].toObject()["data"].toArray())
            out[v.toObject()["id"].toInt()] = v.toObject()["total_spent_time"].toInt();
        return out;
    };
    QMap<int, int> plus_one = spent("2026-03-02T00:00:00+01:00", "2026-03-02T23:59:59.999999+01:00");
    EXPECT_EQ(plus_one.value(1), 60);
    EXPECT_EQ(plus_one.value(2), 0);
    QMap<int, int> utc = spent("2026-03-02T00:00:00+00:00", "2026-03-02T23:59:59.999999+00:00");
    EXPECT_EQ(utc.value(1), 60);
    EXPECT_EQ(utc.value(2), 90);

    // The page shows both, newest first, with the thumbnail linking the full picture.
    const std::string page = this->page(page_cookie())->body;
    EXPECT_NE(page.find("Landing page layout"), std::string::npos);
    EXPECT_NE(page.find("<a href=\"/screenshots/1\"><img class=\"thumb\" src=\"/screenshots/1\""), std::string::npos);
    EXPECT_LT(page.find("Accessibility review"), page.find("Landing page layout"));
}

TEST_F(DevServerTest, ARepeatedUploadIsAnsweredWithTheFirstTimeLogAndCounted) {
    serve();
    const std::string token = access(sign_in());
    auto items = timelog_form("1", "2026-03-02T09:00:00+01:00", "2026-03-02T09:01:00+01:00");
    items.push_back({"screenshotFile", std::string("\xff\xd8\xff\xe0 first", 10), "screenshot_1.jpg", "image/jpeg"});
    auto first = upload(token, items);
    ASSERT_EQ(first->status, 200);
    // The same interval again (a sync pass after a lost reply), and once more without its picture.
    auto again = upload(token, items);
    auto bare = upload(token, timelog_form("1", "2026-03-02T09:00:00+01:00", "2026-03-02T09:01:00+01:00"));
    for (const httplib::Result* r : {&again, &bare}) {
        ASSERT_TRUE(*r);
        ASSERT_EQ((*r)->status, 200);
        EXPECT_TRUE(json(*r)["success"].toBool());
        EXPECT_EQ(json(*r)["data"].toObject(), json(first)["data"].toObject());
    }
    // Another interval of the same task is a time log of its own.
    ASSERT_EQ(upload(token, timelog_form("1", "2026-03-02T09:01:00+01:00", "2026-03-02T09:02:00+01:00"))->status, 200);

    auto stats = client->Get("/api/dev/stats");
    ASSERT_EQ(stats->status, 200);
    EXPECT_EQ(json(stats)["timelogs"].toInt(), 2);
    EXPECT_EQ(json(stats)["repeats"].toInt(), 2);
    EXPECT_NE(page(page_cookie())->body.find("2 repeated uploads"), std::string::npos);
}

TEST_F(DevServerTest, UploadRefusals) {
    Settings s;
    s.max_upload_bytes = 64 * 1024;
    serve(s);
    server->store().set_task_active(3, false);
    server->store().delete_task(4);
    const std::string token = access(sign_in());
    struct Case {
        httplib::MultipartFormDataItems items;
        int status;
        const char* error;
    } cases[] = {
        {timelog_form("3", "2026-03-02T09:00:00+00:00", "2026-03-02T09:01:00+00:00"), 200, "Task not active"},
        {timelog_form("4", "2026-03-02T09:00:00+00:00", "2026-03-02T09:01:00+00:00"), 404, "Task does not exist"},
        {timelog_form("x", "2026-03-02T09:00:00+00:00", "2026-03-02T09:01:00+00:00"), 400,
         "taskId is required and must be a number"},
        {timelog_form("1", "yesterday", "2026-03-02T09:01:00+00:00"), 400,
         "start and end must be ISO 8601 date-times with an offset"},
        {timelog_form("1", "2026-03-02T09:02:00+00:00", "2026-03-02T09:01:00+00:00"), 400, "end is before start"},
    };
    for (const Case& c : cases) {
        auto r = upload(token, c.items);
        EXPECT_EQ(r->status, c.status) << c.error;
        EXPECT_FALSE(json(r)["success"].toBool());
        EXPECT_EQ(json(r)["error"].toString(), c.error);
        EXPECT_TRUE(json(r).contains("should_logout"));
    }
    auto big = timelog_form("1", "2026-03-02T09:00:00+00:00", "2026-03-02T09:01:00+00:00");
    big.push_back({"screenshotFile", std::string(128 * 1024, 'x'), "s.jpg", "image/jpeg"});
    EXPECT_EQ(upload(token, big)->status, 413);
    EXPECT_EQ(
        client->Post("/api/timelogs/desktop", {{"Authorization", "Bearer " + token}}, "{}", "application/json")->status,
        415);
    EXPECT_TRUE(server->store().timelogs().isEmpty());
}

TEST_F(DevServerTest, IdleNotices) {
    serve();
    const std::string token = access(sign_in());
    const QJsonObject body{{"user_id", 1},
                           {"user_name", "Dana Demo"},
                           {"task_id", 1},
                           {"project_id", 1},
                           {"task_name", "Landing"},
                           {"project_name", "Website"},
                           {"slack_id", QJsonValue()},
                           {"idle_duration", 120}};
    auto r = post_json("/slack/idle", body, token);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json(r)["message"].toString(), "Slack notification sent successfully");
    QJsonObject missing = body;
    missing.remove("idle_duration");
    EXPECT_EQ(json(post_json("/slack/idle", missing, token))["error"].toString(), "Missing key: idle_duration");
    ASSERT_EQ(server->store().idle_notices().size(), 1);
    EXPECT_EQ(server->store().idle_notices()[0].value("body").toMap().value("idle_duration").toInt(), 120);
}

TEST_F(DevServerTest, FaultInjection) {
    using Check = void (*)(const httplib::Result& reply, long long ms);
    const struct {
        const char* name;
        void (*fault)(Settings&);
        Check check;
    } cases[] = {
        {"500s", [](Settings& s) { s.fail_rate = 1; },
         [](const httplib::Result& r, long long) { EXPECT_EQ(r->status, 500); }},
        {"garbage", [](Settings& s) { s.garbage_rate = 1; },
         [](const httplib::Result& r, long long) {
             EXPECT_EQ(r->status, 200);
             EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).isNull());
         }},
        {"drops", [](Settings& s) { s.drop_rate = 1; },
         [](const httplib::Result& r, long long) { EXPECT_FALSE(r) << "a cut-off reply must fail on the client"; }},
        {"delay", [](Settings& s) { s.delay_ms = 300; },
         [](const httplib::Result&, long long ms) { EXPECT_GE(ms, 300); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        c.fault(settings);
        serve(settings);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = client->Get("/api/status");
        c.check(r,
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
        EXPECT_EQ(client->Get("/")->status, 200) << "the page is never faulted";
        server.reset();
    }
}

TEST_F(DevServerTest, FaultsSwitchedOnAndOffWhileServing) {
    serve();
    const std::string token = access(sign_in());
    const auto form = timelog_form("1", "2026-03-02T09:00:00+00:00", "2026-03-02T09:01:00+00:00");

    // Out of reach: no reply at all on the paths named, the rest answered as before.
    server->set_unreachable({"/api/tasks/", "/api/timelogs/"});
    EXPECT_FALSE(client->Get("/api/tasks/me/with-time", {{"Authorization", "Bearer " + token}}));
    EXPECT_FALSE(upload(token, form));
    EXPECT_EQ(client->Get("/api/status")->status, 200);
    EXPECT_EQ(sign_in()["success"].toBool(), true);
    server->set_unreachable({});
    EXPECT_TRUE(client->Get("/api/tasks/me/with-time", {{"Authorization", "Bearer " + token}})) << "answered again";

    // A refusal with the flags the app acts on, until it is lifted.
    server->set_upload_refusal(DevServer::UploadRefusal{403, "Your account has been suspended", true, true});
    auto refused = upload(token, form);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(json(refused)["error"].toString(), "Your account has been suspended");
    EXPECT_TRUE(json(refused)["should_logout"].toBool());
    EXPECT_TRUE(json(refused)["should_close_app"].toBool());
    EXPECT_TRUE(server->store().timelogs().isEmpty());
    server->set_upload_refusal(std::nullopt);
    EXPECT_TRUE(json(upload(token, form))["success"].toBool());
    EXPECT_EQ(server->store().timelogs().size(), 1);
}

TEST_F(DevServerTest, HttpsWithACertificateMadeNow) {
    const QString cert = dir.filePath("cert.pem"), key = dir.filePath("key.pem");
    ASSERT_EQ(QProcess::execute("openssl",
                                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                                 "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
              0);
    Settings s;
    s.tls_cert = cert;
    s.tls_key = key;
    s.port = 0;
    s.data_file = dir.filePath("service.db");
    DevServer tls(s);
    tls.start();
    EXPECT_TRUE(tls.base_url().startsWith("https://127.0.0.1:"));
    httplib::SSLClient trusting("127.0.0.1", tls.port());
    trusting.set_ca_cert_path(cert.toStdString().c_str());
    trusting.enable_server_certificate_verification(true);
    auto r = trusting.Get("/api/status");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);

    httplib::SSLClient system_trust("127.0.0.1", tls.port());
    system_trust.enable_server_certificate_verification(true);
    EXPECT_FALSE(system_trust.Get("/api/status")) << "an unknown certificate must be refused";
}

TEST(DevServerProcess, StartsLogsWithoutSecretsAndStopsOnSigterm) {
    QTemporaryDir dir;
    zmtest::ChildProcess child;
    child.start(ZELTMORIVA_DEVSERVER, {"--port", "0", "--data", dir.filePath("s.db")}, {});
    QRegularExpression listening("listening on http://127.0.0.1:(\\d+)");
    int port = 0;
    ASSERT_TRUE(zmtest::wait_until(
        [&] {
            child.drain();
            const auto m = listening.match(QString::fromUtf8(child.out()));
            if (m.hasMatch()) port = m.captured(1).toInt();
            return port > 0;
        },
        15000))
        << child.out().toStdString() << child.err().toStdString();
    EXPECT_TRUE(child.out().contains("demo account    demo@zeltmoriva.example / "));

    httplib::Client client("127.0.0.1", port);
    const QByteArray body =
        QJsonDocument(QJsonObject{{"email", Settings().demo_email}, {"password", Settings().demo_password}}).toJson();
    auto r = client.Post("/api/auth/signin/desktop", body.toStdString(), "application/json");
    ASSERT_EQ(r->status, 200);
    const QString token = json(r)["token"].toObject()["token"].toString();
    client.Get("/api/tasks/me/with-time?start_at=x", {{"Authorization", ("Bearer " + token).toStdString()}});
    const httplib::Headers bearer{{"Authorization", ("Bearer " + token).toStdString()}};
    const auto form = timelog_form("1", "2026-03-02T09:00:00+01:00", "2026-03-02T09:01:00+01:00");
    const qint64 id = json(client.Post("/api/timelogs/desktop", bearer, form))["data"].toObject()["id"].toInt();
    ASSERT_EQ(json(client.Post("/api/timelogs/desktop", bearer, form))["data"].toObject()["id"].toInt(), id);

    child.send_signal(SIGTERM);
    ASSERT_TRUE(child.wait(10000));
    EXPECT_EQ(child.exit_code(), 0);
    const QString out = QString::fromUtf8(child.out());
    EXPECT_TRUE(out.contains("POST /api/auth/signin/desktop -> 200"));
    EXPECT_TRUE(out.contains("GET /api/tasks/me/with-time -> 400"));
    EXPECT_TRUE(out.contains("devserver stopped"));
    EXPECT_TRUE(out.contains(QString("repeated upload: time log %1 (user 1, task 1, 2026-03-02T09:00:00+01:00 to "
                                     "2026-03-02T09:01:00+01:00) was stored before; answered with it")
                                 .arg(id)));
    EXPECT_FALSE(out.contains(token));
    // The password appears once: in the settings printed at start, never in a request line.
    EXPECT_EQ(out.count(Settings().demo_password), 1);
}

TEST_F(DevServerTest, HostileFramingIsRefusedBeforeTheBodyIsRead) {
    Settings s;
    s.max_upload_bytes = 64 * 1024;
    serve(s);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
    const auto chunk = [](const std::string& data) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", data.size());
        return std::string(size) + "\r\n" + data + "\r\n";
    };
    std::string many_lines;
    for (int i = 0; i < 200; ++i) many_lines += "X-Filler-" + std::to_string(i) + ": x\r\n";
    const struct {
        const char* name;
        std::string request;
        const char* status;
    } cases[] = {
        {"compressed body",
         "POST /api/status HTTP/1.1\r\n" + host + "Content-Encoding: gzip\r\nContent-Length: 4\r\n\r\nabcd",
         "HTTP/1.1 415 Unsupported Media Type"},
        {"length past the limit",
         "POST /api/timelogs/desktop HTTP/1.1\r\n" + host + "Content-Length: 1000000000\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"chunks past the limit",
         "POST /api/timelogs/desktop HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
             chunk(std::string(30000, 'x')) + chunk(std::string(30000, 'x')) + chunk(std::string(30000, 'x')),
         "HTTP/1.1 413 Payload Too Large"},
        {"too many header lines", "GET /api/status HTTP/1.1\r\n" + host + many_lines + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"huge header", "GET /api/status HTTP/1.1\r\n" + host + "X-Big: " + std::string(20000, 'y') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"negative length", "POST /api/status HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"two lengths", "POST /api/status HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 400 Bad Request"},
        {"length and chunks",
         "POST /api/status HTTP/1.1\r\n" + host + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"bare LF line ends", "GET /api/status HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\n\n",
         "HTTP/1.1 400 Bad Request"},
        {"a bare LF in the head", "GET /api/status HTTP/1.1\r\n" + host + "X-One: 1\nX-Two: 2\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"foreign host",
         "GET /api/status HTTP/1.1\r\nHost: rebound.example:" + std::to_string(server->port()) + "\r\n\r\n",
         "HTTP/1.1 421 Misdirected Request"},
        {"no host", "GET /api/status HTTP/1.1\r\n\r\n", "HTTP/1.1 421 Misdirected Request"},
        {"localhost",
         "GET /api/status HTTP/1.1\r\nConnection: close\r\nHost: localhost:" + std::to_string(server->port()) +
             "\r\n\r\n",
         "HTTP/1.1 200 OK"},
        {"chunked within the limit",
         "POST /api/auth/refresh HTTP/1.1\r\n" + host +
             "Connection: close\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunk("{\"ref") + chunk("resh_token\": \"x\"}") + "0\r\n\r\n",
         "HTTP/1.1 401 Unauthorized"},
    };
    for (const auto& c : cases) {
        RawConnection raw(server->port());
        raw.send(c.request);
        // At once: none of these waits for the head's time-out (3 s).
        const std::string reply = raw.receive(2000);
        EXPECT_EQ(status_line(reply), c.status) << c.name;
        if (std::string(c.status).find(" 200 ") == std::string::npos &&
            std::string(c.status).find(" 401 ") == std::string::npos) {
            EXPECT_NE(reply.find("\"success\":false"), std::string::npos) << c.name << ": the refusal is JSON";
        }
    }
}

TEST_F(DevServerTest, IdleAndKeptAliveConnectionsHoldNoWorker) {
    Settings s;
    s.workers = 2;
    serve(s);
    // Far more idle connections than workers, and kept-alive ones after a request each.
    RawConnection slow(server->port());
    slow.send("GET /api/status HTTP/1.1\r\nX-One: 1\r\n");
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawConnection>(server->port()));
    std::vector<std::unique_ptr<httplib::Client>> kept;
    for (int i = 0; i < 8; ++i) {
        kept.push_back(std::make_unique<httplib::Client>("127.0.0.1", server->port()));
        kept.back()->set_keep_alive(true);
        ASSERT_EQ(kept.back()->Get("/api/status")->status, 200);
    }
    httplib::Client fresh("127.0.0.1", server->port());
    fresh.set_read_timeout(1, 0);
    fresh.set_connection_timeout(1, 0);
    auto r = fresh.Get("/api/status");
    ASSERT_TRUE(r) << "a new client waits behind idle connections";
    EXPECT_EQ(r->status, 200);
    // A connection that says nothing is let go, and so is a head that never ends.
    EXPECT_TRUE(idle.front()->closed_within(4000));
    EXPECT_EQ(status_line(slow.receive(6000)), "HTTP/1.1 408 Request Timeout");
}

TEST_F(DevServerTest, RequestShapeRefusals) {
    serve();
    const std::string token = access(sign_in());
    const httplib::Headers bearer{{"Authorization", "Bearer " + token}};
    // The bearer scheme in any case; a JSON type by its name, not its prefix.
    EXPECT_EQ(client
                  ->Get("/api/tasks/me/with-time?start_at=2026-03-02T00:00:00Z&end_at=2026-03-02T23:59:59Z",
                        {{"Authorization", "bearer " + token}})
                  ->status,
              200);
    EXPECT_EQ(client->Post("/api/auth/refresh", "{\"refresh_token\": \"x\"}", "application/jsonx")->status, 415);
    EXPECT_EQ(
        client->Post("/api/auth/refresh", "{\"refresh_token\": \"x\"}", "Application/JSON; charset=utf-8")->status,
        401);
    // Pictures: an id too large for a number is simply not there.
    EXPECT_EQ(client->Get("/screenshots/99999999999999999999", bearer)->status, 404);
    EXPECT_EQ(client->Get("/screenshots/999999999999999999", bearer)->status, 404);

    const struct {
        const char* name;
        httplib::MultipartFormDataItems items;
        const char* error;
    } uploads[] = {
        {"offset out of range", timelog_form("1", "2026-03-02T09:00:00+99:99", "2026-03-02T09:01:00+00:00"),
         "start and end must be ISO 8601 date-times with an offset"},
        {"8000 years", timelog_form("1", "0001-03-02T09:00:00+00:00", "8026-03-02T09:01:00+00:00"),
         "A time log is at most 24 hours long"},
        {"not a JPEG",
         [] {
             auto f = timelog_form("1", "2026-03-02T09:00:00+00:00", "2026-03-02T09:01:00+00:00");
             f.push_back({"screenshotFile", "<html><script>alert(1)</script>", "s.jpg", "image/jpeg"});
             return f;
         }(),
         "screenshotFile must be a JPEG image"},
    };
    for (const auto& c : uploads) {
        auto r = upload(token, c.items);
        EXPECT_NE(r->status, 200) << c.name;
        EXPECT_EQ(json(r)["error"].toString(), c.error) << c.name;
    }
    auto broken =
        client->Post("/api/timelogs/desktop", bearer, "--xyz\r\nnonsense", "multipart/form-data; boundary=xyz");
    EXPECT_EQ(broken->status, 400);
    EXPECT_EQ(json(broken)["error"].toString(), "Malformed multipart body");

    // An empty picture part stores no picture and gives no URL.
    auto empty = timelog_form("1", "2026-03-02T10:00:00+00:00", "2026-03-02T10:01:00+00:00");
    empty.push_back({"screenshotFile", "", "s.jpg", "image/jpeg"});
    auto r = upload(token, empty);
    ASSERT_EQ(r->status, 200);
    EXPECT_TRUE(json(r)["data"].toObject()["screenshot_url"].isNull());
    EXPECT_FALSE(server->store().timelogs().front().value("has_screenshot").toBool());

    // The idle notice speaks for the token's user only.
    QJsonObject notice{{"user_id", 2},
                       {"user_name", "Someone"},
                       {"task_id", 1},
                       {"project_id", 1},
                       {"task_name", "Task"},
                       {"project_name", "P"},
                       {"slack_id", QJsonValue()},
                       {"idle_duration", 60}};
    EXPECT_EQ(post_json("/slack/idle", notice, token)->status, 403);
    notice["user_id"] = "1";
    EXPECT_EQ(post_json("/slack/idle", notice, token)->status, 403);
    EXPECT_TRUE(server->store().idle_notices().isEmpty());
}

TEST_F(DevServerTest, PasswordChangeEndsOtherSessionsAndDeactivationEndsAll) {
    serve();
    const QJsonObject here = sign_in(), elsewhere = sign_in();
    const auto tasks_status = [&](const std::string& token) {
        return client
            ->Get("/api/tasks/me/with-time?start_at=2026-03-02T00:00:00Z&end_at=2026-03-02T23:59:59Z",
                  {{"Authorization", "Bearer " + token}})
            ->status;
    };
    const std::string page = page_cookie();
    ASSERT_FALSE(page.empty());
    // New-password length counts characters: seven emoji are seven, not fourteen.
    const QString seven = QString::fromUtf8(
        "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
        "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
    EXPECT_EQ(json(post_json("/auth/change-password",
                             {{"current_password", Settings().demo_password}, {"new_password", seven}},
                             access(here)))["error"]
                  .toString(),
              "New password must be at least 8 characters long");
    const QString next = seven + "!";
    ASSERT_TRUE(json(post_json("/auth/change-password",
                               {{"current_password", Settings().demo_password}, {"new_password", next}},
                               access(here)))["success"]
                    .toBool());
    EXPECT_EQ(tasks_status(access(here)), 200) << "the session that changed it goes on";
    EXPECT_EQ(post_json("/auth/refresh", {{"refresh_token", here["refresh_token"]}})->status, 200);
    EXPECT_EQ(tasks_status(access(elsewhere)), 401);
    EXPECT_EQ(post_json("/auth/refresh", {{"refresh_token", elsewhere["refresh_token"]}})->status, 401);
    EXPECT_EQ(this->page(page)->body.find("Signed in as"), std::string::npos) << "the page session ended too";

    const QJsonObject fresh = sign_in(next);
    server->store().set_user_active(1, false);
    EXPECT_EQ(tasks_status(access(fresh)), 401);
    EXPECT_EQ(post_json("/auth/refresh", {{"refresh_token", fresh["refresh_token"]}})->status, 401);
}

TEST_F(DevServerTest, ExpiredTokensArePurged) {
    serve();
    const auto old = server->store().issue_tokens(1, -7200, -7200);
    const int before = server->store().token_count();
    sign_in();
    qint64 user = 0;
    EXPECT_EQ(server->store().check_access(old.access, &user), devserver::DevStore::TokenState::Unknown);
    EXPECT_EQ(server->store().token_count(), before) << "the two expired ones went, the two new ones came";
}

TEST_F(DevServerTest, FailedSignInsSlowDownPerAccountAndPerAddress) {
    Settings s;
    s.signin_delay_ms = 400;
    serve(s);
    const auto attempt = [&](const QString& email, const QString& password) {
        return post_json("/auth/signin/desktop", {{"email", email}, {"password", password}})->status;
    };
    // Three failures are free, the fourth starts a wait that even the right password meets.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt(s.demo_email, "wrong"), 401);
    auto blocked = post_json("/auth/signin/desktop", {{"email", s.demo_email}, {"password", s.demo_password}});
    EXPECT_EQ(blocked->status, 429);
    EXPECT_FALSE(blocked->get_header_value("Retry-After").empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(attempt(s.demo_email, s.demo_password), 200) << "the wait is short and success clears it";

    // One address trying many accounts (unknown ones included) meets the same wait.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt(QString("nobody%1@example.com").arg(i), "x"), 401);
    EXPECT_EQ(attempt(s.demo_email, s.demo_password), 429);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The current password of change-password is guarded the same way.
    const std::string token = access(sign_in());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(json(post_json("/auth/change-password",
                                 {{"current_password", "guess"}, {"new_password", "another-one"}}, token))["error"]
                      .toString(),
                  "Current password is incorrect");
    EXPECT_EQ(post_json("/auth/change-password",
                        {{"current_password", s.demo_password}, {"new_password", "another-one"}}, token)
                  ->status,
              429);
}

TEST_F(DevServerTest, ThePageShowsOnlyTheSignedInAccountAPageAtATime) {
    Settings s;
    s.page_rows = 2;
    serve(s);
    const qint64 other = server->store().add_user("other@example.com", "other-password");
    const qint64 other_task = server->store().add_task(other, std::nullopt, "Other's secret task");
    const std::string mine = access(sign_in());
    const std::string theirs =
        access(QJsonDocument::fromJson(
                   QByteArray::fromStdString(post_json("/auth/signin/desktop",
                                                       {{"email", "other@example.com"}, {"password", "other-password"}})
                                                 ->body))
                   .object());
    auto picture = timelog_form(std::to_string(other_task), "2026-03-02T08:00:00+00:00", "2026-03-02T08:01:00+00:00");
    picture.push_back({"screenshotFile", std::string("\xff\xd8\xff\xe0 theirs", 10), "s.jpg", "image/jpeg"});
    const int their_log = json(upload(theirs, picture))["data"].toObject()["id"].toInt();
    for (int i = 0; i < 3; ++i) {
        auto form = timelog_form("1", QString("2026-03-02T09:0%1:00+00:00").arg(i).toStdString(),
                                 QString("2026-03-02T09:0%1:30+00:00").arg(i).toStdString());
        form.push_back({"desktopToken", "%1%10 <b>", "", ""});
        ASSERT_EQ(upload(mine, form)->status, 200);
    }

    auto anonymous = client->Get("/");
    EXPECT_NE(anonymous->body.find("<form class=\"signin\""), std::string::npos);
    EXPECT_EQ(anonymous->body.find("Landing page layout"), std::string::npos);
    EXPECT_EQ(client->Get(("/screenshots/" + std::to_string(their_log)).c_str())->status, 404);
    EXPECT_TRUE(page_cookie(s.demo_email, "wrong").empty());

    auto signin =
        client->Post("/signin", {{"Referer", server->origin().toStdString() + "/"}},
                     "email=demo%40zeltmoriva.example&password=zeltmoriva-demo", "application/x-www-form-urlencoded");
    ASSERT_EQ(signin->status, 303);
    const std::string set_cookie = signin->get_header_value("Set-Cookie");
    EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));

    const std::string first = page(cookie)->body;
    EXPECT_EQ(first.find("Other's secret task"), std::string::npos);
    EXPECT_NE(first.find("2026-03-02T09:02:00+00:00"), std::string::npos);
    EXPECT_NE(first.find("2026-03-02T09:01:00+00:00"), std::string::npos);
    EXPECT_EQ(first.find("2026-03-02T09:00:00+00:00"), std::string::npos) << "the third row is on the next page";
    EXPECT_NE(first.find("href=\"/?page=1\""), std::string::npos);
    EXPECT_NE(first.find("<code>%1%10 &lt;b&gt;</code>"), std::string::npos) << "a field with %1 is shown as sent";
    EXPECT_NE(page(cookie, "/?page=1")->body.find("2026-03-02T09:00:00+00:00"), std::string::npos);
    EXPECT_EQ(page(cookie, ("/screenshots/" + std::to_string(their_log)))->status, 404);
    EXPECT_EQ(
        client->Get(("/screenshots/" + std::to_string(their_log)).c_str(), {{"Authorization", "Bearer " + theirs}})
            ->status,
        200);
}

TEST_F(DevServerTest, DataFilesAreOwnerOnly) {
    serve();
    sign_in();
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir.filePath("service.db") + suffix).toLocal8Bit().constData(), &st), 0) << suffix;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
}

namespace {

int wait_for_port(zmtest::ChildProcess& child) {
    QRegularExpression listening("listening on http://127.0.0.1:(\\d+)");
    int port = 0;
    zmtest::wait_until(
        [&] {
            child.drain();
            const auto m = listening.match(QString::fromUtf8(child.out()));
            if (m.hasMatch()) port = m.captured(1).toInt();
            return port > 0;
        },
        15000);
    return port;
}

}  // namespace

TEST(DevServerProcess, HelpAPortInUseAndTheCommandLine) {
    QTemporaryDir dir;
    zmtest::ChildProcess help;
    zmtest::run_to_end(help, ZELTMORIVA_DEVSERVER, {"--help"}, {}, 15000);
    EXPECT_EQ(help.exit_code(), 0);
    EXPECT_TRUE(help.out().contains("--max-upload-mb"));
    EXPECT_TRUE(help.err().isEmpty());

    zmtest::ChildProcess first;
    first.start(ZELTMORIVA_DEVSERVER, {"--port", "0", "--data", dir.filePath("a.db")}, {});
    const int port = wait_for_port(first);
    ASSERT_GT(port, 0);
    zmtest::ChildProcess second;
    zmtest::run_to_end(second, ZELTMORIVA_DEVSERVER, {"--port", QString::number(port), "--data", dir.filePath("b.db")},
                       {}, 15000);
    EXPECT_NE(second.exit_code(), 0);
    EXPECT_TRUE(second.err().contains("cannot bind 127.0.0.1:" + QByteArray::number(port)))
        << second.err().toStdString();

    // A password on the command line is refused (ps shows it).
    zmtest::ChildProcess argv_password;
    zmtest::run_to_end(argv_password, ZELTMORIVA_DEVSERVER, {"--port", "0", "--demo-password", "visible"}, {}, 15000);
    EXPECT_EQ(argv_password.exit_code(), 2);
    first.send_signal(SIGTERM);
    EXPECT_TRUE(first.wait(5000));
}

TEST(DevServerProcess, AChosenPasswordIsNeverPrinted) {
    QTemporaryDir dir;
    const QString chosen = "chosen-by-me-42";
    QFile file(dir.filePath("password"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(chosen.toUtf8() + "\n");
    file.close();
    const struct {
        QStringList args;
        QMap<QString, QString> env;
    } cases[] = {
        {{"--demo-password-file", dir.filePath("password")}, {}},
        {{}, {{devserver::DEMO_PASSWORD_VARIABLE, chosen}}},
    };
    for (const auto& c : cases) {
        zmtest::ChildProcess child;
        child.start(ZELTMORIVA_DEVSERVER, QStringList{"--port", "0", "--data", dir.filePath("s.db")} + c.args, c.env);
        const int port = wait_for_port(child);
        ASSERT_GT(port, 0) << child.err().toStdString();
        httplib::Client client("127.0.0.1", port);
        const QByteArray body =
            QJsonDocument(QJsonObject{{"email", Settings().demo_email}, {"password", chosen}}).toJson();
        EXPECT_EQ(client.Post("/api/auth/signin/desktop", body.toStdString(), "application/json")->status, 200);
        child.send_signal(SIGTERM);
        ASSERT_TRUE(child.wait(5000));
        EXPECT_FALSE(child.out().contains(chosen.toUtf8()));
        EXPECT_TRUE(child.out().contains("(password from "));
        QFile::remove(dir.filePath("s.db"));
    }
}

TEST(DevServerProcess, SigtermEndsItPromptlyWhileSlowClientsHoldConnections) {
    QTemporaryDir dir;
    zmtest::ChildProcess child;
    child.start(ZELTMORIVA_DEVSERVER, {"--port", "0", "--data", dir.filePath("s.db")}, {});
    const int port = wait_for_port(child);
    ASSERT_GT(port, 0);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 16; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port));
        slow.back()->send("POST /api/auth/signin/desktop HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    RawConnection body(port);
    body.send("POST /api/auth/refresh HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
    // A request path that tries to write a line of its own into the log.
    RawConnection forged(port);
    forged.send("GET /x%0aGET%20/forged%20-%3E%20200 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    forged.receive(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child.send_signal(SIGTERM);
    EXPECT_TRUE(child.wait(2000)) << "still running 2 s after SIGTERM";
    EXPECT_EQ(child.exit_code(), 0);
    const QString out = QString::fromUtf8(child.out());
    EXPECT_TRUE(out.contains("GET /x\\x0aGET /forged -> 200 -> 404")) << out.toStdString();
    EXPECT_FALSE(out.contains("\nGET /forged"));
}

TEST_F(DevServerTest, TwoHundredSlowBodiesHoldNoWorkerWhileASignInIsAnswered) {
    Settings s;
    s.workers = 4;
    serve(s);
    // Each promises a body and sends it a byte at a time, well within the pause a body may take.
    const std::string head = "POST /api/auth/refresh HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                             "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 200; ++i) {
        slow.push_back(std::make_unique<RawConnection>(server->port()));
        ASSERT_TRUE(slow.back()->send(head));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (auto& c : slow) ASSERT_TRUE(c->send("\""));

    httplib::Client fresh("127.0.0.1", server->port());
    fresh.set_connection_timeout(5, 0);
    fresh.set_read_timeout(5, 0);
    const auto started = std::chrono::steady_clock::now();
    const QByteArray body = QJsonDocument(QJsonObject{{"email", s.demo_email}, {"password", s.demo_password}}).toJson();
    auto r = fresh.Post("/api/auth/signin/desktop", body.toStdString(), "application/json");
    ASSERT_TRUE(r) << "no answer to a sign-in while 200 slow bodies arrive";
    EXPECT_EQ(r->status, 200);
    std::printf(
        "sign-in answered in %lld ms while 200 slow bodies were connected\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()));
    auto status = fresh.Get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    // The slow ones were not turned away to make room: they are still being read.
    EXPECT_EQ(server->counters().refused_busy.load(), 0);
    EXPECT_FALSE(slow.front()->closed_within(0));
    EXPECT_FALSE(slow.back()->closed_within(0));
}

TEST_F(DevServerTest, APageFormFromAnotherSiteIsRefusedAndThePageIsNeverFramed) {
    serve();
    const std::string own = server->origin().toStdString();
    const std::string form = "email=demo%40zeltmoriva.example&password=zeltmoriva-demo";
    const struct {
        const char* name;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"own origin", {{"Origin", own}}, 303},
        {"own page as referer", {{"Referer", own + "/?page=1"}}, 303},
        {"another site's origin", {{"Origin", "http://attacker.example"}}, 403},
        {"another site's origin, own referer", {{"Origin", "http://attacker.example"}, {"Referer", own + "/"}}, 403},
        {"another site's referer", {{"Referer", "http://attacker.example/" + own}}, 403},
        {"a look-alike origin", {{"Origin", own + ".attacker.example"}}, 403},
        {"an opaque origin", {{"Origin", "null"}}, 403},
        {"neither", {}, 403},
    };
    for (const auto& c : cases) {
        auto r = client->Post("/signin", c.headers, form, "application/x-www-form-urlencoded");
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        if (c.status == 403) {
            EXPECT_EQ(json(r)["error"].toString(), "Form sent from another site") << c.name;
            EXPECT_TRUE(r->get_header_value("Set-Cookie").empty()) << c.name;
        }
    }
    auto signout =
        client->Post("/signout", {{"Origin", "http://attacker.example"}}, "", "application/x-www-form-urlencoded");
    EXPECT_EQ(signout->status, 403);

    for (const std::string path : {"/", "/screenshots/1"}) {
        auto r = client->Get(path.c_str());
        EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << path;
        EXPECT_NE(r->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos)
            << path;
    }
    // A picture that is not there is refused like everything else.
    auto missing = client->Get("/screenshots/1");
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(json(missing)["success"].toBool(true));
    EXPECT_EQ(json(missing)["error"].toString(), "Picture not found");
}

TEST_F(DevServerTest, ARefreshTokenIsUsedOnceAndEndsTheAccessTokenItReplaced) {
    serve();
    const QJsonObject signin = sign_in();
    const auto tasks_status = [&](const std::string& token) {
        return client
            ->Get("/api/tasks/me/with-time?start_at=2026-03-02T00:00:00Z&end_at=2026-03-02T23:59:59Z",
                  {{"Authorization", "Bearer " + token}})
            ->status;
    };
    const auto refresh = [&](const QJsonValue& token) {
        return post_json("/auth/refresh", {{"refresh_token", token}});
    };
    const QJsonObject other = sign_in();  // another session of the same account

    auto first = refresh(signin["refresh_token"]);
    ASSERT_EQ(first->status, 200);
    const QJsonObject one = json(first);
    ASSERT_FALSE(one["refresh_token"].toString().isEmpty());
    EXPECT_NE(one["refresh_token"], signin["refresh_token"]);
    EXPECT_EQ(tasks_status(one["access_token"].toString().toStdString()), 200);
    EXPECT_EQ(tasks_status(access(signin)), 401) << "the access token the refresh replaced";
    EXPECT_EQ(refresh(signin["refresh_token"])->status, 401) << "a refresh token is used once";

    auto second = refresh(one["refresh_token"]);
    ASSERT_EQ(second->status, 200);
    EXPECT_EQ(tasks_status(json(second)["access_token"].toString().toStdString()), 200);
    EXPECT_EQ(tasks_status(one["access_token"].toString().toStdString()), 401);
    EXPECT_EQ(tasks_status(access(other)), 200) << "other sessions are left alone";
}

TEST_F(DevServerTest, AStoppedServiceLetsGoOfItsClientsAndItsPortAtOnce) {
    serve();
    const int port = server->port();
    ASSERT_EQ(client->Get("/api/status")->status, 200);  // a kept-alive connection
    RawConnection idle(port);
    RawConnection slow(port);
    slow.send("POST /api/auth/refresh HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nContent-Length: 10\r\n\r\n{");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A program started meanwhile (as tests start the app) inherits none of the service's sockets.
    zmtest::ChildProcess child;
    child.start("/bin/sleep", {"30"}, {});
    server->stop();
    EXPECT_TRUE(idle.closed_within(1000)) << "a stopped service leaves no connection hanging";
    EXPECT_TRUE(slow.closed_within(1000));
    server.reset();
    // A new service takes the same port at once.
    Settings s;
    s.port = port;
    s.data_file = dir.filePath("again.db");
    DevServer again(s);
    ASSERT_EQ(again.start(), port);
    httplib::Client fresh("127.0.0.1", port);
    auto r = fresh.Get("/api/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST(HttpCore, AFullQueueIsAnswered503AtOnce) {
    devserver::HttpLimits limits;
    limits.workers = 1;
    limits.ready_queue = 1;
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    devserver::HttpServer http(
        limits,
        [&](const devserver::HttpRequest&, devserver::HttpResponse& res) {
            std::unique_lock<std::mutex> lock(mutex);
            cv.wait(lock, [&] { return release; });
            res.set("{}", "application/json");
        },
        nullptr);
    const int port = http.bind("127.0.0.1", 0);
    std::thread serving([&] { http.run(); });
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    RawConnection held(port);  // takes the only worker and stays in the handler
    held.send(request);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RawConnection second(port), third(port);
    second.send(request);
    third.send(request);
    // One of them waits in the queue; the other finds it full and is told so without waiting.
    const std::string a = status_line(second.receive(1000)), b = status_line(third.receive(1000));
    EXPECT_TRUE((a == "HTTP/1.1 503 Service Unavailable") != (b == "HTTP/1.1 503 Service Unavailable"))
        << a << " / " << b;
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(status_line(held.receive()), "HTTP/1.1 200 OK");
    http.stop();
    serving.join();
}

// A service going down does not swallow the reply to a request it already carried out (the client
// would send it again): that request is answered and closed; one still queued closes unanswered,
// not run; an idle connection closes at once.
TEST(HttpCore, AStopAnswersTheRequestInHandAndClosesTheRest) {
    devserver::HttpLimits limits;
    limits.workers = 1;
    std::atomic<int> handled{0};
    std::atomic<bool> in_handler{false};
    devserver::HttpServer* server = nullptr;
    devserver::HttpServer http(
        limits,
        [&](const devserver::HttpRequest&, devserver::HttpResponse& res) {
            in_handler = true;
            while (!server->stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // still at work after the stop
            ++handled;
            res.set("{\"stored\":true}", "application/json");
        },
        nullptr);
    server = &http;
    const int port = http.bind("127.0.0.1", 0);
    std::thread serving([&] { http.run(); });
    const std::string request = "POST /api/timelogs HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    RawConnection in_hand(port), queued(port), idle(port);
    in_hand.send(request);
    for (int i = 0; i < 200 && !in_handler; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(in_handler);
    queued.send(request);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    http.stop();
    EXPECT_TRUE(idle.closed_within(1000));
    const std::string reply = in_hand.receive();
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
    EXPECT_NE(reply.find("{\"stored\":true}"), std::string::npos) << reply;
    EXPECT_EQ(queued.receive(), "");
    serving.join();
    EXPECT_EQ(handled, 1) << "the queued request was not run";
}
