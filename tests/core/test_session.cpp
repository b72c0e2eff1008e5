// Sessions: the arithmetic of regular and final intervals, starts and stops, sleep, and the
// races between a stop, a cut still uploading and the next start.
#include "support/modal.h"
#include "support/test_server.h"
#include "sync/api_client.h"
#include "tracker_fixture.h"
#include "ui/update_dialog.h"
#include "utils/version_checker.h"

#include <QElapsedTimer>
#include <QSet>

using namespace zmtest;

namespace {
QString text(const QVariantMap& record, const char* key) { return record.value(key).toString(); }
}  // namespace

struct StopCase {
    const char* name;
    int stop_at;
    int regular;
    int final_duration;  // 0: no final interval
    const char* message;
};

class StopAfterIntervals : public TrackerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopAfterIntervals, FollowsTheThirtySecondRule) {
    const StopCase& c = GetParam();
    build();
    start(60);
    for (int k = 1; k <= c.regular; ++k) {
        reach(60 * k);
        ASSERT_TRUE(wait_intervals(k));
    }
    reach(c.stop_at);
    tracker->stop_tracking();
    EXPECT_TRUE(console.has(c.message));
    const int total = c.regular + (c.final_duration ? 1 : 0);
    ASSERT_TRUE(wait_intervals(total));
    ASSERT_EQ(emitted->intervals.size(), total);
    // Laid end to end from the session start; the final one ends at the stop.
    QString expected_start = "2026-03-02T09:00:00+00:00";
    for (int k = 0; k < total; ++k) {
        const QVariantMap& r = emitted->intervals[k];
        EXPECT_EQ(text(r, "start_at"), expected_start);
        expected_start = text(r, "end_at");
        EXPECT_EQ(r.value("duration").toInt(), k < c.regular ? 60 : c.final_duration);
    }
    if (c.final_duration) {
        EXPECT_EQ(expected_start, QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC)
                                      .addSecs(c.stop_at)
                                      .toString("yyyy-MM-ddTHH:mm:ss+00:00"));
    }
    EXPECT_EQ(emitted->stopped, QList<int>{42});
}

