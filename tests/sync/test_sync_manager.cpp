// The sync manager on a real store file and a real client against an in-test service: the
// immediate upload, passes, claims, failure kinds, the timer and quitting.
#include "database/cursor.h"
#include "support/sync_test_access.h"
#include "sync/sync_fixture.h"

#include <QElapsedTimer>
#include <QTest>

#include <SQLiteCpp/Database.h>

#include <set>

using namespace zm;
using namespace zmtest;

namespace {

QByteArray picture(int size, char fill = 'p') { return QByteArray(size, fill); }

// Runs SQL on the store file through a second connection (what another process would do).
void on_file(const QString& path, const QString& sql) {
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE, 5000);
    db.exec(sql.toStdString());
}

}  // namespace

TEST_F(SyncTest, SignedInIntervalIsUploadedAtOnceAndLeavesTheStore) {
    sign_in();
    const QVariantMap result = manager->create_interval(minute_interval(0), picture(150 * 1024));
    EXPECT_TRUE(result.value("success").toBool());
    EXPECT_TRUE(result.value("synced").toBool());
    EXPECT_EQ(result.value("remote_id").toInt(), 1000);
    EXPECT_EQ(waiting(), 0);
    ASSERT_EQ(service.kept(), 1);
    const Upload up = service.uploads().front();
    EXPECT_EQ(up.screenshot, 150u * 1024);
    EXPECT_EQ(up.screenshot_name, "screenshot_" + result.value("interval_id").toString().toStdString() + ".jpg");
    EXPECT_FALSE(up.has_snapshot);
    EXPECT_TRUE(console.has("SyncManager: No snapshot data provided"));
    ASSERT_TRUE(wait_until([&] { return seen->statuses.contains("online"); }, 2000));
}

TEST_F(SyncTest, NotSignedInStoresOfflineAndAPassUploadsLater) {
    const QVariantMap result = manager->create_interval(minute_interval(0));
    EXPECT_TRUE(result.value("success").toBool());
    EXPECT_FALSE(result.value("synced").toBool());
    EXPECT_TRUE(result.value("interval_id").isValid());
    EXPECT_EQ(service.requests(), 0);
    EXPECT_TRUE(console.lines().join('\n').contains("🔄 SYNC OPERATION: OFFLINE_STORAGE"));
    EXPECT_EQ(waiting(), 1);
    sign_in();
    ASSERT_TRUE(pass());
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(service.kept(), 1);
}

// Network failures, told by their kind: the interval stays, no error reaches the controller, and
// the next pass uploads it. Run on a worker thread as the engine does, so the client's "offline"
// has not reached the manager yet when the failure is judged.
TEST_F(SyncTest, NetworkFailuresOfEveryKindKeepTheIntervalWithoutAnError) {
    sign_in();
    struct Case {
        const char* name;
        Answer answer;
    };
    const Case cases[] = {{"time-out", Answer{Answer::Accept, 200, {}, STALL_PAST_TIMEOUT_MS, false}},
                          {"reply cut short", Answer{Answer::CutShort, 200, {}, 0, false}}};
    int minute = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.script([answer = c.answer](const Upload&, int) { return answer; });
        const QVariantMap result = create_on_worker(minute_interval(minute++));
        EXPECT_TRUE(result.value("success").toBool());
        EXPECT_FALSE(result.value("synced").toBool());
        EXPECT_FALSE(result.value("error").toString().isEmpty());
    }
    // A refused connection.
    service.stop();
    const QVariantMap refused = create_on_worker(minute_interval(minute++));
    EXPECT_TRUE(refused.value("success").toBool());
    EXPECT_FALSE(refused.value("synced").toBool());
    QCoreApplication::processEvents();
    EXPECT_TRUE(seen->action_errors.isEmpty()) << seen->action_errors.join(" | ").toStdString();
    EXPECT_EQ(waiting(), 3);
}

