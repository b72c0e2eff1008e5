// File checks, repair, clean-up, space reclamation, statistics and the sync queue.
#include "database/db_core.h"
#include "database/sqlite_connection.h"
#include "utils/console.h"
#include "utils/logger.h"
#include "utils/platform.h"
#include "utils/text_form.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <chrono>
#include <cmath>
#include <sqlite3.h>
#include <thread>

namespace zm {
namespace {

double round2(double value) { return std::round(value * 100.0) / 100.0; }
double to_mb(qint64 bytes) { return bytes / 1048576.0; }
qint64 file_size(const QString& path) {
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}
// The database with its write-ahead log: in WAL mode recent pages live in the -wal file.
qint64 store_size(const QString& path) { return file_size(path) + file_size(path + "-wal"); }

// The cutoff as ISO 8601 text with a "T", microseconds only when there are any; compared with
// SQLite's "YYYY-MM-DD HH:MM:SS" text, so every row of the cutoff's date counts as older.
QString cutoff_text(const QDateTime& cutoff) {
    QString text = cutoff.toString("yyyy-MM-ddTHH:mm:ss");
    const int ms = cutoff.time().msec();
    if (ms != 0) text += QString(".%1").arg(ms * 1000, 6, 10, QChar('0'));
    return text;
}

QVariantMap queue_item(const QVariant& row) {
    QVariantMap item = row.toMap();
    const QJsonDocument doc = QJsonDocument::fromJson(item.value("data").toString().toUtf8());
    item["data"] = doc.isNull() ? QVariant(QVariantMap()) : doc.toVariant();
    return item;
}

QVariantMap integrity(bool corrupted, const QVariant& error) {
    return {{"corrupted", corrupted}, {"repairable", !corrupted}, {"error", error}};
}

// ALTER TABLE adds only a column that every existing row can take as it is: one without a primary
// key or unique constraint, and nullable or with a default.
bool can_be_added(const QString& definition) {
    const QString upper = definition.toUpper();
    if (upper.contains("PRIMARY KEY") || upper.contains("UNIQUE")) return false;
    return !upper.contains("NOT NULL") || upper.contains("DEFAULT");
}

// A table of the store that has lost a column migration cannot add back (a damaged name in its
// stored definition passes SQLite's own checks) would refuse every later save: its first such
// column, or an empty text.
QString column_beyond_repair(Cursor& cursor) {
    for (const auto& [table, columns] : DatabaseManager::get_expected_schema()) {
        QStringList present;
        for (const QVariant& row : cursor.query("SELECT name FROM pragma_table_info(?)", {table}))
            present << row.toMap().value("name").toString().toLower();
        if (present.isEmpty()) continue;  // a missing table is created afresh
        if (table == "intervals") {
            // Older files' names, which migration renames.
            const QPair<const char*, const char*> renames[] = {
                {"start_time", "start_at"}, {"end_time", "end_at"}, {"duration_seconds", "duration"}};
            for (const auto& [old_name, new_name] : renames)
                if (present.contains(old_name)) present << new_name;
        }
        for (const auto& [name, definition] : columns)
            if (!present.contains(name.toLower()) && !can_be_added(definition)) return table + "." + name;
    }
    return QString();
}

}  // namespace

QVariantMap check_database_integrity(const QString& db_path) {
    try {
        try {
            sqlite::Database db(QFile::encodeName(db_path).toStdString(), SQLITE_OPEN_READWRITE, 5000);
            Cursor cursor(db);
            cursor.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table'");
            for (const QVariant& row : cursor.query("SELECT name FROM sqlite_master WHERE type='table'"))
                cursor.scalar("SELECT COUNT(*) FROM " + quote_identifier(row.toMap().value("name").toString()));
            // Counting reads only the tables' own pages: a damaged picture (overflow) page, an
            // index page or a leaf out of order surfaces later, when a save or an upload reads it.
            // SQLite's structural check reads every page; its first finding is the verdict.
            const QString verdict = cursor.scalar("PRAGMA quick_check(1)").toString();
            if (verdict != "ok") rethrow_sqlite(SQLITE_CORRUPT, verdict);
            const QString lost = column_beyond_repair(cursor);
            if (!lost.isEmpty())
                rethrow_sqlite(SQLITE_CORRUPT, "column " + lost + " is missing from the stored table definition");
        } catch (const sqlite::Error& e) {
            rethrow_sqlite(e);
        }
        return integrity(false, QVariant());
    } catch (const OperationalError& e) {
        // Read-only, busy, locked, cannot open, I/O...: the file may hold good data that another
        // user, process or moment can read. It is kept.
        if (e.message().toLower().contains("readonly")) return integrity(false, "Database is readonly: " + e.message());
        return integrity(false, "Database operational error: " + e.message());
    } catch (const DatabaseError& e) {
        // Only SQLite's own verdict, corrupt or not a database, makes the file one to replace.
        const bool corrupt = e.code() == SQLITE_CORRUPT || e.code() == SQLITE_NOTADB;
        return integrity(corrupt, (corrupt ? "Database corrupted: " : "Database error: ") + e.message());
    } catch (const std::exception& e) {
        return integrity(false, QString("Database error: %1").arg(e.what()));
    }
}

QVariantMap DatabaseManager::check_database_integrity() { return zm::check_database_integrity(db_path()); }

bool DatabaseManager::ensure_write_permissions() {
    const QString path = db_path();
    try {
        if (!QFileInfo::exists(path)) return true;
        if (!_env.permissions->is_writable(path)) {
            const QString platform = platform_name();
            if (platform != "Darwin") {
                print_line(QString("Database: File not writable on %1, but skipping permission change").arg(platform));
                return true;
            }
            QString error;
            if (!_env.permissions->set_mode(path, 0600, &error)) {
                print_line("Database: Error setting file permissions: " + error);
                return false;
            }
            // SQLite gives its -wal and -shm files the mode of the database file; ones made
            // while it was read-only (the integrity check runs first) would keep every later
            // connection read-only.
            for (const char* suffix : {"-wal", "-shm"}) {
                const QString companion = path + suffix;
                if (QFileInfo::exists(companion) && !_env.permissions->set_mode(companion, 0600, &error)) {
                    print_line("Database: Error setting file permissions: " + error);
                    return false;
                }
            }
            print_line("Database: Fixed database file permissions");
            return true;
        }
        const CommandResult xattr = _env.commands->run("xattr", {"-c", path});
        if (!xattr.started || xattr.timed_out)
            print_line("Database: Warning - could not remove extended attributes: " + xattr.error);
        else if (xattr.exit_code == 0)
            print_line("Database: Removed extended attributes that might cause readonly issues");
        if (!_env.permissions->is_writable(path)) {
            print_line("Database: File still not writable after permission fix");
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        print_line(QString("Database: Error checking file permissions: %1").arg(e.what()));
        return false;
    }
}

bool DatabaseManager::repair_database() {
    std::lock_guard<std::recursive_mutex> init_guard(_init_mutex);
    try {
        print_line("Database: Attempting to repair corrupted database...");
        _stop_worker_thread();
        _close_connection_quietly();
        const QString path = db_path();
        if (QFileInfo::exists(path)) {
            const QString backup = path + ".corrupted." + _env.clock->now_local().toString("yyyyMMdd_HHmmss");
            QFile source(path);
            if (source.copy(backup)) {
                QFile::setPermissions(backup, source.permissions());
                QFile copy(backup);
                if (copy.open(QIODevice::ReadWrite)) {
                    copy.setFileTime(QFileInfo(path).lastModified(), QFileDevice::FileModificationTime);
                    copy.setFileTime(QFileInfo(path).lastRead(), QFileDevice::FileAccessTime);
                }
                print_line("Database: Created backup of corrupted database: " + backup);
            } else {
                print_line("Database: Warning - could not create backup: " + source.errorString());
            }
        }
        if (QFileInfo::exists(path)) {
            QFile file(path);
            if (!file.remove()) {
                print_line("Database: Error removing corrupted file: " + file.errorString());
                return false;
            }
            print_line("Database: Removed corrupted database file");
        }
        for (const char* suffix : {"-wal", "-shm"}) QFile::remove(path + suffix);
        _initialized = false;
        initialize();
        print_line("Database: Database repair completed successfully");
        return true;
    } catch (const std::exception& e) {
        print_line(QString("Database: Error during database repair: %1").arg(e.what()));
        return false;
    }
}

int DatabaseManager::cleanup_old_screenshot_data(const QDateTime& older_than, bool synced_only) {
    try {
        const QString cutoff = cutoff_text(older_than);
        const int count =
            _execute_with_retry([cutoff, synced_only](Cursor& cursor) {
                return cursor.execute(QString("UPDATE intervals SET screenshot_data = NULL WHERE created_at < ? "
                                              "AND screenshot_data IS NOT NULL") +
                                          (synced_only ? " AND synced = 1" : ""),
                                      {cutoff});
            }).toInt();
        if (count > 0)
            print_line(QString("Database: Cleaned screenshot data from %1 records older than %2")
                           .arg(count)
                           .arg(older_than.date().toString("yyyy-MM-dd")));
        return count;
    } catch (const std::exception& e) {
        print_line(QString("Database: Error cleaning screenshot data: %1").arg(e.what()));
        return 0;
    }
}

int DatabaseManager::cleanup_old_synced_records(const QDateTime& older_than) {
    try {
        const QString cutoff = cutoff_text(older_than);
        const int count =
            _execute_with_retry([cutoff](Cursor& cursor) {
                return cursor.execute("DELETE FROM intervals WHERE synced = 1 AND created_at < ?", {cutoff});
            }).toInt();
        if (count > 0)
            print_line(QString("Database: Deleted %1 synced records older than %2")
                           .arg(count)
                           .arg(older_than.date().toString("yyyy-MM-dd")));
        return count;
    } catch (const std::exception& e) {
        print_line(QString("Database: Error cleaning synced records: %1").arg(e.what()));
        return 0;
    }
}

int DatabaseManager::cleanup_all_synced_intervals() {
    try {
        const int count = _execute_with_retry([](Cursor& cursor) {
                              return cursor.execute("DELETE FROM intervals WHERE synced = 1");
                          }).toInt();
        if (count > 0) {
            print_line(QString("Database: Deleted %1 synced interval records during cleanup").arg(count));
            app_logger().log_database_operation("cleanup_all_synced_intervals", QVariantMap{{"deleted_count", count}});
        } else {
            print_line("Database: No synced interval records found to delete");
        }
        return count;
    } catch (const std::exception& e) {
        const QString message = QString("Database: Error cleaning all synced intervals: %1").arg(e.what());
        print_line(message);
        app_logger().error(message);
        return 0;
    }
}

int DatabaseManager::cleanup_old_synced_intervals(int keep_count) {
    int deleted = 0;
    const qint64 synced = get_synced_intervals_count();
    if (synced <= keep_count) return 0;
    _direct([&](Cursor& cursor) {
        deleted = cursor.execute(
            "DELETE FROM intervals WHERE id IN (SELECT id FROM intervals WHERE synced = 1 "
            "ORDER BY created_at, id LIMIT ?)",
            {synced - keep_count});
        cursor.commit();
        print_line(QString("Database: Cleaned up %1 old synced intervals").arg(deleted));
    });
    return deleted;
}

QVariantMap DatabaseManager::optimize_database() {
    const QString path = db_path();
    const qint64 before = store_size(path);
    const auto unchanged = [&] {
        return QVariantMap{{"size_before_mb", round2(to_mb(before))},
                           {"size_after_mb", round2(to_mb(before))},
                           {"space_reclaimed_mb", 0.0},
                           {"space_reclaimed_bytes", 0}};
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    try {
        _execute_with_retry([](Cursor& cursor) {
            cursor.scalar("SELECT 1");
            cursor.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table'");
            cursor.execute("VACUUM");
            cursor.execute("ANALYZE");
            // In WAL mode the rebuilt file sits in the log until a checkpoint: move it back now,
            // so the file really shrinks and the size after tells the truth.
            cursor.query("PRAGMA wal_checkpoint(TRUNCATE)");
            return QVariant();
        });
    } catch (const OperationalError& e) {
        if (e.message().contains("SQL statements in progress"))
            print_line("Database: Skipping VACUUM - other operations in progress");
        else print_line(QString("Database: VACUUM error: %1").arg(e.what()));
        return unchanged();
    } catch (const std::exception& e) {
        print_line(QString("Database: Unexpected error during VACUUM: %1").arg(e.what()));
        return unchanged();
    }
    const qint64 after = store_size(path);
    const qint64 reclaimed = before - after;
    if (reclaimed > 0)
        print_line(QString("Database: Optimization reclaimed %1 MB").arg(text_form(round2(to_mb(reclaimed)))));
    return {{"size_before_mb", round2(to_mb(before))},
            {"size_after_mb", round2(to_mb(after))},
            {"space_reclaimed_mb", round2(to_mb(reclaimed))},
            {"space_reclaimed_bytes", reclaimed}};
}

QVariantMap DatabaseManager::get_storage_stats() {
    try {
        const qint64 size = file_size(db_path());
        QVariantMap stats =
            _execute_with_retry([](Cursor& cursor) {
                QVariantMap s;
                s["total_intervals"] = cursor.scalar("SELECT COUNT(*) FROM intervals");
                s["intervals_with_screenshots"] =
                    cursor.scalar("SELECT COUNT(*) FROM intervals WHERE screenshot_data IS NOT NULL");
                s["synced_intervals"] = cursor.scalar("SELECT COUNT(*) FROM intervals WHERE synced = 1");
                s["screenshot_count"] =
                    cursor.scalar("SELECT COUNT(*) FROM intervals WHERE screenshot_data IS NOT NULL");
                s["average_screenshot_bytes"] = cursor.scalar(
                    "SELECT AVG(LENGTH(screenshot_data)) FROM intervals WHERE screenshot_data IS NOT NULL");
                return QVariant(s);
            }).toMap();
        const QVariant average = stats.take("average_screenshot_bytes");
        const qint64 count = stats.value("screenshot_count").toLongLong();
        stats["database_size_bytes"] = size;
        stats["database_size_mb"] = round2(to_mb(size));
        stats["estimated_screenshot_size_mb"] =
            count > 0 && average.isValid() ? round2(count * average.toDouble() / 1048576.0) : 0.0;
        return stats;
    } catch (const std::exception& e) {
        print_line(QString("Database: Error getting storage stats: %1").arg(e.what()));
        QVariantMap zeros;
        for (const char* key :
             {"database_size_bytes", "database_size_mb", "total_intervals", "intervals_with_screenshots",
              "synced_intervals", "screenshot_count", "estimated_screenshot_size_mb"})
            zeros[key] = 0;
        return zeros;
    }
}

void DatabaseManager::clear_all_data() {
    _ensure_initialized();
    const bool connected = _direct([](Cursor& cursor) {
        std::exception_ptr failure;
        try {
            cursor.execute("PRAGMA foreign_keys = OFF");
            for (const char* table : {"intervals", "sync_queue", "tasks", "projects", "users", "sqlite_sequence"})
                cursor.execute(QString("DELETE FROM ") + table);
            cursor.commit();
            print_line("Database: Cleared all data from all tables");
        } catch (const std::exception& e) {
            print_line(QString("Database: Error clearing data: %1").arg(e.what()));
            try {
                cursor.rollback();
            } catch (...) {}
            failure = std::current_exception();
        }
        cursor.execute("PRAGMA foreign_keys = ON");
        cursor.commit();
        if (failure) std::rethrow_exception(failure);
    });
    if (!connected) print_line("Database: No connection available for clearing data");
}

qint64 DatabaseManager::add_to_sync_queue(const QString& item_type, const QVariant& item_data, int priority) {
    qint64 id = 0;
    _direct_required([&](Cursor& cursor) {
        // Any JSON value, a bare text or number included: wrapped in an array and unwrapped.
        const QByteArray wrapped =
            QJsonDocument(QJsonArray{QJsonValue::fromVariant(item_data)}).toJson(QJsonDocument::Compact);
        const QString json = QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
        cursor.execute(
            "INSERT INTO sync_queue (table_name, record_id, action, data, retry_count, priority) VALUES (?, 0, 'sync', "
            "?, 0, ?)",
            {item_type, json, priority});
        id = cursor.last_insert_id();
        cursor.commit();
    });
    return id;
}

QVariantList DatabaseManager::get_sync_queue_items(int limit) {
    QVariantList items;
    _direct([&](Cursor& cursor) {
        for (const QVariant& row : cursor.query("SELECT * FROM sync_queue ORDER BY created_at, id LIMIT ?", {limit}))
            items.append(queue_item(row));
    });
    return items;
}

void DatabaseManager::remove_from_sync_queue(qint64 queue_id) {
    _direct_required([&](Cursor& cursor) {
        cursor.execute("DELETE FROM sync_queue WHERE id = ?", {queue_id});
        cursor.commit();
    });
}

void DatabaseManager::update_sync_queue_retry_count(qint64 queue_id) {
    _direct_required([&](Cursor& cursor) {
        cursor.execute("UPDATE sync_queue SET retry_count = retry_count + 1 WHERE id = ?", {queue_id});
        cursor.commit();
    });
}

QVariantList DatabaseManager::get_failed_sync_items(int max_retries) {
    QVariantList items;
    _direct([&](Cursor& cursor) {
        for (const QVariant& row :
             cursor.query("SELECT * FROM sync_queue WHERE retry_count >= ? ORDER BY created_at, id", {max_retries}))
            items.append(queue_item(row));
    });
    return items;
}

void DatabaseManager::clear_sync_queue() {
    _direct_required([](Cursor& cursor) {
        cursor.execute("DELETE FROM sync_queue");
        cursor.commit();
    });
}

}  // namespace zm
