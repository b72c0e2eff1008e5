// The client against the substitute service over HTTPS, the database reset on real files, the
// process-ending update, the real credential store, and what never reaches an output.
#include "database/db_manager.h"
#include "database/sqlite_connection.h"
#include "dev_server.h"
#include "support/child_process.h"
#include "support/store_fixture.h"
#include "support/unprivileged.h"
#include "sync/api_fixture.h"
#include "utils/log_sink.h"
#include "utils/logger.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <SQLiteCpp/Database.h>

#include <atomic>
#include <sqlite3.h>
#include <thread>

using namespace zm;
using zmtest::ApiTest;
using zmtest::reply_json;

namespace {

struct TlsService {
    QTemporaryDir dir;
    QString cert = dir.filePath("cert.pem"), key = dir.filePath("key.pem");
    std::unique_ptr<devserver::DevServer> server;

    TlsService() {
        QProcess::execute("openssl",
                          {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
                           "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        devserver::Settings s;
        s.port = 0;
        s.data_file = dir.filePath("service.db");
        s.tls_cert = cert;
        s.tls_key = key;
        server = std::make_unique<devserver::DevServer>(s);
        server->start();
    }
};

}  // namespace

TEST(ApiWithService, WholePathOverHttpsWithoutLeakingSecrets) {
    TlsService service;
    QTemporaryDir logs;
    install_root_sink(logs.filePath("app.log"));
    zmtest::ConsoleCapture console;
    zmtest::ScopedEnv url("ZELTMORIVA_API_URL", service.server->base_url());
    APIClient client;
    client.set_credential_store(std::make_shared<zmtest::RecordingCredentialStore>());
    client.set_ca_bundle_source({service.cert});  // trust exactly the certificate made above
    const devserver::Settings defaults;

    const QVariantMap signin = client.authenticate(defaults.demo_email, defaults.demo_password);
    ASSERT_TRUE(signin.value("success").toBool()) << signin.value("error").toString().toStdString();
    const QVariantMap user = signin.value("user").toMap();
    const QVariantMap tasks = client.get_tasks_with_time(user.value("id"));
    ASSERT_TRUE(tasks.value("success").toBool()) << tasks.value("error").toString().toStdString();
    const QVariantMap task = tasks.value("tasks").toList().first().toMap();

    const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-60);
    const QVariantMap payload{{"task_id", task.value("id")},
                              {"start_at", start.toString(Qt::ISODate).replace("Z", "+00:00")},
                              {"end_at", start.addSecs(60).toString(Qt::ISODate).replace("Z", "+00:00")},
                              {"system_activity", 50},
                              {"keyboard_activity", 20},
                              {"mouse_activity", 30},
                              {"user_id", user.value("id")},
                              {"day", QDate::currentDate().toString(Qt::ISODate)}};
    const QByteArray jpeg("\xff\xd8\xff\xe0 picture", 12);
    const QVariantMap uploaded = client.create_interval(payload, Attachment{jpeg, "screenshot_1.jpg"});
    ASSERT_TRUE(uploaded.value("success").toBool());
    EXPECT_EQ(service.server->store().picture(uploaded.value("timelog_id").toLongLong(), false), jpeg);
    // Today's figure now counts the minute just uploaded.
    const QVariantMap again = client.get_tasks_with_time(user.value("id"));
    EXPECT_EQ(again.value("tasks").toList().first().toMap().value("today_total_time").toInt(), 60);

    EXPECT_TRUE(client
                    .send_slack_notification(user.value("id"), user.value("full_name"), task.value("id"),
                                             task.value("project_id"), task.value("name"), task.value("project_name"),
                                             user.value("slack_id"), 120)
                    .value("success")
                    .toBool());
    EXPECT_EQ(client.change_password("wrong-password", "new-password-1").value("error").toString(),
              "Current password is incorrect");
    const QVariantMap refreshed = client.refresh_access_token();
    ASSERT_TRUE(refreshed.value("success").toBool());
    EXPECT_TRUE(client.change_password(defaults.demo_password, "new-password-1").value("success").toBool());
    EXPECT_EQ(service.server->store().idle_notices().size(), 1);

