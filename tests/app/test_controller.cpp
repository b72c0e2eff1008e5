// The application controller with its real parts: the store in a temporary folder, the API
// client against the substitute service on loopback, the real windows (offscreen) and engine.
#include "app/background_wait.h"
#include "app/zeltmoriva_app.h"
#include "database/db_manager.h"
#include "dev_server.h"
#include "monitoring/xvfb_display.h"
#include "support/console_capture.h"
#include "support/modal.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "sync/api_client.h"
#include "sync/sync_manager.h"
#include "ui/change_password_dialog.h"
#include "ui/dialog_access.h"
#include "ui/idle_warning_dialog.h"
#include "ui/login_window.h"
#include "ui/tracker_window.h"
#include "ui/tracker_window_access.h"
#include "utils/remembered_credentials.h"
#include "version_config.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

using namespace zm;

namespace zm {
struct ControllerTestAccess {
    static void close_app_safely(ZeltMorivaApp& controller) { controller._close_app_safely(); }
};
}  // namespace zm

namespace {

class NoCredentialStore : public CredentialStore {
public:
    void write(const QString&, const QString&, const QString&) override {}
};

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        devserver::Settings settings;
        settings.port = 0;
        settings.data_file = dir.filePath("service.db");
        configure(settings);
        service = std::make_unique<devserver::DevServer>(settings);
        service->start();
        url = std::make_unique<zmtest::ScopedEnv>("ZELTMORIVA_API_URL", service->base_url());
    }
    void TearDown() override {
        controller.reset();
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // A quit asked for outside the application's loop stays pending and would end the next
        // test's modal boxes at once: one short run of that loop takes it.
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
        if (service) service->stop();
    }

    virtual void configure(devserver::Settings&) {}

    ZeltMorivaApp& make_controller(PermissionEnvironment permissions = {}) {
        ControllerParts parts;
        parts.db_path = dir.filePath("zeltmoriva.db");
        parts.permissions = std::move(permissions);
        controller = std::make_unique<ZeltMorivaApp>(*qApp, nullptr, std::move(parts));
        controller->api_client->set_credential_store(std::make_shared<NoCredentialStore>());
        return *controller;
    }

    // Signs in through the client and hands the profile over as the login window would.
    QVariantMap sign_in() {
        const devserver::Settings defaults;
        const QVariantMap result = controller->api_client->authenticate(defaults.demo_email, defaults.demo_password);
        EXPECT_TRUE(result.value("success").toBool()) << result.value("error").toString().toStdString();
        const QVariantMap user = result.value("user").toMap();
        controller->on_login_successful(user);
        settle();
        return user;
    }

    static void settle() { zmtest::settle_background_calls(); }

    QVariantMap task_named(const QString& name) const {
        for (const QVariant& task : controller->tracker_window->tasks())
            if (task.toMap().value("name") == name) return task.toMap();
        return {};
    }

    QTemporaryDir dir;
    std::unique_ptr<devserver::DevServer> service;
    std::unique_ptr<zmtest::ScopedEnv> url;
    std::unique_ptr<ZeltMorivaApp> controller;
    zmtest::ConsoleCapture console;
};

}  // namespace

