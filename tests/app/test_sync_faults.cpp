// What the user sees and keeps when uploads meet trouble: the controller, the engine, the sync
// manager, the client and the tracker window with their real parts, against the substitute
// service on loopback and a store in a temporary folder.
#include "app/background_wait.h"
#include "app/zeltmoriva_app.h"
#include "core/time_tracker.h"
#include "database/db_manager.h"
#include "dev_server.h"
#include "support/console_capture.h"
#include "support/modal.h"
#include "support/temp_dir.h"
#include "sync/api_client.h"
#include "sync/sync_manager.h"
#include "ui/login_window.h"
#include "ui/tracker_window.h"
#include "utils/clock.h"

#include <QApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zm;

namespace {

const QString UNAVAILABLE = "Service unavailable — intervals are kept and sent later";

class NoCredentialStore : public CredentialStore {
public:
    void write(const QString&, const QString&, const QString&) override {}
};

// The wall clock as it is, with a steady clock the test moves forward.
class SteppedClock : public SystemClock {
public:
    double steady_seconds() const override { return SystemClock::steady_seconds() + _offset.load(); }
    void advance(double seconds) { _offset = _offset.load() + seconds; }

private:
    std::atomic<double> _offset{0};
};

QString iso(const QDateTime& t) { return t.toUTC().toString("yyyy-MM-ddTHH:mm:ss") + "+00:00"; }

class SyncFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        start_service();
    }
    void TearDown() override {
        controller.reset();
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (service) service->stop();
    }

    // (Re)starts the service on the same data file and port, failing this share of requests.
    void start_service(double fail_rate = 0) {
        if (service) service->stop();
        devserver::Settings settings;
        settings.port = port;
        settings.data_file = dir.filePath("service.db");
        settings.fail_rate = fail_rate;
        service = std::make_unique<devserver::DevServer>(settings);
        port = service->start();
        url = std::make_unique<zmtest::ScopedEnv>("ZELTMORIVA_API_URL", service->base_url());
    }

    void make_controller() {
        ControllerParts parts;
        parts.db_path = dir.filePath("zeltmoriva.db");
        parts.tracker.pass_period = std::chrono::milliseconds(20);
        controller = std::make_unique<ZeltMorivaApp>(*qApp, nullptr, std::move(parts));
        controller->api_client->set_credential_store(std::make_shared<NoCredentialStore>());
        sync = controller->time_tracker->sync_manager();
        QObject::connect(sync, &SyncManager::sync_completed, sync, [this](bool, const QString&) { ++passes_done; });
    }

    // Signs in through the client and hands the profile over as the login window would; the
    // profile's settings may be changed on the way (no idle prompts, short intervals).
    QVariantMap sign_in(const QString& email, const QString& password, const QVariantMap& overrides = {}) {
        const QVariantMap result = controller->api_client->authenticate(email, password);
        EXPECT_TRUE(result.value("success").toBool()) << result.value("error").toString().toStdString();
        QVariantMap user = result.value("user").toMap();
        for (auto it = overrides.begin(); it != overrides.end(); ++it) user[it.key()] = it.value();
        controller->on_login_successful(user);
        zmtest::settle_background_calls();
        return user;
    }
    QVariantMap sign_in_demo(const QVariantMap& overrides = {}) {
        const devserver::Settings defaults;
        return sign_in(defaults.demo_email, defaults.demo_password, overrides);
    }

    QVariantMap first_task() const {
        EXPECT_TRUE(controller->tracker_window);
        EXPECT_FALSE(controller->tracker_window->tasks().isEmpty());
        return controller->tracker_window->tasks().value(0).toMap();
    }

    // An interval as the engine hands it over, ending `minute` minutes from now (so it belongs to
    // the session tracking now).
    static QVariantMap interval_for(const QVariantMap& user, const QVariantMap& task, int minute) {
        const QDateTime end = QDateTime::currentDateTimeUtc().addSecs(60 * minute + 1);
        return {{"task_id", task.value("id")},
                {"user_id", user.value("id")},
                {"user_email", user.value("email")},
                {"start_at", iso(end.addSecs(-60))},
                {"end_at", iso(end)},
                {"duration", 60},
                {"system_activity", 40},
                {"keyboard_activity", 10},
                {"mouse_activity", 30},
                {"desktop_token", "0123456789abcdef0123456789abcdef"},
                {"day", end.date().toString(Qt::ISODate)},
                {"project_id", task.value("project_id")},
                {"project_name", task.value("project_name")},
                {"task_name", task.value("name")}};
    }
    // Hands the interval to the sync manager on a thread of its own, as the engine's loop does,
    // then delivers what that thread posted to this one.
    QVariantMap upload_on_worker(const QVariantMap& interval) {
        QVariantMap result;
        std::thread worker([&] { result = sync->create_interval(interval); });
        worker.join();
        deliver_posted();
        return result;
    }
    // Runs the calls queued for this thread, and those they queue in turn.
    static void deliver_posted() {
        for (int i = 0; i < 4; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }
    // A forced pass, to its end (it may be held back by a Retry-After: then nothing runs).
    bool forced_pass() {
        const int before = passes_done;
        sync->force_sync();
        if (sync->passes_running() == 0) return false;
        EXPECT_TRUE(zmtest::wait_until([&] { return passes_done > before && sync->passes_running() == 0; }, 20000));
        return true;
    }
    qint64 waiting() { return controller->db_manager->count_unsynced_intervals(); }
    qint64 kept(std::optional<qint64> user = std::nullopt) { return service->store().counts(user).timelogs; }

    QTemporaryDir dir;
    int port = 0;
    std::unique_ptr<devserver::DevServer> service;
    std::unique_ptr<zmtest::ScopedEnv> url;
    std::unique_ptr<ZeltMorivaApp> controller;
    SyncManager* sync = nullptr;
    int passes_done = 0;
    zmtest::ConsoleCapture console;
};

}  // namespace

