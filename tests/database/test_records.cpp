// Cached tasks, saved intervals and users.
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "utils/logger.h"
#include "utils/platform.h"

#include <QJsonDocument>

using namespace zm;
using zmtest::StoreTest;

namespace {

QVariantMap api_task(int id, const QString& name, const QVariant& project_id,
                     const QVariant& project_name = QVariant()) {
    QVariantMap task{{"id", id}, {"name", name}, {"project_id", project_id}, {"description", "about " + name}};
    if (project_name.isValid()) task["project_name"] = project_name;
    return task;
}

QStringList task_names(const QVariantList& tasks) {
    QStringList out;
    for (const QVariant& t : tasks) out << t.toMap().value("name").toString();
    return out;
}

}  // namespace

TEST_F(StoreTest, TaskListIsCachedAndReadBack) {
    auto store = open();
    const QVariantList list{api_task(11, "Design", 1, "Website"), api_task(12, "Build", 1, "Ignored name"),
                            api_task(13, "Audit", 2), api_task(14, "Loose", QVariant(), "No project")};
    store->sync_tasks_from_api(list);
    EXPECT_TRUE(console.has("Database: Synced 4 tasks from API"));

    const QVariantList tasks = store->get_tasks(0);  // 0: every project
    ASSERT_EQ(task_names(tasks), QStringList({"Design", "Build", "Audit", "Loose"}));
    const QVariantMap design = tasks[0].toMap();
    EXPECT_EQ(design.value("external_id").toString(), "11");
    EXPECT_EQ(design.value("project_name").toString(), "Website");  // the first task names the project
    EXPECT_EQ(tasks[1].toMap().value("project_name").toString(), "Website");
    EXPECT_EQ(tasks[2].toMap().value("project_name").toString(), "Project 2");
    EXPECT_EQ(design.value("description").toString(), "about Design");
    EXPECT_EQ(design.value("total_time").toInt(), 0);

    Cursor cursor(*store->connection());
    EXPECT_EQ(cursor.scalar("SELECT COUNT(*) FROM projects").toInt(), 3);
    EXPECT_EQ(task_names(store->get_tasks(design.value("project_id"))), QStringList({"Design", "Build"}));

    // The same list again: the same rows under new local ids.
    store->sync_tasks_from_api(list);
    const QVariantList again = store->get_tasks();
    EXPECT_EQ(task_names(again), task_names(tasks));
    EXPECT_NE(again[0].toMap().value("id"), design.value("id"));
    EXPECT_EQ(cursor.scalar("SELECT COUNT(*) FROM projects").toInt(), 3);

    EXPECT_EQ(store->get_task_by_external_id(13).toMap().value("name").toString(), "Audit");
    EXPECT_EQ(store->get_task(again[3].toMap().value("id")).toMap().value("name").toString(), "Loose");
    EXPECT_EQ(store->get_task(99999), QVariant());

    // An empty list removes the server's tasks and projects but keeps local ones.
    cursor.execute("INSERT INTO tasks (name) VALUES ('Mine')");
    cursor.commit();
    store->sync_tasks_from_api({});
    EXPECT_TRUE(console.has("Database: Synced 0 tasks from API"));
    EXPECT_EQ(task_names(store->get_tasks()), QStringList({"Mine"}));
    EXPECT_EQ(cursor.scalar("SELECT COUNT(*) FROM projects").toInt(), 0);
}

