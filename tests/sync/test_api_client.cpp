// The client against in-test servers on 127.0.0.1 with scripted replies.
#include "support/scripted_server.h"
#include "sync/api_fixture.h"
#include "ui/update_dialog.h"
#include "utils/task_seconds.h"
#include "utils/version_checker.h"
#include "version_config.h"

#include <QJsonArray>
#include <QSet>
#include <QTimeZone>

#include <atomic>
#include <thread>

using namespace zm;
using zmtest::ApiTest;
using zmtest::reply_json;

namespace {
const std::string P_SIGNIN = "/api/auth/signin/desktop", P_REFRESH = "/api/auth/refresh",
                  P_TASKS = "/api/tasks/me/with-time", P_TIMELOGS = "/api/timelogs/desktop", P_IDLE = "/api/slack/idle",
                  P_STATUS = "/api/status", P_PASSWORD = "/api/auth/change-password";

void plain(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

QJsonObject task_json(int id, const QJsonValue& project, const QJsonValue& priority = QJsonValue(),
                      const QJsonValue& status = QJsonValue()) {
    return {{"id", id},
            {"task_name", QString("Task %1").arg(id)},
            {"project_id", 40 + id},
            {"project", project},
            {"priority", priority},
            {"status", status},
            {"total_spent_time", 90 * id}};
}
}  // namespace

TEST(ApiBaseUrl, EnvironmentOverridesTheBuiltInAddress) {
    {
        zmtest::ScopedEnv env("ZELTMORIVA_API_URL", "http://127.0.0.1:9/custom/api");
        EXPECT_EQ(APIClient().base_url(), "http://127.0.0.1:9/custom/api");
    }
    zmtest::ScopedEnv env("ZELTMORIVA_API_URL", QString());
    EXPECT_EQ(APIClient().base_url(), API_BASE_URL);
}

TEST_F(ApiTest, SignInOutcomes) {
    std::atomic<int> mode{0};
    server.on(P_SIGNIN, [&](const httplib::Request&, httplib::Response& res) {
        switch (mode.load()) {
            case 0:  // lower-case names, as HTTP/2 sends them
                res.set_header("x-force-reinitialize-db", "false");
                res.set_header("x-app-version", "3.3");
                reply_json(res, 200, zmtest::signin_body());
                break;
            case 1:
                reply_json(res, 200,
                           {{"token", QJsonValue()}, {"refresh_token", "r"}, {"user", QJsonObject{{"id", 1}}}});
                break;
            case 2: reply_json(res, 200, {{"token", QJsonObject{{"token", "a"}}}, {"user", QJsonObject()}}); break;
            case 3: plain(res, 200, "<html>"); break;
            default: reply_json(res, mode, {{"error", "x"}}); break;
        }
    });
    connect();
    const QVariantMap ok = client->authenticate("ana@example.com", "pw-secret");
    ASSERT_TRUE(ok.value("success").toBool());
    EXPECT_EQ(ok.value("access_token").toString(), "access-1");
    EXPECT_EQ(ok.value("refresh_token").toString(), "refresh-1");
    EXPECT_EQ(ok.value("user").toMap().value("full_name").toString(), "Ana Lima");
    // The headers answer under the names of the contract whatever case they came in, and
    // header_lookup under any case at all.
    const QVariantMap headers = ok.value("response_headers").toMap();
    EXPECT_EQ(headers.value("X-Force-Reinitialize-DB").toString(), "false");
    EXPECT_EQ(headers.value("X-App-Version").toString(), "3.3");
    EXPECT_EQ(header_lookup(headers, "X-FORCE-REINITIALIZE-db"), "false");
    EXPECT_EQ(statuses(), QStringList({"online"}));
    EXPECT_TRUE(client->is_authenticated());
    EXPECT_TRUE(console.has("API Client: Authentication check - access_token exists: True"));
    EXPECT_EQ(credentials->entries,
              (QMap<QString, QString>{{"zeltmoriva/ana@example.com_access_token", "access-1"},
                                      {"zeltmoriva/ana@example.com_refresh_token", "refresh-1"}}));
    const auto request = server.seen().back();
    EXPECT_EQ(request.headers.find("X-App-Version")->second, "3.3");
    EXPECT_EQ(request.headers.find("User-Agent")->second, "ZeltMoriva/3.3");
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(request.body)).object(),
              QJsonObject({{"email", "ana@example.com"}, {"password", "pw-secret"}}));

    const struct {
        int mode;
        const char* error;
    } cases[] = {{1, "Invalid response format from server"},
                 {2, "Invalid response format from server"},
                 {400, "Invalid email or password"},
                 {401, "Invalid email or password"},
                 {404, "User profile not found"},
                 {422, "Invalid email format"},
                 {500, "Authentication failed: 500"}};
    for (const auto& c : cases) {
        mode = c.mode;
        const QVariantMap result = client->authenticate("bo@example.com", "pw");
        EXPECT_FALSE(result.value("success").toBool());
        EXPECT_EQ(result.value("error").toString(), c.error) << c.mode;
    }
    mode = 3;
    EXPECT_TRUE(
        client->authenticate("bo@example.com", "pw").value("error").toString().startsWith("Authentication error: "));
    EXPECT_FALSE(credentials->entries.contains("zeltmoriva/bo@example.com_access_token"));

    // A failing credential store only warns.
    mode = 0;
    credentials->fail = true;
    EXPECT_TRUE(client->authenticate("ana@example.com", "pw-secret").value("success").toBool());
    EXPECT_TRUE(console.has("Warning: Could not store tokens securely: the keyring is locked"));
}