TEST(ControllerRules, IntervalLengthFromTheProfile) {
    struct Case {
        std::optional<QVariantMap> user;
        int seconds;
        QString line;
        QString warning = {};
    };
    const QString LONGER = "User screenshot interval of %1 minutes is longer than a day, using 1440 minutes";
    const QList<Case> cases = {
        {QVariantMap{{"screenshots_interval", 5}}, 300,
         "Using user-configured screenshot interval: 5 minutes (300 seconds)"},
        {QVariantMap{{"screenshots_interval", 0.05}}, 3,
         "Using user-configured screenshot interval: 0.05 minutes (3 seconds)"},
        {QVariantMap{{"screenshots_interval", 0}}, 60, "Invalid user screenshot interval: 0, using default: 1 minute"},
        {QVariantMap{{"screenshots_interval", -2}}, 60,
         "Invalid user screenshot interval: -2, using default: 1 minute"},
        {QVariantMap{{"screenshots_interval", QVariant()}}, 60,
         "Invalid user screenshot interval: None, using default: 1 minute"},
        {QVariantMap{{"screenshots_interval", "5"}}, 60,
         "Invalid user screenshot interval: 5, using default: 1 minute"},
        {QVariantMap{{"screenshots_interval", qQNaN()}}, 60,
         "Invalid user screenshot interval: nan, using default: 1 minute"},
        {QVariantMap{{"screenshots_interval", qInf()}}, 60,
         "Invalid user screenshot interval: inf, using default: 1 minute"},
        {QVariantMap{{"screenshots_interval", -qInf()}}, 60,
         "Invalid user screenshot interval: -inf, using default: 1 minute"},
        {QVariantMap{{"screenshots_interval", 0.001}}, 1,
         "Using user-configured screenshot interval: 0.001 minutes (1 seconds)"},
        {QVariantMap{{"screenshots_interval", 1440}}, 86400,
         "Using user-configured screenshot interval: 1440 minutes (86400 seconds)"},
        {QVariantMap{{"screenshots_interval", 1440.5}}, 86400,
         "Using user-configured screenshot interval: 1440.5 minutes (86400 seconds)", LONGER.arg("1440.5")},
        {QVariantMap{{"screenshots_interval", 1e300}}, 86400,
         "Using user-configured screenshot interval: 1e+300 minutes (86400 seconds)", LONGER.arg("1e+300")},
        {QVariantMap{{"screenshots_interval", std::numeric_limits<qint64>::max()}}, 86400,
         "Using user-configured screenshot interval: 9223372036854775807 minutes (86400 seconds)",
         LONGER.arg("9223372036854775807")},
        {QVariantMap{{"id", 1}}, 60, "No user screenshot interval found, using default: 1 minute"},
        {std::nullopt, 60, "No user screenshot interval found, using default: 1 minute"},
    };
    for (const Case& c : cases) {
        zmtest::ConsoleCapture console;
        EXPECT_EQ(ZeltMorivaApp::capture_interval_for(c.user), c.seconds) << c.line.toStdString();
        EXPECT_TRUE(console.has(c.line)) << console.lines().join("\n").toStdString();
        EXPECT_EQ(console.starting_with("User screenshot interval").size(), c.warning.isEmpty() ? 0 : 1)
            << c.line.toStdString();
        if (!c.warning.isEmpty()) {
            EXPECT_TRUE(console.has(c.warning)) << console.lines().join("\n").toStdString();
        }
    }
}

TEST_F(ControllerTest, SignInListsTheServiceTasksAndIntervalsAddToTheirTimes) {
    make_controller();
    ASSERT_TRUE(controller->login_window);
    sign_in();
    ASSERT_TRUE(controller->tracker_window);
    EXPECT_FALSE(controller->login_window) << "the login window is released, not only hidden";
    TrackerWindow& window = *controller->tracker_window;
    ASSERT_EQ(window.tasks().size(), 4);
    const QVariantMap task = task_named("Accessibility review");
    ASSERT_FALSE(task.isEmpty());
    TrackerWindowTestAccess::active_task(window) = task;
    TrackerWindowTestAccess::selected_task(window) = task;
    const qint64 today = task.value("today_total_time").toLongLong();

    controller->on_interval_captured({{"task_id", task.value("id")}, {"duration", 60}});
    EXPECT_EQ(task_named("Accessibility review").value("today_total_time").toLongLong(), today + 60);
    EXPECT_EQ(window.active_task()->value("today_total_time").toLongLong(), today + 60);
    EXPECT_EQ(window.selected_task()->value("total_spent_time").toLongLong(),
              task.value("total_spent_time").toLongLong() + 60);

    // A task that left the list, and unusable records, change nothing.
    const QVariantList before = window.tasks();
    controller->on_interval_captured({{"task_id", 99999}, {"duration", 60}});
    controller->on_interval_captured({{"task_id", task.value("id")}, {"duration", 0}});
    controller->on_interval_captured({{"duration", 60}});
    EXPECT_EQ(window.tasks(), before);
    EXPECT_TRUE(console.has("Main: WARNING - Task 99999 not found in tracker window tasks!"));
}

// A service that answers every request after a second and a half.
class SlowServiceControllerTest : public ControllerTest {
protected:
    void configure(devserver::Settings& settings) override { settings.delay_ms = 1500; }

    // Signs in through the client and hands the profile over, without waiting for the task list.
    QVariantMap hand_over_sign_in() {
        const devserver::Settings defaults;
        const QVariantMap result = controller->api_client->authenticate(defaults.demo_email, defaults.demo_password);
        EXPECT_TRUE(result.value("success").toBool());
        controller->on_login_successful(result.value("user").toMap());
        return result.value("user").toMap();
    }
};