TEST_F(SyncTest, AServiceRejectionOfTheImmediateUploadReachesTheController) {
    sign_in();
    service.script([](const Upload&, int) { return Answer{Answer::Reject, 422, "Invalid activity values"}; });
    const QVariantMap result = create_on_worker(minute_interval(0));
    EXPECT_FALSE(result.value("synced").toBool());
    ASSERT_TRUE(wait_until([&] { return !seen->action_errors.isEmpty(); }, 2000));
    EXPECT_EQ(seen->action_errors.first(), "Invalid activity values");
    EXPECT_EQ(waiting(), 1);
}

// A refusal says whether the interval belongs to the session tracking now: one of an earlier
// session (a worker finishing its upload after a new start) must not stop a newer one.
TEST_F(SyncTest, RefusalsTellWhetherTheIntervalBelongsToTheTrackingSession) {
    sign_in();
    service.script([](const Upload&, int) { return Answer{Answer::Reject, 422, "Invalid activity values"}; });
    QList<bool> scopes;
    QObject::connect(manager.get(), &zm::SyncManager::api_error_with_actions_for_session, manager.get(),
                     [&](const QString&, bool, bool, bool current) { scopes << current; });
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto iso = [](const QDateTime& t) { return t.toString("yyyy-MM-ddTHH:mm:ss") + "+00:00"; };
    QVariantMap current = minute_interval(0);
    current["start_at"] = iso(now.addSecs(-59));
    current["end_at"] = iso(now.addSecs(1));

    manager->set_tracking_active(true);
    create_on_worker(minute_interval(0));  // an interval of a morning long gone
    create_on_worker(current);             // one that ends after the session started
    manager->set_tracking_active(false);
    create_on_worker(current);  // no session tracks
    ASSERT_TRUE(wait_until([&] { return scopes.size() == 3; }, 5000)) << scopes.size();
    EXPECT_EQ(scopes, QList<bool>({false, true, false}));
}

TEST_F(SyncTest, TimedOutIntervalIsUploadedByTheNextPass) {
    sign_in();
    service.script([](const Upload&, int index) {
        return index == 0 ? Answer{Answer::Accept, 200, {}, STALL_PAST_TIMEOUT_MS, false} : Answer{};
    });
    const QVariantMap result = create_on_worker(minute_interval(0));
    EXPECT_FALSE(result.value("synced").toBool());
    EXPECT_TRUE(result.value("error").toString().contains("timed out"))
        << result.value("error").toString().toStdString();
    ASSERT_TRUE(pass());
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(service.kept(), 1);
    EXPECT_EQ(service.repeats(), 0);
    EXPECT_TRUE(seen->action_errors.isEmpty());
}

TEST_F(SyncTest, PassOverTwentyFiveIntervalsReportsEachBatch) {
    sign_in();
    store_waiting(25);
    ASSERT_TRUE(pass());
    const QList<QPair<int, int>> expected{{10, 25}, {20, 25}, {25, 25}};
    EXPECT_EQ(seen->progress, expected);
    EXPECT_EQ(seen->completed.last(), qMakePair(true, QString("Synced 25/25 intervals")));
    EXPECT_EQ(seen->statuses.first(), "syncing");
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(service.kept(), 25);
}

TEST_F(SyncTest, RejectedIntervalsFailThePassAndStay) {
    sign_in();
    store_waiting(25);
    service.script([](const Upload& up, int) {
        if (up.start == "2026-03-02T09:03:00+00:00" || up.start == "2026-03-02T09:17:00+00:00")
            return Answer{Answer::Reject, 422, "Invalid activity values"};
        return Answer{};
    });
    ChannelCapture channel;
    ASSERT_TRUE(pass());
    EXPECT_EQ(seen->completed.last(), qMakePair(false, QString("Synced 23/25 intervals (2 failed)")));
    EXPECT_EQ(seen->progress.last(), qMakePair(25, 25));
    EXPECT_EQ(waiting(), 2);
    EXPECT_TRUE(console.lines().join('\n').contains("Failed: 2"));
    EXPECT_TRUE(channel.text().contains("Sync manager: Synced 23/25 intervals (2 failed)"));
}