TEST_F(ApiTest, NetworkFailuresAreToldApart) {
    server.on(P_SIGNIN, [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        reply_json(res, 200, zmtest::signin_body());
    });
    server.on(P_TASKS, [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        reply_json(res, 200, {});
    });
    connect();
    client->timeout = 1;
    EXPECT_EQ(client->authenticate("ana@example.com", "pw").value("error").toString(),
              "Connection timeout - please check your internet connection");
    EXPECT_EQ(statuses(), QStringList({"offline"}));

    zmtest::ScopedEnv refused("ZELTMORIVA_API_URL", QString("http://127.0.0.1:%1/api").arg(zmtest::refused_port()));
    APIClient offline_client;
    QSignalSpy spy(&offline_client, &APIClient::connection_status_changed);
    EXPECT_EQ(offline_client.authenticate("ana@example.com", "pw").value("error").toString(),
              "Cannot connect to server - please check your internet connection");
    EXPECT_EQ(spy.count(), 1);
    EXPECT_FALSE(offline_client.version_ping().value("success").toBool());
    EXPECT_EQ(offline_client.get_tasks_with_time().value("error").toString(), "Not authenticated");
    EXPECT_EQ(offline_client.refresh_access_token().value("error").toString(), "No refresh token available");
}

TEST_F(ApiTest, TasksAreMappedAndRefreshedOnce) {
    std::atomic<int> unauthorized{1};
    server.on(P_SIGNIN,
              [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, zmtest::signin_body()); });
    server.on(P_REFRESH, [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, 200, {{"access_token", "access-2"}});
    });
    server.on(P_TASKS, [&](const httplib::Request& req, httplib::Response& res) {
        if (unauthorized > 0) {
            --unauthorized;
            return reply_json(res, 401, {{"error", "Token expired"}});
        }
        EXPECT_EQ(req.get_header_value("Authorization"), "Bearer access-2");
        reply_json(
            res, 200,
            {{"success", true},
             {"response",
              QJsonObject{{"data", QJsonArray{task_json(1, QJsonObject{{"name", "Website"}},
                                                        QJsonObject{{"name", "High"}}, QJsonObject{{"name", "Done"}}),
                                              task_json(2, QJsonValue())}}}}});
    });
    connect();
    sign_in();
    const QVariantMap result = client->get_tasks_with_time(7);
    ASSERT_TRUE(result.value("success").toBool()) << result.value("error").toString().toStdString();
    const QVariantList tasks = result.value("tasks").toList();
    ASSERT_EQ(tasks.size(), 2);
    EXPECT_EQ(tasks[0].toMap(), QVariantMap({{"id", 1},
                                             {"name", "Task 1"},
                                             {"description", ""},
                                             {"project_id", 41},
                                             {"project_name", "Website"},
                                             {"priority", "High"},
                                             {"status", "Done"},
                                             {"total_spent_time", 90},
                                             {"today_total_time", 90},
                                             {"is_active", true}}));
    EXPECT_EQ(tasks[1].toMap().value("project_name").toString(), "Project 42");
    EXPECT_EQ(tasks[1].toMap().value("priority").toString(), "Normal");
    EXPECT_EQ(tasks[1].toMap().value("status").toString(), "Open");
    EXPECT_EQ(server.count(P_REFRESH), 1u);
    const auto seen = server.seen();
    // The refresh carries only the shared client's defaults: the bearer token and its own agent.
    const auto refresh = std::find_if(seen.begin(), seen.end(), [&](const auto& r) { return r.path == P_REFRESH; });
    EXPECT_EQ(refresh->headers.find("Authorization")->second, "Bearer access-1");
    EXPECT_EQ(refresh->headers.count("X-App-Version"), 0u);
    EXPECT_NE(refresh->headers.find("User-Agent")->second, "ZeltMoriva/3.3");
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(refresh->body)).object(),
              QJsonObject({{"refresh_token", "refresh-1"}}));
    // Both attempts carried the same query; the window is today's local day.
    const auto first = std::find_if(seen.begin(), seen.end(), [&](const auto& r) { return r.path == P_TASKS; });
    ASSERT_NE(first, seen.end());
    EXPECT_EQ(first->params.find("user_id")->second, "7");
    const auto [start, end] = APIClient::day_window(QDateTime::currentDateTime());
    EXPECT_EQ(QString::fromStdString(first->params.find("start_at")->second), start);
    EXPECT_EQ(QString::fromStdString(first->params.find("end_at")->second), end);
    EXPECT_TRUE(console.has("API Client: Using local timezone date range: " + start + " to " + end));
    EXPECT_EQ(statuses(), QStringList({"online", "online"}));

    // Two 401s in a row: one refresh, then the answer without a further one.
    unauthorized = 2;
    EXPECT_EQ(client->get_tasks_with_time().value("error").toString(), "Authentication expired - already retried");
    EXPECT_EQ(server.count(P_REFRESH), 2u);
}