    // Neither password nor token reached the console, the application log or app.log.
    QString everything = console.lines().join('\n') + zmtest::read_text(app_logger().log_file()) +
                         zmtest::read_text(logs.filePath("app.log"));
    remove_root_sink();
    for (const QString& secret :
         {defaults.demo_password, QString("new-password-1"), signin.value("access_token").toString(),
          signin.value("refresh_token").toString(), refreshed.value("access_token").toString()})
        EXPECT_FALSE(everything.contains(secret)) << "leaked a secret of length " << secret.size();
}

TEST(ApiWithService, EachRefreshTakesTheNextRefreshToken) {
    // The service uses a refresh token once and answers with the next one.
    QTemporaryDir dir;
    devserver::Settings s;
    s.port = 0;
    s.data_file = dir.filePath("service.db");
    devserver::DevServer service(s);
    service.start();
    zmtest::ScopedEnv url("ZELTMORIVA_API_URL", service.base_url());
    APIClient client;
    client.set_credential_store(std::make_shared<zmtest::RecordingCredentialStore>());
    const QVariantMap signin = client.authenticate(s.demo_email, s.demo_password);
    ASSERT_TRUE(signin.value("success").toBool()) << signin.value("error").toString().toStdString();
    const QVariant user = signin.value("user").toMap().value("id");
    for (int i = 0; i < 3; ++i) {
        const QVariantMap refreshed = client.refresh_access_token();
        ASSERT_TRUE(refreshed.value("success").toBool())
            << "refresh " << i << ": " << refreshed.value("error").toString().toStdString();
        EXPECT_TRUE(client.get_tasks_with_time(user).value("success").toBool()) << "after refresh " << i;
    }
}

TEST(ApiWithService, TwoRefreshesAtOnceSendOneRequestAndBothGetTheNewToken) {
    // Each request takes a moment at the service, so the second refresh starts while the first
    // is under way, holding the refresh token that the first one spends.
    QTemporaryDir dir;
    devserver::Settings s;
    s.port = 0;
    s.data_file = dir.filePath("service.db");
    s.delay_ms = 300;
    devserver::DevServer service(s);
    service.start();
    zmtest::ScopedEnv url("ZELTMORIVA_API_URL", service.base_url());
    APIClient client;
    client.set_credential_store(std::make_shared<zmtest::RecordingCredentialStore>());
    const QVariantMap signin = client.authenticate(s.demo_email, s.demo_password);
    ASSERT_TRUE(signin.value("success").toBool()) << signin.value("error").toString().toStdString();
    ASSERT_TRUE(zmtest::wait_until([&] { return service.counters().served == 1; }, 5000));

    std::atomic<int> ready{0};
    QVariantMap results[2];
    std::thread refreshers[2];
    for (int i = 0; i < 2; ++i)
        refreshers[i] = std::thread([&, i] {
            ++ready;
            while (ready < 2) std::this_thread::yield();
            results[i] = client.refresh_access_token();
        });
    for (std::thread& t : refreshers) t.join();

    for (const QVariantMap& result : results)
        EXPECT_TRUE(result.value("success").toBool()) << result.value("error").toString().toStdString();
    EXPECT_EQ(results[0].value("access_token"), results[1].value("access_token"));
    // The token both got works, and the service saw one refresh (plus the sign-in and this call).
    EXPECT_TRUE(client.get_tasks_with_time(signin.value("user").toMap().value("id")).value("success").toBool());
    ASSERT_TRUE(zmtest::wait_until([&] { return service.counters().served >= 3; }, 5000));
    EXPECT_EQ(service.counters().served, 3);
}

TEST_F(ApiTest, ServiceOrderedDatabaseReset) {
    std::atomic<int> mode{0};
    server.on("/api/auth/signin/desktop", [&](const httplib::Request&, httplib::Response& res) {
        if (mode == 1) res.set_header("X-Force-Reinitialize-DB", "TRUE");
        if (mode == 2) res.set_header("X-Force-Reinitialize-DB", "false");
        reply_json(res, 200, zmtest::signin_body());
    });
    connect();
    QTemporaryDir dir;
    DatabaseManager store(dir.filePath("z.db"));
    client->set_db_manager(&store);
    QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).mkpath("screenshots");
    const QString leftover = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/screenshots/old.jpg";
    zmtest::write_file(leftover, "x");

