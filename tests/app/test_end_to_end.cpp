// The whole app as a person uses it: the real binary on a private X display, signed in by typing
// into its form, tracking a task while xdotool types and moves, against the substitute service,
// which is taken away and brought back. Intervals are a few seconds long through the service's
// per-user setting.
#include "dev_server.h"
#include "monitoring/xvfb_display.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <QDate>
#include <QDir>
#include <QPoint>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

using namespace zmtest;

namespace {

const QString EMAIL = "e2e@zeltmoriva.example";
const QString PASSWORD = "e2e-password-1";

// Where the widgets are in the fixed-size windows (the windows sit at the origin: Xvfb has no
// window manager).
const QPoint EMAIL_FIELD(200, 236), PASSWORD_FIELD(200, 301), FIRST_TASK_ROW(120, 180), ACTION_BUTTON(300, 547);

struct Service {
    std::unique_ptr<devserver::DevServer> server;
    devserver::Settings settings;
    qint64 task_id = 0;

    void start() {
        server = std::make_unique<devserver::DevServer>(settings);
        settings.port = server->start();
    }
    void stop() {
        server->stop();
        server.reset();
    }
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display.ok()) << "Xvfb did not start";
        service.settings.port = 0;
        service.settings.data_file = dir.filePath("service.db");
        service.start();
        devserver::DevStore& store = service.server->store();
        // Three-second intervals with screenshots, no idle rules.
        const qint64 user = store.add_user(EMAIL, PASSWORD,
                                           {{"full_name", "Eve Ende"},
                                            {"screenshots_interval", 0.05},
                                            {"screenshots_active", 1},
                                            {"idle_detection", 0}});
        service.task_id = store.add_task(user, store.add_project("End to end"), "Write the report");
    }

    void start_app() {
        QDir(dir.path()).mkpath("home");
        QDir(dir.path()).mkpath("root");
        app.start(ZELTMORIVA_APP_BINARY, {},
                  {{"HOME", dir.filePath("home")},
                   {"XDG_DATA_HOME", dir.filePath("home/data")},
                   {"ZELTMORIVA_APP_ROOT", dir.filePath("root")},
                   {"ZELTMORIVA_API_URL", service.server->base_url()},
                   {"DISPLAY", display.name()},
                   {"QT_QPA_PLATFORM", "xcb"},
                   {"QT_XCB_GL_INTEGRATION", "none"},
                   // No keyring here: tokens are not remembered, and nothing prompts.
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.filePath("no-bus")}});
    }

    std::string diagnostics() {
        app.drain();
        return (app_output() + "\n--- stderr:\n" + read_text(dir.filePath("home/.zeltmoriva/stderr.log")) +
                QString::fromUtf8(app.err()))
            .toStdString();
    }
    void sign_in_and_start(const QString& email, const QString& password, const QString& task_name) {
        start_app();
        ASSERT_TRUE(wait_for_output("TimeTracker: Sync manager ready", 60000)) << diagnostics();
        ASSERT_TRUE(display.xdotool({"search", "--sync", "--onlyvisible", "--name", "ZeltMoriva Tracker"})) << diagnostics();
        // Close whatever box a half-typed attempt opened, fill both fields afresh, press Return.
        bool signed_in = false;
        for (int attempt = 0; attempt < 4 && !signed_in; ++attempt) {
            QThread::msleep(1000);
            display.xdotool({"key", "Escape"});
            click(EMAIL_FIELD);
            display.xdotool({"key", "ctrl+a"});
            display.xdotool({"type", "--delay", "20", email});
            click(PASSWORD_FIELD);
            display.xdotool({"key", "ctrl+a"});
            display.xdotool({"type", "--delay", "20", password});
            display.xdotool({"key", "Return"});
            signed_in = wait_for_output("Successfully loaded 1 tasks from API", 20000);
        }
        ASSERT_TRUE(signed_in) << app_output().toStdString();
        // Clicked again only while the press has not reached the app (a second press would stop).
        bool pressed = false;
        for (int attempt = 0; attempt < 4 && !pressed; ++attempt) {
            QThread::msleep(1000);
            click(FIRST_TASK_ROW);
            QThread::msleep(500);
            click(ACTION_BUTTON);
            pressed = wait_for_output("Starting tracking for task ID:", 10000);
        }
        ASSERT_TRUE(pressed) << app_output().toStdString();
        ASSERT_TRUE(wait_for_output("TimeTracker: Started tracking task '" + task_name + "'", 60000))
            << app_output().toStdString();
    }

    QString app_output() const { return read_text(dir.filePath("home/.zeltmoriva/stdout.log")); }
    bool wait_for_output(const QString& text, int timeout_ms) const {
        return wait_until([&] { return app_output().contains(text); }, timeout_ms);
    }
    // Where the app's visible window is (the newest one): clicks are relative to it.
    QPoint window_origin() const {
        ChildProcess child;
        run_to_end(child, QStandardPaths::findExecutable("xdotool"),
                   {"search", "--onlyvisible", "--name", "ZeltMoriva Tracker", "getwindowgeometry", "--shell", "%@"},
                   {{"DISPLAY", display.name()}}, 10000);
        QPoint origin;
        for (const QString& line : QString::fromUtf8(child.out()).split('\n')) {
            if (line.startsWith("X=")) origin.setX(line.mid(2).toInt());
            if (line.startsWith("Y=")) origin.setY(line.mid(2).toInt());
        }
        return origin;
    }
    void click(const QPoint& at) const {
        const QPoint target = window_origin() + at;
        display.xdotool({"mousemove", QString::number(target.x()), QString::number(target.y()), "click", "1"});
    }
    QList<QVariantMap> timelogs() const { return service.server ? service.server->store().timelogs() : QList<QVariantMap>{}; }

    XvfbDisplay display{1280, 800};
    QTemporaryDir dir;
    Service service;
    ChildProcess app;
};

}  // namespace