TEST_F(ApiTest, TaskTimesAreWholeSecondsWithinRange) {
    const struct {
        const char* json;  // the reply's total_spent_time, as written; nullptr: no such member
        qint64 seconds;
        const char* warned_as;  // the value in the warning; nullptr: no warning
    } cases[] = {
        {"90", 90, nullptr},
        {"90.7", 90, nullptr},
        {"0", 0, nullptr},
        {nullptr, 0, nullptr},
        {"null", 0, nullptr},
        {"3153600000", MAX_TASK_SECONDS, nullptr},
        {"-5", 0, "-5"},
        {"-0.5", 0, "-0.5"},
        {"3153600001", MAX_TASK_SECONDS, "3153600001"},
        {"1e300", MAX_TASK_SECONDS, "1e+300"},
        {"-1e300", 0, "-1e+300"},
    };
    std::string data;
    for (int i = 0; i < int(std::size(cases)); ++i) {
        data += data.empty() ? "" : ",";
        data += "{\"id\": " + std::to_string(i + 1) + ", \"task_name\": \"T\", \"project_id\": 1";
        if (cases[i].json) data += std::string(", \"total_spent_time\": ") + cases[i].json;
        data += "}";
    }
    server.on(P_SIGNIN,
              [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, zmtest::signin_body()); });
    server.on(P_TASKS, [&](const httplib::Request&, httplib::Response& res) {
        plain(res, 200, "{\"success\": true, \"response\": {\"data\": [" + data + "]}}");
    });
    connect();
    sign_in();
    const QVariantMap result = client->get_tasks_with_time(7);
    ASSERT_TRUE(result.value("success").toBool()) << result.value("error").toString().toStdString();
    const QVariantList tasks = result.value("tasks").toList();
    ASSERT_EQ(tasks.size(), int(std::size(cases)));
    QStringList expected_warnings;
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const auto& c = cases[i];
        const QVariantMap task = tasks[i].toMap();
        EXPECT_EQ(task.value("total_spent_time").toLongLong(), c.seconds) << (c.json ? c.json : "(none)");
        EXPECT_EQ(task.value("today_total_time").toLongLong(), c.seconds) << (c.json ? c.json : "(none)");
        if (c.warned_as)
            expected_warnings << QString("API Client: Task %1 has total_spent_time %2 out of range, using %3s")
                                     .arg(i + 1)
                                     .arg(c.warned_as)
                                     .arg(c.seconds);
    }
    EXPECT_EQ(console.starting_with("API Client: Task ").join("\n").toStdString(),
              expected_warnings.join("\n").toStdString());
}

TEST_F(ApiTest, TaskListFailures) {
    std::atomic<int> mode{0};
    server.on(P_SIGNIN,
              [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, zmtest::signin_body()); });
    server.on(P_REFRESH, [](const httplib::Request&, httplib::Response& res) { reply_json(res, 401, {}); });
    server.on(P_TASKS, [&](const httplib::Request&, httplib::Response& res) {
        const QJsonObject missing_name{{"id", 3}, {"project_id", 1}};
        const QJsonObject null_name{{"id", 4}, {"task_name", QJsonValue()}, {"project_id", 1}};
        const QJsonObject missing_id{{"task_name", "No id"}, {"project_id", 1}};
        switch (mode.load()) {
            case 0: return reply_json(res, 200, {{"success", true}, {"response", QJsonObject{{"data", QJsonArray()}}}});
            case 1:
                return reply_json(
                    res, 200,
                    {{"success", true}, {"response", QJsonObject{{"data", QJsonArray{missing_name, null_name}}}}});
            case 2: return plain(res, 200, "not json");
            case 3: return reply_json(res, 401, {});
            case 4: return plain(res, 500, "");
            default:
                return reply_json(
                    res, 200,
                    {{"success", true},
                     {"response",
                      QJsonObject{{"data", QJsonArray{task_json(1, QJsonValue()), missing_name,
                                                      task_json(2, QJsonValue()), null_name, missing_id}}}}});
        }
    });
    connect();
    sign_in();
    const char* expected[] = {"Invalid response format from server", "Invalid response format from server",
                              "Error fetching tasks with time: ", "Authentication expired and could not be refreshed",
                              "Failed to fetch tasks with time: 500"};
    for (int m = 0; m < 5; ++m) {
        mode = m;
        const QString error = client->get_tasks_with_time().value("error").toString();
        EXPECT_TRUE(error.startsWith(expected[m])) << m << ": " << error.toStdString();
    }

    // Records without an id or a name are left out, each with a warning; the rest are listed.
    mode = 5;
    console.clear();
    const QVariantMap result = client->get_tasks_with_time();
    ASSERT_TRUE(result.value("success").toBool()) << result.value("error").toString().toStdString();
    QList<qint64> ids;
    for (const QVariant& task : result.value("tasks").toList()) ids << task.toMap().value("id").toLongLong();
    EXPECT_EQ(ids, QList<qint64>({1, 2}));
    EXPECT_EQ(console.starting_with("API Client: Skipped a task without 'task_name': ").size(), 2);
    EXPECT_EQ(console.starting_with("API Client: Skipped a task without 'id': ").size(), 1);
}

