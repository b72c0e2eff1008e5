// Sign-in flows against the substitute service: automatic sign-in and its failures, manual
// attempts and remembering, unreadable remembered files, and the service-ordered database reset.
#include "database/db_manager.h"
#include "support/child_process.h"
#include "support/store_fixture.h"
#include "ui/loading_screen.h"
#include "ui/login_fixture.h"
#include "ui/login_window_access.h"
#include "utils/fernet.h"
#include "utils/logger.h"

#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <SQLiteCpp/Database.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace zm;
using zmtest::email_input;
using zmtest::login_btn;
using zmtest::LoginTest;
using zmtest::password_input;
using zmtest::remember_me_checkbox;
using zmtest::status_label;

namespace {

const devserver::Settings DEMO;

QStringList login_window_lines(const zmtest::ConsoleCapture& console) {
    return console.starting_with("Login Window: ").replaceInStrings(QRegularExpression("^Login Window: "), "");
}

QVariantMap success_with_headers(const QVariantMap& headers) {
    return {{"success", true},
            {"user", QVariantMap{{"id", 7}, {"email", "ana@example.com"}}},
            {"response_headers", headers}};
}

// A committed write left in the -wal by a writer that died before its checkpoint.
void leave_stale_wal(const QString& path) {
    QProcess sqlite;
    sqlite.start("sqlite3", {path});
    ASSERT_TRUE(sqlite.waitForStarted(5000)) << "sqlite3 is needed for this test";
    sqlite.write(
        "PRAGMA journal_mode=WAL;\nPRAGMA wal_autocheckpoint=0;\n"
        "INSERT OR REPLACE INTO metadata(key, value) VALUES('from_wal', 'stale');\n");
    ASSERT_TRUE(zmtest::wait_until([&] { return QFileInfo(path + "-wal").size() > 0; }, 5000));
    QTest::qWait(100);
    sqlite.kill();
    sqlite.waitForFinished(5000);
    ASSERT_GT(QFileInfo(path + "-wal").size(), 0);
}

}  // namespace

TEST_F(LoginTest, AutomaticSignInWithRememberedCredentials) {
    zmtest::DevService service;
    SecureStorage().save_credentials(DEMO.demo_email, DEMO.demo_password, true);
    const QByteArray first_token = zmtest::read_file(remembered_path());
    APIClient& api = client_for(service.base_url());

    LoginWindow& w = make_window();
    // Construction pre-fills the form, but signs in only once it has a client.
    EXPECT_EQ(email_input(w)->text(), DEMO.demo_email);
    EXPECT_TRUE(remember_me_checkbox(w)->isChecked());
    EXPECT_EQ(w.focusWidget(), login_btn(w));
    EXPECT_FALSE(w.attempt_in_progress());

    w.set_api_client(&api);
    ASSERT_NE(w.loading_screen(), nullptr);
    EXPECT_TRUE(w.loading_screen()->isVisible());
    EXPECT_EQ(w.loading_screen()->windowTitle(), "ZeltMoriva Tracker v3.3");
    EXPECT_EQ(status_label(*w.loading_screen())->text(), "Authenticating with server...");
    EXPECT_FALSE(w.isVisible());

    ASSERT_TRUE(wait_for_answer());
    ASSERT_EQ(successes->size(), 1);
    EXPECT_EQ(successes->at(0).at(0).toMap().value("email").toString(), DEMO.demo_email);
    EXPECT_EQ(w.loading_screen(), nullptr);
    EXPECT_FALSE(w.isVisible());
    EXPECT_TRUE(boxes.isEmpty());
    // Remembered again: the same pair in a new token.
    EXPECT_NE(zmtest::read_file(remembered_path()), first_token);
    const RememberedCredentials again = SecureStorage().load_credentials();
    EXPECT_EQ(again.email.value_or(""), DEMO.demo_email);
    EXPECT_EQ(again.password.value_or(""), DEMO.demo_password);
    // The password reached neither the console nor the application log.
    const QString output = console.lines().join('\n') + zmtest::read_text(app_logger().log_file());
    EXPECT_FALSE(output.contains(DEMO.demo_password));
}

