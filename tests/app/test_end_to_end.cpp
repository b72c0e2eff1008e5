// The whole app as a person uses it: the real binary on a private X display, signed in by typing
// into its form, tracking a task while xdotool types and moves, against the substitute service,
// which is taken away and brought back. Intervals are a few seconds long through the service's
// per-user setting.
#include "app/service_page.h"
#include "dev_server.h"
#include "monitoring/xvfb_display.h"
#include "support/child_process.h"
#include "support/headless_browser.h"
#include "support/temp_dir.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QPoint>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>

// X11 last: its macros (None, Bool, Status) would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

    // Starts the app (again) on the same HOME: its store and logs carry over from an earlier run.
    void start_app() {
        QDir(dir.path()).mkpath("home");
        QDir(dir.path()).mkpath("root");
        _output_from = read_text(log_path("stdout.log")).size();
        app = std::make_unique<ChildProcess>();
        app->start(ZELTMORIVA_APP_BINARY, {},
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
        if (app) app->drain();
        return (app_output() + "\n--- stderr:\n" + read_text(log_path("stderr.log")) +
                (app ? QString::fromUtf8(app->err()) : QString()))
            .toStdString();
    }
    void sign_in_and_start(const QString& email, const QString& password, const QString& task_name) {
        start_app();
        sign_in(email, password, "Successfully loaded 1 tasks from API");
        if (HasFatalFailure()) return;
        keep_screen("tracker-window", "ZeltMoriva Tracker");
        start_tracking(task_name);
    }
    // Signs in through the form of a freshly started app; done when its output shows `loaded`.
    void sign_in(const QString& email, const QString& password, const QString& loaded) {
        ASSERT_TRUE(wait_for_output("TimeTracker: Sync manager ready", 60000)) << diagnostics();
        ASSERT_TRUE(display.xdotool({"search", "--sync", "--onlyvisible", "--name", "ZeltMoriva Tracker"}))
            << diagnostics();
        keep_screen("login-window", "ZeltMoriva Tracker");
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
            signed_in = wait_for_output(loaded, 20000);
        }
        ASSERT_TRUE(signed_in) << diagnostics();
    }
    // Picks the first task of the list and presses start; done when the engine tracks `task_name`.
    void start_tracking(const QString& task_name) {
        const int starts = count_in_output("Starting tracking for task ID:");
        // Clicked again only while the press has not reached the app (a second press would stop).
        bool pressed = false;
        for (int attempt = 0; attempt < 4 && !pressed; ++attempt) {
            QThread::msleep(1000);
            click(FIRST_TASK_ROW);
            QThread::msleep(500);
            click(ACTION_BUTTON);
            pressed = wait_until([&] { return count_in_output("Starting tracking for task ID:") > starts; }, 10000);
        }
        ASSERT_TRUE(pressed) << diagnostics();
        ASSERT_TRUE(wait_for_output("TimeTracker: Started tracking task '" + task_name + "'", 60000, starts))
            << diagnostics();
    }

    QString log_path(const QString& name) const { return dir.filePath("home/.zeltmoriva/" + name); }
    // What the app running now has written (earlier runs on the same HOME left theirs before it).
    QString app_output() const { return read_text(log_path("stdout.log")).mid(_output_from); }
    int count_in_output(const QString& text) const { return app_output().count(text); }
    // Waits until `text` appears more often than `seen` times.
    bool wait_for_output(const QString& text, int timeout_ms, int seen = 0) const {
        return wait_until([&] { return count_in_output(text) > seen; }, timeout_ms);
    }
    // A cut has ended each time the engine turns sleep detection back on.
    int cuts() const { return count_in_output("TimeTracker: Re-enabled sleep detection after interval creation"); }
    // The visible window of that title, or 0.
    unsigned long window_id(const QString& title) const {
        ChildProcess child;
        run_to_end(child, QStandardPaths::findExecutable("xdotool"), {"search", "--onlyvisible", "--name", title},
                   {{"DISPLAY", display.name()}}, 10000);
        return QString::fromUtf8(child.out()).split('\n').first().trimmed().toULong();
    }
    bool wait_for_window(const QString& title, int timeout_ms) const {
        return wait_until([&] { return window_id(title) != 0; }, timeout_ms);
    }
    // What the title bar's close button does: the window manager's close request to the window.
    void request_close(unsigned long window) const {
        Display* dpy = XOpenDisplay(display.name().toLatin1().constData());
        ASSERT_NE(dpy, nullptr);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, window, False, NoEventMask, &event);
        XCloseDisplay(dpy);
    }
    // With ZELTMORIVA_E2E_SCREENS set to a folder, the screen, or the visible window of that title,
    // goes there as <name>.png (the README's pictures in docs/ are made this way).
    void keep_screen(const QString& name, const QString& title = {}) const {
        const QString folder = qEnvironmentVariable("ZELTMORIVA_E2E_SCREENS");
        if (folder.isEmpty()) return;
        QThread::msleep(1000);  // a window just mapped is painted a moment later
        Display* dpy = XOpenDisplay(display.name().toLatin1().constData());
        ASSERT_NE(dpy, nullptr);
        const Window target = title.isEmpty() ? DefaultRootWindow(dpy) : static_cast<Window>(window_id(title));
        XWindowAttributes attributes{};
        XImage* picture = nullptr;
        if (target && XGetWindowAttributes(dpy, target, &attributes))
            picture = XGetImage(dpy, target, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
        if (picture && picture->bits_per_pixel == 32) {
            QImage image(attributes.width, attributes.height, QImage::Format_RGB32);
            for (int y = 0; y < attributes.height; ++y)
                for (int x = 0; x < attributes.width; ++x)
                    image.setPixel(x, y, 0xFF000000u | static_cast<unsigned>(XGetPixel(picture, x, y)));
            QDir().mkpath(folder);
            EXPECT_TRUE(image.save(folder + "/" + name + ".png")) << name.toStdString();
        } else {
            ADD_FAILURE() << "cannot grab " << name.toStdString();
        }
        if (picture) XDestroyImage(picture);
        XCloseDisplay(dpy);
    }
    // Intervals the app's store still holds (waiting for an upload).
    int stored_intervals() const {
        QDirIterator files(dir.filePath("home/data"), {"zeltmoriva.db"}, QDir::Files, QDirIterator::Subdirectories);
        if (!files.hasNext()) return -1;
        SQLite::Database store(files.next().toStdString(), SQLite::OPEN_READONLY);
        return store.execAndGet("SELECT COUNT(*) FROM intervals").getInt();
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
    QList<QVariantMap> timelogs() const {
        return service.server ? service.server->store().timelogs() : QList<QVariantMap>{};
    }

    XvfbDisplay display{1280, 800};
    QTemporaryDir dir;
    Service service;
    std::unique_ptr<ChildProcess> app;
    int _output_from = 0;
};

// Time logs in order of their start, with no overlap (none sent twice); returns how many gaps lie
// between one and the next (intervals lost, or a pause between two sessions).
int gaps_between(QList<QVariantMap> logs) {
    const auto at = [](const QVariantMap& log, const char* key) {
        return QDateTime::fromString(log.value(key).toString(), Qt::ISODateWithMs);
    };
    std::sort(logs.begin(), logs.end(),
              [&](const QVariantMap& a, const QVariantMap& b) { return at(a, "start") < at(b, "start"); });
    int gaps = 0;
    for (int i = 1; i < logs.size(); ++i) {
        EXPECT_GE(at(logs[i], "start"), at(logs[i - 1], "end")) << "time logs " << i - 1 << " and " << i << " overlap";
        if (at(logs[i], "start") > at(logs[i - 1], "end")) ++gaps;
    }
    return gaps;
}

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
    ASSERT_TRUE(wait_until([&] { return timelogs().size() >= 2; }, 90000)) << diagnostics();
    keep_screen("tracking");
    keep_screen("tracker-window-tracking", "ZeltMoriva Tracker");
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
    ASSERT_TRUE(wait_until([&] { return timelogs().size() >= before_outage + 4; }, 120000)) << diagnostics();

    // SIGTERM while tracking: cleanup, store closed, status 1.
    app->send_signal(SIGTERM);
    ASSERT_TRUE(app->wait(30000));
    EXPECT_TRUE(app->exited_normally());
    EXPECT_EQ(app->exit_code(), 1);
    const QString out = app_output();
    EXPECT_TRUE(out.contains("Caught signal 15!"));
    EXPECT_TRUE(out.contains("Main: Database connection closed"));

    // Exactly once: the service saw no repeat, and the time logs tile the session end to end,
    // with neither a gap (an interval lost) nor an overlap (one sent twice).
    EXPECT_EQ(service.server->store().counts().repeats, 0);
    EXPECT_EQ(gaps_between(timelogs()), 0);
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
    ASSERT_TRUE(wait_for_output("TimeTracker: Idle detected!", 90000)) << diagnostics();
    ASSERT_TRUE(display.xdotool({"search", "--sync", "--onlyvisible", "--name", "Idle Detection Warning"}))
        << diagnostics();
    keep_screen("idle-warning", "Idle Detection Warning");
    ASSERT_TRUE(wait_until([&] { return !store.idle_notices().isEmpty(); }, 30000)) << diagnostics();
    EXPECT_EQ(store.idle_notices().first().value("user_id").toLongLong(), user);
    // And then tracking stops by itself.
    ASSERT_TRUE(wait_for_output("force stopping tracking without popup", 90000)) << diagnostics();
    ASSERT_TRUE(wait_for_output("TrackerWindow: UI timer stopped", 30000)) << diagnostics();
    app->send_signal(SIGTERM);
    ASSERT_TRUE(app->wait(30000));
    EXPECT_EQ(app->exit_code(), 1);
}