TEST_F(SlowServiceControllerTest, TheWindowKeepsAnsweringWhileTheTaskListIsFetched) {
    make_controller();
    bool timer_fired = false;
    int tasks_when_fired = -1;
    hand_over_sign_in();
    ASSERT_TRUE(controller->tracker_window);
    QPointer<TrackerWindow> window = controller->tracker_window;
    QTimer::singleShot(10, [&] {
        timer_fired = true;
        tasks_when_fired = window ? window->tasks().size() : -1;
    });
    ASSERT_TRUE(zmtest::wait_until([&] { return timer_fired; }, 10000));
    EXPECT_EQ(tasks_when_fired, 0) << "the timer waited for the service's reply";
    EXPECT_TRUE(console.has("Fetching tasks from API..."));
    EXPECT_FALSE(console.has("Successfully loaded 4 tasks from API"));

    settle();
    ASSERT_EQ(window, controller->tracker_window);
    EXPECT_EQ(window->tasks().size(), 4);
    const QStringList order = console.lines().filter(QRegularExpression("^(Successfully loaded|Stored) .* tasks"));
    EXPECT_EQ(order, QStringList({"Successfully loaded 4 tasks from API", "Stored 4 tasks in local database"}));
}

// A reply that arrives after the user left (a logout, the quit) reaches no window and is not
// kept: another account may sign in meanwhile.
TEST_F(SlowServiceControllerTest, ATaskListArrivingAfterLogoutOrQuitIsDropped) {
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "quit" : "logout");
        make_controller();
        console.clear();
        hand_over_sign_in();
        QPointer<TrackerWindow> window = controller->tracker_window;
        ASSERT_TRUE(window);
        if (quit) ControllerTestAccess::close_app_safely(*controller);
        else controller->logout();
        settle();
        EXPECT_FALSE(console.has("Successfully loaded 4 tasks from API")) << console.lines().join("\n").toStdString();
        EXPECT_FALSE(console.has("Stored 4 tasks in local database"));
        if (window) {
            EXPECT_TRUE(window->tasks().isEmpty());
        }
        if (!quit) {
            EXPECT_FALSE(controller->tracker_window);
            EXPECT_TRUE(controller->login_window);
            EXPECT_TRUE(controller->db_manager->get_tasks().isEmpty()) << "nothing cached";
        }
        controller.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(ControllerTest, OfflineListCarriesServiceIdsAndIsClearedForAnotherAccount) {
    make_controller();
    const QVariantMap user = sign_in();
    QVariantMap online;
    for (const QVariant& t : controller->tracker_window->tasks()) online[t.toMap().value("name").toString()] = t;

    // The service goes away: a new sign-in falls back to the cached list.
    service->stop();
    service.reset();
    // A task made on this machine has no service id: it is not offered, nor counted as loaded.
    Cursor cursor(*controller->db_manager->connection());
    cursor.execute("INSERT INTO tasks (name) VALUES ('Made here')");
    cursor.commit();
    controller->api_client->clear_session();
    controller->on_login_successful(user);
    ASSERT_TRUE(controller->tracker_window);
    const QVariantList offline = controller->tracker_window->tasks();
    ASSERT_EQ(offline.size(), 4);
    EXPECT_TRUE(console.has("Loaded 4 tasks from local database")) << console.lines().join("\n").toStdString();
    for (const QVariant& entry : offline) {
        const QVariantMap task = entry.toMap();
        const QVariantMap served = online.value(task.value("name").toString()).toMap();
        EXPECT_EQ(task.value("id").toLongLong(), served.value("id").toLongLong()) << "ids are the service's";
        EXPECT_EQ(task.value("priority"), "Normal");
        EXPECT_EQ(task.value("status"), "Open");
        if (served.value("project_id").isNull()) {
            EXPECT_EQ(task.value("project_name"), "Unknown Project");
        } else {
            EXPECT_EQ(task.value("project_id").toLongLong(), served.value("project_id").toLongLong());
        }
    }

    // Another account on this machine never sees them.
    QVariantMap other = user;
    other["id"] = user.value("id").toLongLong() + 1000;
    controller->on_login_successful(other);
    EXPECT_TRUE(controller->tracker_window->tasks().isEmpty());
}