INSTANTIATE_TEST_SUITE_P(
    TrackerTest, StopAfterIntervals,
    ::testing::Values(
        StopCase{"At29s", 29, 0, 0,
                 "TimeTracker: Skipping final interval - only 29s since last interval (less than 30s minimum)"},
        StopCase{"At30s", 30, 0, 30, "TimeTracker: Capturing final interval with 30s (time since last interval: 30s)"},
        StopCase{"At125sAfterTwo", 125, 2, 0,
                 "TimeTracker: Skipping final interval - only 5s since last interval (less than 30s minimum)"},
        StopCase{"At150sAfterTwo", 150, 2, 30,
                 "TimeTracker: Capturing final interval with 150s (time since last interval: 30s)"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// The start's fraction of a second is kept; a cut that comes late (a busy machine) ends when it
// happens and the next interval starts there, so every tracked second reaches the service once.
TEST_F(TrackerTest, IntervalsOfFiveMinutesKeepTheStartsFractionAndEndWhenCut) {
    build(QDateTime(QDate(2026, 3, 2), QTime(9, 0, 0, 250), Qt::UTC));
    start(300);
    reach(300);
    ASSERT_TRUE(wait_intervals(1));
    reach(590);
    clock->advance(12);
    session->current_time = 602;  // the cut comes late: the interval ends when it is cut
    ASSERT_TRUE(wait_intervals(2));
    EXPECT_EQ(text(emitted->intervals[0], "start_at"), "2026-03-02T09:00:00.250000+00:00");
    EXPECT_EQ(text(emitted->intervals[0], "end_at"), "2026-03-02T09:05:00.250000+00:00");
    EXPECT_EQ(text(emitted->intervals[1], "start_at"), "2026-03-02T09:05:00.250000+00:00");
    EXPECT_EQ(text(emitted->intervals[1], "end_at"), "2026-03-02T09:10:02.250000+00:00");
    EXPECT_EQ(emitted->intervals[1].value("duration").toInt(), 302);
    EXPECT_EQ(tracker->last_interval_time(), 602);  // the next cut counts from the later count
    reach(902);
    ASSERT_TRUE(wait_intervals(3));
    EXPECT_EQ(text(emitted->intervals[2], "start_at"), "2026-03-02T09:10:02.250000+00:00");  // where the last one ended
    EXPECT_EQ(text(emitted->intervals[2], "end_at"), "2026-03-02T09:15:02.250000+00:00");
}

class FinalDuration : public TrackerTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(FinalDuration, RoundsHalfToEven) {
    const auto [stop_ms, duration] = GetParam();
    build(QDateTime(QDate(2026, 3, 2), QTime(9, 0, 0, 250), Qt::UTC));
    start(60);
    session->current_time = stop_ms / 1000;
    clock->advance(stop_ms / 1000.0);
    tracker->stop_tracking();
    ASSERT_TRUE(wait_intervals(1));
    EXPECT_EQ(emitted->intervals[0].value("duration").toInt(), duration);
}

INSTANTIATE_TEST_SUITE_P(TrackerTest, FinalDuration, ::testing::Values(std::pair{30500, 30}, std::pair{31500, 32}),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& info) {
                             return "StopAt" + std::to_string(info.param.first) + "ms";
                         });

TEST_F(TrackerTest, StopWithinTheFirstSecondCutsNothing) {
    build();
    start(60);
    tracker->stop_tracking();
    EXPECT_TRUE(console.has("TimeTracker: No time tracked, skipping final interval capture"));
    EXPECT_TRUE(console.has("TimeTracker: Emitting stopped signal for task_id: 42"));
    wait_until([&] { return !emitted->stopped.isEmpty(); }, 1000);
    EXPECT_TRUE(emitted->intervals.isEmpty());
    EXPECT_FALSE(tracker->is_tracking_active());
    EXPECT_FALSE(tracker->current_task().isValid());
    tracker->stop_tracking();
    EXPECT_TRUE(console.has("TimeTracker: Not currently tracking, nothing to stop"));
}

TEST_F(TrackerTest, ASecondStartIsRefusedAndLeavesTheSessionAlone) {
    build();
    start(60);
    const QString token = tracker->desktop_token();
    EXPECT_THROW(
        try { tracker->start_tracking(7, task_record(7), 60, session); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "TimeTracker is already running");
            throw;
        },
        std::runtime_error);
    EXPECT_EQ(tracker->desktop_token(), token);
    EXPECT_EQ(tracker->current_task().toMap().value("id").toInt(), 42);
    reach(60);
    ASSERT_TRUE(wait_intervals(1));
    EXPECT_EQ(loops_running(), 1);
    EXPECT_EQ(emitted->started, QList<int>{42});
}

TEST_F(TrackerTest, UnknownTaskAndFailedMonitorStartLeaveNoSession) {
    build();
    try {
        tracker->start_tracking(999, {}, 60, nullptr);
        FAIL() << "a start without a task record";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Task not found");
    }
    EXPECT_FALSE(tracker->is_tracking_active());

    monitor->fail_start = true;
    EXPECT_THROW(start(60), std::runtime_error);
    EXPECT_TRUE(console.has("TimeTracker: Failed to start monitoring: no input listener"));
    EXPECT_FALSE(tracker->is_tracking_active());
    EXPECT_EQ(loops_running(), 0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(emitted->started.isEmpty());

    monitor->fail_start = false;
    start(60);  // a start that failed is a start that did not happen
    EXPECT_TRUE(tracker->is_tracking_active());
}

TEST_F(TrackerTest, EveryStartMakesANewTokenAndWithoutAClockTheLoopCounts) {
    build();
    tracker->start_tracking(42, task_record(), 60, nullptr);
    const QString first = tracker->desktop_token();
    EXPECT_TRUE(QRegExp("[0-9a-f]{32}").exactMatch(first));
    EXPECT_TRUE(console.has(QString("TimeTracker: Generated desktop token: %1 for day: 2026-03-02").arg(first)));
    ASSERT_TRUE(wait_until([&] { return console.has("TimeTracker: Fallback increment to: 3s"); }, 10000));
    tracker->stop_tracking();
    tracker->start_tracking(42, task_record(), 60, nullptr);
    EXPECT_NE(tracker->desktop_token(), first);
    EXPECT_EQ(tracker->current_day(), "2026-03-02");
}

struct SleepCase {
    const char* name;
    double wall;
    double suspended;
    bool in_cut;
    bool sleep;
};

class SleepDetection : public TrackerTest, public ::testing::WithParamInterface<SleepCase> {};

// Wall-clock gaps and suspended time above forty-five seconds are sleep.
TEST_P(SleepDetection, GapsAboveFortyFiveSecondsAreSleep) {
    const SleepCase& c = GetParam();
    build();
    capture->picture = QByteArray(10, 'x');
    start(60);
    ASSERT_TRUE(wait_ticks(2));  // the loop holds a reference reading
    if (c.in_cut) {
        tracker->set_user_data({{"id", 7}, {"screenshots_active", true}});
        capture->during = [&] { clock->advance(c.wall, c.suspended); };
        reach(60);
        ASSERT_TRUE(wait_intervals(1));
    } else {
        clock->advance(c.wall, c.suspended);
    }
    if (c.sleep) {
        ASSERT_TRUE(wait_until([&] { return !emitted->stopped.isEmpty(); }, 10000));
        EXPECT_TRUE(console.has("TimeTracker: Sleep detected, emitting stop signal"));
        EXPECT_FALSE(tracker->is_tracking_active());
        EXPECT_FALSE(tracker->sync_manager()->tracking_active());
        // Auto-stopped: the user's stop is only reported, no final interval, no flush.
        reach(session->current_time + 40);
        tracker->stop_tracking();
        EXPECT_TRUE(console.has("TimeTracker: Not currently tracking, nothing to stop"));
        EXPECT_EQ(emitted->intervals.size(), c.in_cut ? 1 : 0);
    } else {
        ASSERT_TRUE(wait_ticks(5));
        EXPECT_TRUE(emitted->stopped.isEmpty());
        EXPECT_TRUE(tracker->is_tracking_active());
    }
    if (c.wall == 45.01) {
        EXPECT_TRUE(console.has("TimeTracker: Sleep detected! Time gap: 45.01 seconds"));
    }
}

INSTANTIATE_TEST_SUITE_P(TrackerTest, SleepDetection,
                         ::testing::Values(SleepCase{"GapOf45s", 45.0, 0, false, false},
                                           SleepCase{"GapOf45s01", 45.01, 0, false, true},
                                           SleepCase{"Suspended46sWallClockSetBack", 0, 46, false, true},
                                           SleepCase{"SlowCutOf100s", 100, 0, true, false},
                                           SleepCase{"SuspendOf100sDuringACut", 100, 100, true, true}),
                         [](const ::testing::TestParamInfo<SleepCase>& info) { return std::string(info.param.name); });

// A stop while a regular cut sits in a slow upload comes back without waiting for it, the
// final cut starts where the regular one ends, and a new start at once runs exactly one loop.
TEST_F(TrackerTest, StopDuringASlowUploadAndANewStartRunOneLoopAndCutNothingTwice) {
    build(QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC), 0, true);
    sync->hold = true;
    start(60);
    reach(60);
    ASSERT_TRUE(sync->wait_holding(10000));
    clock->advance(40);  // the worker is held in the upload: the window counts on alone
    session->current_time = 100;

    QElapsedTimer stop_time;
    stop_time.start();
    tracker->stop_tracking();
    const qint64 stop_ms = stop_time.elapsed();
    {
        std::lock_guard<std::mutex> lock(sync->mutex);
        EXPECT_TRUE(sync->holding) << "the stop waited for the upload";
    }
    EXPECT_LT(stop_ms, 5000);

    start(60);  // a new session while the old cut still uploads
    EXPECT_TRUE(wait_until([&] { return loops_running() == 2; }, 10000));
    sync->release();
    ASSERT_TRUE(wait_until([&] { return loops_running() == 1; }, 10000));

    reach(60);
    ASSERT_TRUE(wait_until([&] { return sync->recorded().size() == 3; }, 10000));
    reach(70);
    tracker->stop_tracking();

    const QList<QVariantMap> records = sync->recorded();
    ASSERT_EQ(records.size(), 3);  // old regular, old final, new regular
    EXPECT_EQ(text(records[0], "start_at"), "2026-03-02T09:00:00+00:00");
    EXPECT_EQ(text(records[0], "end_at"), "2026-03-02T09:01:00+00:00");
    EXPECT_EQ(text(records[1], "start_at"), "2026-03-02T09:01:00+00:00");
    EXPECT_EQ(text(records[1], "end_at"), "2026-03-02T09:01:40+00:00");
    EXPECT_EQ(text(records[2], "start_at"), "2026-03-02T09:01:40+00:00");
    EXPECT_NE(text(records[2], "desktop_token"), text(records[0], "desktop_token"));
    EXPECT_EQ(console.count("TimeTracker: _capture_interval(REGULAR) called"), 2);
    wait_until([&] { return emitted->stopped.size() == 2; }, 2000);
    EXPECT_EQ(emitted->stopped.size(), 2);
    EXPECT_EQ(emitted->started.size(), 2);
}

// The window and the engine may both be gone while a worker still finishes its cut.
TEST_F(TrackerTest, AWorkerOutlivesTheEngineAndTheWindowSafely) {
    build(QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC), 0, true);
    sync->hold = true;
    start(60);
    reach(60);
    ASSERT_TRUE(sync->wait_holding(10000));
    tracker->stop_tracking();
    emitted.reset();
    tracker.reset();
    session.reset();
    sync->release();
    EXPECT_TRUE(wait_until([&] { return loops_running() == 0; }, 10000));
    EXPECT_EQ(sync->recorded().size(), 1);
}

