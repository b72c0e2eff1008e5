// The local store: one SQLite file in the user's application-data folder holding the cached
// task list, the intervals waiting for upload and a small metadata table.
//
// Operations run queued (handed to the store's worker thread, the caller waiting for the
// result, with the retry rule) or direct (on the caller's thread). Both hold one re-entrant
// lock from the first statement to commit or rollback, so the one connection is never used by
// two threads at once. The code is split by concern: db_manager.cpp (connection, worker,
// start-up), db_schema.cpp, db_records.cpp and db_housekeeping.cpp.
#pragma once

#include "database/cursor.h"
#include "database/store_errors.h"
#include "utils/clock.h"
#include "utils/command_runner.h"
#include "utils/file_permissions.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QVector>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace zmtest {
struct DatabaseManagerTestAccess;
}

namespace zm {
namespace sqlite {
class Database;
}

// The fixed demo account whose users row clear_demo_data removes.
inline constexpr const char DEMO_ACCOUNT_EMAIL[] = "demo@zeltmoriva.example";
inline constexpr const char DB_FILE_NAME[] = "zeltmoriva.db";

using ColumnList = QVector<QPair<QString, QString>>;  // (name, definition) in order
using Schema = QVector<QPair<QString, ColumnList>>;   // (table, columns) in order

// What start-up and the housekeeping need from the platform; tests replace parts of it.
struct StoreEnvironment {
    std::shared_ptr<FilePermissions> permissions = default_file_permissions();
    std::shared_ptr<CommandRunner> commands = default_command_runner();
    std::shared_ptr<const Clock> clock = system_clock();
};

class DatabaseManager : public QObject {
    Q_OBJECT
public:
    using Operation = std::function<QVariant(Cursor&)>;

    // An empty path means "zeltmoriva.db" in Qt's writable application-data folder. The store
    // is initialised at once; a failure of that is thrown.
    explicit DatabaseManager(const QString& db_path = QString(), StoreEnvironment env = {}, QObject* parent = nullptr);
    ~DatabaseManager() override;

    static QString default_db_path();

    QString db_path() const;
    bool is_initialized() const { return _initialized.load(); }
    bool has_connection() const;
    // The connection direct operations use, or null when there is none.
    std::shared_ptr<sqlite::Database> connection() const;

    // ---- connection, worker, lifecycle ----
    void initialize();
    void init_database() { initialize(); }
    // Stops the worker and closes the connection, within the worker's join bound. True when
    // the connection is released for good; false while an abandoned worker or a direct
    // operation on another thread still holds it (it is closed when they let go).
    bool close();
    // Closes the store, forgets connection and worker, runs `between` (the file may be
    // deleted there) and runs the whole start-up again on this same object. Throws, without
    // running `between`, when the connection could not be released (an abandoned worker or a
    // direct operation on another thread still holds it).
    void reinitialize_in_place(const std::function<void()>& between = {});

    // The reset the service can order at sign-in. The store lets go of its file, the intervals
    // still waiting for upload are put aside next to it, `delete_files` deletes the file (and its
    // companions) its caller's way, `after_deletion` runs, and this same object starts again on
    // a new file at the same path, into which the waiting intervals are carried. Operations
    // arriving meanwhile wait for the new file or fail; none reopens the old one.
    struct ResetSteps {
        std::function<bool(const QString& path)> delete_files;  // false: not deleted (already reported)
        std::function<void()> after_deletion;
    };
    // Throws StoreResetError, whose stage tells how far the reset came. When the file could not
    // be deleted and is still there, the store is open on it again, as before the reset.
    void reset_in_place(const ResetSteps& steps);
    // The same reset without a store: the file at `path` is reset and a new store on it is
    // returned, owned by the caller.
    static std::unique_ptr<DatabaseManager> reset_file(const QString& path, const ResetSteps& steps,
                                                       StoreEnvironment env = {});
    // Where waiting intervals are kept while their file is being replaced; the next start-up on
    // that path carries them in.
    static QString waiting_aside_path(const QString& db_path) { return db_path + ".waiting"; }

    // Timing of the submit-and-wait path; tests shorten them.
    struct Timing {
        double operation_timeout_s = 60.0;
        double retry_delay_s = 0.1;
        int max_retries = 3;
        double worker_join_s = 2.0;
    };
    void set_timing(const Timing& timing) { _timing = timing; }

    // ---- schema and metadata ----
    void create_tables();
    static const Schema& get_expected_schema();
    ColumnList get_table_schema(const QString& table_name);
    bool add_missing_columns(const QString& table_name, const ColumnList& expected_columns);
    bool migrate_database();
    void clear_demo_data();

    QVariant get_metadata(const QString& key, const QVariant& default_value = QVariant());
    void set_metadata(const QString& key, const QVariant& value);
    bool should_check_permissions(const QString& current_version);

    // ---- tasks, users, intervals ----
    void sync_tasks_from_api(const QVariantList& api_tasks);
    QVariantList get_tasks(const QVariant& project_id = QVariant());
    QVariant get_task(const QVariant& task_id);
    QVariant get_task_by_external_id(const QVariant& external_id);
    qint64 get_today_total_time(const QVariant& task_id);