TEST_F(ControllerTest, TimeTrackedFromTheOfflineListReachesTheRightTaskOnceTheServiceIsBack) {
    make_controller();
    const QVariantMap user = sign_in();
    const int port = service->port();
    service->stop();
    service.reset();
    controller->api_client->clear_session();
    controller->on_login_successful(user);  // the cached list
    QVariantMap task;
    for (const QVariant& t : controller->tracker_window->tasks())
        if (t.toMap().value("name") == "Offline sync screen") task = t.toMap();
    ASSERT_FALSE(task.isEmpty());

    controller->start_tracking(task.value("id").toInt(), task);
    ASSERT_TRUE(controller->time_tracker->is_tracking_active());
    std::const_pointer_cast<SessionClock>(controller->tracker_window->session_clock())->current_time = 40;
    ASSERT_TRUE(zmtest::wait_until([&] { return controller->time_tracker->total_seconds() >= 40; }, 5000));
    controller->stop_tracking();  // the final interval waits in the store

    devserver::Settings settings;
    settings.port = port;
    settings.data_file = dir.filePath("service.db");
    service = std::make_unique<devserver::DevServer>(settings);
    service->start();
    const devserver::Settings defaults;
    ASSERT_TRUE(
        controller->api_client->authenticate(defaults.demo_email, defaults.demo_password).value("success").toBool());
    controller->time_tracker->sync_manager()->force_sync();
    ASSERT_TRUE(zmtest::wait_until([&] { return service->store().timelogs().size() == 1; }, 10000));
    zmtest::wait_until([&] { return !controller->time_tracker->sync_manager()->is_syncing(); }, 5000);
    const QVariantMap log = service->store().timelogs().first();
    EXPECT_EQ(log.value("task_id").toLongLong(), task.value("id").toLongLong()) << "the service's id of the task";
    EXPECT_EQ(log.value("task_name").toString(), "Offline sync screen");
    EXPECT_EQ(service->store().counts().repeats, 0);
}

TEST_F(ControllerTest, EverySyncErrorIsShownOnceWhateverTheNumberOfSignIns) {
    make_controller();
    for (int i = 0; i < 3; ++i) {
        sign_in();
        controller->logout();
        ASSERT_TRUE(controller->login_window);
        EXPECT_FALSE(controller->api_client->is_authenticated()) << "the old tokens are gone";
    }
    sign_in();
    QStringList shown;
    zmtest::ModalAnswerer answer([&](QWidget* box) {
        shown << zmtest::dialog_text(box);
        EXPECT_EQ(box->windowTitle(), "Sync Error");
        zmtest::click_button(box, "OK");
    });
    emit controller->time_tracker->sync_manager()->api_error_for_session("Task not active", true);
    emit controller->time_tracker->sync_manager()->api_error_for_session("", true);
    EXPECT_EQ(shown, QStringList({"Task not active", "Error occured. Please try again."}));
}

TEST_F(ControllerTest, ARefusalOfAnEarlierSessionsIntervalDoesNotStopTheNewOne) {
    make_controller();
    sign_in();
    const QVariantMap task = task_named("Accessibility review");
    controller->start_tracking(task.value("id").toInt(), task);
    ASSERT_TRUE(controller->time_tracker->is_tracking_active());
    QStringList shown;
    zmtest::ModalAnswerer answer([&](QWidget* box) {
        shown << zmtest::dialog_text(box);
        zmtest::click_button(box, "OK");
    });
    SyncManager* sync = controller->time_tracker->sync_manager();
    emit sync->api_error_for_session("Task not active", false);
    EXPECT_EQ(shown, QStringList({"Task not active"}));
    EXPECT_TRUE(controller->time_tracker->is_tracking_active()) << "shown, but the new session goes on";
    emit sync->api_error_for_session("Task not active", true);
    EXPECT_FALSE(controller->time_tracker->is_tracking_active());
    EXPECT_EQ(shown.size(), 2);
}

