// The interval cut: the record, its report, screenshots, a failing sync manager, the day change.
#include "sync/sync_fixture.h"
#include "tracker_fixture.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

using namespace zmtest;

namespace {
const QString RULE = QString(80, QChar(0x2500));
}

TEST_F(TrackerTest, ARegularIntervalCarriesTheSessionUserTaskAndActivity) {
    build(QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC), 0, true);
    tracker->set_user_data({{"id", 7},
                            {"email", "ana@example.com"},
                            {"full_name", "Ana Lima"},
                            {"timezone", "Europe/Lisbon"},
                            {"screenshots_active", true}});
    capture->picture = QByteArray(524288, 'j');
    start(60, {{"id", 42}, {"name", "Write report"}, {"project_id", QVariant()}});
    reach(60);
    ASSERT_TRUE(wait_until([&] { return console.count(RULE) == 3; }, 10000));

    ASSERT_EQ(sync->recorded().size(), 1);
    const QVariantMap r = sync->recorded()[0];
    const QVariantMap expected{
        {"user_id", 7},
        {"user_email", "ana@example.com"},
        {"user_full_name", "Ana Lima"},
        {"project_id", QVariant()},
        {"project_name", "N/A"},
        {"user_timezone", "Europe/Lisbon"},
        {"task_id", 42},
        {"task_name", "Write report"},
        {"start_at", "2026-03-02T09:00:00+00:00"},
        {"end_at", "2026-03-02T09:01:00+00:00"},
        {"duration", 60},
        {"system_activity", 5},
        {"keyboard_activity", 12},
        {"mouse_activity", 23},
        {"screenshot_data", capture->picture},
        {"snapshot_url", QVariant()},
        {"desktop_token", tracker->desktop_token()},
        {"day", "2026-03-02"},
        {"synced", false},
    };
    EXPECT_EQ(r.keys(), expected.keys());
    for (const QString& key : expected.keys()) EXPECT_EQ(r.value(key), expected.value(key)) << key.toStdString();
    EXPECT_EQ(*sync->shots[0], capture->picture);
    EXPECT_EQ(monitor->resets.load(), 1);
    EXPECT_EQ(tracker->screenshot_counter(), 1);

    const QStringList lines = console.lines();
    const int header = lines.indexOf("📊 INTERVAL CREATION: REGULAR");
    ASSERT_GT(header, 0);
    EXPECT_EQ(lines.mid(header - 1, 9),
              (QStringList{RULE, "📊 INTERVAL CREATION: REGULAR", RULE, "Task ID: 42 | Duration: 60s",
                           "Time: 2026-03-02T09:00:00+00:00 → 2026-03-02T09:01:00+00:00",
                           "Activity: System=5% | Keyboard=12% | Mouse=23%",
                           "Screenshot: 0.50MB | Database storage only", "Sync: 💾 Local Only (offline)", RULE}));
    EXPECT_TRUE(console.has("TimeTracker: Screenshot #1 captured for REGULAR interval: 0.50MB"));
    // The emitted copy has no local id; the stored one got it from the sync manager.
    ASSERT_TRUE(wait_intervals(1));
    EXPECT_FALSE(emitted->intervals[0].contains("id"));
}

TEST_F(TrackerTest, WithoutScreenshotsAndWithAFailingSyncManagerTheCutStillReports) {
    build(QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC), 0, true);
    sync->fail = "disk I/O error";
    start(60);
    reach(60);
    ASSERT_TRUE(wait_until([&] { return console.has("Sync: ❌ Failed | Error: disk I/O error"); }, 10000));
    EXPECT_TRUE(console.has("TimeTracker: Error in sync manager: disk I/O error"));
    EXPECT_TRUE(console.has("Screenshot: None"));
    EXPECT_TRUE(console.has("TimeTracker: Screenshots not active - screenshots_active = False"));
    EXPECT_EQ(monitor->resets.load(), 1);
    ASSERT_TRUE(wait_intervals(1));
    EXPECT_TRUE(emitted->intervals[0].value("screenshot_data").isNull());
    EXPECT_EQ(tracker->screenshot_counter(), 0);
    // The loop goes on.
    reach(120);
    EXPECT_TRUE(wait_intervals(2));
}

TEST_F(TrackerTest, ASessionCrossingLocalMidnightTakesTheNewDayAndToken) {
    // 23:59:30 at UTC+2 is 21:59:30 UTC: the day follows the local date.
    build(QDateTime(QDate(2026, 3, 2), QTime(21, 59, 30), Qt::UTC), 2 * 3600);
    start(60);
    const QString first_token = tracker->desktop_token();
    EXPECT_EQ(tracker->current_day(), "2026-03-02");
    reach(60);
    ASSERT_TRUE(wait_intervals(1));
    const QVariantMap r = emitted->intervals[0];
    EXPECT_EQ(r.value("day").toString(), "2026-03-03");
    EXPECT_EQ(r.value("start_at").toString(), "2026-03-02T21:59:30+00:00");
    EXPECT_NE(r.value("desktop_token").toString(), first_token);
    EXPECT_EQ(r.value("desktop_token").toString(), tracker->desktop_token());
    EXPECT_TRUE(console.has("TimeTracker: Day changed from 2026-03-02 to 2026-03-03, generating new desktop token"));
    reach(120);
    ASSERT_TRUE(wait_intervals(2));
    EXPECT_EQ(emitted->intervals[1].value("desktop_token"), r.value("desktop_token"));
}