TEST_F(EndToEnd, SleepEndsTheSessionAndClosingTheWindowQuitsWhileTracking) {
    devserver::DevStore& store = service.server->store();
    const qint64 user = store.add_user(
        "sleepy@zeltmoriva.example", PASSWORD,
        {{"full_name", "Sam Sleep"}, {"screenshots_interval", 0.05}, {"screenshots_active", 0}, {"idle_detection", 0}});
    const qint64 task = store.add_task(user, store.add_project("Nights"), "Dream of deadlines");
    sign_in_and_start("sleepy@zeltmoriva.example", PASSWORD, "Dream of deadlines");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_until([&] { return timelogs().size() >= 1; }, 90000)) << diagnostics();

    // The computer sleeps: the app is frozen for longer than the sleep gap while the wall clock
    // runs on. Frozen right after a cut, so that the sleep check comes before the next one (a
    // sleep that falls inside a cut goes unseen, and is tried again).
    bool slept = false;
    for (int attempt = 0; attempt < 3 && !slept; ++attempt) {
        const int seen = cuts();
        ASSERT_TRUE(wait_until([&] { return cuts() > seen; }, 60000)) << diagnostics();
        app->send_signal(SIGSTOP);
        QThread::sleep(47);
        app->send_signal(SIGCONT);
        slept = wait_for_output("TimeTracker: Sleep detected! Time gap: ", 20000);
    }
    ASSERT_TRUE(slept) << diagnostics();
    ASSERT_TRUE(wait_for_output("TrackerWindow: UI timer stopped", 30000)) << diagnostics();
    keep_screen("stopped-by-sleep");
    // The session is over: no further interval is cut.
    const int cut_before_sleep = cuts();
    QThread::sleep(7);
    EXPECT_EQ(cuts(), cut_before_sleep);

    // Awake again, the user starts anew, then closes the window while tracking.
    start_tracking("Dream of deadlines");
    if (HasFatalFailure()) return;
    const int before_close = timelogs().size();
    ASSERT_TRUE(wait_until([&] { return timelogs().size() >= before_close + 2; }, 90000)) << diagnostics();
    // Between two cuts, so that no upload is on its way when the store closes.
    const int seen = cuts();
    ASSERT_TRUE(wait_until([&] { return cuts() > seen; }, 60000)) << diagnostics();
    request_close(window_id("ZeltMoriva Tracker"));
    ASSERT_TRUE(app->wait(30000)) << diagnostics();
    EXPECT_TRUE(app->exited_normally());
    EXPECT_EQ(app->exit_code(), 0) << diagnostics();
    EXPECT_TRUE(app_output().contains("TimeTracker: Stopped tracking")) << diagnostics();

    // Everything cut reached the service once: nothing waits in the store, no repeat, and the
    // time logs tile both sessions with the one pause of the sleep between them.
    EXPECT_EQ(stored_intervals(), 0);
    EXPECT_EQ(store.counts().repeats, 0);
    for (const QVariantMap& log : timelogs()) EXPECT_EQ(log.value("task_id").toLongLong(), task);
    EXPECT_EQ(gaps_between(timelogs()), 1);
}