TEST(ApiDayWindow, LocalOffsetInWinterAndSummer) {
    const QTimeZone berlin("Europe/Berlin");
    const QTimeZone new_york("America/New_York");
    struct Case {
        QDateTime now;
        const char* start;
        const char* end;
    } cases[] = {
        {QDateTime(QDate(2026, 12, 14), QTime(23, 30), berlin), "2026-12-14T00:00:00+01:00",
         "2026-12-14T23:59:59.999999+01:00"},
        {QDateTime(QDate(2026, 7, 14), QTime(23, 30), berlin), "2026-07-14T00:00:00+02:00",
         "2026-07-14T23:59:59.999999+02:00"},
        {QDateTime(QDate(2026, 1, 5), QTime(23, 30), new_york), "2026-01-05T00:00:00-05:00",
         "2026-01-05T23:59:59.999999-05:00"},
        {QDateTime(QDate(2026, 1, 5), QTime(0, 10), Qt::UTC), "2026-01-05T00:00:00+00:00",
         "2026-01-05T23:59:59.999999+00:00"},
    };
    for (const Case& c : cases) {
        const auto [start, end] = APIClient::day_window(c.now);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
    }
}

TEST_F(ApiTest, UploadFormAndOutcomes) {
    std::atomic<int> mode{0};
    server.on(P_SIGNIN,
              [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, zmtest::signin_body()); });
    server.on(P_REFRESH, [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, 200, {{"access_token", "access-2"}});
    });
    server.on(P_TIMELOGS, [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-App-Version", "3.4");  // optional updates are ignored here
        switch (mode.load()) {
            case 0:
                return reply_json(
                    res, 200,
                    {{"success", true}, {"data", QJsonObject{{"id", 501}, {"screenshot_url", QJsonValue()}}}});
            case 1:
                return reply_json(res, 200, {{"success", false}, {"error", "Task is locked"}, {"should_logout", true}});
            case 2: return plain(res, 500, "");
            case 3: return reply_json(res, 401, {});
            case 4: return plain(res, 200, "{broken");
            default: return reply_json(res, 422, {{"message", "Bad day"}, {"should_close_app", true}});
        }
    });
    connect();
    EXPECT_EQ(client->create_interval({{"task_id", 1}, {"start_at", "a"}, {"end_at", "b"}}).value("error").toString(),
              "Not authenticated");
    sign_in();
    VersionChecker::reset_optional_update_shown_for_tests();

    const QVariantMap payload{{"task_id", 12},
                              {"start_at", "2026-03-02T10:00:00+00:00"},
                              {"end_at", "2026-03-02T10:01:00+00:00"},
                              {"system_activity", 45.5},
                              {"keyboard_activity", 3},
                              {"mouse_activity", 20.0},
                              {"is_manual", 1},
                              {"user_id", 7},
                              {"user_email", QVariant()},
                              {"day", "2026-03-02"}};
    // Without a file: every part, absent values as empty text.
    const QVariantMap result = client->create_interval(payload);
    EXPECT_EQ(result, QVariantMap({{"success", true},
                                   {"timelog_id", 501},
                                   {"remote_id", 501},
                                   {"screenshot_url", QVariant()},
                                   {"message", "Timelog created successfully"}}));
    auto sent = server.seen().back();
    const std::vector<std::string> all_parts{
        "taskId",       "start",        "end",         "systemActivity", "keyboardActivity", "mouseActivity",
        "is_manual",    "desktopToken", "day",         "userId",         "userEmail",        "fullName",
        "userTimezone", "projectId",    "projectName", "taskName",       "deviceOS",         "appVersion"};
    EXPECT_EQ(sent.part_order, all_parts);
    const auto value = [&](const char* name) { return sent.files.find(name)->second.content; };
    EXPECT_EQ(value("taskId"), "12");
    EXPECT_EQ(value("systemActivity"), "45.5");
    EXPECT_EQ(value("mouseActivity"), "20");
    EXPECT_EQ(value("is_manual"), "0");
    EXPECT_EQ(value("userEmail"), "");
    EXPECT_EQ(value("desktopToken"), "");
    EXPECT_EQ(value("deviceOS"), "Linux");
    EXPECT_EQ(value("appVersion"), "3.3");
    EXPECT_TRUE(sent.files.find("taskId")->second.filename.empty());
    EXPECT_FALSE(VersionChecker::optional_update_shown());

    // With a screenshot: absent values left out, the file part last with its name and type.
    const Attachment shot{QByteArray("\xff\xd8\xff jpeg \0 bytes", 16), "screenshot_9.jpg"};
    client->create_interval(payload, shot);
    sent = server.seen().back();
    EXPECT_EQ(sent.files.count("userEmail"), 0u);
    EXPECT_EQ(sent.files.count("fullName"), 0u);
    EXPECT_EQ(sent.part_order.back(), "screenshotFile");
    EXPECT_EQ(sent.files.find("screenshotFile")->second.filename, "screenshot_9.jpg");
    EXPECT_EQ(sent.files.find("screenshotFile")->second.content_type, "image/jpeg");
    EXPECT_EQ(QByteArray::fromStdString(sent.files.find("screenshotFile")->second.content), shot.data);

    mode = 1;
    try {
        client->create_interval(payload);
        ADD_FAILURE();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.message, "Task is locked");
        EXPECT_TRUE(e.should_logout);
        EXPECT_FALSE(e.should_close_app);
    }
    mode = 2;
    EXPECT_THROW(
        try { client->create_interval(payload); } catch (const ApiError& e) {
            EXPECT_EQ(e.message, "Error occured!");
            throw;
        },
        ApiError);
    mode = 5;
    try {
        client->create_interval(payload);
        ADD_FAILURE();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.message, "Bad day");
        EXPECT_TRUE(e.should_close_app);
    }
    mode = 4;
    EXPECT_TRUE(client->create_interval(payload).value("error").toString().startsWith("Error parsing response: "));

    // 401 twice: one refresh, the same bytes sent again, then "Authentication expired".
    mode = 3;
    const size_t refreshes = server.count(P_REFRESH);
    try {
        client->create_interval(payload, shot);
        ADD_FAILURE();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.message, "Authentication expired");
        EXPECT_TRUE(e.should_logout);
    }
    EXPECT_EQ(server.count(P_REFRESH), refreshes + 1);
    const auto all = server.seen();
    ASSERT_GE(all.size(), 2u);
    const auto& repeat = all.back();
    EXPECT_EQ(repeat.headers.find("Authorization")->second, "Bearer access-2");
    EXPECT_EQ(QByteArray::fromStdString(repeat.files.find("screenshotFile")->second.content), shot.data);
}