TEST_F(SyncTest, NothingToDoCompletesAtOnce) {
    sign_in();
    ASSERT_TRUE(pass());
    EXPECT_EQ(seen->completed.last(), qMakePair(true, QString("No new intervals to sync")));
    EXPECT_EQ(seen->statuses, QStringList{"syncing"});
}

TEST_F(SyncTest, TwoPassesStartedTogetherRunOnce) {
    sign_in();
    store_waiting(3);
    Gate gate;
    service.script([&](const Upload&, int index) {
        if (index == 0) gate.wait();
        return Answer{};
    });
    ChannelCapture channel;
    manager->_start_pass();
    ASSERT_TRUE(wait_until([&] { return gate.arrived(); }, 5000));
    manager->_start_pass();
    ASSERT_TRUE(
        wait_until([&] { return channel.count("Sync manager: Sync already in progress, skipping") == 1; }, 5000));
    gate.open();
    ASSERT_TRUE(wait_until([&] { return !seen->completed.isEmpty() && !manager->is_syncing(); }, 10000));
    QTest::qWait(100);
    EXPECT_EQ(seen->completed.size(), 1);
    EXPECT_EQ(service.requests(), 3);
    EXPECT_EQ(service.repeats(), 0);
}

TEST_F(SyncTest, SmallSnapshotIsSentOnlyByAPass) {
    sign_in();
    service.script([](const Upload&, int index) {
        return index == 0 ? Answer{Answer::Reject, 503, "Service temporarily unavailable"} : Answer{};
    });
    const QVariantMap result = manager->create_interval(minute_interval(0), picture(2000), picture(9999, 's'));
    EXPECT_FALSE(result.value("synced").toBool());
    EXPECT_TRUE(console.has("SyncManager: Snapshot size (9999 bytes) is less than 10000 bytes, skipping upload"));
    ASSERT_TRUE(pass());
    const std::vector<Upload> ups = service.uploads();
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_FALSE(ups[0].has_snapshot);
    EXPECT_TRUE(ups[1].has_snapshot);
    EXPECT_EQ(ups[1].snapshot, 9999u);
    EXPECT_EQ(waiting(), 0);
}

TEST_F(SyncTest, ConnectionComingBackStartsAPassAndTheTimer) {
    sign_in();
    store_waiting(2);
    zmtest::SyncManagerTestAccess::on_connection_status_changed(*manager, "online");  // already online: nothing
    QTest::qWait(200);
    EXPECT_TRUE(seen->completed.isEmpty());
    EXPECT_FALSE(manager->timer_active());

    zmtest::SyncManagerTestAccess::on_connection_status_changed(*manager, "offline");
    EXPECT_FALSE(manager->is_online());
    zmtest::SyncManagerTestAccess::on_connection_status_changed(*manager, "connecting");
    EXPECT_FALSE(manager->is_online());
    zmtest::SyncManagerTestAccess::on_connection_status_changed(*manager, "online");
    EXPECT_TRUE(manager->timer_active());
    ASSERT_TRUE(wait_until([&] { return !seen->completed.isEmpty() && !manager->is_syncing(); }, 10000));
    EXPECT_EQ(waiting(), 0);
    const QString out = console.lines().join('\n');
    EXPECT_TRUE(
        out.contains("🌐 CONNECTION STATUS: OFFLINE\n" + QString(80, QChar(0x2500)) + "\nDetails: Connection lost"));
    EXPECT_TRUE(out.contains("Details: Connection restored"));
}