// Each kind of reply an upload can meet, against what the user gets: a service that cannot answer
// now keeps tracking going without a box (the interval waits, the window says so in plain words,
// and the next pass sends it); a refusal stops tracking and shows the "Sync Error" box as before,
// and a pass drops the interval only when the refusal says its task is gone.
TEST_F(SyncFaultTest, EachReplyOfTheServiceKeepsTrackingGoingOrStopsIt) {
    make_controller();
    auto clock = std::make_shared<SteppedClock>();
    sync->set_clock(clock);
    const QVariantMap user = sign_in_demo();
    const QVariantMap task = first_task();
    QStringList boxes;
    zmtest::ModalAnswerer answer([&](QWidget* box) {
        boxes << box->windowTitle() + ": " + zmtest::dialog_text(box);
        QTimer::singleShot(0, box, [box] { zmtest::click_button(box, "OK"); });
    });

    enum Pass { Sends, Keeps, Drops };
    const struct {
        int status;
        QString message;
        QString retry_after;
        bool stops;  // tracking stops and the box shows the message
        Pass pass;   // what a pass does while the service still answers so
        int held_s;  // how long the next pass is held back
    } cases[] = {
        {500, "Internal error", "", false, Keeps, 0},
        {502, "Bad gateway", "", false, Keeps, 0},
        {503, "Deploying", "", false, Keeps, 0},
        {504, "Gateway time-out", "", false, Keeps, 0},
        {408, "Request time-out", "", false, Keeps, 0},
        {429, "Slow down", "", false, Keeps, 0},
        {429, "Slow down", "120", false, Keeps, 120},
        {503, "Deploying", "3600", false, Keeps, 600},
        {400, "Malformed time log", "", true, Keeps, 0},
        {403, "Time logs are closed for this day", "", true, Keeps, 0},
        {404, "Task does not exist", "", true, Drops, 0},
        {404, "User does not exist", "", true, Keeps, 0},
        {413, "Screenshot too large", "", true, Keeps, 0},
        {200, "Time logs are closed for this day", "", true, Keeps, 0},
    };
    int minute = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(QString("%1 %2 %3").arg(c.status).arg(c.message, c.retry_after).toStdString());
        if (!controller->time_tracker->is_tracking_active()) controller->start_tracking(task.value("id").toInt(), task);
        ASSERT_TRUE(controller->time_tracker->is_tracking_active());
        ASSERT_EQ(waiting(), 0);
        boxes.clear();
        const qint64 kept_before = kept();
        service->set_upload_refusal(
            devserver::DevServer::UploadRefusal{c.status, c.message, false, false, c.retry_after});

        const int passes_before = passes_done;
        const QVariantMap result = upload_on_worker(interval_for(user, task, minute++));
        EXPECT_TRUE(result.value("success").toBool());
        EXPECT_FALSE(result.value("synced").toBool());
        EXPECT_EQ(controller->time_tracker->is_tracking_active(), !c.stops);
        EXPECT_EQ(boxes, c.stops ? QStringList{"Sync Error: " + c.message} : QStringList{});
        EXPECT_EQ(controller->tracker_window->windowTitle().endsWith(UNAVAILABLE), !c.stops);
        EXPECT_EQ(sync->is_online(), c.stops) << "a service that cannot answer now is the offline state";
        if (c.stops) {  // stopping tracking forces a pass of its own
            ASSERT_TRUE(
                zmtest::wait_until([&] { return passes_done > passes_before && sync->passes_running() == 0; }, 20000));
        }
        EXPECT_EQ(waiting(), c.pass == Drops ? 0 : 1) << "kept, unless that pass dropped it";

        if (c.held_s > 0) {
            clock->advance(c.held_s - 5);
            EXPECT_FALSE(forced_pass()) << "held back";
            clock->advance(10);
        }
        ASSERT_TRUE(forced_pass());
        EXPECT_EQ(waiting(), c.pass == Drops ? 0 : 1);
        service->set_upload_refusal(std::nullopt);
        clock->advance(c.held_s + 1);  // the pass above was told to wait again
        if (c.pass != Drops) {
            ASSERT_TRUE(forced_pass());
        }
        EXPECT_EQ(waiting(), 0);
        EXPECT_EQ(kept() - kept_before, c.pass == Drops ? 0 : 1);
        EXPECT_EQ(boxes, c.stops ? QStringList{"Sync Error: " + c.message} : QStringList{}) << "passes show nothing";
        // The upload that went through brought the app back.
        ASSERT_TRUE(zmtest::wait_until([&] { return sync->is_online() || c.pass == Drops; }, 5000));
        if (c.pass != Drops) {
            EXPECT_FALSE(controller->tracker_window->windowTitle().endsWith(UNAVAILABLE));
        }
    }
    EXPECT_EQ(service->store().counts().repeats, 0);
    controller->stop_tracking();
}