TEST_F(ApiTest, UploadNetworkFailuresLeaveAsTheirOwnErrors) {
    server.on(P_SIGNIN,
              [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, zmtest::signin_body()); });
    server.on(P_TIMELOGS, [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        reply_json(res, 200, {});
    });
    connect();
    sign_in();
    client->timeout = 1;
    EXPECT_THROW(client->create_interval({{"task_id", 1}, {"start_at", "a"}, {"end_at", "b"}}), HttpTimeout);
    EXPECT_EQ(statuses(), QStringList({"online", "offline"}));
}

TEST_F(ApiTest, IdleNoticeAndPasswordChange) {
    std::atomic<int> idle_401{1};
    std::atomic<int> password_mode{0};
    server.on(P_SIGNIN,
              [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, zmtest::signin_body()); });
    server.on(P_REFRESH, [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, 200, {{"access_token", "access-2"}});
    });
    server.on(P_IDLE, [&](const httplib::Request&, httplib::Response& res) {
        if (idle_401-- > 0) return reply_json(res, 401, {});
        reply_json(res, 200, {{"success", true}});
    });
    server.on(P_PASSWORD, [&](const httplib::Request&, httplib::Response& res) {
        switch (password_mode.load()) {
            case 0: return reply_json(res, 200, {{"success", false}, {"error", "Current password is incorrect"}});
            case 1: return reply_json(res, 200, {{"success", true}});
            case 2: return plain(res, 400, "oops");
            case 3: return reply_json(res, 400, {{"error", "New password is too weak"}});
            default: return plain(res, 503, "");
        }
    });
    connect();
    sign_in();
    const QVariantMap idle =
        client->send_slack_notification(7, "Ana Lima", 12, QVariant(), "Write", QVariant(), "U1", 180);
    EXPECT_EQ(idle, QVariantMap({{"success", true}, {"message", "Slack notification sent successfully"}}));
    EXPECT_TRUE(console.has("Slack notification sent successfully for user Ana Lima"));
    std::vector<std::string> bodies;
    for (const auto& r : server.seen())
        if (r.path == P_IDLE) bodies.push_back(r.body);
    ASSERT_EQ(bodies.size(), 2u);
    const std::string expected =
        R"({"user_id": 7, "user_name": "Ana Lima", "task_id": 12, "project_id": null, )"
        R"("task_name": "Write", "project_name": null, "slack_id": "U1", "idle_duration": 180})";
    EXPECT_EQ(bodies[0], expected);
    EXPECT_EQ(bodies[1], expected);  // the repeat after the refresh carries the same values

    const char* expected_password[] = {"Current password is incorrect", nullptr, "Invalid request format",
                                       "New password is too weak", "Failed to change password: 503"};
    for (int m = 0; m < 5; ++m) {
        password_mode = m;
        const QVariantMap r = client->change_password("old-password", "new-password-1");
        if (!expected_password[m]) {
            EXPECT_EQ(r, QVariantMap({{"success", true}, {"message", "Password changed successfully"}}));
            continue;
        }
        EXPECT_EQ(r.value("error").toString(), expected_password[m]);
    }
    EXPECT_EQ(client->change_password("a", "b").value("details").toString(), "Unknown error");
}