TEST_F(ControllerTest, IdleDialogCountsTheForcedStopInIntervalsOfTheSession) {
    make_controller();
    QVariantMap user = sign_in();
    user["screenshots_interval"] = 5;
    user["idle_force_stop_timeout"] = 2;
    controller->on_login_successful(user);
    settle();
    const QVariantMap task = task_named("Accessibility review");
    controller->start_tracking(task.value("id").toInt(), task);
    ASSERT_EQ(controller->time_tracker->capture_interval(), 300);
    int timeout = -1;
    bool top_level = false;
    zmtest::ModalAnswerer answer([&](QWidget* dialog) {
        if (auto* idle = qobject_cast<IdleWarningDialog*>(dialog))
            timeout = IdleWarningDialogTestAccess::force_stop_timeout(*idle);
        top_level = dialog->isWindow();
        QTimer::singleShot(0, dialog, [dialog] { zmtest::press_escape(dialog); });
    });
    controller->on_idle_warning_triggered(600, task);
    EXPECT_EQ(timeout, 600) << "two further five-minute intervals";
    EXPECT_TRUE(top_level);
    controller->stop_tracking();

    // A count from the service too large for the product: held to what an int carries.
    user["idle_force_stop_timeout"] = 2000000000;
    controller->on_login_successful(user);
    controller->start_tracking(task.value("id").toInt(), task);
    controller->on_idle_warning_triggered(600, task);
    EXPECT_EQ(timeout, std::numeric_limits<int>::max());
    controller->stop_tracking();
}

TEST_F(ControllerTest, SyncErrorsArrivingUnderAnOpenBoxAreMergedAndRunAfterIt) {
    make_controller();
    sign_in();
    QPointer<TrackerWindow> first_window = controller->tracker_window;
    SyncManager* sync = controller->time_tracker->sync_manager();
    QStringList shown;
    zmtest::ModalAnswerer answer([&](QWidget* box) {
        shown << zmtest::dialog_text(box);
        if (shown.size() == 1) {
            // A second error with log-out arrives while the first box is open: its window must
            // survive until the box is gone.
            emit sync->api_error_with_actions_for_session("Session expired", true, false, true);
            QApplication::processEvents();
            EXPECT_TRUE(first_window);
        }
        QTimer::singleShot(0, box, [box] { zmtest::click_button(box, "OK"); });
    });
    emit sync->api_error_with_actions_for_session("Upload refused", false, false, true);
    ASSERT_TRUE(zmtest::wait_until([&] { return shown.size() == 2 && !QApplication::activeModalWidget(); }, 5000));
    EXPECT_EQ(shown, QStringList({"Upload refused", "Session expired"}));
    // The merged log-out ran once, after the boxes.
    EXPECT_FALSE(controller->tracker_window);
    ASSERT_TRUE(controller->login_window);
    EXPECT_FALSE(controller->current_user.has_value());
}

TEST_F(ControllerTest, QuitWhileTrackingStoresTheFinalIntervalAndClosesTheStoreOnce) {
    make_controller();
    sign_in();
    const QVariantMap task = task_named("Accessibility review");
    controller->start_tracking(task.value("id").toInt(), task);
    ASSERT_TRUE(controller->time_tracker->is_tracking_active());
    // 45 seconds on the session clock: the final interval is due at stop.
    auto clock = std::const_pointer_cast<SessionClock>(controller->tracker_window->session_clock());
    clock->current_time = 45;
    ASSERT_TRUE(zmtest::wait_until([&] { return controller->time_tracker->total_seconds() >= 45; }, 5000));

    ControllerTestAccess::close_app_safely(*controller);
    ControllerTestAccess::close_app_safely(*controller);
    controller->cleanup();
    EXPECT_FALSE(controller->time_tracker->is_tracking_active());
    EXPECT_EQ(console.starting_with("Database: Connection closed").size(), 1);
    // The final interval's upload may still be on its way when the quit returns.
    EXPECT_TRUE(zmtest::wait_until([&] { return service->store().timelogs().size() == 1; }, 10000));
    EXPECT_EQ(service->store().counts().repeats, 0);
}

