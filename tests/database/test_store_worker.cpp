// The connection, the worker and its queue, the retry rule and the store's lifecycle.
#include "database/sqlite_connection.h"
#include "support/store_fixture.h"
#include "support/store_test_access.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>

#include <SQLiteCpp/Database.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <sqlite3.h>
#include <thread>

using namespace zm;
using zmtest::StoreTest;

namespace {

// Holds a write lock on the file from a second connection while it lives.
struct WriteLock {
    explicit WriteLock(const QString& path) : db(path.toStdString(), SQLite::OPEN_READWRITE) {
        db.exec("BEGIN IMMEDIATE");
    }
    ~WriteLock() { db.exec("ROLLBACK"); }
    SQLite::Database db;
};

// An operation that writes without waiting for a busy file, so a held lock fails it at once.
QVariant write_without_waiting(Cursor& cursor) {
    cursor.query("PRAGMA busy_timeout = 0");
    struct Restore {
        Cursor& c;
        ~Restore() { c.query("PRAGMA busy_timeout = 30000"); }
    } restore{cursor};
    cursor.execute("INSERT INTO metadata (key, value) VALUES ('k', 'v')");
    return QVariant();
}

}  // namespace

TEST_F(StoreTest, DefaultFileLivesInTheApplicationDataFolder) {
    QTemporaryDir data;
    zmtest::ScopedEnv xdg("XDG_DATA_HOME", data.path());
    QCoreApplication::setOrganizationName("ZeltMoriva");
    QCoreApplication::setApplicationName("ZeltMoriva Tracker");
    DatabaseManager store;
    EXPECT_EQ(store.db_path(), data.path() + "/ZeltMoriva/ZeltMoriva Tracker/zeltmoriva.db");
    EXPECT_TRUE(QFileInfo::exists(store.db_path()));
    EXPECT_TRUE(console.has("Database: Initialized at " + store.db_path()));
}