TEST_F(ApiTest, VersionGateAndPing) {
    std::atomic<int> status_code{503};
    server.on(P_STATUS, [&](const httplib::Request& req, httplib::Response& res) {
        EXPECT_EQ(req.get_header_value("User-Agent"), "ZeltMoriva/3.3");
        res.set_header("x-app-version", "3.3");
        plain(res, status_code, "{}");
    });
    server.on(P_SIGNIN,
              [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, zmtest::signin_body()); });
    server.on(P_IDLE, [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-App-Version", "3.4");
        reply_json(res, 200, {{"success", true}});
    });
    connect();
    const QVariantMap ping = client->version_ping();
    EXPECT_TRUE(ping.value("success").toBool());
    EXPECT_EQ(ping.value("status").toInt(), 503);
    status_code = 200;
    EXPECT_EQ(client->version_ping().value("status").toInt(), 200);
    EXPECT_EQ(console.starting_with("API Client: Version info: ").size(), 1);

    // An optional update on a worker-thread call: the GUI thread shows it once, the call goes on.
    sign_in();
    VersionChecker::reset_optional_update_shown_for_tests();
    client->set_prompts({show_update_prompt, {}, {}});
    QStringList dialogs;
    zmtest::ModalAnswerer answerer([&](QWidget* d) {
        dialogs << d->windowTitle();
        zmtest::click_button(d, "Continue");
    });
    std::atomic<int> done{0};
    std::thread worker([&] {
        for (int i = 0; i < 2; ++i) client->send_slack_notification(7, "Ana", 1);
        ++done;
    });
    ASSERT_TRUE(zmtest::wait_until([&] { return done == 1; }, 20000));
    worker.join();
    // The worker did not wait for the person: the GUI thread shows the offer after it went on.
    EXPECT_TRUE(zmtest::wait_until([&] { return !dialogs.isEmpty() && !QApplication::activeModalWidget(); }, 5000));
    QTest::qWait(200);
    EXPECT_EQ(dialogs, QStringList({"Update Available"}));
    EXPECT_EQ(console.count("API Client: Optional update available: 3.4"), 2);
}

TEST_F(ApiTest, ConcurrentCallsWhileTheTokenIsRefreshed) {
    std::mutex mutex;
    QSet<QString> valid{"access-1"};
    std::atomic<int> generation{1};
    server.on(P_SIGNIN,
              [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, zmtest::signin_body()); });
    server.on(P_REFRESH, [&](const httplib::Request&, httplib::Response& res) {
        const QString token = QString("access-%1").arg(++generation);
        {
            std::lock_guard<std::mutex> lock(mutex);
            valid.insert(token);
        }
        reply_json(res, 200, {{"access_token", token}});
    });
    server.on(P_TASKS, [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!valid.contains(QString::fromStdString(req.get_header_value("Authorization")).mid(7)))
                return reply_json(res, 401, {});
        }
        reply_json(res, 200,
                   {{"success", true}, {"response", QJsonObject{{"data", QJsonArray{task_json(1, QJsonValue())}}}}});
    });
    connect();
    sign_in();
    {
        std::lock_guard<std::mutex> lock(mutex);
        valid.clear();  // the service expired the token: the threads meet 401s and refresh at once
    }
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i)
                if (client->get_tasks_with_time(7).value("success").toBool()) ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 20);
    EXPECT_GE(server.count(P_REFRESH), 1u);
    EXPECT_LE(server.count(P_REFRESH), 4u);
}