// A record the cache cannot hold costs only itself: it is skipped with a warning and the rest
// of the list replaces the earlier cache.
TEST_F(StoreTest, BadTaskRecordsAreSkippedAndTheRestCached) {
    auto store = open();
    const struct {
        const char* what;
        QVariantList list;
        QStringList cached;
        int skipped;
    } cases[] = {
        {"repeated id",
         {api_task(2, "First", 5), api_task(2, "Duplicate id", 5), api_task(3, "Third", 5)},
         {"First", "Third"},
         1},
        {"no name", {api_task(3, "Fine", 6), QVariantMap{{"id", 4}, {"project_id", 6}}}, {"Fine"}, 1},
        {"null name",
         {api_task(5, "Fine", 6), QVariantMap{{"id", 6}, {"name", QVariant()}}, api_task(7, "x", 6)},
         {"Fine", "x"},
         1},
        {"no id", {QVariantMap{{"name", "No id"}, {"project_id", 6}}, api_task(8, "Kept", 6)}, {"Kept"}, 1},
        {"null project name", {api_task(9, "Named", 7, QVariant(QString()))}, {"Named"}, 0},
    };
    for (const auto& c : cases) {
        store->sync_tasks_from_api({api_task(1, "Earlier", 5)});
        console.clear();
        EXPECT_NO_THROW(store->sync_tasks_from_api(c.list)) << c.what;
        EXPECT_EQ(task_names(store->get_tasks()), c.cached) << c.what;
        EXPECT_EQ(console.starting_with("Database: Skipped a task from API ").size(), c.skipped) << c.what;
        EXPECT_TRUE(console.has(QString("Database: Synced %1 tasks from API").arg(c.cached.size()))) << c.what;
    }
    EXPECT_EQ(store->get_tasks().first().toMap().value("project_name").toString(), "Project 7");
}

TEST_F(StoreTest, SavedIntervalRowAndTaskTimes) {
    auto clock = std::make_shared<zmtest::FixedClock>(QDateTime(QDate(2026, 3, 2), QTime(12, 0)));
    StoreEnvironment env;
    env.clock = clock;
    auto store = open(env);
    store->sync_tasks_from_api({api_task(21, "Write", 1)});
    const QVariant task_id = 21;  // intervals carry the service's task id

    const QVariant id = store->save_interval(zmtest::interval_record(task_id, 90));
    ASSERT_TRUE(id.isValid());
    EXPECT_TRUE(console.has("Database: save_interval - Attempting to save interval for task " + task_id.toString()));
    EXPECT_TRUE(console.has("✅ Database: Successfully saved interval with ID: " + id.toString()));
    QVariantMap record = zmtest::interval_record(task_id, 30, "2026-03-01T23:59:00+00:00");
    record.remove("user_id");
    record["screenshot_data"] = QByteArray("\xff\xd8 jpeg bytes", 13);
    record["synced"] = false;
    const QVariant second = store->save_interval(record);

    const QVariantList rows = store->get_unsynced_intervals();
    ASSERT_EQ(rows.size(), 2);
    const QVariantMap row = rows[0].toMap();
    EXPECT_EQ(row.value("id"), id);
    EXPECT_EQ(QJsonDocument::fromJson(row.value("activity_data").toByteArray()).toVariant().toMap(),
              QVariantMap({{"system_percentage", 12}, {"keyboard_percentage", 0}, {"mouse_percentage", 7}}));
    EXPECT_EQ(row.value("activity_data").toString(),
              "{\"system_percentage\": 12, \"keyboard_percentage\": 0, \"mouse_percentage\": 7}");
    EXPECT_EQ(row.value("user_timezone").toString(), "N/A");
    EXPECT_EQ(row.value("user_id").toInt(), 7);
    EXPECT_EQ(row.value("synced").toInt(), 0);
    EXPECT_EQ(row.value("screenshot_data"), QVariant());
    EXPECT_EQ(row.value("day").toString(), "2026-03-02");
    EXPECT_EQ(rows[1].toMap().value("user_id").toInt(), 1);  // no user_id key
    EXPECT_EQ(rows[1].toMap().value("screenshot_data").toByteArray(), QByteArray("\xff\xd8 jpeg bytes", 13));

    // total_time keeps both; today's time counts only today's unsynced rows (UTC start date).
    QVariantMap task = store->get_tasks().first().toMap();
    EXPECT_EQ(task.value("total_time").toInt(), 120);
    EXPECT_EQ(task.value("today_total_time").toInt(), 90);
    store->mark_interval_synced(id, 5001);
    task = store->get_tasks().first().toMap();
    EXPECT_EQ(task.value("today_total_time").toInt(), 0);
    EXPECT_EQ(task.value("total_time").toInt(), 120);
    EXPECT_EQ(store->get_unsynced_intervals().size(), 1);
    EXPECT_EQ(store->get_synced_intervals_count(), 0);
    EXPECT_EQ(store->get_unsynced_intervals().first().toMap().value("id"), second);
}

