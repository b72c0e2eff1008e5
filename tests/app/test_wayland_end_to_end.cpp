// The whole app on a Wayland desktop: the real binary on Qt's wayland platform inside a headless
// sway (tests/support/wayland_session.sh), signed in by clicking and typing into its form (a
// virtual pointer and wtype), tracking a task against the substitute service. Its screenshots come
// through the desktop portal and show the desktop's pixels; its activity is the input presence of
// the compositor's idle signals; without the portal an interval arrives without a picture and the
// console says why.
#include "dev_server.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wayland_session.h"

#include <QDateTime>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPoint>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>

using namespace zmtest;

namespace {

const QString EMAIL = "wayland@zeltmoriva.example";
const QString PASSWORD = "wayland-password-1";
const QString TASK = "Paint the fence";
// Where the widgets are in the fixed-size windows (relative to the window's content).
const QPoint EMAIL_FIELD(200, 236), PASSWORD_FIELD(200, 301), SIGN_IN_BUTTON(200, 405), FIRST_TASK_ROW(120, 180),
    ACTION_BUTTON(300, 547);
// The colour of the probe's window, which fills the desktop behind the app's floating window.
const QColor WINDOW_COLOUR(224, 160, 32);

// The share of the picture's pixels within a small distance of the colour (read pixel by pixel:
// Qt's conversion of a large picture runs on its thread pool).
double share_of(const QImage& picture, const QColor& colour) {
    if (picture.isNull()) return 0.0;
    qint64 near = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            if (qAbs(c.red() - colour.red()) < 24 && qAbs(c.green() - colour.green()) < 24 &&
                qAbs(c.blue() - colour.blue()) < 24)
                ++near;
        }
    return double(near) / (double(picture.width()) * picture.height());
}

QDateTime stamp(const QVariantMap& log, const char* key) {
    return QDateTime::fromString(log.value(key).toString(), Qt::ISODateWithMs);
}

class WaylandEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!session.why_not().isEmpty())
            GTEST_SKIP() << "no Wayland desktop here: " << session.why_not().toStdString();
        ASSERT_TRUE(session.running()) << session.start_output().toStdString() << session.log("sway").toStdString();
        settings.port = 0;
        settings.data_file = dir.filePath("service.db");
        server = std::make_unique<devserver::DevServer>(settings);
        server->start();
        devserver::DevStore& store = server->store();
        // Six-second intervals with screenshots (a capture may wait 3 s for the portal), no idle rules.
        user = store.add_user(EMAIL, PASSWORD,
                              {{"full_name", "Wanda Wayland"},
                               {"screenshots_interval", 0.1},
                               {"screenshots_active", 1},
                               {"idle_detection", 0}});
        task_id = store.add_task(user, store.add_project("Garden"), TASK);
    }
    void TearDown() override {
        if (app && app->pid() > 0) {
            app->send_signal(SIGTERM);
            app->wait(30000);
        }
        if (window && window->pid() > 0) {
            window->send_signal(SIGTERM);
            window->wait(5000);
        }
        if (server) server->stop();
    }

    // The known window first (tiled, it fills the desktop), then the app (its fixed-size windows
    // float above it).
    void start_window_and_app() {
        window = std::make_unique<ChildProcess>();
        session.start_as_user(*window, ZELTMORIVA_WAYLAND_PROBE, {"window", "600"});
        ASSERT_TRUE(wait_until(
            [&] {
                window->drain();
                return window->out().contains("probe: window shown");
            },
            30000))
            << window->out().toStdString() << window->err().toStdString();
        // The app runs as the session's user: its folders are that user's.
        ASSERT_TRUE(QDir().mkpath(home() + "/root"));
        ASSERT_TRUE(give_to_unprivileged(home() + "/root"));
        app = std::make_unique<ChildProcess>();
        session.start_as_user(*app, ZELTMORIVA_APP_BINARY, {},
                              {{"ZELTMORIVA_APP_ROOT", home() + "/root"},
                               {"ZELTMORIVA_API_URL", server->base_url()},
                               {"QT_QPA_PLATFORM", "wayland"}});
    }

    QString home() const { return session.folder() + "/home"; }
    // What the app has written to its log; its pipes are emptied on the way, so that it never
    // blocks on a full one.
    QString app_output() const {
        if (app) app->drain();
        if (window) window->drain();
        return read_text(home() + "/.zeltmoriva/stdout.log");
    }
    int count_in_output(const QString& text) const { return app_output().count(text); }
    bool wait_for_output(const QString& text, int timeout_ms, int seen = 0) const {
        return wait_until([&] { return count_in_output(text) > seen; }, timeout_ms);
    }
    int cuts() const { return count_in_output("TimeTracker: Re-enabled sleep detection after interval creation"); }
    std::string diagnostics() {
        if (app) app->drain();
        return (app_output() + "\n--- stderr:\n" + read_text(home() + "/.zeltmoriva/stderr.log") +
                (app ? QString::fromUtf8(app->err()) : QString()))
            .toStdString();
    }

    // The top left corner of the app's window content on the desktop, from sway's tree; null
    // when there is no such window.
    QPoint window_origin() const {
        QPoint origin;
        const std::function<void(const QJsonObject&)> walk = [&](const QJsonObject& node) {
            if (node.value("name").toString().startsWith("ZeltMoriva Tracker") && node.contains("pid")) {
                const QJsonObject rect = node.value("rect").toObject();
                const QJsonObject inner = node.value("window_rect").toObject();
                origin = QPoint(rect.value("x").toInt() + inner.value("x").toInt(),
                                rect.value("y").toInt() + inner.value("y").toInt());
            }
            for (const char* list : {"nodes", "floating_nodes"})
                for (const QJsonValue& child : node.value(list).toArray()) walk(child.toObject());
        };
        walk(QJsonDocument::fromJson(session.swaymsg({"-t", "get_tree"})).object());
        return origin;
    }
    void click(const QPoint& at) const {
        const QPoint origin = window_origin();
        ASSERT_FALSE(origin.isNull()) << "the app's window is not on the desktop";
        ASSERT_TRUE(session.click(origin.x() + at.x(), origin.y() + at.y()));
    }
    // Types into the focused window (wtype, as the session's user); keys as "-k Escape".
    void type(const QStringList& args) {
        ChildProcess typing;
        session.start_as_user(typing, QStandardPaths::findExecutable("wtype"), args);
        ASSERT_TRUE(typing.wait(20000));
        EXPECT_EQ(typing.exit_code(), 0) << typing.err().toStdString();
    }

    void sign_in_and_start() {
        ASSERT_TRUE(wait_for_output("TimeTracker: Sync manager ready", 60000)) << diagnostics();
        ASSERT_TRUE(wait_until([&] { return !window_origin().isNull(); }, 30000)) << diagnostics();
        bool signed_in = false;
        for (int attempt = 0; attempt < 4 && !signed_in; ++attempt) {
            QThread::msleep(1000);
            // Close whatever box a half-typed attempt opened (every window but the app's own and the
            // known one), then fill both fields afresh, slowly enough for a loaded machine.
            session.swaymsg({"[title=\"^(?!ZeltMoriva Tracker|zm-wayland-probe).*\"]", "kill"});
            QThread::msleep(500);
            // One wtype for both fields: each wtype brings a keymap of its own, and keys that reach
            // the app before their keymap would be read through the previous one.
            QStringList keys{"-s", "500"};
            for (const QString& text : {EMAIL, PASSWORD}) {
                keys << "-k"
                     << "End";
                for (int i = 0; i < 40; ++i)
                    keys << "-k"
                         << "BackSpace";
                keys << "-d"
                     << "20" << text << "-k"
                     << "Tab";
            }
            click(EMAIL_FIELD);
            type(keys);
            click(SIGN_IN_BUTTON);
            signed_in = wait_for_output("Successfully loaded 1 tasks from API", 20000);
        }
        ASSERT_TRUE(signed_in) << diagnostics();
        bool pressed = false;
        for (int attempt = 0; attempt < 3 && !pressed; ++attempt) {
            QThread::msleep(1000);
            click(FIRST_TASK_ROW);
            QThread::msleep(500);
            click(ACTION_BUTTON);
            pressed = wait_for_output("Starting tracking for task ID:", 10000);
        }
        ASSERT_TRUE(pressed) << diagnostics();
        ASSERT_TRUE(wait_for_output("TimeTracker: Started tracking task '" + TASK + "'", 60000)) << diagnostics();
    }

    // The time logs the service holds, oldest first.
    QList<QVariantMap> timelogs() const {
        QList<QVariantMap> logs = server->store().timelogs();
        std::reverse(logs.begin(), logs.end());
        return logs;
    }
    // The first time log that starts after the moment, once it has arrived.
    std::optional<QVariantMap> first_starting_after(const QDateTime& moment, int timeout_ms) const {
        std::optional<QVariantMap> found;
        wait_until(
            [&] {
                for (const QVariantMap& log : timelogs())
                    if (stamp(log, "start") > moment) {
                        found = log;
                        return true;
                    }
                return false;
            },
            timeout_ms);
        return found;
    }

    WaylandSession session;
    QTemporaryDir dir;
    devserver::Settings settings;
    std::unique_ptr<devserver::DevServer> server;
    qint64 user = 0, task_id = 0;
    std::unique_ptr<ChildProcess> window;
    std::unique_ptr<ChildProcess> app;
};

}  // namespace