TEST_F(EndToEnd, ASyncErrorThatAsksToLogOutAndCloseIsShownThenDoneAndKeepsTheInterval) {
    sign_in_and_start(EMAIL, PASSWORD, "Write the report");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_until([&] { return timelogs().size() >= 1; }, 90000)) << diagnostics();

    // The service turns the account away: the next upload is refused with both flags.
    service.server->set_upload_refusal(
        devserver::DevServer::UploadRefusal{403, "Your account has been suspended", true, true});
    const int accepted = timelogs().size();
    ASSERT_TRUE(wait_for_window("Sync Error", 90000)) << diagnostics();
    keep_screen("sync-error", "Sync Error");
    EXPECT_TRUE(app_output().contains("TimeTracker: Stopped tracking")) << "tracking stops before the box";
    const unsigned long box = window_id("Sync Error");
    display.xdotool({"windowfocus", QString::number(box)});
    display.xdotool({"key", "Return"});
    // The box answered, the app logs out and closes by itself.
    ASSERT_TRUE(app->wait(60000)) << diagnostics();
    EXPECT_TRUE(app->exited_normally());
    EXPECT_EQ(app->exit_code(), 0) << diagnostics();
    const QString out = app_output();
    EXPECT_TRUE(out.contains("Your account has been suspended")) << diagnostics();

    // The refused interval is not lost: it waits in the store for the account's next sign-in.
    EXPECT_EQ(timelogs().size(), accepted);
    EXPECT_GE(stored_intervals(), 1);
    EXPECT_EQ(service.server->store().counts().repeats, 0);
}