TEST_F(TrackerTest, AnEngineDestroyedWhileTrackingEndsItsLoop) {
    build();
    start(60);
    ASSERT_TRUE(wait_ticks(1));
    emitted.reset();
    tracker.reset();
    EXPECT_TRUE(wait_until([&] { return loops_running() == 0; }, 10000));
}

// A stop that arrives while the start's version ping shows an update dialog: the start notices
// and neither starts the loop nor emits started.
TEST_F(TrackerTest, AStopDuringTheStartsVersionPingEndsTheStartQuietly) {
    TestServer server;
    server.on("/api/status", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-App-Version", "9.9");
        res.set_content("{\"status\":\"ok\"}", "application/json");
    });
    server.start();
    ScopedEnv url("ZELTMORIVA_API_URL", server.base_url());
    zm::VersionChecker::reset_optional_update_shown_for_tests();
    zm::APIClient client;
    client.set_prompts({zm::show_update_prompt, {}, {}});  // the app's update dialogs
    api = &client;
    build();
    ModalAnswerer answer([&](QWidget* dialog) {
        tracker->stop_tracking();  // a queued stop handled inside the dialog's event loop
        click_button(dialog, "Continue");
    });
    start(60);
    EXPECT_EQ(answer.seen(), 1);
    EXPECT_FALSE(tracker->is_tracking_active());
    EXPECT_EQ(loops_running(), 0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(emitted->started.isEmpty());
    EXPECT_EQ(emitted->stopped, QList<int>{42});
    start(60);  // and the engine takes the next start
    EXPECT_TRUE(tracker->is_tracking_active());
    EXPECT_EQ(answer.seen(), 1);  // the optional dialog shows once per run
    TearDown();
    api = nullptr;
}