TEST_F(WaylandEndToEnd, IntervalsArriveWithThePortalsPicturesAndInputPresenceAndWithoutThePortalSayWhy) {
    start_window_and_app();
    if (HasFatalFailure()) return;
    sign_in_and_start();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(app_output().contains("Session: wayland")) << diagnostics();

    // Input during one interval: typed into the known window, a few times over two seconds.
    const int seen = cuts();
    ASSERT_TRUE(wait_until([&] { return cuts() > seen; }, 60000)) << diagnostics();
    ASSERT_FALSE(session.swaymsg({"[title=\"zm-wayland-probe\"]", "focus"}).isEmpty());
    const QDateTime typed_at = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < 3; ++i) {
        type({"hello"});
        QThread::msleep(500);
    }
    const QDateTime last_input = QDateTime::currentDateTimeUtc();

    // The interval that holds the typing shows input presence, and only presence.
    std::optional<QVariantMap> typed;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const QVariantMap& log : timelogs())
                if (stamp(log, "start") <= typed_at && stamp(log, "end") >= typed_at) typed = log;
            return typed.has_value();
        },
        90000))
        << diagnostics();
    const QVariantMap typed_fields = typed->value("fields").toMap();
    EXPECT_GT(typed_fields.value("systemActivity").toInt(), 0) << diagnostics();
    EXPECT_EQ(typed_fields.value("keyboardActivity").toInt(), 0);
    EXPECT_EQ(typed_fields.value("mouseActivity").toInt(), 0);
    EXPECT_EQ(typed->value("task_id").toLongLong(), task_id);

    // An interval that starts after the input ended (and its idle signal came) shows none.
    const std::optional<QVariantMap> quiet = first_starting_after(last_input.addSecs(2), 90000);
    ASSERT_TRUE(quiet) << diagnostics();
    EXPECT_EQ(quiet->value("fields").toMap().value("systemActivity").toInt(), 0) << diagnostics();

    // Every picture so far came through the portal and shows the desktop: the known window's
    // colour fills most of it, and it is not black.
    int pictures = 0;
    for (const QVariantMap& log : timelogs()) {
        if (!log.value("has_screenshot").toBool()) continue;
        ++pictures;
        const QImage picture = QImage::fromData(server->store().picture(log.value("id").toLongLong(), false));
        ASSERT_FALSE(picture.isNull()) << "time log " << log.value("id").toLongLong();
        EXPECT_GT(share_of(picture, WINDOW_COLOUR), 0.3) << "time log " << log.value("id").toLongLong();
        EXPECT_LT(share_of(picture, Qt::black), 0.5) << "time log " << log.value("id").toLongLong();
    }
    EXPECT_GE(pictures, 2) << diagnostics();

    // The portal goes away: the next intervals arrive without a picture, and the console says why.
    ASSERT_TRUE(session.stop_portal());
    const QDateTime stopped_at = QDateTime::currentDateTimeUtc();
    const std::optional<QVariantMap> without = first_starting_after(stopped_at, 90000);
    ASSERT_TRUE(without) << diagnostics();
    EXPECT_FALSE(without->value("has_screenshot").toBool()) << diagnostics();
    EXPECT_TRUE(
        app_output().contains("ScreenshotCapture: Error capturing screenshot: no desktop portal on the session bus"))
        << diagnostics();

    // SIGTERM while tracking: the usual orderly end.
    app->send_signal(SIGTERM);
    ASSERT_TRUE(app->wait(60000)) << diagnostics();
    EXPECT_TRUE(app->exited_normally());
    EXPECT_EQ(app->exit_code(), 1) << diagnostics();
    EXPECT_TRUE(app_output().contains("Main: Database connection closed")) << diagnostics();
    EXPECT_FALSE(QFile::exists("/tmp/out.png")) << "the portal's picture is deleted once read";
}
