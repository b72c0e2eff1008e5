// File checks, repair, clean-up, space, statistics, emptying and the sync queue.
#include "database/sqlite_connection.h"
#include "support/child_process.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "utils/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <unistd.h>

using namespace zm;
using zmtest::StoreTest;

namespace {

class FakePermissions : public FilePermissions {
public:
    bool writable = false;
    bool can_chmod = true;
    unsigned mode_set = 0;
    bool is_writable(const QString&) const override { return writable; }
    bool set_mode(const QString&, unsigned mode, QString* error) override {
        if (!can_chmod) {
            *error = "[Errno 1] Operation not permitted";
            return false;
        }
        mode_set = mode;
        writable = true;
        return true;
    }
};

class FakeCommands : public CommandRunner {
public:
    QStringList calls;
    CommandResult run(const QString& program, const QStringList& args, int) override {
        calls << program + " " + args.join(' ');
        CommandResult r;
        r.started = true;
        r.exit_code = 0;
        return r;
    }
};

using zmtest::PlatformScope;

void make_store_file(const QString& path) {
    DatabaseManager store(path);
    store.set_metadata("marker", "kept");
}

}  // namespace

TEST_F(StoreTest, UnreadableFilesAreReplacedAtStartUp) {
    QByteArray random(8192, '\0');
    for (int i = 0; i < random.size(); ++i) random[i] = char((i * 7919 + 13) % 251);
    make_store_file(dir.filePath("full.db"));
    QByteArray whole = zmtest::read_file(dir.filePath("full.db"));
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {{"random bytes", random}, {"truncated", whole.left(4096 + 100)}};
    for (const auto& c : cases) {
        zmtest::write_file(path(), c.bytes);
        const QVariantMap result = check_database_integrity(path());
        EXPECT_TRUE(result.value("corrupted").toBool()) << c.name;
        EXPECT_FALSE(result.value("repairable").toBool()) << c.name;
        EXPECT_TRUE(result.value("error").toString().startsWith("Database corrupted: "))
            << c.name << " " << result.value("error").toString().toStdString();
        console.clear();
        auto clock = std::make_shared<zmtest::FixedClock>(QDateTime(QDate(2026, 5, 4), QTime(7, 8, 9)));
        auto store = open({default_file_permissions(), default_command_runner(), clock});
        const QString backup = path() + ".corrupted.20260504_070809";
        EXPECT_TRUE(console.has("Database: Database corruption detected: " + result.value("error").toString()))
            << c.name;
        EXPECT_TRUE(console.has("Database: Database is corrupted, kept as " + backup + "; creating new one..."));
        EXPECT_EQ(zmtest::read_file(backup), c.bytes) << c.name;  // moved aside whole, never deleted
        EXPECT_EQ(store->get_table_schema("intervals").size(), 22);
        EXPECT_TRUE(store->save_interval(zmtest::interval_record(1)).isValid());
        store.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path() + suffix);
        QFile::remove(backup);
    }
}

// Damage limited to the root page of the (empty) sync queue: the file is replaced, but the
// intervals still waiting for upload are read from it and carried into the new one.
TEST_F(StoreTest, CorruptFileKeepsItsWaitingIntervals) {
    int root_page = 0, page_size = 0;
    {
        auto store = open();
        store->set_metadata("marker", "old");
        for (int i = 0; i < 3; ++i) store->save_interval(zmtest::interval_record(100 + i, 60 + i));
        Cursor cursor(*store->connection());
        root_page = cursor.scalar("SELECT rootpage FROM sqlite_master WHERE name = 'sync_queue'").toInt();
        page_size = cursor.scalar("PRAGMA page_size").toInt();
    }
    ASSERT_GT(root_page, 1);
    QByteArray bytes = zmtest::read_file(path());
    for (int i = 0; i < page_size; ++i) bytes[(root_page - 1) * page_size + i] = char(0xA5 ^ i);
    zmtest::write_file(path(), bytes);
    ASSERT_TRUE(check_database_integrity(path()).value("corrupted").toBool());

    auto store = open();
    EXPECT_EQ(console.starting_with("Database: Database corruption detected: Database corrupted: ").size(), 1);
    const QStringList backups = QDir(dir.path()).entryList({"zeltmoriva.db.corrupted.*"});
    ASSERT_EQ(backups.size(), 1);
    EXPECT_EQ(zmtest::read_file(dir.filePath(backups[0])), bytes);
    const QVariantList waiting = store->get_unsynced_intervals();
    ASSERT_EQ(waiting.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(waiting[i].toMap().value("task_id").toInt(), 100 + i);
        EXPECT_EQ(waiting[i].toMap().value("duration").toInt(), 60 + i);
    }
    EXPECT_TRUE(console.has("Database: Carried 3 waiting intervals over from " + dir.filePath(backups[0])));
    EXPECT_TRUE(store->save_interval(zmtest::interval_record(1)).isValid());
}

