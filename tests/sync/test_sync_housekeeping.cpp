// The housekeeping of every pass on an injected clock, the storage entry points and clean-up.
#include "sync/sync_fixture.h"

#include <QElapsedTimer>

#include <SQLiteCpp/Database.h>

using namespace zm;
using namespace zmtest;

namespace {

const QString OPTIMIZING = "Running weekly database optimization...";

QVariant on_file(const QString& path, const QString& sql) {
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE, 5000);
    SQLite::Statement q(db, sql.toStdString());
    if (!q.executeStep()) return QVariant();
    const SQLite::Column c = q.getColumn(0);
    return c.isNull() ? QVariant() : QVariant(QString::fromStdString(c.getString()));
}

class HousekeepingTest : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        manager->set_clock(clock);
    }
    // A Wednesday morning.
    std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(QDateTime(QDate(2026, 3, 4), QTime(9, 0)));
    ChannelCapture channel;
};

}  // namespace

TEST_F(HousekeepingTest, WeeklyOptimisationRunsOnTheFirstPassAndThenOnSundaysAWeekApart) {
    const QDateTime wednesday = clock->now_local();
    struct Step {
        const char* when;
        QDateTime now;
        bool runs;
    };
    const Step steps[] = {
        {"first pass after start, a Wednesday", wednesday, true},
        {"one hour later", wednesday.addSecs(3600), false},
        {"a week later, a Wednesday", wednesday.addDays(7), false},
        {"the Sunday after, eleven days on", wednesday.addDays(11), true},
        {"that Sunday an hour later", wednesday.addDays(11).addSecs(3600), false},
        {"the next Sunday, a week on", wednesday.addDays(18), true},
    };
    int runs = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.when);
        clock->set(step.now);
        ASSERT_TRUE(pass());
        runs += step.runs;
        EXPECT_EQ(channel.count(OPTIMIZING), runs);
    }
}

// VACUUM holds every queued store operation: it waits until no session is tracking.
TEST_F(HousekeepingTest, OptimisationWaitsWhileASessionIsTracking) {
    manager->set_tracking_active(true);
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    EXPECT_EQ(channel.count(OPTIMIZING), 0);
    manager->set_tracking_active(false);
    ASSERT_TRUE(pass());
    EXPECT_EQ(channel.count(OPTIMIZING), 1);
}

TEST_F(HousekeepingTest, OldScreenshotsOfUploadedRowsAreClearedAndRowsKeptUnlessEnabled) {
    QVariantMap uploaded = minute_interval(0);
    uploaded["synced"] = true;
    uploaded["screenshot_data"] = QByteArray(500, 'u');
    QVariantMap waiting_row = minute_interval(1);
    waiting_row["screenshot_data"] = QByteArray(500, 'w');
    const qint64 up_id = store->save_interval(uploaded).toLongLong();
    const qint64 wait_id = store->save_interval(waiting_row).toLongLong();
    const QString path = store->db_path();
    const auto screenshot = [&](qint64 id) {
        return on_file(path, QString("SELECT LENGTH(screenshot_data) FROM intervals WHERE id = %1").arg(id));
    };

    clock->set(QDateTime::currentDateTime().addDays(3));  // rows only 3 days old
    ASSERT_TRUE(pass());
    EXPECT_EQ(screenshot(up_id).toInt(), 500);

    clock->set(QDateTime::currentDateTime().addDays(8));
    ASSERT_TRUE(pass());
    EXPECT_FALSE(screenshot(up_id).isValid());
    EXPECT_EQ(screenshot(wait_id).toInt(), 500);  // waiting rows keep their picture however old
    EXPECT_EQ(channel.count("Cleaned up screenshot data from 1 old database records"), 1);

    clock->set(QDateTime::currentDateTime().addDays(40));
    ASSERT_TRUE(pass());
    EXPECT_EQ(on_file(path, "SELECT COUNT(*) FROM intervals").toInt(), 2);  // disabled by default

    manager->enable_old_record_cleanup();
    ASSERT_TRUE(pass());
    EXPECT_EQ(on_file(path, "SELECT COUNT(*) FROM intervals").toInt(), 1);
    EXPECT_EQ(channel.count("Deleted 1 old synced records from database"), 1);
    EXPECT_EQ(channel.count("Enabled cleanup of old synced records (30+ days)"), 1);
}