// Only a refusal of the credentials forgets them; when the service fails to answer them (a
// server error, an unreadable reply, a redirect, no connection) they stay, in the file and in
// the form, and the box says what happened.
TEST_F(LoginTest, FailedAutomaticSignInForgetsTheCredentialsOnlyWhenTheyAreRefused) {
    std::mutex mutex;
    std::function<void(httplib::Response&)> reply;
    zmtest::TestServer server;
    server.on("/api/auth/signin/desktop", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex);
        reply(res);
    });
    server.start();
    const auto status = [](int code) { return [code](httplib::Response& res) { res.status = code; }; };
    const QString server_failed = "Sign-in Failed";
    const QString connection_text =
        "Cannot connect to the server. Please check your internet connection and try again.";
    struct Case {
        const char* name;
        std::function<void(httplib::Response&)> reply;  // none: nothing listens
        bool forgotten;
        QMessageBox::Icon icon;
        QString title, text;
        bool focus_on_button;
    } cases[] = {
        {"wrong password (401)", status(401), true, QMessageBox::Warning, "Auto-login Failed",
         "Stored credentials are invalid. Please log in manually.", false},
        {"unknown account (404)", status(404), true, QMessageBox::Warning, "Auto-login Failed",
         "Stored credentials are invalid. Please log in manually.", false},
        {"server error (500)", status(500), false, QMessageBox::Warning, server_failed,
         "The server could not sign you in right now (Authentication failed: 500). Please try again later.", true},
        {"unreadable reply", [](httplib::Response& res) { res.set_content("<html>maintenance</html>", "text/html"); },
         false, QMessageBox::Warning, server_failed, "", true},
        {"redirect", [](httplib::Response& res) { res.set_redirect("http://127.0.0.1:9/elsewhere"); }, false,
         QMessageBox::Warning, server_failed,
         "The server could not sign you in right now (Authentication failed: 302). Please try again later.", true},
        {"service unreachable", {}, false, QMessageBox::Critical, "Connection Error", connection_text, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        {
            std::lock_guard<std::mutex> lock(mutex);
            reply = c.reply;
        }
        SecureStorage().save_credentials(DEMO.demo_email, DEMO.demo_password, true);
        APIClient& api =
            client_for(c.reply ? server.base_url() : QString("http://127.0.0.1:%1/api").arg(zmtest::refused_port()));
        LoginWindow& w = make_window();
        w.set_api_client(&api);
        ASSERT_NE(w.loading_screen(), nullptr);
        ASSERT_TRUE(wait_for_answer());

        EXPECT_EQ(w.loading_screen(), nullptr);
        EXPECT_TRUE(w.isVisible());
        EXPECT_EQ(QFile::exists(remembered_path()), !c.forgotten);
        EXPECT_EQ(email_input(w)->text().toStdString(), c.forgotten ? "" : DEMO.demo_email.toStdString());
        EXPECT_EQ(password_input(w)->text().toStdString(), c.forgotten ? "" : DEMO.demo_password.toStdString());
        EXPECT_EQ(remember_me_checkbox(w)->isChecked(), !c.forgotten);
        EXPECT_TRUE(login_btn(w)->isEnabled());
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_EQ(boxes[0].icon, c.icon);
        EXPECT_EQ(boxes[0].title.toStdString(), c.title.toStdString());
        if (!c.text.isEmpty()) EXPECT_EQ(boxes[0].text.toStdString(), c.text.toStdString());
        else
            EXPECT_TRUE(boxes[0].text.startsWith("The server could not sign you in right now ("))
                << boxes[0].text.toStdString();
        EXPECT_EQ(w.focusWidget(), c.focus_on_button ? static_cast<QWidget*>(login_btn(w)) : email_input(w));
        EXPECT_EQ(successes->size(), 0);
    }
}

// The pair sent is the pair remembered: the fields are read once, at the press, and cannot be
// edited while the attempt runs.
TEST_F(LoginTest, TheAttemptRemembersThePairItWasMadeWith) {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool holding = false, released = false;
    zmtest::TestServer front;  // holds the sign-in until the test has typed
    front.on("/api/auth/signin/desktop", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock<std::mutex> lock(mutex);
        holding = true;
        released_cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        res.set_content(R"({"token": {"token": "access-1"}, "refresh_token": "refresh-1",)"
                        R"( "user": {"id": 7, "email": "demo@zeltmoriva.example"}})",
                        "application/json");
    });
    front.start();
    LoginWindow& w = make_window();
    w.set_api_client(&client_for(front.base_url()));
    email_input(w)->setText(DEMO.demo_email);
    password_input(w)->setText(DEMO.demo_password);
    remember_me_checkbox(w)->setChecked(true);
    QTest::mouseClick(login_btn(w), Qt::LeftButton);
    ASSERT_TRUE(zmtest::wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return holding;
        },
        10000));

    QTest::keyClicks(email_input(w), "x");
    QTest::keyClicks(password_input(w), "y");
    EXPECT_EQ(email_input(w)->text(), DEMO.demo_email);
    EXPECT_EQ(password_input(w)->text(), DEMO.demo_password);
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        released_cv.notify_all();
    }
    ASSERT_TRUE(wait_for_answer());
    ASSERT_EQ(successes->size(), 1);
    const RememberedCredentials saved = SecureStorage().load_credentials();
    EXPECT_EQ(saved.email.value_or(""), DEMO.demo_email);
    EXPECT_EQ(saved.password.value_or(""), DEMO.demo_password);
    EXPECT_FALSE(email_input(w)->isReadOnly());
    EXPECT_FALSE(password_input(w)->isReadOnly());
}