// The drop rule also holds for rejections the client raises: an interval whose task is gone
// leaves the store instead of being retried by every pass. Only a refusal that says so about the
// task drops it: something else that "does not exist", or a passing server error, keeps it.
TEST_F(SyncTest, IntervalsOfDeletedOrInactiveTasksAreDropped) {
    sign_in();
    const struct {
        int status;
        const char* error;
        bool dropped;
    } cases[] = {
        {404, "Task 5 does not exist", true},   {200, "Task not active", true},  {404, "User does not exist", false},
        {404, "Project does not exist", false}, {400, "Task is inactive", true}, {200, "Does not exist", false},
        {503, "Task does not exist", false},  // last: a passing error ends the pass
    };
    const int count = static_cast<int>(std::size(cases));
    store_waiting(count);
    service.script([&](const Upload& up, int) {
        for (int i = 0; i < count; ++i)
            if (up.start == minute_interval(i).value("start_at").toString().toStdString())
                return Answer{Answer::Reject, cases[i].status, cases[i].error};
        return Answer{};
    });
    ASSERT_TRUE(pass());
    int dropped = 0;
    for (const auto& c : cases) dropped += c.dropped;
    EXPECT_EQ(
        seen->completed.last(),
        qMakePair(false, QString("Synced %1/%2 intervals (%3 failed)").arg(dropped).arg(count).arg(count - dropped)));
    EXPECT_EQ(waiting(), count - dropped);
    EXPECT_TRUE(console.lines().join('\n').contains("Interval ID: 1\nStatus: ✅ API Success | Remote ID: None\n" +
                                                    QString(80, QChar(0x2500))));
    // The next pass offers exactly the kept ones again.
    const size_t first_pass = service.uploads().size();
    ASSERT_TRUE(pass());
    std::vector<Upload> again = service.uploads();
    again.erase(again.begin(), again.begin() + static_cast<long>(first_pass));
    std::set<std::string> resent, kept;
    for (const Upload& up : again) resent.insert(up.start);
    for (int i = 0; i < count; ++i)
        if (!cases[i].dropped) kept.insert(minute_interval(i).value("start_at").toString().toStdString());
    EXPECT_EQ(resent, kept);
}

// A row sent and removed by someone else after the pass listed it is not sent again.
TEST_F(SyncTest, RowRemovedAfterThePassListedItIsNotSentAgain) {
    sign_in();
    store_waiting(3);
    Gate gate;
    service.script([&](const Upload&, int index) {
        if (index == 0) gate.wait();
        return Answer{};
    });
    manager->_start_pass();
    ASSERT_TRUE(wait_until([&] { return gate.arrived(); }, 5000));
    store->mark_interval_synced(2, 77);  // what an immediate upload does after sending it
    gate.open();
    ASSERT_TRUE(wait_until([&] { return !seen->completed.isEmpty() && !manager->is_syncing(); }, 10000));
    EXPECT_EQ(service.requests(), 2);
    EXPECT_EQ(waiting(), 0);
}

// A reply the service accepted is final, even without a time-log id in it.
TEST_F(SyncTest, AcceptedReplyWithoutIdIsFinal) {
    sign_in();
    service.script([](const Upload&, int) {
        Answer answer;
        answer.kind = Answer::AcceptWithoutId;
        return answer;
    });
    ChannelCapture channel;
    const QVariantMap immediate = manager->create_interval(minute_interval(0));
    EXPECT_TRUE(immediate.value("synced").toBool());
    EXPECT_FALSE(immediate.value("remote_id").isValid() && !immediate.value("remote_id").isNull());
    store_waiting(1, 1);
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(service.kept(), 2);
    EXPECT_EQ(service.repeats(), 0);
    EXPECT_EQ(channel.count("was accepted by the service without a time-log id"), 2);
}

