// The substitute service through plain HTTP(S) on loopback.
#include "dev_server.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <httplib.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

using devserver::DevServer;
using devserver::Settings;

namespace {

QJsonObject json(const httplib::Result& r) { return QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object(); }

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
        return client->Post(("/api" + path).c_str(), headers, QJsonDocument(body).toJson().toStdString(), "application/json");
    }

    QJsonObject sign_in(const QString& password = Settings().demo_password) {
        auto r = post_json("/auth/signin/desktop", {{"email", Settings().demo_email}, {"password", password}});
        EXPECT_EQ(r->status, 200);
        return json(r);
    }
    std::string access(const QJsonObject& signin) { return signin["token"].toObject()["token"].toString().toStdString(); }

    httplib::Result upload(const std::string& token, httplib::MultipartFormDataItems items) {
        return client->Post("/api/timelogs/desktop", {{"Authorization", "Bearer " + token}}, items);
    }

    QTemporaryDir dir;
    std::unique_ptr<DevServer> server;
    std::unique_ptr<httplib::Client> client;
};

httplib::MultipartFormDataItems timelog_form(const std::string& task, const std::string& start, const std::string& end) {
    return {{"taskId", task, "", ""},         {"start", start, "", ""},         {"end", end, "", ""},
            {"systemActivity", "40", "", ""}, {"keyboardActivity", "12", "", ""}, {"mouseActivity", "30", "", ""},
            {"is_manual", "0", "", ""},       {"desktopToken", "00ff", "", ""},  {"day", "2026-03-02", "", ""},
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

TEST_F(DevServerTest, ExpiredAccessTokenIsRefreshed) {
    Settings s;
    s.access_ttl_s = 1;
    serve(s);
    const QJsonObject signin = sign_in();
    const std::string old_token = access(signin);
    const auto tasks = [&](const std::string& token) {
        return client->Get("/api/tasks/me/with-time?start_at=2026-03-02T00:00:00%2B00:00&end_at=2026-03-02T23:59:59.999999%2B00:00",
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
    auto ok = post_json("/auth/change-password", {{"current_password", current}, {"new_password", "a-new-password"}}, token);
    EXPECT_TRUE(json(ok)["success"].toBool());
    EXPECT_EQ(json(ok)["message"].toString(), "Password changed successfully");
    EXPECT_EQ(post_json("/auth/signin/desktop", {{"email", Settings().demo_email}, {"password", current}})->status, 401);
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
    EXPECT_EQ(client->Get(("/screenshots/" + std::to_string(data["id"].toInt())).c_str())->body, jpeg);

    // Without a file, and with an empty text part: still stored.
    auto plain = timelog_form("2", "2026-03-02T23:30:00+00:00", "2026-03-02T23:31:30+00:00");
    plain.push_back({"userEmail", "", "", ""});
    ASSERT_EQ(upload(token, plain)->status, 200);

    const QList<QVariantMap> logs = server->store().timelogs();
    ASSERT_EQ(logs.size(), 2);
    const QVariantMap fields = logs[1].value("fields").toMap();
    for (const char* key : {"taskId", "start", "end", "systemActivity", "keyboardActivity", "mouseActivity", "is_manual",
                            "desktopToken", "day", "deviceOS", "appVersion"})
        EXPECT_TRUE(fields.contains(key)) << key;
    EXPECT_EQ(fields.value("keyboardActivity").toString(), "12");
    EXPECT_EQ(logs[1].value("screenshot_name").toString(), "screenshot_5.jpg");
    EXPECT_EQ(logs[0].value("fields").toMap().value("userEmail").toString(), "");
    EXPECT_EQ(logs[0].value("duration").toInt(), 90);

    // Task 1's minute falls on 2 March in UTC+1 and UTC; task 2's 23:30 UTC is 3 March in UTC+1.
    const auto spent = [&](const char* start, const char* end) {
        auto t = client->Get(QString("/api/tasks/me/with-time?start_at=%1&end_at=%2")
                                 .arg(QString(start).replace("+", "%2B"), QString(end).replace("+", "%2B"))
                                 .toStdString().c_str(), {{"Authorization", "Bearer " + token}});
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
    const std::string page = client->Get("/")->body;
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
    EXPECT_NE(client->Get("/")->body.find("2 repeated uploads"), std::string::npos);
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
        {timelog_form("x", "2026-03-02T09:00:00+00:00", "2026-03-02T09:01:00+00:00"), 400, "taskId is required and must be a number"},
        {timelog_form("1", "yesterday", "2026-03-02T09:01:00+00:00"), 400, "start and end must be ISO 8601 date-times with an offset"},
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
    EXPECT_EQ(client->Post("/api/timelogs/desktop", {{"Authorization", "Bearer " + token}}, "{}", "application/json")->status, 415);
    EXPECT_TRUE(server->store().timelogs().isEmpty());
}

TEST_F(DevServerTest, IdleNotices) {
    serve();
    const std::string token = access(sign_in());
    const QJsonObject body{{"user_id", 1},        {"user_name", "Dana Demo"}, {"task_id", 1},
                           {"project_id", 1},     {"task_name", "Landing"},   {"project_name", "Website"},
                           {"slack_id", QJsonValue()}, {"idle_duration", 120}};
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
    const struct {
        const char* name;
        Settings settings;
    } cases[] = {
        {"500s", [] { Settings s; s.fail_rate = 1; return s; }()},
        {"garbage", [] { Settings s; s.garbage_rate = 1; return s; }()},
        {"drops", [] { Settings s; s.drop_rate = 1; return s; }()},
        {"delay", [] { Settings s; s.delay_ms = 300; return s; }()},
    };
    for (const auto& c : cases) {
        serve(c.settings);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = client->Get("/api/status");
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        const std::string name = c.name;
        if (name == "500s") EXPECT_EQ(r->status, 500);
        if (name == "garbage") {
            EXPECT_EQ(r->status, 200);
            EXPECT_TRUE(QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).isNull());
        }
        if (name == "drops") EXPECT_FALSE(r) << "a cut-off reply must fail on the client";
        if (name == "delay") EXPECT_GE(ms, 300);
        EXPECT_EQ(client->Get("/")->status, 200) << name << ": the page is never faulted";
        server.reset();
    }
}

TEST_F(DevServerTest, HttpsWithACertificateMadeNow) {
    const QString cert = dir.filePath("cert.pem"), key = dir.filePath("key.pem");
    ASSERT_EQ(QProcess::execute("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                                            "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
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
    ASSERT_TRUE(zmtest::wait_until([&] {
        child.drain();
        const auto m = listening.match(QString::fromUtf8(child.out()));
        if (m.hasMatch()) port = m.captured(1).toInt();
        return port > 0;
    }, 15000)) << child.out().toStdString() << child.err().toStdString();
    EXPECT_TRUE(child.out().contains("demo account    demo@zeltmoriva.example / "));

    httplib::Client client("127.0.0.1", port);
    const QByteArray body = QJsonDocument(QJsonObject{{"email", Settings().demo_email}, {"password", Settings().demo_password}}).toJson();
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
                                     "2026-03-02T09:01:00+01:00) was stored before; answered with it").arg(id)));
    EXPECT_FALSE(out.contains(token));
    // The password appears once: in the settings printed at start, never in a request line.
    EXPECT_EQ(out.count(Settings().demo_password), 1);
}