    for (int m : {0, 2}) {  // header missing, header "false": nothing touched
        mode = m;
        store.set_metadata("marker", "kept");
        sign_in();
        EXPECT_EQ(store.get_metadata("marker").toString(), "kept");
        EXPECT_TRUE(QFile::exists(leftover));
    }
    // Intervals still waiting for upload are carried into the new file; the uploaded one is not.
    store.save_interval(zmtest::interval_record(3, 61));
    store.save_interval(zmtest::interval_record(4, 62));
    store.update_interval_sync_status(store.save_interval(zmtest::interval_record(5, 63)), true, "r-5");
    const QVariantList waiting = store.get_unsynced_intervals();
    ASSERT_EQ(waiting.size(), 2);
    mode = 1;
    sign_in();
    EXPECT_TRUE(console.has("API Client: Server requested database reinitialization"));
    EXPECT_TRUE(console.has("API Client: Database file deleted successfully on attempt 1"));
    EXPECT_TRUE(console.has("API Client: Database reinitialization completed successfully"));
    EXPECT_FALSE(QFile::exists(leftover));
    // The same object now holds a new, empty file with the whole schema.
    EXPECT_TRUE(store.is_initialized());
    EXPECT_EQ(store.get_metadata("marker"), QVariant());
    EXPECT_EQ(store.get_unsynced_intervals(), waiting);
    EXPECT_EQ(store.get_sync_stats().value("synced_intervals").toInt(), 0);
    EXPECT_TRUE(store.save_interval(zmtest::interval_record(1)).isValid());
}

// A process that ended without closing its store left an interval waiting in the write-ahead
// log. With no store handed to the client, the reset deletes the log with the file, so nothing of
// it is replayed into the new file; the waiting interval is read from it before and carried over.
// The store it makes belongs to the client's thread, not to the sign-in thread that made it.
TEST_F(ApiTest, ResetDeletesTheWriteAheadLogWithTheFile) {
    server.on("/api/auth/signin/desktop", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("x-force-reinitialize-db", "true");
        reply_json(res, 200, zmtest::signin_body());
    });
    connect();
    const QString path = DatabaseManager::default_db_path();
    zmtest::ChildProcess crashed;
    zmtest::run_to_end(crashed, ZELTMORIVA_STORE_PROBE, {path, "leave-wal"}, {}, 30000);
    ASSERT_TRUE(crashed.out().contains("PROBE saved: 1")) << crashed.out().toStdString();
    ASSERT_GT(QFileInfo(path + "-wal").size(), 0);

    QVariantMap result;
    std::thread sign_in_thread([&] { result = client->authenticate("ana@example.com", "pw-secret"); });
    sign_in_thread.join();
    ASSERT_TRUE(result.value("success").toBool()) << result.value("error").toString().toStdString();
    DatabaseManager* store = client->db_manager();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->thread(), client->thread());
    EXPECT_EQ(store->check_database_integrity().value("corrupted").toBool(), false);
    ASSERT_EQ(store->get_unsynced_intervals().size(), 1);
    EXPECT_EQ(store->get_unsynced_intervals().first().toMap().value("user_id").toInt(), 2);  // the probe's
    EXPECT_TRUE(store->save_interval(zmtest::interval_record(1)).isValid());
    EXPECT_EQ(store->get_unsynced_intervals().size(), 2);
}

// The reset never deletes a file under a live connection: while the store's worker is stuck in
// a long operation and cannot be stopped, the reset is reported as failed and the file stays.
TEST_F(ApiTest, ResetWhileTheStoreCannotLetGoFails) {
    server.on("/api/auth/signin/desktop", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Force-Reinitialize-DB", "true");
        reply_json(res, 200, zmtest::signin_body());
    });
    connect();
    QTemporaryDir dir;
    DatabaseManager store(dir.filePath("z.db"));
    DatabaseManager::Timing timing;
    timing.worker_join_s = 0.3;
    store.set_timing(timing);
    client->set_db_manager(&store);
    const QVariant id = store.save_interval(zmtest::interval_record(1));
    // Updates of intervals now take 3 s inside the worker.
    sqlite3_create_function(
        store.connection()->handle(), "slow", 0, SQLITE_UTF8, nullptr,
        [](sqlite3_context* context, int, sqlite3_value**) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            sqlite3_result_int(context, 1);
        },
        nullptr, nullptr);
    Cursor(*store.connection())
        .execute("CREATE TRIGGER slow_update BEFORE UPDATE ON intervals BEGIN SELECT slow(); END");
    std::thread busy([&] { store.mark_interval_synced(id, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    EXPECT_EQ(client->authenticate("ana@example.com", "pw-secret").value("error").toString(),
              "Database reinitialization failed - please restart the application");
    busy.join();
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("z.db")));
    EXPECT_TRUE(store.is_initialized());
    EXPECT_EQ(store.get_unsynced_intervals().size(), 0);  // the slow operation completed in the old file
    EXPECT_TRUE(store.save_interval(zmtest::interval_record(1)).isValid());
}