// Damage that counting the rows does not read (found by fuzzing the start-up): a picture's
// overflow page, a table page whose rows are counted through an index, a leaf whose rows are out
// of order. Left in place, such a file
// took new intervals that a later read or save could not get back; it is replaced at start-up
// like any corrupt file.
TEST_F(StoreTest, DamageOutsideTheRowCountsIsFoundAtStartUp) {
    struct Case {
        const char* name;
        const char* sql;  // the page to damage
        std::function<void(QByteArray& bytes, int page_start)> damage;
    };
    const Case cases[] = {
        {"a picture page linking past the end of the file",
         "SELECT pageno FROM dbstat WHERE name = 'intervals' AND pagetype = 'overflow' ORDER BY pageno LIMIT 1",
         [](QByteArray& bytes, int at) { bytes.replace(at, 4, QByteArray("\x00\x00\xff\xeb", 4)); }},
        {"a task list page that is no b-tree page (the rows are counted through their index)",
         "SELECT pageno FROM dbstat WHERE name = 'tasks' ORDER BY pageno LIMIT 1",
         [](QByteArray& bytes, int at) { bytes[at] = '\x01'; }},
        {"a leaf whose first row is numbered after the others",
         "SELECT pageno FROM dbstat WHERE name = 'intervals' AND pagetype = 'leaf' ORDER BY ncell DESC LIMIT 1",
         [](QByteArray& bytes, int at) {
             const int cell = at + (uchar(bytes[at + 8]) << 8 | uchar(bytes[at + 9]));
             int rowid = cell;
             while (uchar(bytes[rowid]) & 0x80) ++rowid;  // past the payload size
             bytes[rowid + 1] = '\x7f';                   // a one-byte row id: 127
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int page = 0, page_size = 0;
        {
            auto store = open();
            QVariantList tasks;
            for (int id = 1; id <= 20; ++id)
                tasks.append(QVariantMap{{"id", id}, {"name", QString("Task %1").arg(id)}, {"project_id", 1}});
            store->sync_tasks_from_api(tasks);
            for (int i = 0; i < 6; ++i) {
                QVariantMap row = zmtest::interval_record(1 + i % 3, 60 + i);
                row["screenshot_data"] = QByteArray(5000, char('a' + i));
                ASSERT_TRUE(store->save_interval(row).isValid());
            }
            Cursor cursor(*store->connection());
            page = cursor.scalar(c.sql).toInt();
            page_size = cursor.scalar("PRAGMA page_size").toInt();
        }
        ASSERT_GT(page, 1);
        QByteArray bytes = zmtest::read_file(path());
        c.damage(bytes, (page - 1) * page_size);
        zmtest::write_file(path(), bytes);

        EXPECT_TRUE(check_database_integrity(path()).value("corrupted").toBool());
        auto store = open();
        const QStringList backups = QDir(dir.path()).entryList({"zeltmoriva.db.corrupted.*"});
        EXPECT_EQ(backups.size(), 1);
        if (!backups.isEmpty()) {
            EXPECT_EQ(zmtest::read_file(dir.filePath(backups[0])), bytes);  // kept whole
        }
        const QVariant id = store->save_interval(zmtest::interval_record(2));
        EXPECT_TRUE(id.isValid());
        QVariantList ids;
        for (const QVariant& row : store->get_unsynced_intervals()) ids << row.toMap().value("id");
        EXPECT_TRUE(ids.contains(id));
        store.reset();
        for (const QString& name : QDir(dir.path()).entryList(QDir::Files)) QFile::remove(dir.filePath(name));
    }
}

TEST_F(StoreTest, FileLockedByAnotherProcessIsKept) {
    {
        SQLite::Database db(path().toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec(
            "CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TIMESTAMP);"
            "INSERT INTO metadata (key, value) VALUES ('marker', 'kept')");
    }
    zmtest::ChildProcess holder;
    holder.start("/usr/bin/sqlite3", {path(), "BEGIN EXCLUSIVE;", ".shell echo held", ".shell sleep 8"}, {});
    ASSERT_TRUE(zmtest::wait_until(
        [&] {
            holder.drain();
            return holder.out().contains("held");
        },
        10000));

    const QVariantMap result = check_database_integrity(path());
    EXPECT_FALSE(result.value("corrupted").toBool());
    EXPECT_TRUE(result.value("repairable").toBool());
    EXPECT_EQ(result.value("error").toString(), "Database operational error: database is locked");
    holder.wait(15000);

    auto store = open();
    EXPECT_EQ(store->get_metadata("marker").toString(), "kept");
    EXPECT_FALSE(console.has("Database: Database is corrupted and cannot be repaired, creating new one..."));
}

TEST_F(StoreTest, WritePermissionFixOnEachPlatform) {
    make_store_file(path());
    struct Case {
        const char* platform;
        bool writable, can_chmod;
        bool expected;
        const char* line;
        unsigned mode;
    } cases[] = {
        {"Darwin", false, true, true, "Database: Fixed database file permissions", 0600},
        {"Darwin", false, false, false, "Database: Error setting file permissions: [Errno 1] Operation not permitted",
         0},
        {"Linux", false, true, true, "Database: File not writable on Linux, but skipping permission change", 0},
        {"Windows", false, true, true, "Database: File not writable on Windows, but skipping permission change", 0},
        {"Darwin", true, true, true, "Database: Removed extended attributes that might cause readonly issues", 0},
    };
    for (const Case& c : cases) {
        PlatformScope platform(c.platform);
        auto permissions = std::make_shared<FakePermissions>();
        auto commands = std::make_shared<FakeCommands>();
        permissions->writable = c.writable;
        permissions->can_chmod = c.can_chmod;
        console.clear();
        auto store = open({permissions, commands, system_clock()});  // start-up runs the fix
        console.clear();
        commands->calls.clear();
        permissions->mode_set = 0;
        permissions->writable = c.writable;
        EXPECT_EQ(store->ensure_write_permissions(), c.expected) << c.platform;
        EXPECT_TRUE(console.has(c.line)) << c.platform << ": " << console.lines().join(" | ").toStdString();
        EXPECT_EQ(permissions->mode_set, c.mode) << c.platform;
        EXPECT_EQ(commands->calls, c.writable ? QStringList{"xattr -c " + path()} : QStringList()) << c.platform;
    }
    // The real command runner on a system without xattr: a warning, and the file stays usable.
    DatabaseManager store(path());
    console.clear();
    EXPECT_TRUE(store.ensure_write_permissions());
    EXPECT_EQ(console.starting_with("Database: Warning - could not remove extended attributes: ").size(), 1);
}

// Read-only files and folders, met by an unprivileged user (CI runs as root, for whom every file
// is writable).
class ReadOnlyStoreTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ::chmod(QFile::encodeName(dir.path()).constData(), 0755);
        ASSERT_TRUE(scratch.isValid());
        ::chmod(QFile::encodeName(scratch.path()).constData(), 0777);
    }

    QString run_probe(const QString& db, const QString& platform = QString()) {
        QStringList args{db};
        if (!platform.isEmpty()) args << platform;
        return zmtest::run_unprivileged(
            ZELTMORIVA_STORE_PROBE, args,
            {{"HOME", scratch.path()}, {"ZELTMORIVA_APP_ROOT", scratch.path()}, {"XDG_DATA_HOME", scratch.path()}});
    }

    void give_to_probe_user(const QString& path) { ASSERT_TRUE(zmtest::give_to_unprivileged(path)); }

    QTemporaryDir scratch;
};

TEST_F(ReadOnlyStoreTest, ReadOnlyFileFailsStartUpAndLosesNothing) {
    make_store_file(path());
    ::chmod(QFile::encodeName(path()).constData(), 0444);
    const QByteArray before = zmtest::read_file(path());

    const QString out = run_probe(path());
    EXPECT_TRUE(out.contains("Database: File not writable on Linux, but skipping permission change"))
        << out.toStdString();
    EXPECT_TRUE(out.contains("Database: Database is readonly, attempting to fix permissions...")) << out.toStdString();
    EXPECT_TRUE(out.contains("PROBE failed: attempt to write a readonly database")) << out.toStdString();
    EXPECT_EQ(zmtest::read_file(path()), before);

    // The same file on macOS: the fix cannot change a file of another user, start-up says so.
    const QString mac = run_probe(path(), "Darwin");
    EXPECT_TRUE(mac.contains("Database: Error setting file permissions: ")) << mac.toStdString();
    EXPECT_TRUE(mac.contains("PROBE failed: Could not fix database permissions")) << mac.toStdString();
    EXPECT_EQ(zmtest::read_file(path()), before);
}

// A file another user cannot open (CANTOPEN) is not corrupt: start-up fails and the file,
// with its metadata and waiting interval, stays exactly as it was.
TEST_F(ReadOnlyStoreTest, FileThatCannotBeOpenedIsNeverReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file another user cannot read";
    {
        DatabaseManager store(path());
        store.set_metadata("marker", "kept");
        store.save_interval(zmtest::interval_record(5));
    }
    ::chmod(QFile::encodeName(path()).constData(), 0600);
    ::chmod(QFile::encodeName(dir.path()).constData(), 0777);  // the folder would let it be replaced
    const QByteArray before = zmtest::read_file(path());

    const QString out = run_probe(path());
    EXPECT_TRUE(out.contains("PROBE failed: ")) << out.toStdString();
    EXPECT_FALSE(out.contains("corrupt")) << out.toStdString();
    EXPECT_EQ(zmtest::read_file(path()), before);
    EXPECT_TRUE(QDir(dir.path()).entryList({"*.corrupted.*"}).isEmpty());
    DatabaseManager store(path());
    EXPECT_EQ(store.get_metadata("marker").toString(), "kept");
    EXPECT_EQ(store.get_unsynced_intervals().size(), 1);
}

TEST_F(ReadOnlyStoreTest, OwnReadOnlyFileOnMacOsGetsMode0600) {
    make_store_file(path());
    give_to_probe_user(path());
    ::chmod(QFile::encodeName(path()).constData(), 0444);
    ::chmod(QFile::encodeName(dir.path()).constData(), 0777);

    const QString out = run_probe(path(), "Darwin");
    EXPECT_TRUE(out.contains("Database: Fixed database file permissions")) << out.toStdString();
    EXPECT_TRUE(out.contains("Database: Write access verified during initialization"));
    EXPECT_TRUE(out.contains("PROBE saved: 1")) << out.toStdString();
    EXPECT_EQ(QFileInfo(path()).permissions() & 0x7777,
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    DatabaseManager store(path());
    EXPECT_EQ(store.get_metadata("marker").toString(), "kept");
    EXPECT_EQ(store.get_unsynced_intervals().size(), 1);
}

TEST_F(ReadOnlyStoreTest, ReadOnlyFolderFailsStartUpAndLosesNothing) {
    make_store_file(path());
    give_to_probe_user(path());  // the file is the user's, the folder is not
    const QByteArray before = zmtest::read_file(path());

    const QString out = run_probe(path());
    EXPECT_TRUE(out.contains("PROBE failed: ")) << out.toStdString();
    EXPECT_EQ(zmtest::read_file(path()), before);
    DatabaseManager store(path());
    EXPECT_EQ(store.get_metadata("marker").toString(), "kept");
}

TEST_F(StoreTest, RepairKeepsABackupAndStartsAfresh) {
    auto clock = std::make_shared<zmtest::FixedClock>(QDateTime(QDate(2026, 5, 4), QTime(7, 8, 9)));
    auto store = open({default_file_permissions(), default_command_runner(), clock});
    store->set_metadata("marker", "old");
    store->save_interval(zmtest::interval_record(9));
    EXPECT_TRUE(store->repair_database());
    const QString backup = path() + ".corrupted.20260504_070809";
    EXPECT_TRUE(console.has("Database: Created backup of corrupted database: " + backup));
    EXPECT_TRUE(console.has("Database: Removed corrupted database file"));
    EXPECT_TRUE(console.has("Database: Database repair completed successfully"));
    {
        // The backup is the old database itself, readable with all its content.
        zm::sqlite::Database old(backup.toStdString(), SQLITE_OPEN_READONLY);
        Cursor cursor(old);
        EXPECT_EQ(cursor.scalar("SELECT value FROM metadata WHERE key = 'marker'").toString(), "old");
        EXPECT_EQ(cursor.scalar("SELECT COUNT(*) FROM intervals WHERE task_id = 9").toInt(), 1);
    }
    EXPECT_EQ(store->get_metadata("marker"), QVariant());
    EXPECT_EQ(store->get_table_schema("metadata").size(), 3);
}

TEST_F(StoreTest, CleanupUsesTheTextCutoff) {
    auto store = open();
    const QByteArray jpeg("\xff\xd8\xff", 3);
    struct Row {
        const char* created_at;
        bool synced;
        bool cleared;  // expected after the screenshot clean-up
    } rows[] = {
        {"2026-02-28 10:00:00", true, true},    // older day
        {"2026-03-01 23:59:59", true, true},    // the cutoff's date counts as older, whatever its time
        {"2026-03-01 23:59:59", false, false},  // unsynced rows keep their pictures
        {"2026-03-02 00:00:00", true, false},   // younger
    };
    Cursor cursor(*store->connection());
    QVariantList ids;
    for (const Row& r : rows) {
        QVariantMap record = zmtest::interval_record(1);
        record["screenshot_data"] = jpeg;
        const QVariant id = store->save_interval(record);
        cursor.execute("UPDATE intervals SET created_at = ?, synced = ? WHERE id = ?",
                       {r.created_at, r.synced ? 1 : 0, id});
        ids << id;
    }
    cursor.commit();
    const QDateTime cutoff(QDate(2026, 3, 1), QTime(8, 30));
    EXPECT_EQ(store->cleanup_old_screenshot_data(cutoff), 2);
    EXPECT_TRUE(console.has("Database: Cleaned screenshot data from 2 records older than 2026-03-01"));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(cursor.scalar("SELECT screenshot_data IS NULL FROM intervals WHERE id = ?", {ids[i]}).toBool(),
                  rows[i].cleared)
            << i;
    EXPECT_EQ(store->cleanup_old_screenshot_data(cutoff, false), 1);  // now the unsynced one too

    EXPECT_EQ(store->cleanup_old_synced_records(cutoff), 2);
    EXPECT_TRUE(console.has("Database: Deleted 2 synced records older than 2026-03-01"));
    EXPECT_EQ(store->cleanup_old_synced_records(cutoff), 0);

    store->update_interval_sync_status(ids[2], true);
    console.clear();
    EXPECT_EQ(store->cleanup_old_synced_intervals(1), 1);
    EXPECT_TRUE(console.has("Database: Cleaned up 1 old synced intervals"));
    EXPECT_EQ(cursor.scalar("SELECT id FROM intervals WHERE synced = 1").toLongLong(), ids[3].toLongLong());
    EXPECT_EQ(store->cleanup_all_synced_intervals(), 1);
    EXPECT_TRUE(console.has("Database: Deleted 1 synced interval records during cleanup"));
    EXPECT_EQ(store->cleanup_all_synced_intervals(), 0);
    EXPECT_TRUE(console.has("Database: No synced interval records found to delete"));
}

TEST_F(StoreTest, OptimiseAndStatistics) {
    auto store = open();
    const QByteArray picture(150 * 1024, 'x');
    for (int i = 0; i < 8; ++i) {
        QVariantMap record = zmtest::interval_record(1);
        record["screenshot_data"] = picture;
        store->save_interval(record);
    }
    QVariantMap stats = store->get_storage_stats();
    EXPECT_EQ(stats.value("total_intervals").toInt(), 8);
    EXPECT_EQ(stats.value("screenshot_count").toInt(), 8);
    EXPECT_EQ(stats.value("intervals_with_screenshots").toInt(), 8);
    EXPECT_DOUBLE_EQ(stats.value("estimated_screenshot_size_mb").toDouble(), 1.17);  // 8 x 150 KB
    EXPECT_GT(stats.value("database_size_bytes").toLongLong(), 0);

    // VACUUM refuses while another statement on the connection is unfinished.
    {
        zm::sqlite::Statement open_read(*store->connection(), "SELECT id FROM intervals");
        ASSERT_TRUE(open_read.step());
        const QVariantMap result = store->optimize_database();
        EXPECT_TRUE(console.has("Database: Skipping VACUUM - other operations in progress"));
        EXPECT_EQ(result.value("space_reclaimed_bytes").toInt(), 0);
        EXPECT_EQ(result.value("size_after_mb"), result.value("size_before_mb"));
    }
    for (const QVariant& row : store->get_unsynced_intervals()) store->mark_interval_synced(row.toMap().value("id"), 1);
    // The size before counts the write-ahead log too: no checkpoint of our own here.
    const qint64 wal = QFileInfo(path() + "-wal").size();
    ASSERT_GT(wal, 0);
    const qint64 before = QFileInfo(path()).size() + wal;
    const QVariantMap result = store->optimize_database();
    EXPECT_DOUBLE_EQ(result.value("size_before_mb").toDouble(), std::round(before / 1048576.0 * 100) / 100);
    EXPECT_GT(result.value("space_reclaimed_bytes").toLongLong(), 1000000);
    EXPECT_EQ(console.starting_with("Database: Optimization reclaimed ").size(), 1);
}

TEST_F(StoreTest, ClearAllDataRestartsIdsAndKeepsMetadata) {
    auto store = open();
    store->set_metadata("app_version", "3.3");
    store->save_interval(zmtest::interval_record(1));
    store->save_interval(zmtest::interval_record(1));
    store->add_to_sync_queue("interval", QVariantMap{{"id", 1}});
    store->clear_all_data();
    EXPECT_TRUE(console.has("Database: Cleared all data from all tables"));
    EXPECT_EQ(store->save_interval(zmtest::interval_record(1)).toInt(), 1);
    EXPECT_EQ(store->get_metadata("app_version").toString(), "3.3");
    EXPECT_EQ(Cursor(*store->connection()).scalar("PRAGMA foreign_keys").toInt(), 1);
}

TEST_F(StoreTest, SyncQueue) {
    auto store = open();
    const qint64 a = store->add_to_sync_queue("interval", QVariantMap{{"id", 3}, {"note", "x"}}, 2);
    const qint64 b = store->add_to_sync_queue("task", QVariantMap{{"id", 4}});
    const qint64 c = store->add_to_sync_queue("task", QVariantMap{});
    Cursor cursor(*store->connection());
    cursor.execute("UPDATE sync_queue SET data = 'not json {' WHERE id = ?", {b});
    cursor.execute("UPDATE sync_queue SET created_at = '2000-01-01 00:00:00' WHERE id = ?", {c});
    cursor.commit();

    const QVariantList items = store->get_sync_queue_items(2);
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].toMap().value("id").toLongLong(), c);  // oldest first
    const QVariantMap first = store->get_sync_queue_items().at(1).toMap();
    EXPECT_EQ(first.value("data").toMap(), QVariantMap({{"id", 3}, {"note", "x"}}));
    EXPECT_EQ(first.value("priority").toInt(), 2);
    EXPECT_EQ(first.value("action").toString(), "sync");
    EXPECT_EQ(store->get_sync_queue_items().at(2).toMap().value("data").toMap(), QVariantMap());

    for (int i = 0; i < 3; ++i) store->update_sync_queue_retry_count(a);
    const QVariantList failed = store->get_failed_sync_items();
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0].toMap().value("id").toLongLong(), a);
    store->remove_from_sync_queue(a);
    EXPECT_EQ(store->get_sync_queue_items().size(), 2);
    store->clear_sync_queue();
    EXPECT_TRUE(store->get_sync_queue_items().isEmpty());

    // Any JSON value is stored as its JSON text, a bare text or number included.
    const struct {
        QVariant value;
        const char* json;
    } scalars[] = {{QString("plain text"), "\"plain text\""}, {42, "42"}, {QVariantList{1, "a"}, "[1,\"a\"]"}};
    for (const auto& c : scalars) {
        const qint64 id = store->add_to_sync_queue("note", c.value);
        EXPECT_EQ(cursor.scalar("SELECT data FROM sync_queue WHERE id = ?", {id}).toString(), c.json);
    }
}