// The service takes connections and never answers: closing the window, the termination signals'
// cleanup and logging out each come back at once, with the final interval stored and no pass
// started.
TEST_F(ControllerTest, QuitAndLogoutWithAServiceThatNeverAnswersStoreTheFinalIntervalAndReturn) {
    const struct {
        const char* name;
        std::function<void(ZeltMorivaApp&)> end;
    } cases[] = {
        {"closing the window", [](ZeltMorivaApp& c) { ControllerTestAccess::close_app_safely(c); }},
        {"a termination signal", [](ZeltMorivaApp& c) { c.cleanup(); }},
        {"logging out", [](ZeltMorivaApp& c) { c.logout(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir run_dir;
        url.reset();  // before the next one is set: each restores what it found
        service.reset();
        devserver::Settings settings;
        settings.port = 0;
        settings.data_file = run_dir.filePath("service.db");
        service = std::make_unique<devserver::DevServer>(settings);
        service->start();
        url = std::make_unique<zmtest::ScopedEnv>("ZELTMORIVA_API_URL", service->base_url());
        ControllerParts parts;
        parts.db_path = run_dir.filePath("zeltmoriva.db");
        controller = std::make_unique<ZeltMorivaApp>(*qApp, nullptr, std::move(parts));
        controller->api_client->set_credential_store(std::make_shared<NoCredentialStore>());
        sign_in();
        const QVariantMap task = task_named("Accessibility review");
        controller->start_tracking(task.value("id").toInt(), task);
        auto clock = std::const_pointer_cast<SessionClock>(controller->tracker_window->session_clock());
        clock->current_time = 45;
        ASSERT_TRUE(zmtest::wait_until([&] { return controller->time_tracker->total_seconds() >= 45; }, 5000));

        service->set_silent({"/api/"});
        console.clear();
        QElapsedTimer took;
        took.start();
        c.end(*controller);
        EXPECT_LT(took.elapsed(), 5000);
        EXPECT_FALSE(controller->time_tracker->is_tracking_active());
        EXPECT_TRUE(console.lines().filter("Successfully saved interval").size() == 1)
            << "the final interval was stored";
        if (QString(c.name) != "logging out") {
            EXPECT_EQ(controller->time_tracker->sync_manager()->passes_running(), 1);  // its own upload only
            EXPECT_TRUE(console.lines().filter("Sync manager: Force sync requested").isEmpty());
        }
        service->set_silent({});  // the hung upload ends, so the controller is released whole
        controller.reset();
        // The final interval is kept exactly once: still waiting in the store, or (when the held
        // upload was sent again once the service answered) at the service.
        DatabaseManager store(run_dir.filePath("zeltmoriva.db"));
        EXPECT_EQ(store.count_unsynced_intervals() + service->store().timelogs().size(), 1);
        EXPECT_EQ(service->store().counts().repeats, 0);
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    service.reset();
}

// While the store refuses intervals the tracker window says so, with the store's reason, and
// the line goes once it takes them again.
TEST_F(ControllerTest, TheTrackerWindowSaysWhenIntervalsCannotBeSaved) {
    make_controller();
    sign_in();
    SyncManager* sync = controller->time_tracker->sync_manager();
    QLabel* warning = zmtest::storage_warning(*controller->tracker_window);
    EXPECT_TRUE(warning->isHidden());
    const auto exec = [&](const char* sql) {
        SQLite::Database db(dir.filePath("zeltmoriva.db").toStdString(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    };
    QVariantMap interval{{"task_id", 2},
                         {"user_id", 99},  // another account's: stored, never uploaded here
                         {"start_at", "2026-03-02T09:00:00+00:00"},
                         {"end_at", "2026-03-02T09:01:00+00:00"},
                         {"duration", 60}};
    exec(
        "CREATE TRIGGER full_disk BEFORE INSERT ON intervals BEGIN SELECT RAISE(ABORT, 'database or disk is full'); "
        "END;");
    EXPECT_FALSE(sync->create_interval(interval).value("success").toBool());
    ASSERT_TRUE(zmtest::wait_until([&] { return !warning->isHidden(); }, 2000));
    EXPECT_TRUE(warning->text().startsWith("Tracked time cannot be saved on this computer (database or disk is full)"))
        << warning->text().toStdString();
    EXPECT_TRUE(warning->text().contains("quitting now would lose it"));
    exec("DROP TRIGGER full_disk;");
    interval["start_at"] = "2026-03-02T09:01:00+00:00";
    interval["end_at"] = "2026-03-02T09:02:00+00:00";
    EXPECT_TRUE(sync->create_interval(interval).value("success").toBool());
    EXPECT_TRUE(zmtest::wait_until([&] { return warning->isHidden(); }, 2000));
    EXPECT_EQ(sync->kept_intervals(), 0);
}

TEST_F(ControllerTest, TheTrackerWindowSaysOnceAtTheStartWhatThisDesktopCannotRecord) {
    const struct {
        const char* name;
        const char* wayland_display;  // nullptr: an X11 desktop (a private X server)
        QStringList notice;           // parts of the notice; empty: no notice
    } cases[] = {
        {"Wayland: no pictures, no activity",
         "wayland-1",
         {"On this desktop screenshots cannot be taken (the desktop portal",
          "mouse and keyboard activity cannot be measured (this Wayland desktop offers no idle signals",
          "no idle warnings or idle stops", "Your time is still tracked."}},
        {"X11: nothing to say", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zmtest::XvfbDisplay x;
        ASSERT_TRUE(x.ok());
        zmtest::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland_display);
        console.clear();
        make_controller();
        QVariantMap user = sign_in();
        user["screenshots_active"] = true;
        controller->on_login_successful(user);
        settle();
        QLabel* notice = zmtest::session_notice(*controller->tracker_window);
        EXPECT_TRUE(notice->isHidden());
        const QVariantMap task = task_named("Accessibility review");
        controller->start_tracking(task.value("id").toInt(), task);
        ASSERT_TRUE(controller->time_tracker->is_tracking_active()) << "the time is tracked all the same";
        QApplication::processEvents();
        EXPECT_EQ(notice->isHidden(), c.notice.isEmpty());
        for (const QString& part : c.notice) EXPECT_TRUE(notice->text().contains(part)) << notice->text().toStdString();
        EXPECT_EQ(console.starting_with("TimeTracker: On this desktop").size(), c.notice.isEmpty() ? 0 : 1);
        controller->stop_tracking();
        QApplication::processEvents();
        EXPECT_TRUE(notice->isHidden()) << "said for the session it belongs to";
        controller.reset();
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(ControllerTest, StoreThatCannotBeOpenedIsReportedNotThrownAtRandom) {
    // A folder where the database file should be.
    QDir(dir.path()).mkpath("zeltmoriva.db/inner");
    ControllerParts parts;
    parts.db_path = dir.filePath("zeltmoriva.db");
    EXPECT_THROW(ZeltMorivaApp(*qApp, nullptr, std::move(parts)), StoreUnavailable);
}

TEST_F(ControllerTest, APermissionGateThatFailsAsksButNeverKeepsTrackingFromStarting) {
    // macOS with the permission setup of an earlier version on record: the gate tries to open
    // the settings panels again, `open` fails, and the gate answers failure.
    auto commands = std::make_shared<RecordingCommandRunner>();
    commands->answer = [](const QString&, const QStringList&, int) {
        CommandResult r;
        r.started = true;
        r.exit_code = 1;
        r.error_output = r.output = "The application cannot be opened";
        return r;
    };
    PermissionEnvironment permissions;
    permissions.commands = commands;
    permissions.pause = [](int) {};
    make_controller(permissions);
    sign_in();
    const QVariantMap task = task_named("Accessibility review");
    const struct {
        const char* button;
        bool opens_panels;
    } cases[] = {{"OK", true}, {"Open System Preferences", true}, {"Cancel", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        controller->db_manager->set_metadata("app_version", APP_VERSION);
        controller->db_manager->set_metadata("permissions_version", "3.2");
        const int calls_before = commands->calls().size();
        QString title, informative;
        int boxes = 0;
        {
            zmtest::PlatformScope mac("Darwin");
            zmtest::ModalAnswerer answer([&](QWidget* widget) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (!box) return;
                ++boxes;
                title = box->windowTitle();
                informative = box->informativeText();
                QTimer::singleShot(0, box, [box, button = QString(c.button)] { zmtest::click_button(box, button); });
            });
            controller->start_tracking(task.value("id").toInt(), task);
        }
        EXPECT_EQ(boxes, 1);
        EXPECT_EQ(title, "Permissions Required");
        EXPECT_FALSE(informative.isEmpty()) << "the instructions";
        EXPECT_TRUE(controller->time_tracker->is_tracking_active()) << "whatever the answer, tracking starts";
        // The gate's own attempt opens the first panel; the answer may ask for both once more.
        const QStringList calls = commands->calls().mid(calls_before);
        EXPECT_EQ(calls.filter("open ").size(), c.opens_panels ? 2 : 1) << calls.join(", ").toStdString();
        EXPECT_EQ(console.starting_with("Failed to open System Preferences: ").size() > 0, c.opens_panels);
        controller->stop_tracking();
        console.clear();
    }
}

// A sync error that signs the user out arrives while a box of the change-password dialog is
// open: the log-out releases the tracker window, and the dialog and its box go with it inside
// the box's own event loop. Nothing may be freed twice.
TEST_F(ControllerTest, ALogOutUnderAnOpenPasswordBoxReleasesTheWindowSafely) {
    make_controller();
    sign_in();
    QPointer<TrackerWindow> window = controller->tracker_window;
    SyncManager* sync = controller->time_tracker->sync_manager();
    QStringList seen;
    zmtest::ModalAnswerer answer([&](QWidget* modal) {
        seen << modal->windowTitle();
        if (auto* dialog = qobject_cast<ChangePasswordDialog*>(modal)) {
            zmtest::current_password_input(*dialog)->setText("not-the-password");
            zmtest::new_password_input(*dialog)->setText("newpassword1");
            zmtest::confirm_password_input(*dialog)->setText("newpassword1");
            QTest::keyClick(zmtest::confirm_password_input(*dialog), Qt::Key_Return);
        } else if (modal->windowTitle() == "Error") {
            // The service's refusal is on screen when the session ends.
            QTimer::singleShot(0, sync, [sync] {
                emit sync->api_error_with_actions_for_session("Session expired", true, false, true);
            });
        } else if (modal->windowTitle() == "Sync Error") {
            QTimer::singleShot(0, modal, [modal] { zmtest::click_button(modal, "OK"); });
        }
    });
    window->open_change_password();
    EXPECT_EQ(seen, QStringList({"Change Password", "Error", "Sync Error"}));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    EXPECT_FALSE(controller->tracker_window);
    ASSERT_TRUE(controller->login_window);
    EXPECT_FALSE(controller->current_user.has_value());
}

// Signed in, the login window is destroyed (its widgets and its window buffer go with it); a
// log-out still forgets the remembered pair, and shows a login window of its own.
TEST_F(ControllerTest, TheLoginWindowGoesAtSignInAndALogOutStillForgetsTheRememberedPair) {
    make_controller();
    QPointer<LoginWindow> first = controller->login_window;
    ASSERT_TRUE(first);
    sign_in();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_FALSE(controller->login_window);
    ASSERT_TRUE(controller->tracker_window);
    EXPECT_TRUE(controller->tracker_window->isVisible());

    const devserver::Settings defaults;
    SecureStorage().save_credentials(defaults.demo_email, defaults.demo_password, true);
    ASSERT_TRUE(SecureStorage().has_stored_credentials());
    controller->logout();
    EXPECT_FALSE(SecureStorage().has_stored_credentials());
    ASSERT_TRUE(controller->login_window);
    EXPECT_TRUE(controller->login_window->isVisible());
    EXPECT_FALSE(controller->tracker_window);
}

// The local database refuses the account bookkeeping at sign-in: the user still gets the
// tracker window, and the failure is reported. While the cache may hold another account's
// tasks, the offline list stays empty.
TEST_F(ControllerTest, AStoreFailureAtTheAccountCheckStillOpensTheTrackerWindow) {
    make_controller();
    const QVariantMap user = sign_in();
    controller->logout();
    const auto refuse = [this](const char* trigger) {
        SQLite::Database db(dir.filePath("zeltmoriva.db").toStdString(), SQLite::OPEN_READWRITE);
        db.exec(trigger);
    };
    refuse("CREATE TRIGGER no_metadata BEFORE INSERT ON metadata BEGIN SELECT RAISE(ABORT, 'metadata refused'); END;");
    const QString reported = "Main: Could not check whose tasks the local database holds: ";

    // The same account again, the service there.
    sign_in();
    ASSERT_TRUE(controller->tracker_window);
    EXPECT_TRUE(controller->tracker_window->isVisible());
    EXPECT_EQ(controller->tracker_window->tasks().size(), 4);
    EXPECT_EQ(console.starting_with(reported).size(), 1);

    // Another account, the service gone, and the cached tasks of the first cannot be cleared.
    refuse("CREATE TRIGGER no_task_removal BEFORE DELETE ON tasks BEGIN SELECT RAISE(ABORT, 'tasks kept'); END;");
    controller->logout();
    service->stop();
    service.reset();
    QVariantMap other = user;
    other["id"] = user.value("id").toLongLong() + 1000;
    controller->on_login_successful(other);
    settle();
    ASSERT_TRUE(controller->tracker_window);
    EXPECT_TRUE(controller->tracker_window->isVisible());
    EXPECT_TRUE(controller->tracker_window->tasks().isEmpty()) << "the first account's tasks are not shown";
    EXPECT_EQ(console.starting_with(reported).size(), 2);
}