TEST_F(StoreTest, IntervalThatCannotBeStoredLeavesNothing) {
    auto store = open();
    QVariantMap no_task = zmtest::interval_record(1);
    no_task.remove("task_id");
    QVariantMap null_user = zmtest::interval_record(1);
    null_user["user_id"] = QVariant();
    const struct {
        QVariantMap record;
        QString error_line;
        QString type_line;
    } cases[] = {
        {no_task, "❌ Database: Error saving interval: 'task_id'", "❌ Database: Error type: MissingFieldError"},
        {null_user, "❌ Database: Error saving interval: NOT NULL constraint failed: intervals.user_id",
         "❌ Database: Error type: IntegrityError"},
    };
    for (const auto& c : cases) {
        console.clear();
        EXPECT_EQ(store->save_interval(c.record), QVariant());
        EXPECT_EQ(console.starting_with("Database: Operation failed, retrying in ").size(), 2);
        EXPECT_TRUE(console.has(c.error_line)) << console.lines().join("\n").toStdString();
        EXPECT_TRUE(console.has(c.type_line));
        EXPECT_TRUE(store->get_unsynced_intervals().isEmpty());
    }
}

TEST_F(StoreTest, IntervalsForSyncAndSyncStatus) {
    auto store = open();
    store->sync_tasks_from_api({api_task(31, "Remote", 8, "Proj")});
    const QVariant remote_task = 31;
    const QVariant a = store->save_interval(zmtest::interval_record(remote_task));
    const QVariant b = store->save_interval(zmtest::interval_record(remote_task));
    store->save_interval(zmtest::interval_record(4242));  // no such task: never listed for sync
    QVariantMap own_names = zmtest::interval_record(remote_task);
    own_names["task_name"] = "as tracked";
    const QVariant c = store->save_interval(own_names);

    const QVariantList rows = store->get_intervals_for_sync(2);
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toMap().value("id"), a);
    EXPECT_EQ(rows[0].toMap().value("task_external_id").toString(), "31");
    EXPECT_EQ(rows[0].toMap().value("project_external_id").toString(), "8");
    EXPECT_EQ(store->get_intervals_for_sync().last().toMap().value("task_name").toString(), "as tracked");

    store->update_interval_sync_status(a, true, "r-a");
    store->mark_intervals_synced({b, c}, {"r-b"});  // the shorter list ends the pairing
    const QVariantMap stats = store->get_sync_stats();
    EXPECT_EQ(stats.value("synced_intervals").toInt(), 2);
    EXPECT_EQ(stats.value("unsynced_intervals").toInt(), 2);
    EXPECT_EQ(stats.value("queue_items").toInt(), 0);
    EXPECT_TRUE(stats.value("oldest_unsynced").isValid());
    EXPECT_EQ(store->get_synced_intervals_count(), 2);
    Cursor cursor(*store->connection());
    EXPECT_EQ(cursor.scalar("SELECT remote_id FROM intervals WHERE id = ?", {b}).toString(), "r-b");
}