// A service failing a share of its replies with 500 while a user tracks: tracking never stops,
// no box appears, and once the failures end every interval the engine cut arrives exactly once.
TEST_F(SyncFaultTest, InjectedServerFailuresNeverStopTrackingAndEveryIntervalArrivesOnce) {
    make_controller();
    // Three-second intervals; no idle prompts, no screenshots.
    sign_in_demo({{"screenshots_interval", 0.05}, {"idle_detection", false}, {"screenshots_active", false}});
    const QVariantMap task = first_task();
    int cut = 0;
    QObject::connect(controller->time_tracker, &TimeTracker::interval_captured, controller->time_tracker,
                     [&](const QVariantMap&) { ++cut; });
    int boxes = 0;
    zmtest::ModalAnswerer answer([&](QWidget* box) {
        ++boxes;
        QTimer::singleShot(0, box, [box] { zmtest::click_button(box, "OK"); });
    });

    start_service(0.4);
    controller->start_tracking(task.value("id").toInt(), task);
    ASSERT_TRUE(controller->time_tracker->is_tracking_active());
    auto session = std::const_pointer_cast<SessionClock>(controller->tracker_window->session_clock());
    const int intervals = 15;
    for (int i = 1; i <= intervals; ++i) {
        session->current_time = 3 * i;
        ASSERT_TRUE(zmtest::wait_until([&] { return cut >= i; }, 10000)) << "interval " << i;
        EXPECT_TRUE(controller->time_tracker->is_tracking_active()) << "interval " << i;
    }
    deliver_posted();
    EXPECT_EQ(boxes, 0);
    EXPECT_TRUE(controller->time_tracker->is_tracking_active());
    EXPECT_FALSE(console.lines().filter("Injected server failure").isEmpty()) << "uploads met failures";

    start_service(0);  // the failures end
    controller->stop_tracking();
    for (int i = 0; i < 10 && waiting() > 0; ++i) forced_pass();
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(kept(), cut);
    EXPECT_EQ(service->store().counts().repeats, 0);
    EXPECT_EQ(boxes, 0);
}