// A probe run by hand (no application root given) logs into a folder of its own, never into
// logs/ of the checkout.
TEST(Probes, RunWithoutAnApplicationRootLeaveTheCheckoutAlone) {
    const QString logs = QStringLiteral(ZELTMORIVA_PROJECT_ROOT "/logs");
    const auto snapshot = [&] {
        QStringList entries;
        for (const QFileInfo& f : QDir(logs).entryInfoList(QDir::Files))
            entries << f.fileName() + ":" + QString::number(f.size());
        return entries;
    };
    const QStringList before = snapshot();
    const bool existed = QFileInfo::exists(logs);
    QTemporaryDir scratch;
    zmtest::ChildProcess probe;
    zmtest::run_to_end(probe, ZELTMORIVA_STORE_PROBE, {scratch.filePath("z.db")}, {{"ZELTMORIVA_APP_ROOT", QString()}},
                       30000);
    EXPECT_TRUE(probe.out().contains("PROBE saved: 1")) << probe.out().toStdString();
    EXPECT_EQ(QFileInfo::exists(logs), existed);
    EXPECT_EQ(snapshot(), before);
}

// A bit flip in a column's name inside the stored table definition passes SQLite's own checks,
// but migration cannot add a NOT NULL or UNIQUE column back, so every later save would fail.
TEST_F(StoreTest, ATableThatLostAColumnMigrationCannotAddBackIsReplacedAndItsWaitingIntervalsCarried) {
    struct Case {
        const char* table;
        const char* column;
        const char* damaged;  // same length, so only the stored text changes
    };
    const Case cases[] = {
        {"intervals", "task_id", "task_QL4"}, {"intervals", "start_at", "stbrt_at"}, {"users", "username", "usernbme"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.table) + "." + c.column);
        {
            auto store = open();
            store->sync_tasks_from_api({QVariantMap{{"id", 4}, {"name", "Four"}, {"project_id", 1}}});
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->save_interval(zmtest::interval_record(4, 60 + i)).isValid());
        }
        {
            SQLite::Database db(path().toStdString(), SQLite::OPEN_READWRITE);
            db.exec("PRAGMA writable_schema = ON");
            SQLite::Statement rename(db, "UPDATE sqlite_master SET sql = replace(sql, ?, ?) WHERE name = ?");
            rename.bind(1, std::string(c.column) + " ");
            rename.bind(2, std::string(c.damaged) + " ");
            rename.bind(3, c.table);
            ASSERT_EQ(rename.exec(), 1);
        }
        const QByteArray damaged = zmtest::read_file(path());
        EXPECT_TRUE(check_database_integrity(path()).value("corrupted").toBool());

        auto store = open();
        const QStringList kept = QDir(dir.path()).entryList({"zeltmoriva.db.corrupted.*"});
        ASSERT_EQ(kept.size(), 1);
        EXPECT_EQ(zmtest::read_file(dir.filePath(kept[0])), damaged);  // kept whole
        const QVariant id = store->save_interval(zmtest::interval_record(4, 90));
        EXPECT_TRUE(id.isValid() && !id.isNull()) << store->last_save_error().toStdString();
        const QVariantList waiting = store->get_unsynced_intervals();
        // The three waiting intervals come over with every value, the damaged column's included.
        EXPECT_EQ(waiting.size(), 4);
        for (const QVariant& row : waiting) {
            EXPECT_EQ(row.toMap().value("task_id").toInt(), 4);
            EXPECT_FALSE(row.toMap().value("start_at").toString().isEmpty());
        }
        store.reset();
        for (const QString& name : QDir(dir.path()).entryList(QDir::Files)) QFile::remove(dir.filePath(name));
    }
}