TEST_F(EndToEnd, UnreachableAfterSignInTheCachedTasksAreTrackedAndUploadedWhenTheServiceReturns) {
    devserver::DevStore& store = service.server->store();
    const qint64 user = store.add_user(
        "field@zeltmoriva.example", PASSWORD,
        {{"full_name", "Fay Field"}, {"screenshots_interval", 0.05}, {"screenshots_active", 0}, {"idle_detection", 0}});
    // Listed by the service's id: the task without a project comes first.
    const qint64 loose = store.add_task(user, std::nullopt, "Tidy the desk");
    store.add_task(user, store.add_project("Field work"), "Survey the site");

    // A first run while the service is there fills the app's task cache.
    start_app();
    sign_in("field@zeltmoriva.example", PASSWORD, "Successfully loaded 2 tasks from API");
    if (HasFatalFailure()) return;
    app->send_signal(SIGTERM);
    ASSERT_TRUE(app->wait(30000));

    // Next time the service answers the sign-in and then is out of reach.
    service.server->set_unreachable({"/api/tasks/", "/api/timelogs/", "/api/slack/"});
    start_app();
    sign_in("field@zeltmoriva.example", PASSWORD, "Loaded 2 tasks from local database");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(app_output().contains("Failed to fetch tasks from API")) << diagnostics();
    keep_screen("cached-tasks");
    start_tracking("Tidy the desk");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_until([&] { return cuts() >= 3; }, 90000)) << diagnostics();
    EXPECT_TRUE(timelogs().isEmpty());

    // Back: the waiting intervals go up under the service's id of the task, each once.
    const int cut_offline = cuts();
    service.server->set_unreachable({});
    ASSERT_TRUE(wait_until([&] { return timelogs().size() >= cut_offline + 1; }, 120000)) << diagnostics();
    // Stopped, the last pass leaves nothing behind in the store.
    const int stops = count_in_output("TimeTracker: Stopped tracking");
    click(ACTION_BUTTON);
    ASSERT_TRUE(wait_for_output("TimeTracker: Stopped tracking", 30000, stops)) << diagnostics();
    EXPECT_TRUE(wait_until([&] { return stored_intervals() == 0; }, 60000)) << diagnostics();
    app->send_signal(SIGTERM);
    ASSERT_TRUE(app->wait(30000));
    EXPECT_EQ(app->exit_code(), 1);
    for (const QVariantMap& log : timelogs()) EXPECT_EQ(log.value("task_id").toLongLong(), loose);
    EXPECT_EQ(store.counts().repeats, 0);
    EXPECT_EQ(gaps_between(timelogs()), 0);
}