// One account's waiting intervals never go out under another's token. Ana's intervals wait while
// the service is out of reach; she signs out and Bo signs in, and the "online" of his sign-in
// starts a pass before the app knows him: it sends the interval Bo left from an earlier session
// and leaves Ana's rows alone, as do Bo's own uploads and an interval of Ana's handed over during
// his session. When Ana is back, all of hers arrive under her account, each once; Bo's under his.
TEST_F(SyncFaultTest, AnAccountsWaitingIntervalsSurviveAnotherAccountsSessionAndArriveOnce) {
    const qint64 bo_id = service->store().add_user("bo@example.com", "bo-password-1", {{"full_name", "Bo Berg"}});
    const qint64 bo_task_id = service->store().add_task(bo_id, std::nullopt, "Bo's task");
    make_controller();
    const QVariantMap ana = sign_in_demo();
    const qint64 ana_id = ana.value("id").toLongLong();
    const QVariantMap ana_task = first_task();
    QVariantMap left_by_bo =
        interval_for({{"id", bo_id}, {"email", "bo@example.com"}}, {{"id", bo_task_id}, {"name", "Bo's task"}}, -30);
    left_by_bo["synced"] = false;
    ASSERT_TRUE(controller->db_manager->save_interval(left_by_bo).isValid());
    QStringList boxes;
    zmtest::ModalAnswerer answer([&](QWidget* box) {
        boxes << zmtest::dialog_text(box);
        QTimer::singleShot(0, box, [box] { zmtest::click_button(box, "OK"); });
    });

    service->set_unreachable({"/api/timelogs"});
    for (int m = 0; m < 3; ++m) EXPECT_FALSE(upload_on_worker(interval_for(ana, ana_task, m)).value("synced").toBool());
    ASSERT_EQ(waiting(), 4);
    ASSERT_TRUE(zmtest::wait_until([&] { return !sync->is_online(); }, 5000));
    controller->logout();
    service->set_unreachable({});

    // Bo signs in; his sign-in's "online" is handled before the login window hands his profile over.
    const int before = passes_done;
    const QVariantMap signin = controller->api_client->authenticate("bo@example.com", "bo-password-1");
    ASSERT_TRUE(signin.value("success").toBool());
    ASSERT_TRUE(zmtest::wait_until([&] { return passes_done > before && sync->passes_running() == 0; }, 10000))
        << "the connection coming back starts a pass";
    EXPECT_EQ(kept(bo_id), 1) << "Bo's own waiting interval went with it";
    EXPECT_EQ(kept(ana_id), 0);
    EXPECT_EQ(waiting(), 3);
    controller->on_login_successful(signin.value("user").toMap());
    zmtest::settle_background_calls();
    const QVariantMap bo = signin.value("user").toMap();
    const QVariantMap bo_task = first_task();
    EXPECT_TRUE(upload_on_worker(interval_for(bo, bo_task, 10)).value("synced").toBool());
    EXPECT_FALSE(upload_on_worker(interval_for(ana, ana_task, 11)).value("synced").toBool()) << "Ana's, not sent";
    forced_pass();
    EXPECT_EQ(waiting(), 4);
    EXPECT_EQ(kept(ana_id), 0);
    EXPECT_EQ(kept(bo_id), 2);

    controller->logout();
    sign_in_demo();
    ASSERT_TRUE(forced_pass());
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(kept(ana_id), 4);
    EXPECT_EQ(kept(bo_id), 2);
    EXPECT_EQ(service->store().counts().repeats, 0);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(" | ").toStdString();
}