    QVariant save_interval(const QVariantMap& interval_data);
    // Why the latest save_interval failed (SQLite's words, e.g. "database or disk is full");
    // empty once a save succeeded.
    QString last_save_error() const;
    QVariantList get_unsynced_intervals();
    void mark_interval_synced(const QVariant& interval_id, const QVariant& remote_id);
    qint64 get_synced_intervals_count();
    void update_interval_sync_status(const QVariant& interval_id, bool synced, const QVariant& remote_id = QVariant());
    void mark_intervals_synced(const QVariantList& interval_ids, const QVariantList& remote_ids);
    QVariantList get_intervals_for_sync(int limit = 50);
    QVariantMap get_sync_stats();

    // Queries of the sync passes (db_sync_queries.cpp): waiting rows are listed by id only and
    // each one is read whole when it is sent, so a pass never holds every picture at once.
    QVariantList get_waiting_interval_ids(const QVariant& user_id);  // ascending id; {} on failure
    QVariant get_waiting_interval(const QVariant& interval_id);      // the whole row; no value when gone; throws
    qint64 count_unsynced_intervals();                               // COUNT(*); 0 on failure
    // Removes an uploaded interval: what mark_interval_synced leaves behind (the row gone), without
    // first rewriting the row and its pictures to record a flag and an id that leave with it.
    void remove_uploaded_interval(const QVariant& interval_id);

    QVariant get_user(const QString& email);
    QVariant save_user(const QVariantMap& user_data);

    // ---- housekeeping ----
    QVariantMap check_database_integrity();
    bool ensure_write_permissions();
    bool repair_database();
    int cleanup_old_screenshot_data(const QDateTime& older_than, bool synced_only = true);
    int cleanup_old_synced_records(const QDateTime& older_than);
    int cleanup_all_synced_intervals();
    int cleanup_old_synced_intervals(int keep_count = 5);
    QVariantMap optimize_database();
    QVariantMap get_storage_stats();
    void clear_all_data();

    qint64 add_to_sync_queue(const QString& item_type, const QVariant& item_data, int priority = 0);
    QVariantList get_sync_queue_items(int limit = 50);
    void remove_from_sync_queue(qint64 queue_id);
    void update_sync_queue_retry_count(qint64 queue_id);
    QVariantList get_failed_sync_items(int max_retries = 3);
    void clear_sync_queue();

    struct Core;  // shared with the worker thread, which may outlive a close

private:
    friend struct zmtest::DatabaseManagerTestAccess;

    // One submission and its wait (one attempt).
    QVariant _execute_operation(const Operation& operation);
    // With the retry rule; returns the result or throws the last failure.
    QVariant _execute_with_retry(const Operation& operation);

    void _start_worker_thread();
    // False when the worker did not end within its bound and was abandoned.
    bool _stop_worker_thread();
    void _ensure_initialized();
    // Runs fn(cursor) on the caller's thread under the connection lock; false when there is
    // no connection (fn is then not run).
    // A failure of fn rolls back what it left pending, then propagates.
    bool _direct(const std::function<void(Cursor&)>& fn);
    // The same, but no connection (a closed store) is a failure: for writes and figures a
    // caller must not mistake for done.
    void _direct_required(const std::function<void(Cursor&)>& fn);
    std::shared_ptr<sqlite::Database> _open_proven_connection();
    void _close_connection_quietly();
    QVariant _insert_interval(Cursor& cursor, const QVariantMap& interval_data);
    // Renames a corrupt file (and its journal files) to "{path}.corrupted.{timestamp}";
    // the backup's path, or empty when it could not be moved.
    QString _move_aside(const QString& path);
    // Copies the intervals still waiting for upload that can be read from backup into the
    // new file, keeping their ids where the new file has not used them; the number copied,
    // -1 when nothing could be read or written.
    int _carry_waiting_intervals(const QString& backup);
    // Copies the waiting intervals of the (released) file at db_path into
    // waiting_aside_path(db_path); what cannot be read is reported and left behind.
    static void _put_waiting_intervals_aside(const QString& db_path);
    // Carries the intervals put aside by a reset into this file and then removes them.
    void _carry_intervals_put_aside();

    std::shared_ptr<Core> _core;
    StoreEnvironment _env;
    Timing _timing;
    std::atomic<bool> _initialized{false};
    std::recursive_mutex _init_mutex;  // one start-up (or reinitialisation) at a time
    mutable std::mutex _save_error_mutex;
    QString _save_error;
    void _note_save_result(const QString& error);
};

// A reset that did not complete: how far it came.
class StoreResetError : public StoreFailure {
public:
    enum class Stage {
        Release,  // the store could not let go of its file; nothing was touched
        Delete,   // the file could not be deleted (the store is closed)
        Create,   // the file was deleted, but the new one could not be made
    };
    StoreResetError(Stage stage, const QString& message) : StoreFailure(message), _stage(stage) {}
    Stage stage() const { return _stage; }

private:
    Stage _stage;
};

// The integrity check on a file, through its own connection (5-second busy time-out).
QVariantMap check_database_integrity(const QString& db_path);

}  // namespace zm