TEST_F(StoreTest, UsersKeepNoKeyInTheClear) {
    auto store = open();
    const QVariant id = store->save_user({{"email", "ana@example.com"}, {"name", "Ana"}, {"api_key", "k-secret-123"}});
    ASSERT_TRUE(id.isValid());
    const QVariantMap user = store->get_user("ana@example.com").toMap();
    EXPECT_EQ(user.value("username").toString(), "Ana");
    const QString hash = user.value("password_hash").toString();
    EXPECT_TRUE(hash.startsWith("pbkdf2_sha256$")) << hash.toStdString();
    EXPECT_FALSE(hash.contains("k-secret-123"));
    // Every file of the database: in WAL mode the row may still sit in the -wal file.
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_FALSE(zmtest::read_file(path() + suffix).contains("k-secret-123")) << suffix;
    ASSERT_GT(zmtest::read_file(path() + "-wal").size(), 0);  // the log was really read
    // Two users with the same key get different hashes (salted).
    store->save_user({{"email", "bo@example.com"}, {"api_key", "k-secret-123"}});
    EXPECT_NE(store->get_user("bo@example.com").toMap().value("password_hash").toString(), hash);
    EXPECT_EQ(store->get_user("nobody@example.com"), QVariant());
}

TEST_F(StoreTest, SaveRecoversFromAReadOnlyConnection) {
    auto store = open();
    // The connection refuses writes the way a read-only file makes SQLite refuse them.
    Cursor(*store->connection()).query("PRAGMA query_only = ON");
    const QVariant id = store->save_interval(zmtest::interval_record(1));
    ASSERT_TRUE(id.isValid());
    EXPECT_TRUE(console.has("❌ Database: Database is readonly, attempting to fix permissions..."));
    EXPECT_TRUE(
        console.has("✅ Database: Successfully saved interval with ID: " + id.toString() + " after fixing permissions"));
    EXPECT_EQ(store->get_unsynced_intervals().size(), 1);
}

TEST_F(StoreTest, SaveOnAReadOnlyConnectionThatCannotBeFixed) {
    struct Unfixable : FilePermissions {
        bool is_writable(const QString&) const override { return false; }
        bool set_mode(const QString&, unsigned, QString* error) override {
            *error = "[Errno 1] Operation not permitted";
            return false;
        }
    };
    const zmtest::PlatformScope mac("Darwin");  // undone however the test ends
    auto store = open({std::make_shared<Unfixable>(), default_command_runner(), system_clock()});
    Cursor(*store->connection()).query("PRAGMA query_only = ON");
    EXPECT_EQ(store->save_interval(zmtest::interval_record(1)), QVariant());
    EXPECT_TRUE(console.has("❌ Database: Could not fix database permissions"));
    EXPECT_TRUE(zmtest::read_text(app_logger().log_file())
                    .contains("Database save_interval failed: Could not fix database permissions"));
}

// Intervals carry the service's task id; every refresh of the task list renumbers the local rows.
// Time must land on the task the service id names, however often the list was refreshed.
TEST_F(StoreTest, TimeIsCreditedByTheServiceTaskId) {
    auto clock = std::make_shared<zmtest::FixedClock>(QDateTime(QDate(2026, 3, 2), QTime(12, 0)));
    StoreEnvironment env;
    env.clock = clock;
    auto store = open(env);
    const QVariantList list{api_task(101, "A", 1), api_task(102, "B", 1), api_task(103, "C", 1)};
    for (int refresh = 0; refresh < 3; ++refresh) store->sync_tasks_from_api(list);
    ASSERT_TRUE(store->save_interval(zmtest::interval_record(103, 60)).isValid());

    QMap<QString, QPair<int, int>> times;  // name -> (total, today)
    for (const QVariant& entry : store->get_tasks()) {
        const QVariantMap task = entry.toMap();
        times[task.value("name").toString()] = {task.value("total_time").toInt(),
                                                task.value("today_total_time").toInt()};
    }
    EXPECT_EQ(times.value("C"), qMakePair(60, 60));
    EXPECT_EQ(times.value("A"), qMakePair(0, 0));
    EXPECT_EQ(times.value("B"), qMakePair(0, 0));
    EXPECT_EQ(store->get_today_total_time(103), 60);
    const QVariantList waiting = store->get_intervals_for_sync();
    ASSERT_EQ(waiting.size(), 1);
    EXPECT_EQ(waiting[0].toMap().value("task_external_id").toString(), "103");
}