// A body that cannot be read proves nothing: the interval stays and is sent again, and the
// user hears nothing of it (no error, no parser's words), whether the immediate upload or a pass
// met it.
TEST_F(SyncTest, UnreadableReplyKeepsTheInterval) {
    sign_in();
    service.script([](const Upload&, int index) {
        return index <= 1 ? Answer{Answer::Garbage, 200, {}, 0, false} : Answer{};
    });
    store_waiting(1);
    ASSERT_TRUE(pass());
    EXPECT_EQ(waiting(), 1);
    const QVariantMap immediate = create_on_worker(minute_interval(1));
    EXPECT_TRUE(immediate.value("success").toBool());
    EXPECT_FALSE(immediate.value("synced").toBool());
    EXPECT_EQ(waiting(), 2);
    ASSERT_TRUE(pass());
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(service.kept(), 2);
    EXPECT_EQ(service.repeats(), 0);
    QCoreApplication::processEvents();
    EXPECT_TRUE(seen->api_errors.isEmpty()) << seen->api_errors.join(" | ").toStdString();
    EXPECT_TRUE(seen->action_errors.isEmpty()) << seen->action_errors.join(" | ").toStdString();
}

// When neither the save nor the upload worked, the result says so and the interval waits in
// memory until the store takes it again.
TEST_F(SyncTest, IntervalTheStoreRefusedIsKeptUntilASaveSucceeds) {
    sign_in();
    store->set_timing({5.0, 0.001, 2, 2.0});
    on_file(store->db_path(),
            "CREATE TRIGGER refuse BEFORE INSERT ON intervals BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    service.stop();
    const QVariantMap lost = create_on_worker(minute_interval(0));
    EXPECT_FALSE(lost.value("success").toBool());
    EXPECT_TRUE(lost.value("error").toString().contains("could not be saved"))
        << lost.value("error").toString().toStdString();

    on_file(store->db_path(), "DROP TRIGGER refuse");
    const QVariantMap next = create_on_worker(minute_interval(1));
    EXPECT_TRUE(next.value("success").toBool());
    EXPECT_EQ(waiting(), 2);
}

TEST_F(SyncTest, IntervalTheStoreRefusedIsStillUploadedWhenTheServiceTakesIt) {
    sign_in();
    store->set_timing({5.0, 0.001, 2, 2.0});
    on_file(store->db_path(),
            "CREATE TRIGGER refuse BEFORE INSERT ON intervals BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    const QVariantMap result = create_on_worker(minute_interval(0), picture(100));
    EXPECT_TRUE(result.value("success").toBool());
    EXPECT_TRUE(result.value("synced").toBool());
    EXPECT_EQ(service.kept(), 1);
    EXPECT_EQ(service.uploads().front().screenshot_name, "screenshot_None.jpg");
}

// After a network failure a pass stops: the rest waits for the next pass instead of each
// interval waiting out its own time-out.
// A pass stops at a network failure, and at a service that says it cannot answer now: the rest
// waits for the next pass instead of each interval meeting the same.
TEST_F(SyncTest, PassStopsAtTheFirstNetworkFailure) {
    sign_in();
    const struct {
        const char* name;
        Answer answer;
        const char* stop_line;
    } cases[] = {
        {"time-out", Answer{Answer::Accept, 200, {}, STALL_PAST_TIMEOUT_MS, false},
         "Stopped after a network failure: 3 intervals wait for the next pass"},
        {"unavailable", Answer{Answer::Reject, 503, "Deploying"},
         "Stopped after the service said it is unavailable: 3 intervals wait for the next pass"},
    };
    int first_minute = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_waiting(5, first_minute);
        first_minute += 5;
        const int requests_before = service.requests();
        // By value: the service may run it on its own threads after this case (or the test) ended.
        service.script([requests_before, answer = c.answer](const Upload&, int index) {
            return index == requests_before + 1 ? answer : Answer{};
        });
        ChannelCapture channel;
        ASSERT_TRUE(pass(20000));
        EXPECT_EQ(service.requests() - requests_before, 2);
        EXPECT_EQ(seen->completed.last(), qMakePair(false, QString("Synced 1/5 intervals (1 failed)")));
        EXPECT_EQ(seen->progress.last(), qMakePair(2, 5));
        EXPECT_TRUE(console.lines().join('\n').contains(c.stop_line));
        EXPECT_EQ(waiting(), 4);
        EXPECT_EQ(manager->get_sync_status().value("unsynced_intervals").toInt(), 4);
        ASSERT_TRUE(pass());
        EXPECT_EQ(waiting(), 0);
        // That upload brought the manager back online, which starts one more (empty) pass.
        ASSERT_TRUE(wait_until([&] { return manager->is_online() && manager->passes_running() == 0; }, 10000));
        QCoreApplication::processEvents();  // and its signals, sent before it ended
    }
}

TEST_F(SyncTest, StartSyncDuringAPassKeepsTheTimerRunning) {
    sign_in();
    store_waiting(1);
    Gate gate;
    service.script([&](const Upload&, int) {
        gate.wait();
        return Answer{};
    });
    manager->_start_pass();
    ASSERT_TRUE(wait_until([&] { return gate.arrived(); }, 5000));
    manager->stop_sync();
    manager->start_sync();
    EXPECT_TRUE(manager->timer_active());
    gate.open();
    ASSERT_TRUE(wait_until([&] { return !seen->completed.isEmpty() && !manager->is_syncing(); }, 10000));
    EXPECT_TRUE(manager->timer_active());
}

// The final interval of a session, stored while a pass runs: the force_sync at stop makes the
// running pass go once more when it ends.
TEST_F(SyncTest, ForceSyncDuringAPassUploadsTheFinalInterval) {
    sign_in();
    store_waiting(1);
    Gate gate;
    service.script([&](const Upload&, int index) {
        if (index == 0) gate.wait();
        return Answer{};
    });
    manager->_start_pass();
    ASSERT_TRUE(wait_until([&] { return gate.arrived(); }, 5000));
    store_waiting(1, 1);
    manager->force_sync();
    gate.open();
    ASSERT_TRUE(wait_until([&] { return seen->completed.size() == 2 && !manager->is_syncing(); }, 10000));
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(service.kept(), 2);
}

TEST_F(SyncTest, ForceSyncWritesItsBlockAndRunsAPass) {
    sign_in();
    store_waiting(2);
    manager->force_sync();
    ASSERT_TRUE(wait_until([&] { return !seen->completed.isEmpty() && !manager->is_syncing(); }, 10000));
    const QString out = console.lines().join('\n');
    EXPECT_TRUE(out.contains("📦 SYNC BATCH: FORCE_SYNC"));
    EXPECT_TRUE(out.contains("Details: Force sync initiated"));
    EXPECT_TRUE(out.contains("📦 SYNC BATCH: PERIODIC_SYNC\n" + QString(80, QChar(0x2500)) +
                             "\nTotal Items: 2\nSuccessful: 2\nFailed: 0\n"));
    EXPECT_EQ(waiting(), 0);
}

// Each account uploads its own intervals; another account's wait, neither sent nor dropped.
// A pass works for the account whose token the client holds; another account's rows wait for
// that account's own sign-in, whatever the engine last named.
TEST_F(SyncTest, PassUploadsOnlyTheSignedInAccountsIntervals) {
    sign_in();
    store_waiting(2, 0, 7);
    store_waiting(3, 10, 8);
    ASSERT_TRUE(pass());
    EXPECT_EQ(service.kept(), 2);
    for (const Upload& up : service.uploads()) EXPECT_EQ(up.user, "7");
    EXPECT_EQ(waiting(), 3);
    manager->set_current_user(8);  // Bo is named while Ana's token is held: nobody's rows go
    ASSERT_TRUE(pass());
    EXPECT_EQ(service.requests(), 2);
    ASSERT_TRUE(client->authenticate("bo@example.com", "pw-bo").value("success").toBool());
    ASSERT_TRUE(pass());
    EXPECT_EQ(waiting(), 0);
    for (const Upload& up : service.uploads())
        EXPECT_EQ(up.authorization, up.user == "7" ? "Bearer access-1" : "Bearer access-8") << up.start;
}

TEST_F(SyncTest, StatusCountsWaitingRows) {
    store_waiting(3);
    ChannelCapture channel;
    const QVariantMap status = manager->get_sync_status();
    EXPECT_EQ(status.value("unsynced_intervals").toInt(), 3);
    EXPECT_TRUE(status.value("is_online").toBool());
    EXPECT_FALSE(status.value("is_syncing").toBool());
    EXPECT_TRUE(status.value("api_client_exists").toBool());
    EXPECT_FALSE(status.value("api_client_authenticated").toBool());
    EXPECT_FALSE(status.value("last_sync_attempt").isValid() && !status.value("last_sync_attempt").isNull());
    EXPECT_TRUE(channel.text().contains("Sync manager status: {'api_client_authenticated': False"));
}

// A pass still running when the manager goes never touches it: the destructor returns within
// its bound and the pass emits nothing afterwards.
TEST_F(SyncTest, ManagerDestroyedDuringAPassWaitsBoundedAndIsLeftAlone) {
    sign_in();
    store_waiting(3);
    Gate gate;
    service.script([&](const Upload&, int index) {
        if (index == 0) gate.wait();
        return Answer{};
    });
    manager->quit_wait_s = 0.3;
    manager->_start_pass();
    ASSERT_TRUE(wait_until([&] { return gate.arrived(); }, 5000));
    QElapsedTimer timer;
    timer.start();
    manager.reset();
    EXPECT_LT(timer.elapsed(), 1500);
    const int completed = seen->completed.size();
    gate.open();
    QTest::qWait(500);
    EXPECT_EQ(seen->completed.size(), completed);
    EXPECT_EQ(service.requests(), 1);  // stopped before the next upload
}

// The same while the pass is in its housekeeping: once the manager is gone its owner may let go
// of the client and the store, and the pass, let on, touches neither (the sanitizer builds see
// any use of them).
TEST_F(SyncTest, ManagerDestroyedDuringTheHousekeepingLeavesClientAndStoreAlone) {
    class HeldClock : public zm::SystemClock {
    public:
        QDateTime now_local() const override {
            if (!_held.exchange(true)) gate.wait();  // the pass's first reading
            return zm::SystemClock::now_local();
        }
        mutable Gate gate;

    private:
        mutable std::atomic<bool> _held{false};
    };
    sign_in();
    store_waiting(2);
    auto clock = std::make_shared<HeldClock>();
    manager->set_clock(clock);
    manager->quit_wait_s = 0.3;
    manager->_start_pass();
    ASSERT_TRUE(wait_until([&] { return clock->gate.arrived(); }, 5000));
    manager.reset();
    seen.reset();
    client.reset();
    store.reset();
    clock->gate.open();
    QTest::qWait(500);
    EXPECT_EQ(service.requests(), 0);
}

TEST_F(SyncTest, PayloadTakesActivityFromStoredJsonAndDefaultsOnlyForAbsentKeys) {
    QVariantMap row = minute_interval(0);
    row["activity_data"] = R"({"system_percentage": 12, "mouse_percentage": 7})";
    row.remove("project_name");
    row["task_name"] = QVariant();
    const QVariantMap payload = zmtest::SyncManagerTestAccess::prepare_interval_for_api(row);
    EXPECT_EQ(payload.value("system_activity").toInt(), 12);
    EXPECT_EQ(payload.value("keyboard_activity").toInt(), 0);
    EXPECT_EQ(payload.value("mouse_activity").toInt(), 7);
    EXPECT_EQ(payload.value("project_name").toString(), "N/A");
    EXPECT_TRUE(payload.value("task_name").isNull());
    EXPECT_EQ(payload.value("is_manual").toInt(), 0);
    row["activity_data"] = "not json";
    EXPECT_EQ(zmtest::SyncManagerTestAccess::prepare_interval_for_api(row).value("keyboard_activity").toInt(), 10);
}