TEST_F(TrackerTest, UserDataTakesDefaultsForAbsentAndEmptyKeys) {
    build();
    tracker->set_user_data({{"id", 7}, {"email", QVariant()}, {"idle_limit", QVariant()}});
    EXPECT_TRUE(console.has("TimeTracker: User data set - ID: 7, Email: N/A, Name: N/A, Slack ID: Not provided"));
    EXPECT_TRUE(console.has("TimeTracker: Idle detection - Enabled: False, Duration: 1x, Timeout: 1x, Limit: 3"));
    const QVariantMap settings = tracker->idle_settings();
    EXPECT_EQ(settings.value("idle_detection_enabled"), false);
    EXPECT_EQ(settings.value("idle_detection_duration"), 1);
    EXPECT_EQ(settings.value("idle_force_stop_timeout"), 1);
    EXPECT_EQ(settings.value("idle_limit"), 3);
    EXPECT_EQ(settings.value("screenshots_active"), false);
}

// The upload of an interval hangs at the service: the loop goes on cutting on time, and every
// interval reaches the service once when it answers again.
TEST_F(TrackerTest, TheLoopCutsOnTimeWhileAnUploadHangs) {
    SyncService service;
    Gate gate;
    service.script([&](const Upload&, int index) {
        if (index == 0) gate.wait();
        return Answer{};
    });
    service.start();
    ScopedEnv url("ZELTMORIVA_API_URL", service.base_url());
    zm::APIClient client;
    client.set_credential_store(std::make_shared<RecordingCredentialStore>());
    client.timeout = 60;  // the held upload must not end by itself while the test looks
    ASSERT_TRUE(client.authenticate("ana@example.com", "pw-secret").value("success").toBool());
    api = &client;
    build();
    tracker->set_user_data({{"id", 7}, {"email", "ana@example.com"}});
    start(60);
    reach(60);
    ASSERT_TRUE(wait_until([&] { return gate.arrived(); }, 10000));
    reach(120);
    EXPECT_TRUE(wait_intervals(2, 5000)) << "the second cut waited for the first upload";
    reach(180);
    EXPECT_TRUE(wait_intervals(3, 5000));
    gate.open();
    EXPECT_TRUE(
        wait_until([&] { return service.kept() == 3 && tracker->sync_manager()->passes_running() == 0; }, 10000));
    EXPECT_EQ(service.repeats(), 0);
    EXPECT_EQ(store->count_unsynced_intervals(), 0);
    tracker->stop_tracking();
    TearDown();
    api = nullptr;
}

// Started without a task record, the engine finds the cached task by the service's id and the
// interval carries that id, not the row's local one.
TEST_F(TrackerTest, AStartWithoutARecordFindsTheCachedTaskByItsServiceId) {
    build(QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC), 0, true);
    store->sync_tasks_from_api({QVariantMap{{"id", 9001},
                                            {"name", "Cached task"},
                                            {"project_id", 77},
                                            {"project_name", "Cached project"},
                                            {"is_active", true}}});
    session = std::make_shared<zm::SessionClock>();
    tracker->start_tracking(9001, {}, 60, session);
    reach(60);
    ASSERT_TRUE(wait_until([&] { return sync->recorded().size() == 1; }, 10000));
    const QVariantMap record = sync->recorded().first();
    EXPECT_EQ(record.value("task_id").toLongLong(), 9001);
    EXPECT_EQ(record.value("task_name").toString(), "Cached task");
    EXPECT_EQ(record.value("project_id").toLongLong(), 77);
}

// A screen whose every grab waits for the desktop's answer (a portal that does not answer) until
// its waits are cancelled, or a minute.
class WaitingGrabber : public zm::ScreenGrabber {
public:
    std::unique_ptr<zm::GrabContext> open() override {
        std::unique_lock<std::mutex> lock(_mutex);
        entered = true;
        _cv.wait_for(lock, std::chrono::seconds(60), [&] { return _cancelled; });
        throw std::runtime_error("no answer from the desktop");
    }
    void cancel_waits() override {
        std::lock_guard<std::mutex> lock(_mutex);
        _cancelled = true;
        _cv.notify_all();
    }
    std::atomic<bool> entered{false};

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _cancelled = false;
};

// A stop while the regular cut waits for its screenshot ends that wait: the session's loop is over
// soon after, not when the desktop's time limit runs out.
TEST_F(TrackerTest, AStopWhileTheCutWaitsForTheDesktopsPictureEndsTheWait) {
    auto grabber = std::make_shared<WaitingGrabber>();
    real_capture = std::make_shared<zm::ScreenshotCapture>(nullptr, grabber);
    build();
    tracker->set_user_data({{"id", 7}, {"full_name", "Ana Lima"}, {"screenshots_active", true}});
    start(60);
    reach(60);
    ASSERT_TRUE(wait_until([&] { return grabber->entered.load(); }, 10000));
    tracker->stop_tracking();
    EXPECT_TRUE(wait_until([&] { return loops_running() == 0; }, 10000)) << "the loop still waits for the picture";
    EXPECT_TRUE(wait_intervals(1)) << "the interval goes on without its picture";
}

// The system clock gives interval times to the microsecond, not milliseconds with three zeros.
TEST(SystemClockTest, UtcTimesCarryMicroseconds) {
    const auto clock = zm::system_clock();
    bool finer_than_milliseconds = false;
    for (int i = 0; i < 50 && !finer_than_milliseconds; ++i) {
        const std::int64_t micros = clock->now_utc_micros();
        EXPECT_LE(std::llabs(micros / 1000 - clock->now_utc().toMSecsSinceEpoch()), 50);
        finer_than_milliseconds = micros % 1000 != 0;
    }
    EXPECT_TRUE(finer_than_milliseconds);
}