// A service that trickles its reply a byte at a time does not hold a sign-in past the client's
// deadline: it ends as a time-out, as a silent service would.
TEST(ApiDeadline, TricklingSignInEndsAsATimeOut) {
    using namespace std::chrono_literals;
    zmtest::ScriptedServer server;
    std::vector<zmtest::ReplyPiece> drip{
        {0ms, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"}};
    for (int i = 0; i < 60; ++i) drip.push_back({400ms, "1\r\n \r\n"});
    server.start(0ms, drip);
    zmtest::ScopedEnv url("ZELTMORIVA_API_URL", server.url("/api"));
    APIClient client;
    client.timeout = 2;
    client.deadline = 3;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.authenticate("ana@example.com", "pw").value("error").toString(),
              "Connection timeout - please check your internet connection");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // the trickle alone would take 24 s
}

// Per operation: the text of a time-out and of a refused connection, and whether each announces
// "offline". The service answers sign-in at once and keeps every other call waiting.
TEST_F(ApiTest, NetworkFailureTextsAndOfflinePerOperation) {
    server.on(P_SIGNIN,
              [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, zmtest::signin_body()); });
    for (const std::string& path : {P_TASKS, P_PASSWORD, P_IDLE, P_REFRESH})
        server.on(path, [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
            reply_json(res, 200, {});
        });
    connect();
    sign_in();
    client->timeout = 1;
    const QString REQUEST_TIMEOUT = "Request timeout - please check your internet connection";
    const QString CANNOT_CONNECT = "Cannot connect to server - please check your internet connection";
    struct Case {
        const char* operation;
        std::function<QVariantMap()> call;
        QString timeout_text;  // empty: only the prefix below is checked
        bool offline_on_timeout;
        QString refused_text;
        bool offline_on_refused;
    };
    const std::vector<Case> cases{
        {"tasks", [&] { return client->get_tasks_with_time(); }, REQUEST_TIMEOUT, true, CANNOT_CONNECT, true},
        {"password", [&] { return client->change_password("a", "b"); }, REQUEST_TIMEOUT, false, CANNOT_CONNECT, true},
        {"idle notice", [&] { return client->send_slack_notification(7, "Ana", 1); }, REQUEST_TIMEOUT, false,
         CANNOT_CONNECT, true},
        {"refresh", [&] { return client->refresh_access_token(); }, QString(), false, QString(), false},
    };
    const auto run = [&](const Case& c, const QString& text, bool offline) {
        {
            std::lock_guard<std::mutex> lock(_status_mutex);
            _statuses.clear();
        }
        const QString error = c.call().value("error").toString();
        if (text.isEmpty())
            EXPECT_TRUE(error.startsWith("Token refresh error: ")) << c.operation << ": " << error.toStdString();
        else EXPECT_EQ(error, text) << c.operation;
        EXPECT_EQ(statuses(), offline ? QStringList{"offline"} : QStringList{}) << c.operation;
    };
    for (const Case& c : cases) run(c, c.timeout_text, c.offline_on_timeout);
    server.stop();  // the port now refuses connections
    for (const Case& c : cases) run(c, c.refused_text, c.offline_on_refused);
}

// A reply saying the service cannot answer now (5xx, 408, 429) is announced as "unavailable" by
// every call made for the user, and an upload's failure carries its status and the wait it asked
// for; a refusal (another 4xx) announces nothing.
TEST_F(ApiTest, AServiceThatCannotAnswerNowIsAnnouncedUnavailable) {
    struct Reply {
        int status;
        std::string retry_after;
    };
    std::mutex reply_mutex;
    Reply reply{200, ""};
    const auto answer = [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(reply_mutex);
        reply_json(res, reply.status, {{"success", false}, {"error", "Busy"}});
        if (!reply.retry_after.empty()) res.set_header("Retry-After", reply.retry_after);
    };
    server.on(P_SIGNIN,
              [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, zmtest::signin_body()); });
    server.on(P_TASKS, answer);
    server.on(P_IDLE, answer);
    server.on(P_TIMELOGS, answer);
    connect();
    sign_in();
    const QVariantMap payload{{"task_id", 12},
                              {"start_at", "2026-03-02T10:00:00+00:00"},
                              {"end_at", "2026-03-02T10:01:00+00:00"},
                              {"user_id", 7}};
    const QString in_90_s =
        QLocale::c().toString(QDateTime::currentDateTimeUtc().addSecs(90), "ddd, dd MMM yyyy hh:mm:ss 'GMT'");
    const struct {
        int status;
        std::string retry_after;
        bool unavailable;
        std::optional<int> wait_s;  // as the upload's failure carries it (the date: about 90)
    } cases[] = {
        {500, "", true, std::nullopt},    {502, "", true, std::nullopt},  {503, "", true, std::nullopt},
        {504, "", true, std::nullopt},    {408, "", true, std::nullopt},  {429, "", true, std::nullopt},
        {429, "120", true, 120},          {503, "7200", true, 7200},      {503, in_90_s.toStdString(), true, 90},
        {500, "120", true, std::nullopt},  // the header counts on 429 and 503 only
        {400, "", false, std::nullopt},   {403, "", false, std::nullopt}, {404, "", false, std::nullopt},
        {413, "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.retry_after);
        {
            std::lock_guard<std::mutex> lock(reply_mutex);
            reply = {c.status, c.retry_after};
        }
        const auto announced = [&](const std::function<void()>& call) {
            const int before = statuses().size();
            call();
            return statuses().mid(before);
        };
        const QStringList expected = c.unavailable ? QStringList{"unavailable"} : QStringList{};
        EXPECT_EQ(announced([&] { EXPECT_FALSE(client->get_tasks_with_time(7).value("success").toBool()); }), expected);
        EXPECT_EQ(
            announced([&] { EXPECT_FALSE(client->send_slack_notification(7, "Ana", 12).value("success").toBool()); }),
            expected);
        EXPECT_EQ(announced([&] {
                      try {
                          client->create_interval(payload);
                          ADD_FAILURE() << "no failure raised";
                      } catch (const ApiError& e) {
                          EXPECT_EQ(e.status, c.status);
                          EXPECT_EQ(e.transient(), c.unavailable);
                          EXPECT_EQ(e.retry_after_s.has_value(), c.wait_s.has_value());
                          if (c.wait_s && e.retry_after_s) {
                              EXPECT_NEAR(*e.retry_after_s, *c.wait_s, 2);
                          }
                      }
                  }),
                  expected);
    }
}