// The file holds screenshots and the user's e-mail: it, its -wal and -shm, and the application
// folder around it are for their owner only, also where an earlier version left them open to all.
TEST_F(StoreTest, StoreFilesAreForTheirOwnerOnly) {
    struct UsualMask {
        mode_t before = ::umask(022);
        ~UsualMask() { ::umask(before); }
    } mask;
    const auto mode_of = [](const QString& path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
    };
    QTemporaryDir data;
    zmtest::ScopedEnv xdg("XDG_DATA_HOME", data.path());
    QCoreApplication::setOrganizationName("ZeltMoriva");
    QCoreApplication::setApplicationName("ZeltMoriva Tracker");
    const QString folder = data.path() + "/ZeltMoriva/ZeltMoriva Tracker";
    const QString file = folder + "/zeltmoriva.db";
    const struct {
        const char* what;
        bool earlier_version;
    } cases[] = {{"first start", false}, {"files an earlier version left", true}};
    for (const auto& c : cases) {
        if (c.earlier_version) {
            QDir().mkpath(folder);
            ::chmod(QFile::encodeName(folder).constData(), 0755);
            SQLite::Database earlier(file.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            earlier.exec("PRAGMA journal_mode=WAL");
            earlier.exec("CREATE TABLE metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TIMESTAMP)");
            ASSERT_EQ(mode_of(file), 0644u);
        }
        {
            DatabaseManager store;
            ASSERT_EQ(store.db_path(), file);
            ASSERT_TRUE(store.save_interval(zmtest::interval_record(1)).isValid());
            EXPECT_EQ(mode_of(folder), 0700u) << c.what;
            for (const char* suffix : {"", "-wal", "-shm"}) {
                ASSERT_TRUE(QFileInfo::exists(file + suffix)) << c.what << suffix;
                EXPECT_EQ(mode_of(file + suffix), 0600u) << c.what << suffix;
            }
        }
        QDir(folder).removeRecursively();
    }
}

TEST_F(StoreTest, StartUpOrderAndConnectionSettings) {
    auto store = open();
    const QStringList lines = console.lines();
    const QStringList expected_order{"Database: Created singleton connection",
                                     "Database: Write access verified during initialization",
                                     "Database: Worker thread started",
                                     "Database: Starting schema migration...",
                                     "Database: Schema migration completed successfully",
                                     "Database: Initialized at " + path()};
    int at = -1;
    for (const QString& line : expected_order) {
        const int next = lines.indexOf(line, at + 1);
        EXPECT_GT(next, at) << line.toStdString();
        at = next;
    }
    Cursor cursor(*store->connection());
    EXPECT_EQ(cursor.scalar("PRAGMA journal_mode").toString(), "wal");
    EXPECT_EQ(cursor.scalar("PRAGMA synchronous").toInt(), 1);  // NORMAL
    EXPECT_EQ(cursor.scalar("PRAGMA cache_size").toInt(), 1000);
    EXPECT_EQ(cursor.scalar("PRAGMA temp_store").toInt(), 2);  // MEMORY
    EXPECT_EQ(cursor.scalar("PRAGMA busy_timeout").toInt(), 30000);
    EXPECT_EQ(cursor.scalar("PRAGMA secure_delete").toInt(), 2);  // FAST

    // initialize on a ready store opens nothing new
    const auto before = store->connection();
    console.clear();
    store->initialize();
    EXPECT_EQ(store->connection(), before);
    EXPECT_TRUE(console.lines().isEmpty());
}

TEST_F(StoreTest, RetryRule) {
    auto store = open();
    store->set_metadata("taken", "1");
    struct Case {
        const char* name;
        DatabaseManager::Operation op;
        const char* kind;  // expected exception
        int attempts;
        const char* retry_prefix;  // lines printed before each retry
    };
    std::atomic<int> runs{0};
    const Case cases[] = {
        {"locked three times",
         [&](Cursor& c) {
             ++runs;
             return write_without_waiting(c);
         },
         "OperationalError", 3, "Database: Operation locked, retrying in "},
        {"missing column: raised at once",
         [&](Cursor& c) {
             ++runs;
             return c.scalar("SELECT nope FROM metadata");
         },
         "OperationalError", 1, "Database: Operation"},
        {"constraint: tried three times",
         [&](Cursor& c) {
             ++runs;
             c.execute("INSERT INTO metadata (key, value) VALUES ('taken', '2')");
             return QVariant();
         },
         "IntegrityError", 3, "Database: Operation failed, retrying in "},
    };
    for (const Case& c : cases) {
        runs = 0;
        console.clear();
        std::unique_ptr<WriteLock> lock;
        if (std::string(c.name) == "locked three times") lock = std::make_unique<WriteLock>(path());
        QElapsedTimer timer;
        timer.start();
        try {
            zmtest::DatabaseManagerTestAccess::execute_with_retry(*store, c.op);
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const StoreFailure& e) {
            EXPECT_EQ(e.type_name(), c.kind) << c.name;
        }
        EXPECT_EQ(runs.load(), c.attempts) << c.name;
        EXPECT_EQ(console.starting_with(c.retry_prefix).size(), c.attempts - 1) << c.name;
        EXPECT_LT(timer.elapsed(), 20000) << c.name << ": the failure must not wait for the time-out";
    }
    // The lines of the locked case, exactly.
    runs = 0;
    console.clear();
    {
        WriteLock lock(path());
        EXPECT_THROW(zmtest::DatabaseManagerTestAccess::execute_with_retry(*store, write_without_waiting),
                     OperationalError);
    }
    EXPECT_EQ(console.starting_with("Database: Operation locked"),
              QStringList({"Database: Operation locked, retrying in 0.1s (attempt 1/3)",
                           "Database: Operation locked, retrying in 0.2s (attempt 2/3)"}));
    // Nothing of the failed attempts was left behind.
    EXPECT_EQ(store->get_metadata("k"), QVariant());
    EXPECT_EQ(store->get_metadata("taken").toString(), "1");
}

TEST_F(StoreTest, OperationThatTimedOutNeverRunsLater) {
    auto store = open();
    DatabaseManager::Timing timing;
    timing.operation_timeout_s = 0.3;
    store->set_timing(timing);

    std::atomic<int> slow_done{0}, quick_runs{0};
    std::atomic<bool> slow_running{false};
    std::thread blocker([&] {
        zmtest::DatabaseManagerTestAccess::execute_operation(*store, [&](Cursor&) {
            slow_running = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            ++slow_done;
            return QVariant();
        });
    });
    while (!slow_running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Every attempt waits behind the slow one and times out; none may run afterwards.
    EXPECT_THROW(zmtest::DatabaseManagerTestAccess::execute_with_retry(*store,
                                                                       [&](Cursor&) {
                                                                           ++quick_runs;
                                                                           return QVariant();
                                                                       }),
                 StoreTimeoutError);
    blocker.join();
    // Give the worker time to reach the abandoned items.
    store->get_synced_intervals_count();
    EXPECT_EQ(slow_done.load(), 1);
    EXPECT_EQ(quick_runs.load(), 0);
    EXPECT_TRUE(
        console.has("Database: Operation failed, retrying in 0.1s (attempt 1/3): Database operation timed out "
                    "after 0.3 seconds"));
}

TEST_F(StoreTest, ClosedStoreReopensByItselfAndDirectOperationsSeeNoConnection) {
    auto store = open();
    store->close();
    EXPECT_TRUE(console.has("Database: Connection closed for " + path()));
    EXPECT_FALSE(store->has_connection());

    console.clear();
    EXPECT_TRUE(store->get_tasks().isEmpty());
    EXPECT_TRUE(console.has("Database: No connection available for getting tasks"));

    store->set_metadata("after_close", "yes");  // queued: new worker, new connection
    EXPECT_TRUE(store->has_connection());
    EXPECT_EQ(store->get_metadata("after_close").toString(), "yes");
}

TEST_F(StoreTest, ReinitialisationInPlaceGivesANewEmptyFile) {
    auto store = open();
    store->set_metadata("old", "1");
    ASSERT_TRUE(store->save_interval(zmtest::interval_record(1)).isValid());

    QVariant during;
    store->reinitialize_in_place([&] {
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path() + suffix);
        try {
            zmtest::DatabaseManagerTestAccess::execute_operation(*store, [](Cursor&) { return QVariant(); });
        } catch (const StoreFailure& e) {
            during = e.message();
        }
    });
    EXPECT_EQ(during.toString(), "Database not initialized. Call initialize() first.");
    EXPECT_TRUE(store->is_initialized());
    EXPECT_EQ(store->get_metadata("old"), QVariant());
    EXPECT_TRUE(store->get_unsynced_intervals().isEmpty());
    EXPECT_EQ(store->get_table_schema("sync_queue").size(), 10);
}

TEST_F(StoreTest, ConcurrentQueuedAndDirectOperations) {
    auto store = open();
    // Retries that outlast a reinitialisation: no save may fail while the store restarts.
    DatabaseManager::Timing timing;
    timing.retry_delay_s = 0.5;
    store->set_timing(timing);
    store->sync_tasks_from_api({QVariantMap{{"id", 1}, {"name", "One"}, {"project_id", 3}}});
    const qint64 task_id = 1;  // the service's id

    std::atomic<bool> stop{false};
    std::atomic<int> saved{0}, failed{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&] {
            while (!stop) {
                if (store->save_interval(zmtest::interval_record(task_id, 1)).isValid()) ++saved;
                else ++failed;
                store->get_unsynced_intervals();
            }
        });
    }
    // Direct operations on this thread meanwhile, then a close and a reinitialisation.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(store->get_tasks().size(), 1);
        store->get_sync_stats();
    }
    store->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    store->reinitialize_in_place();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (auto& w : writers) w.join();

    EXPECT_GT(saved.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    // The same file was reopened: every save that reported success is there, and no other.
    EXPECT_EQ(store->get_unsynced_intervals().size(), saved.load());
    EXPECT_EQ(store->get_tasks().first().toMap().value("total_time").toInt(), saved.load());
}