// The service takes the request for the task list and never answers (the client gives up after
// 20 s): the window keeps answering meanwhile, and SIGTERM ends the app at once.
TEST_F(EndToEnd, SigtermWhileTheTaskListIsOnItsWayEndsTheAppAtOnce) {
    service.server->set_silent({"/api/tasks/"});
    start_app();
    sign_in(EMAIL, PASSWORD, "Fetching tasks from API...");
    if (HasFatalFailure()) return;
    QThread::msleep(500);
    app->send_signal(SIGTERM);
    const bool ended = app->wait(5000);
    service.server->set_silent({});
    ASSERT_TRUE(ended || app->wait(30000)) << diagnostics();
    EXPECT_TRUE(ended) << "SIGTERM waited for the task list";
    EXPECT_EQ(app->exit_code(), 1);
    EXPECT_TRUE(app_output().contains("Main: Database connection closed")) << diagnostics();
}

TEST_F(EndToEnd, AStoreThatCannotBeOpenedIsExplainedAndEndsStartUpWithOne) {
    // A folder where the database file belongs: nothing can be kept, so the app does not start.
    ASSERT_TRUE(QDir(dir.path()).mkpath("home/data/ZeltMoriva/ZeltMoriva Tracker/zeltmoriva.db/inner"));
    start_app();
    ASSERT_TRUE(wait_for_output("Main: The local database cannot be opened: ", 60000)) << diagnostics();
    ASSERT_TRUE(wait_for_window("ZeltMoriva Tracker", 30000)) << diagnostics();
    keep_screen("store-unavailable", "ZeltMoriva Tracker");
    display.xdotool({"windowfocus", QString::number(window_id("ZeltMoriva Tracker"))});
    display.xdotool({"key", "Return"});
    ASSERT_TRUE(app->wait(30000)) << diagnostics();
    EXPECT_TRUE(app->exited_normally());
    EXPECT_EQ(app->exit_code(), 1);
    EXPECT_TRUE(QFileInfo(dir.filePath("home/data/ZeltMoriva/ZeltMoriva Tracker/zeltmoriva.db/inner")).isDir())
        << "what stands where the store belongs is left alone";
}