// An upload goes out only under the token of the account its payload names: another account's,
// or none, is refused before anything is sent.
TEST_F(ApiTest, AnUploadGoesOutOnlyUnderItsOwnAccountsToken) {
    server.on(P_SIGNIN,
              [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, zmtest::signin_body()); });
    server.on(P_TIMELOGS, [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, 200, {{"success", true}, {"data", QJsonObject{{"id", 501}}}});
    });
    connect();
    sign_in();
    EXPECT_EQ(client->signed_in_account(), QVariant("7"));
    const auto payload_of = [](const QVariant& user) {
        return QVariantMap{{"task_id", 12},
                           {"start_at", "2026-03-02T10:00:00+00:00"},
                           {"end_at", "2026-03-02T10:01:00+00:00"},
                           {"user_id", user}};
    };
    const struct {
        QVariant user;
        bool sent;
    } cases[] = {{7, true}, {7.0, true}, {"7", true}, {8, false}, {QVariant(), false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user.toString().toStdString());
        const size_t before = server.seen().size();
        if (c.sent) {
            EXPECT_TRUE(client->create_interval(payload_of(c.user)).value("success").toBool());
        } else {
            EXPECT_THROW(client->create_interval(payload_of(c.user)), AccountMismatch);
        }
        EXPECT_EQ(server.seen().size() - before, c.sent ? 1u : 0u);
    }
    client->clear_session();
    EXPECT_FALSE(client->signed_in_account().isValid());
}

// A required update met by a call on a worker: the prompt offers it, the end of the process is
// handed to the controller's handler, and the call does not go on (when the handler returns,
// as a stub does, it fails asking to close the application).
TEST_F(ApiTest, RequiredUpdateFromAWorkerGoesToThePromptAndTheEndHandler) {
    server.on("/api/status", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-App-Version", "4.0");
        res.set_header("x-force-update", "True");
        reply_json(res, 200, {{"status", "ok"}});
    });
    connect();
    std::atomic<int> offers{0}, forced_offers{0}, ends{0};
    client->set_prompts({[&](const QVariantMap& result, bool forced) {
                             ++offers;
                             if (forced && result.value("server_version") == "4.0") ++forced_offers;
                         },
                         [&] { ++ends; },
                         {}});
    QVariantMap ping;
    std::thread worker([&] { ping = client->version_ping(); });
    worker.join();
    EXPECT_EQ(offers.load(), 1);
    EXPECT_EQ(forced_offers.load(), 1);
    EXPECT_EQ(ends.load(), 1);
    EXPECT_FALSE(ping.value("success").toBool());
    EXPECT_EQ(ping.value("error").toString(), "A required update closes the application");
}

// No CA bundle can be provided: the client hands that to the controller's handler and the upload
// fails asking to close the application, with the certificate text.
TEST_F(ApiTest, UploadWithoutAnyCaBundleCallsTheHandlerAndAsksToClose) {
    connect();
    std::atomic<int> failures{0};
    client->set_prompts({{}, {}, [&] { ++failures; }});
    client->set_ca_bundle_source({"/nonexistent/cacert.pem", ":/no/such.pem"});
    std::optional<ApiError> error;
    std::thread worker([&] {
        try {
            client->create_interval({{"task_id", 1}, {"start_at", "a"}, {"end_at", "b"}});
        } catch (const ApiError& e) {
            error = e;
        }
    });
    worker.join();
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->should_close_app);
    EXPECT_FALSE(error->should_logout);
    EXPECT_TRUE(error->message.startsWith("ZeltMoriva Tracker is unable to initialize due to missing security files."));
    EXPECT_EQ(failures.load(), 1);
}