TEST(ApiProcess, DatabaseFileThatCannotBeDeletedFailsTheSignIn) {
    QTemporaryDir scratch;
    zmtest::set_mode(scratch.path(), 0777);
    const QString folder = scratch.filePath("store");
    QDir().mkpath(folder);
    ASSERT_TRUE(zmtest::give_to_unprivileged(folder));
    int code = -1;
    const QString out = zmtest::run_unprivileged(ZELTMORIVA_API_PROBE, {"reinit-blocked", folder},
                                                 {{"HOME", scratch.path()},
                                                  {"ZELTMORIVA_APP_ROOT", scratch.path()},
                                                  {"XDG_DATA_HOME", scratch.filePath("data")},
                                                  {"QT_QPA_PLATFORM", "offscreen"}},
                                                 &code);
    EXPECT_EQ(code, 0) << out.toStdString();
    EXPECT_TRUE(out.contains("API Client: Permission error on attempt 1, retrying...")) << out.toStdString();
    EXPECT_TRUE(out.contains("API Client: Permission error on attempt 2, retrying..."));
    EXPECT_TRUE(out.contains("API Client: Permission denied when deleting database file after 3 attempts: "));
    EXPECT_TRUE(out.contains("PROBE result: Database reinitialization failed - please restart the application"));
    EXPECT_TRUE(QFile::exists(folder + "/z.db"));
}

TEST(ApiProcess, TokensGoToTheRealCredentialStore) {
    QTemporaryDir home;
    devserver::Settings s;
    s.port = 0;
    s.data_file = home.filePath("service.db");
    devserver::DevServer service(s);
    service.start();
    const QString email = s.demo_email;
    // A session bus of its own with an unlocked keyring; the probe signs in, refreshes, and the
    // entries are read back with secret-tool (their values are compared, never printed).
    const QString script = QString(R"SH(
set -e
printf 'keyring-test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$PROBE" keyring "$URL" "$EMAIL" "$PASSWORD"
first=$(secret-tool lookup server zeltmoriva user "${EMAIL}_access_token")
refresh=$(secret-tool lookup server zeltmoriva user "${EMAIL}_refresh_token")
echo "stored access sha256: $(printf %s "$first" | sha256sum | cut -d' ' -f1)"
echo "stored refresh sha256: $(printf %s "$refresh" | sha256sum | cut -d' ' -f1)"
)SH");
    zmtest::ChildProcess child;
    child.start("/usr/bin/dbus-run-session", {"--", "bash", "-c", script},
                {{"HOME", home.path()},
                 {"XDG_DATA_HOME", home.filePath("data")},
                 {"XDG_RUNTIME_DIR", home.path()},
                 {"ZELTMORIVA_APP_ROOT", home.path()},
                 {"QT_QPA_PLATFORM", "offscreen"},
                 {"DISPLAY", QString()},
                 {"PROBE", ZELTMORIVA_API_PROBE},
                 {"URL", service.base_url()},
                 {"EMAIL", email},
                 {"PASSWORD", s.demo_password}});
    ASSERT_TRUE(child.wait(90000));
    const QString out = QString::fromUtf8(child.out() + child.err());
    EXPECT_TRUE(out.contains("PROBE signed in: yes")) << out.toStdString();
    EXPECT_TRUE(out.contains("PROBE refreshed: yes")) << out.toStdString();
    // The entries hold exactly the tokens the sign-in returned; the refresh changed the access
    // token in memory only.
    const auto fingerprint = [&](const QString& label) {
        const QRegularExpression line(label + " sha256: ([0-9a-f]{64})");
        return line.match(out).captured(1);
    };
    EXPECT_FALSE(fingerprint("PROBE access").isEmpty()) << out.toStdString();
    EXPECT_EQ(fingerprint("stored access"), fingerprint("PROBE access"));
    EXPECT_EQ(fingerprint("stored refresh"), fingerprint("PROBE refresh"));
    EXPECT_NE(fingerprint("PROBE refreshed"), fingerprint("PROBE access"));
    EXPECT_FALSE(out.contains("Warning: Could not store tokens securely")) << out.toStdString();
}