TEST_F(LoginTest, ManualAttemptsAndRemembering) {
    zmtest::DevService service;
    APIClient& api = client_for(service.base_url());
    LoginWindow& w = make_window();
    w.set_api_client(&api);
    ASSERT_TRUE(w.isVisible());
    const auto attempt = [&](const QString& email, const QString& password, bool remember) {
        boxes.clear();
        email_input(w)->setText(email);
        password_input(w)->setText(password);
        remember_me_checkbox(w)->setChecked(remember);
        QTest::mouseClick(login_btn(w), Qt::LeftButton);
        EXPECT_TRUE(wait_for_answer());
    };

    // Any failed attempt forgets what was remembered, whoever it belonged to.
    SecureStorage().save_credentials("someone@example.com", "other-pw", true);
    attempt(DEMO.demo_email, "wrong-password-1", true);
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].title, "Auto-login Failed");
    EXPECT_EQ(boxes[0].text, "Stored credentials are invalid. Please log in manually.");
    EXPECT_TRUE(email_input(w)->text().isEmpty());
    EXPECT_TRUE(password_input(w)->text().isEmpty());
    EXPECT_FALSE(QFile::exists(remembered_path()));
    EXPECT_EQ(successes->size(), 0);

    // "Remember me" off: a file remembered earlier stays exactly as it was.
    SecureStorage().save_credentials("someone@example.com", "other-pw", true);
    const QByteArray kept = zmtest::read_file(remembered_path());
    attempt(DEMO.demo_email, DEMO.demo_password, false);
    EXPECT_EQ(successes->size(), 1);
    EXPECT_EQ(zmtest::read_file(remembered_path()), kept);

    // "Remember me" on: the trimmed pair is remembered.
    attempt("  " + DEMO.demo_email + " ", " " + DEMO.demo_password + "  ", true);
    EXPECT_EQ(successes->size(), 2);
    const RememberedCredentials saved = SecureStorage().load_credentials();
    EXPECT_EQ(saved.email.value_or(""), DEMO.demo_email);
    EXPECT_EQ(saved.password.value_or(""), DEMO.demo_password);

    // The controller's logout.
    w.clear_stored_credentials();
    EXPECT_FALSE(w.has_stored_credentials());
    EXPECT_FALSE(remember_me_checkbox(w)->isChecked());
    EXPECT_TRUE(email_input(w)->text().isEmpty());

    const QString output = console.lines().join('\n') + zmtest::read_text(app_logger().log_file());
    for (const QString& secret : {QString("wrong-password-1"), DEMO.demo_password})
        EXPECT_FALSE(output.contains(secret));
}