TEST_F(HousekeepingTest, FailedScreenshotCleanupStillLetsTheOptimisationRun) {
    QVariantMap uploaded = minute_interval(0);
    uploaded["synced"] = true;
    uploaded["screenshot_data"] = QByteArray(10, 'u');
    store->save_interval(uploaded);
    on_file(store->db_path(),
            "CREATE TRIGGER refuse BEFORE UPDATE ON intervals BEGIN SELECT RAISE(ABORT, 'refused'); END");
    clock->set(QDateTime::currentDateTime().addDays(8));
    ASSERT_TRUE(pass());
    EXPECT_TRUE(console.lines().join('\n').contains("Database: Error cleaning screenshot data"));
    EXPECT_EQ(channel.count(OPTIMIZING), 1);
    EXPECT_EQ(seen->completed.last(), qMakePair(true, QString("No new intervals to sync")));
}

TEST_F(HousekeepingTest, StorageStatsAndOptimisationEntryPoints) {
    QVariantMap row = minute_interval(0);
    row["screenshot_data"] = QByteArray(1000, 's');
    store->save_interval(row);
    const QVariantMap stats = manager->get_storage_stats();
    EXPECT_EQ(stats.value("database").toMap().value("screenshot_count").toInt(), 1);
    EXPECT_EQ(stats.value("sync").toMap().value("unsynced_intervals").toInt(), 1);
    const QVariantMap settings = stats.value("cleanup_settings").toMap();
    EXPECT_EQ(settings.value("screenshot_data_retention_days").toInt(), 7);
    EXPECT_EQ(settings.value("full_record_retention_days").toInt(), 30);
    EXPECT_EQ(settings.value("temp_file_retention_days").toInt(), 1);
    EXPECT_FALSE(settings.value("full_record_cleanup_enabled").toBool());
    EXPECT_TRUE(channel.text().contains(QRegularExpression("Storage stats: DB size: [0-9.]+ MB, Screenshots: 1")));

    const QVariantMap optimized = manager->optimize_database();
    EXPECT_TRUE(optimized.value("success").toBool());
    EXPECT_TRUE(optimized.value("optimization_result").toMap().contains("space_reclaimed_mb"));
    EXPECT_EQ(channel.count("Starting database optimization..."), 1);
    EXPECT_EQ(channel.count("Database optimization completed: Reclaimed "), 1);
}

TEST_F(HousekeepingTest, CleanupOnStopTakesAboutAThirdOfASecondAndChangesNothing) {
    store_waiting(2);
    QElapsedTimer timer;
    timer.start();
    manager->cleanup_on_stop();
    EXPECT_GE(timer.elapsed(), 290);
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_TRUE(console.has("SyncManager: Starting comprehensive cleanup on timer stop..."));
    EXPECT_TRUE(console.has("SyncManager: Comprehensive cleanup completed"));
    EXPECT_EQ(waiting(), 2);
}

TEST_F(HousekeepingTest, StartAndStopDriveThePeriodicTimer) {
    manager->sync_interval = 1;
    EXPECT_FALSE(manager->timer_active());
    manager->start_sync();
    EXPECT_TRUE(manager->timer_active());
    ASSERT_TRUE(wait_until([&] { return !seen->completed.isEmpty(); }, 5000));  // a periodic pass ran
    manager->cleanup();
    EXPECT_FALSE(manager->timer_active());
    EXPECT_EQ(channel.count("Sync manager: Started periodic sync"), 1);
    EXPECT_EQ(channel.count("Sync manager: Stopped periodic sync"), 1);
}