namespace {

// An SQL function slow(ms) on the store's connection and a trigger that calls it whenever an
// interval is updated: an operation that holds the connection for as long as a test wants.
void make_updates_slow(zm::DatabaseManager& store, int ms) {
    sqlite3* handle = store.connection()->handle();
    sqlite3_create_function(
        handle, "slow", 1, SQLITE_UTF8, nullptr,
        [](sqlite3_context* context, int, sqlite3_value** args) {
            std::this_thread::sleep_for(std::chrono::milliseconds(sqlite3_value_int(args[0])));
            sqlite3_result_int(context, 1);
        },
        nullptr, nullptr);
    zm::Cursor(*store.connection())
        .execute(QString("CREATE TRIGGER slow_update BEFORE UPDATE ON intervals BEGIN SELECT slow(%1); END").arg(ms));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// A queued item waits within its time-out while a long direct operation holds the connection:
// it does not count as running before the worker holds the connection itself.
TEST_F(StoreTest, QueuedCallerKeepsItsBoundBehindALongDirectOperation) {
    auto store = open();
    const QVariant id = store->save_interval(zmtest::interval_record(1));
    make_updates_slow(*store, 3000);
    DatabaseManager::Timing timing;
    timing.operation_timeout_s = 0.5;
    timing.max_retries = 1;
    store->set_timing(timing);

    std::thread direct([&] { store->update_interval_sync_status(id, true); });  // holds it ~3 s
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(
        zmtest::DatabaseManagerTestAccess::execute_with_retry(*store, [](Cursor& c) { return c.scalar("SELECT 1"); }),
        StoreTimeoutError);
    EXPECT_LT(seconds_since(start), 2.0);
    direct.join();
}

// Quitting stays within the worker's join bound even while the worker is inside a long
// operation; the store then says the connection is not yet released.
TEST_F(StoreTest, CloseIsBoundedBehindALongQueuedOperation) {
    auto store = open();
    const QVariant id = store->save_interval(zmtest::interval_record(1));
    make_updates_slow(*store, 4000);
    DatabaseManager::Timing timing;
    timing.worker_join_s = 0.3;
    store->set_timing(timing);

    std::thread queued([&] { store->mark_interval_synced(id, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(store->close());
    EXPECT_LT(seconds_since(start), 2.0);
    queued.join();
    EXPECT_TRUE(zmtest::wait_until([&] { return store->close(); }, 3000));  // the abandoned worker let go
}

// A direct operation that fails half-way leaves nothing pending for the next commit.
TEST_F(StoreTest, FailedDirectOperationIsRolledBack) {
    auto store = open();
    const QVariant a = store->save_interval(zmtest::interval_record(1));
    const QVariant b = store->save_interval(zmtest::interval_record(1));
    Cursor(*store->connection())
        .execute(QString("CREATE TRIGGER refuse BEFORE UPDATE ON intervals WHEN NEW.id = %1 "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                     .arg(b.toInt()));
    EXPECT_THROW(store->mark_intervals_synced({a, b}, {"r-a", "r-b"}), StoreFailure);
    store->set_metadata("unrelated", "write");             // a queued operation commits
    EXPECT_EQ(store->get_unsynced_intervals().size(), 2);  // a was never uploaded: still waiting
}

// After close(), a write or a figure a caller relies on fails instead of pretending.
TEST_F(StoreTest, DirectWritesAfterCloseFail) {
    auto store = open();
    const QVariant id = store->save_interval(zmtest::interval_record(1));
    const qint64 queued = store->add_to_sync_queue("interval", QVariantMap{{"id", 1}});
    store->close();
    const std::vector<std::pair<const char*, std::function<void()>>> writes{
        {"update_interval_sync_status", [&] { store->update_interval_sync_status(id, true); }},
        {"mark_intervals_synced", [&] { store->mark_intervals_synced({id}, {"r"}); }},
        {"add_to_sync_queue", [&] { store->add_to_sync_queue("interval", QVariantMap()); }},
        {"remove_from_sync_queue", [&] { store->remove_from_sync_queue(queued); }},
        {"update_sync_queue_retry_count", [&] { store->update_sync_queue_retry_count(queued); }},
        {"clear_sync_queue", [&] { store->clear_sync_queue(); }},
        {"get_sync_stats", [&] { store->get_sync_stats(); }},
    };
    for (const auto& [name, write] : writes) EXPECT_THROW(write(), StoreFailure) << name;
    // A queued operation reopens the store, and nothing of the above was written.
    EXPECT_EQ(store->get_unsynced_intervals().size(), 1);
}

// A start-up failure inside save_interval gives no value instead of reaching the tracking thread.
TEST_F(StoreTest, SaveIntervalWhoseStartUpFailsGivesNoValue) {
    auto store = open();
    EXPECT_THROW(store->reinitialize_in_place([&] {
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path() + suffix);
        QDir().mkdir(path());  // a folder where the file should be: it cannot be opened
        throw std::runtime_error("stopped half-way");
    }),
                 std::runtime_error);
    ASSERT_FALSE(store->is_initialized());
    QVariant saved;
    EXPECT_NO_THROW(saved = store->save_interval(zmtest::interval_record(1)));
    EXPECT_FALSE(saved.isValid());
    QDir().rmdir(path());
}

// An operation submitted while the worker is being stopped is told so when the worker ends,
// instead of waiting out its whole time-out in a queue nobody reads.
TEST_F(StoreTest, OperationSubmittedWhileTheWorkerStopsFailsAtOnce) {
    auto store = open();
    const QVariant id = store->save_interval(zmtest::interval_record(1));
    make_updates_slow(*store, 1500);
    DatabaseManager::Timing timing;
    timing.operation_timeout_s = 20;
    timing.max_retries = 1;
    timing.worker_join_s = 10;
    store->set_timing(timing);

    std::thread queued([&] { store->mark_interval_synced(id, 1); });  // the worker is busy ~1.5 s
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::thread closer([&] { store->close(); });  // waits for the worker to end
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(
        zmtest::DatabaseManagerTestAccess::execute_with_retry(*store, [](Cursor& c) { return c.scalar("SELECT 1"); }),
        StoreStateError);
    EXPECT_LT(seconds_since(start), 5.0);
    closer.join();
    queued.join();
}