// The service's page after a day of tracking, in a real browser: one block per stored time log
// on the day's timeline, each task's total as stored, the task's name as text, and nothing of it
// on another account's page.
TEST_F(EndToEnd, TheServicePageShowsTheTrackedDayInABrowserToItsAccountOnly) {
    ASSERT_FALSE(HeadlessBrowser::program().isEmpty()) << "chromium is missing (./dev installs it)";
    devserver::DevStore& store = service.server->store();
    const QString task_name = "Plan <b>Q3</b> & \"more\"";
    const qint64 user = store.add_user(
        "day@zeltmoriva.example", PASSWORD,
        {{"full_name", "Dana Day"}, {"screenshots_interval", 0.05}, {"screenshots_active", 1}, {"idle_detection", 0}});
    const qint64 task = store.add_task(user, store.add_project("Days"), task_name);
    const qint64 other = store.add_user("other@zeltmoriva.example", PASSWORD);
    devserver::TimeLog theirs;
    theirs.task_id = store.add_task(other, std::nullopt, "Their own task");
    theirs.start = QDateTime::currentDateTime().addSecs(-60).toOffsetFromUtc(0).toString(Qt::ISODate);
    theirs.end = QDateTime::currentDateTime().toOffsetFromUtc(0).toString(Qt::ISODate);
    theirs.start_epoch = QDateTime::currentSecsSinceEpoch() - 60;
    theirs.end_epoch = theirs.start_epoch + 60;
    const QString their_log = QString::number(store.add_timelog(other, theirs).id);

    {
        // The windows' pictures come from the tests above; this one keeps only the page's.
        const ScopedEnv no_window_pictures("ZELTMORIVA_E2E_SCREENS", QString());
        sign_in_and_start("day@zeltmoriva.example", PASSWORD, task_name);
    }
    if (HasFatalFailure()) return;
    // Some work, some rest: blocks of different colours.
    for (int i = 0; i < 4; ++i) {
        display.xdotool({"type", "--delay", "40", "day view"});
        display.xdotool({"mousemove_relative", "--", "30", "20"});
        QThread::msleep(1500);
    }
    ASSERT_TRUE(wait_until([&] { return store.timelogs(user).size() >= 5; }, 90000)) << diagnostics();
    // Stopped, and everything cut has arrived: the service's list is final.
    const int stops = count_in_output("TimeTracker: Stopped tracking");
    click(ACTION_BUTTON);
    ASSERT_TRUE(wait_for_output("TimeTracker: Stopped tracking", 30000, stops)) << diagnostics();
    ASSERT_TRUE(wait_until([&] { return stored_intervals() == 0; }, 60000)) << diagnostics();
    app->send_signal(SIGTERM);
    ASSERT_TRUE(app->wait(30000));

    // What the service stored: the time logs of the local day they began on, and their seconds.
    const QList<QVariantMap> stored = store.timelogs(user);
    const auto at = [](const QVariantMap& log, const char* key) {
        return QDateTime::fromString(log.value(key).toString(), Qt::ISODateWithMs);
    };
    const QDate day = at(stored.last(), "start").toLocalTime().date();
    const QDateTime day_start(day, QTime(0, 0)), day_end(day.addDays(1), QTime(0, 0));
    QSet<QString> expected_blocks;
    qint64 expected_seconds = 0;
    for (const QVariantMap& log : stored) {
        const QDateTime start = std::max(at(log, "start"), day_start), end = std::min(at(log, "end"), day_end);
        if (end <= start) continue;
        expected_blocks << log.value("id").toString();
        // The stored duration, unless midnight cuts the time log.
        const bool whole = start == at(log, "start") && end == at(log, "end");
        expected_seconds += whole ? log.value("duration").toLongLong()
                                  : qRound64((end.toMSecsSinceEpoch() - start.toMSecsSinceEpoch()) / 1000.0);
    }
    ASSERT_GE(expected_blocks.size(), 3);

    // Signed in on the page as a person would, the cookie handed to the browser.
    const QString url = service.server->origin() + "/?day=" + day.toString("yyyy-MM-dd");
    const auto load = [&](const QString& email, const QString& profile) {
        QDir(dir.path()).mkpath(profile);
        HeadlessBrowser browser(dir.filePath(profile));
        const QString refused = browser.set_cookie(service.server->origin() + "/", "zm_page",
                                                   page_session(*service.server, email, PASSWORD));
        EXPECT_TRUE(refused.isEmpty()) << refused.toStdString();
        QString error;
        const QString dom = browser.dump_dom(url, &error);
        EXPECT_FALSE(dom.isEmpty()) << error.toStdString();
        return dom;
    };
    const QString dom = load("day@zeltmoriva.example", "browser-day");
    EXPECT_EQ(day_blocks(dom), expected_blocks) << dom.toStdString();
    const auto [seconds, shown] = day_total(dom, task);
    EXPECT_EQ(seconds, expected_seconds) << dom.toStdString();
    EXPECT_EQ(shown, QString("%1:%2:%3")
                         .arg(expected_seconds / 3600)
                         .arg(expected_seconds / 60 % 60, 2, 10, QChar('0'))
                         .arg(expected_seconds % 60, 2, 10, QChar('0')));
    EXPECT_TRUE(dom.contains("Plan &lt;b&gt;Q3&lt;/b&gt; &amp; \"more\"")) << "the name is text";
    EXPECT_FALSE(dom.contains("<b>Q3</b>"));
    EXPECT_FALSE(dom.contains("data-log=\"" + their_log + "\""));

    // The other account sees its own time log and none of these.
    const QString their_dom = load("other@zeltmoriva.example", "browser-other");
    EXPECT_EQ(day_blocks(their_dom), QSet<QString>{their_log}) << their_dom.toStdString();
    EXPECT_FALSE(their_dom.contains("Q3"));

    // The README's picture of the page, one block's screenshot opened.
    const QString folder = qEnvironmentVariable("ZELTMORIVA_E2E_SCREENS");
    if (!folder.isEmpty()) {
        QString opened;
        for (const QVariantMap& log : stored)
            if (log.value("has_screenshot").toBool() && expected_blocks.contains(log.value("id").toString()))
                opened = log.value("id").toString();
        QDir().mkpath(folder);
        const QString failed = HeadlessBrowser(dir.filePath("browser-day"))
                                   .screenshot(url + "#log-" + opened, folder + "/service-page.png", QSize(1280, 800));
        EXPECT_TRUE(failed.isEmpty()) << failed.toStdString();
    }
}