TEST_F(LoginTest, UnreadableRememberedFileAtStartUpShowsTheFormAndKeepsTheFile) {
    zmtest::TestServer server;
    server.on("/api/auth/signin/desktop", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server.start();
    struct Case {
        const char* name;
        std::function<void(SecureStorage&)> spoil;
    } cases[] = {
        {"damaged token",
         [](SecureStorage& s) {
             QByteArray token = zmtest::read_file(s.storage_file());
             token[30] = token[30] == 'x' ? 'y' : 'x';
             zmtest::write_file(s.storage_file(), token);
         }},
        {"replaced key file", [](SecureStorage& s) { zmtest::write_file(s.key_file(), Fernet::generate_key()); }},
    };
    for (const Case& c : cases) {
        SecureStorage storage;
        storage.save_credentials(DEMO.demo_email, DEMO.demo_password, true);
        c.spoil(storage);
        const QByteArray spoiled = zmtest::read_file(storage.storage_file());
        console.clear();

        LoginWindow& w = make_window();
        EXPECT_TRUE(email_input(w)->text().isEmpty()) << c.name;
        EXPECT_FALSE(remember_me_checkbox(w)->isChecked()) << c.name;
        w.set_api_client(&client_for(server.base_url()));
        EXPECT_TRUE(w.isVisible()) << c.name;
        EXPECT_EQ(w.loading_screen(), nullptr) << c.name;
        EXPECT_FALSE(w.attempt_in_progress()) << c.name;
        EXPECT_EQ(zmtest::read_file(storage.storage_file()), spoiled) << c.name;
        EXPECT_EQ(console.starting_with("Could not load credentials: ").size(), 1) << c.name << ": reported once";
        QFile::remove(storage.key_file());
    }
    EXPECT_EQ(server.count("/api/auth/signin/desktop"), 0u);
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(LoginTest, ServiceOrderedDatabaseReset) {
    QTemporaryDir data;
    const QString path = data.filePath("zeltmoriva.db");
    DatabaseManager store(path);
    zmtest::DevService service;
    APIClient& api = client_for(service.base_url());
    api.set_db_manager(&store);
    LoginWindow& w = make_window();
    w.set_api_client(&api);

    // Anything but "true" in some letter case leaves the store alone.
    store.set_metadata("marker", "kept");
    for (const QVariantMap& headers :
         {QVariantMap{}, QVariantMap{{"X-Force-Reinitialize-DB", "false"}},
          QVariantMap{{"X-Force-Reinitialize-DB", "yes"}}, QVariantMap{{"X-Force-Reinitialize-DB", "1"}}}) {
        w.on_auth_completed(success_with_headers(headers));
        EXPECT_EQ(store.get_metadata("marker").toString(), "kept");
    }
    EXPECT_TRUE(login_window_lines(console).isEmpty());
    EXPECT_EQ(successes->size(), 4);

    // Two intervals still wait for upload: they are carried into the new file.
    ASSERT_TRUE(store.save_interval(zmtest::interval_record(3, 61)).isValid());
    ASSERT_TRUE(store.save_interval(zmtest::interval_record(4, 62)).isValid());
    const QVariantList waiting = store.get_unsynced_intervals();
    // A crash left a write in the -wal and a stray -journal: neither may reach the new file.
    store.close();
    leave_stale_wal(path);
    zmtest::write_file(path + "-journal", "left over");
    console.clear();
    // What is on disk the moment the deletion is reported, before the new file is made.
    QStringList left_after_deletion;
    const int listener = zm::add_console_listener([&](const QString& line) {
        if (line != "Login Window: Database file deleted successfully") return;
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            if (QFileInfo::exists(path + suffix)) left_after_deletion << suffix;
    });
    w.on_auth_completed(success_with_headers({{"x-force-reinitialize-db", "TrUe"}}));
    zm::remove_console_listener(listener);
    EXPECT_TRUE(left_after_deletion.isEmpty()) << left_after_deletion.join(", ").toStdString();
    EXPECT_EQ(successes->size(), 5);
    EXPECT_TRUE(boxes.isEmpty());
    const QStringList expected{"Server requested database reinitialization",
                               "Starting database reinitialization...",
                               "Database file path: " + path,
                               "Deleting database file...",
                               "Database file deleted successfully",
                               "Clearing local screenshot files...",
                               "Cleared all local screenshot files",
                               "Creating new database manager and initializing...",
                               "Set database file permissions to 600",
                               "New database initialized successfully",
                               "Database reinitialization completed successfully"};
    EXPECT_EQ(login_window_lines(console), expected);
    const QString log = zmtest::read_text(app_logger().log_file());
    for (const QString& line : {QString("Starting database reinitialization"), "Deleting database file: " + path,
                                QString("Creating new database manager and initializing")})
        EXPECT_TRUE(log.contains(" - " + line + "\n")) << line.toStdString();
    EXPECT_FALSE(log.contains("Login Window: "));

    EXPECT_TRUE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(path + "-journal"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The shared store is on the new file, which holds the waiting intervals and nothing else.
    EXPECT_TRUE(store.is_initialized());
    EXPECT_EQ(store.get_unsynced_intervals(), waiting);
    EXPECT_TRUE(store.get_metadata("marker").isNull());
    EXPECT_TRUE(store.get_metadata("from_wal").isNull());
    EXPECT_FALSE(store.check_database_integrity().value("corrupted").toBool());
}

// Operations that arrive while the window resets the shared store wait for the new file (or
// fail): none reopens the file being deleted. Every interval reported saved is in the file found
// at the path afterwards, and the process keeps no deleted database file open.
TEST_F(LoginTest, OperationsDuringTheResetLandInTheNewFile) {
    QTemporaryDir data;
    const QString path = data.filePath("zeltmoriva.db");
    DatabaseManager store(path);
    APIClient& api = client_for(QString("http://127.0.0.1:%1/api").arg(zmtest::refused_port()));
    api.set_db_manager(&store);
    LoginWindow& w = make_window();
    w.set_api_client(&api);

    std::atomic<bool> stop{false};
    std::atomic<int> saved{0};
    std::thread writer([&] {
        while (!stop)
            if (store.save_interval(zmtest::interval_record(1)).isValid()) ++saved;
    });
    ASSERT_TRUE(zmtest::wait_until([&] { return saved > 0; }, 10000));
    w.on_auth_completed(success_with_headers({{"X-Force-Reinitialize-DB", "true"}}));
    const int at_reset_end = saved;
    ASSERT_TRUE(zmtest::wait_until([&] { return saved > at_reset_end; }, 10000));
    stop = true;
    writer.join();
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_EQ(successes->size(), 1);

    QStringList deleted_open;
    for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = fd.symLinkTarget();
        if (target.startsWith(path) && target.endsWith(" (deleted)")) deleted_open << target;
    }
    EXPECT_TRUE(deleted_open.isEmpty()) << deleted_open.join(", ").toStdString();
    store.close();
    SQLite::Database on_disk(path.toStdString(), SQLite::OPEN_READONLY);
    EXPECT_EQ(on_disk.execAndGet("SELECT COUNT(*) FROM intervals").getInt(), saved.load());
}

TEST_F(LoginTest, AResetThatCannotDeleteStopsTheSignIn) {
    QTemporaryDir data;
    const QString path = data.filePath("zeltmoriva.db");
    DatabaseManager store(path);
    store.set_metadata("marker", "kept");
    QDir().mkpath(path + "-journal/blocked");  // a companion that cannot be unlinked
    APIClient& api = client_for(QString("http://127.0.0.1:%1/api").arg(zmtest::refused_port()));
    api.set_db_manager(&store);
    LoginWindow& w = make_window();
    w.set_api_client(&api);
    remember_me_checkbox(w)->setChecked(true);
    email_input(w)->setText("ana@example.com");
    password_input(w)->setText("pw-secret");

    w.on_auth_completed(success_with_headers({{"X-Force-Reinitialize-DB", "true"}}));
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes[0].title, "Database Error");
    EXPECT_EQ(boxes[0].text, "Database reinitialization failed - please restart the application");
    EXPECT_EQ(successes->size(), 0);
    EXPECT_FALSE(QFile::exists(remembered_path())) << "nothing is remembered after a failed reset";
    EXPECT_EQ(console.starting_with("Login Window: Error deleting database file: ").size(), 1);
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(login_btn(w)->isEnabled());
    EXPECT_FALSE(w.attempt_in_progress());
}

// A required update (the forced dialog after a sign-in, or a sign-in refused because an update is
// required) shows its box and hands the end of the process to the controller's handler; the
// window goes no further and remembers nothing.
TEST_F(LoginTest, RequiredUpdatesGoToTheUpdateHandler) {
    const struct {
        const char* name;
        QVariantMap result;
        const char* box;
    } cases[] = {
        {"forced dialog",
         {{"success", true},
          {"user", QVariantMap{{"id", 7}}},
          {"response_headers", QVariantMap{{"x-app-version", "3.4"}, {"X-Force-Update", "True"}}}},
         "Critical Update Required"},
        {"refused sign-in",
         {{"success", false}, {"error", "Update required - the application will close"}},
         "Update Required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        zm::LoginWindow& w = make_window();
        int update_required = 0;
        w.set_update_required_handler([&] { ++update_required; });
        remember_me_checkbox(w)->setChecked(true);
        email_input(w)->setText("ana@example.com");
        password_input(w)->setText("pw-secret");
        w.on_auth_completed(c.result);
        EXPECT_EQ(update_required, 1);
        ASSERT_FALSE(boxes.isEmpty());
        EXPECT_EQ(boxes.first().title, c.box);
        EXPECT_EQ(boxes.size(), 1);  // nothing after the update box
        EXPECT_EQ(successes->count(), 0);
        EXPECT_FALSE(QFile::exists(remembered_path()));
    }
}