// With no Secret Service to reach, the sign-in warns and keeps the tokens nowhere else: not a
// single file appears under the home folder.
TEST(ApiProcess, WithoutACredentialStoreNothingFallsBackToAFile) {
    QTemporaryDir home, elsewhere;
    devserver::Settings s;
    s.port = 0;
    s.data_file = elsewhere.filePath("service.db");
    devserver::DevServer service(s);
    service.start();
    zmtest::ChildProcess child;
    child.start(ZELTMORIVA_API_PROBE, {"keyring", service.base_url(), s.demo_email, s.demo_password},
                {{"HOME", home.path()},
                 {"XDG_DATA_HOME", elsewhere.filePath("data")},
                 {"XDG_CONFIG_HOME", elsewhere.filePath("config")},
                 {"XDG_CACHE_HOME", elsewhere.filePath("cache")},
                 {"XDG_RUNTIME_DIR", elsewhere.path()},
                 {"ZELTMORIVA_APP_ROOT", elsewhere.path()},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + elsewhere.filePath("no-bus")},
                 {"DISPLAY", QString()},
                 {"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(child.wait(60000));
    const QString out = QString::fromUtf8(child.out() + child.err());
    EXPECT_TRUE(out.contains("PROBE signed in: yes")) << out.toStdString();
    EXPECT_TRUE(out.contains("Warning: Could not store tokens securely: ")) << out.toStdString();
    QStringList written;
    QDirIterator it(home.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) written << it.next();
    EXPECT_TRUE(written.isEmpty()) << written.join(", ").toStdString();
}

// No password or token reaches standard output, standard error or a log file, on the failing
// paths too: a wrong password, a refused upload, a wrong current password, expired tokens with
// a refused refresh.
TEST(ApiProcess, NoSecretInAnyOutputOnAnyPath) {
    QTemporaryDir root;
    devserver::Settings s;
    s.port = 0;
    s.data_file = root.filePath("service.db");
    s.access_ttl_s = 1;
    s.refresh_ttl_s = 1;
    devserver::DevServer service(s);
    service.start();
    zmtest::ChildProcess child;
    child.start(ZELTMORIVA_API_PROBE,
                {"leak", service.base_url(), s.demo_email, s.demo_password, root.filePath("secrets")},
                {{"HOME", root.path()},
                 {"ZELTMORIVA_APP_ROOT", root.path()},
                 {"XDG_DATA_HOME", root.filePath("data")},
                 {"QT_QPA_PLATFORM", "offscreen"}});
    ASSERT_TRUE(child.wait(60000));
    const QByteArray streams = child.out() + child.err();
    ASSERT_TRUE(streams.contains("PROBE done")) << streams.toStdString();
    EXPECT_TRUE(streams.contains("PROBE upload failed: ")) << streams.toStdString();  // the failing paths ran
    EXPECT_TRUE(streams.contains("Authentication expired and could not be refreshed")) << streams.toStdString();
    QByteArray everything = streams + zmtest::read_file(root.filePath("app.log"));
    for (const QString& log : QDir(root.filePath("logs")).entryList({"*.log"}))
        everything += zmtest::read_file(root.filePath("logs/" + log));
    const QList<QByteArray> secrets = zmtest::read_file(root.filePath("secrets")).split('\n');
    ASSERT_EQ(secrets.size(), 5);
    for (const QByteArray& secret : secrets) {
        ASSERT_GE(secret.size(), 8);
        EXPECT_FALSE(everything.contains(secret)) << "leaked a secret of length " << secret.size();
    }
}