TEST_F(TrackerTest, CollaboratorSignalsAreReportedAndARefusalOfThisSessionStopsIt) {
    build(QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC), 0, true);
    start(60);
    const QVariantMap status = tracker->get_current_status();
    EXPECT_EQ(status.value("is_tracking"), true);
    EXPECT_EQ(status.value("start_time").toString(), "2026-03-02T09:00:00+00:00");
    EXPECT_EQ(status.value("activity_data").toMap(), QVariantMap());
    EXPECT_EQ(status.value("current_task").toMap().value("id").toInt(), 42);

    emit monitor->status_changed("Activity monitoring started");
    emit monitor->status_changed("Starting simple activity monitoring...");
    emit sync->sync_status_changed("syncing");
    emit sync->sync_status_changed("syncing");
    emit sync->sync_status_changed("online");
    emit sync->sync_completed(true, "Synced 1/1 intervals");
    emit sync->sync_completed(false, "Sync error: disk full");
    EXPECT_TRUE(console.has("TimeTracker: Activity monitor Activity monitoring started"));
    EXPECT_FALSE(console.has("TimeTracker: Activity monitor Starting simple activity monitoring..."));
    EXPECT_EQ(console.starting_with("TimeTracker: Sync status changed to").size(), 1);
    EXPECT_TRUE(console.has("TimeTracker: Sync status changed to online"));
    EXPECT_TRUE(console.has("TimeTracker: Sync failed - Sync error: disk full"));
    EXPECT_EQ(console.starting_with("TimeTracker: Sync failed").size(), 1);

    reach(45);
    // A refusal of an earlier session's interval is reported but leaves this session alone.
    emit sync->api_error_for_session("Task was deleted", false);
    EXPECT_TRUE(console.has("TimeTracker: API error received - Task was deleted"));
    EXPECT_TRUE(tracker->is_tracking_active());
    emit sync->api_error_for_session("Task is closed", true);  // a full stop, final interval included
    EXPECT_TRUE(console.has("TimeTracker: API error received - Task is closed"));
    EXPECT_FALSE(tracker->is_tracking_active());
    EXPECT_EQ(sync->recorded().size(), 1);
    EXPECT_EQ(sync->forced.load(), 1);
    EXPECT_EQ(sync->sync_stops.load(), 1);
    EXPECT_EQ(tracker->get_current_status().value("start_time"), QVariant());

    tracker->cleanup();
    EXPECT_TRUE(console.has("TimeTracker: Activity monitor cleaned up"));
    EXPECT_TRUE(console.has("TimeTracker: All resources cleaned up"));
    EXPECT_EQ(monitor->stops.load(), 2);
}