TEST_F(EndToEnd, SignInTrackWithActivityLoseTheServiceAndEverythingArrivesOnce) {
    sign_in_and_start(EMAIL, PASSWORD, "Write the report");
    if (HasFatalFailure()) return;
    EXPECT_FALSE(app_output().contains(PASSWORD)) << "the password never reaches an output";

    // Work while the first intervals are cut.
    for (int i = 0; i < 3; ++i) {
        display.xdotool({"type", "--delay", "30", "hello"});
        display.xdotool({"mousemove_relative", "--", "40", "25"});
        QThread::msleep(1000);
    }
    // Generous bounds: a sanitizer build cuts, encodes and uploads several times slower.
    ASSERT_TRUE(wait_until([&] { return timelogs().size() >= 2; }, 90000)) << app_output().toStdString();
    const QVariantMap first = timelogs().last();
    const QVariantMap fields = first.value("fields").toMap();
    EXPECT_EQ(first.value("task_id").toLongLong(), service.task_id);
    EXPECT_TRUE(first.value("has_screenshot").toBool());
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(fields.value("desktopToken").toString()).hasMatch());
    EXPECT_EQ(fields.value("day").toString(), QDate::currentDate().toString("yyyy-MM-dd"));
    int keyboard = 0, mouse = 0;
    for (const QVariantMap& log : timelogs()) {
        keyboard += log.value("fields").toMap().value("keyboardActivity").toInt();
        mouse += log.value("fields").toMap().value("mouseActivity").toInt();
    }
    EXPECT_GT(keyboard, 0) << "typing shows as keyboard activity";
    EXPECT_GT(mouse, 0) << "moving shows as mouse activity";

    // The service goes away for a few intervals; tracking goes on.
    const int before_outage = timelogs().size();
    service.stop();
    QThread::msleep(8000);
    const QString log_during = app_output();
    EXPECT_FALSE(log_during.contains("Sync Error"));
    service.start();
    // Back: the next interval uploads and the pass that follows takes the ones kept meanwhile.
    ASSERT_TRUE(wait_until([&] { return timelogs().size() >= before_outage + 4; }, 120000)) << app_output().toStdString();

    // SIGTERM while tracking: cleanup, store closed, status 1.
    app.send_signal(SIGTERM);
    ASSERT_TRUE(app.wait(30000));
    EXPECT_TRUE(app.exited_normally());
    EXPECT_EQ(app.exit_code(), 1);
    const QString out = app_output();
    EXPECT_TRUE(out.contains("Caught signal 15!"));
    EXPECT_TRUE(out.contains("Main: Database connection closed"));

    // Exactly once: the service saw no repeat, and the time logs tile the session end to end,
    // with neither a gap (an interval lost) nor an overlap (one sent twice).
    EXPECT_EQ(service.server->store().counts().repeats, 0);
    QList<QVariantMap> logs = timelogs();
    std::sort(logs.begin(), logs.end(),
              [](const QVariantMap& a, const QVariantMap& b) { return a.value("start").toString() < b.value("start").toString(); });
    for (int i = 1; i < logs.size(); ++i)
        EXPECT_EQ(logs[i].value("start").toString(), logs[i - 1].value("end").toString()) << "time log " << i;
}

TEST_F(EndToEnd, AnIdleUserIsWarnedNotifiedAndStoppedAutomatically) {
    devserver::DevStore& store = service.server->store();
    // Idle rules on: a warning after one idle interval, the forced stop after one more.
    const qint64 user = store.add_user("idle@zeltmoriva.example", PASSWORD,
                                       {{"full_name", "Ida Idle"},
                                        {"screenshots_interval", 0.05},
                                        {"screenshots_active", 0},
                                        {"idle_detection", 1},
                                        {"idle_detection_duration", 1},
                                        {"idle_force_stop_timeout", 1},
                                        {"idle_limit", 3}});
    store.add_task(user, store.add_project("Idle"), "Wait for nothing");
    sign_in_and_start("idle@zeltmoriva.example", PASSWORD, "Wait for nothing");
    if (HasFatalFailure()) return;

    // Nobody touches anything: the warning dialog opens, the notice reaches the service.
    ASSERT_TRUE(wait_for_output("TimeTracker: Idle detected!", 90000)) << app_output().toStdString();
    ASSERT_TRUE(display.xdotool({"search", "--sync", "--onlyvisible", "--name", "Idle Detection Warning"})) << app_output().toStdString();
    ASSERT_TRUE(wait_until([&] { return !store.idle_notices().isEmpty(); }, 30000)) << app_output().toStdString();
    EXPECT_EQ(store.idle_notices().first().value("user_id").toLongLong(), user);
    // And then tracking stops by itself.
    ASSERT_TRUE(wait_for_output("force stopping tracking without popup", 90000)) << app_output().toStdString();
    ASSERT_TRUE(wait_for_output("TrackerWindow: UI timer stopped", 30000)) << app_output().toStdString();
    app.send_signal(SIGTERM);
    ASSERT_TRUE(app.wait(30000));
    EXPECT_EQ(app.exit_code(), 1);
}
