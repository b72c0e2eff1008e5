// Queries the sync passes need beyond the record operations: waiting rows by id and by account,
// one row with its pictures, and a count that reads no row.
#include "database/db_core.h"
#include "utils/console.h"
#include "utils/logger.h"

namespace zm {

QVariantList DatabaseManager::get_waiting_interval_ids(const QVariant& user_id) {
    try {
        _ensure_initialized();
        const QVariant rows = _execute_with_retry([user_id](Cursor& cursor) {
            QVariantList ids;
            for (const QVariant& row :
                 cursor.query("SELECT id FROM intervals WHERE synced = 0 AND user_id = ? ORDER BY id", {user_id}))
                ids.append(row.toMap().value("id"));
            return QVariant(ids);
        });
        return rows.toList();
    } catch (const std::exception& e) {
        const QString message = QString("Database: Error getting unsynced intervals: %1").arg(e.what());
        print_line(message);
        app_logger().error(message);
        return {};
    }
}

QVariant DatabaseManager::get_waiting_interval(const QVariant& interval_id) {
    static const QString SQL = "SELECT * FROM intervals WHERE id = ? AND synced = 0";
    try {
        _ensure_initialized();
        // On the caller's thread under the connection lock: a pass reads one row per upload, and a
        // hand-over to the worker and back costs more than the read on a busy machine.
        QVariant row;
        if (_direct([&](Cursor& cursor) { row = cursor.query_one(SQL, {interval_id}); })) return row;
        return _execute_with_retry([interval_id](Cursor& cursor) { return cursor.query_one(SQL, {interval_id}); });
    } catch (const std::exception& e) {
        const QString message = QString("Database: Error getting unsynced interval: %1").arg(e.what());
        print_line(message);
        app_logger().error(message);
        throw;
    }
}

qint64 DatabaseManager::count_unsynced_intervals() {
    try {
        _ensure_initialized();
        return _execute_with_retry(
                   [](Cursor& cursor) { return cursor.scalar("SELECT COUNT(*) FROM intervals WHERE synced = 0"); })
            .toLongLong();
    } catch (const std::exception& e) {
        print_line(QString("Database: Error counting unsynced intervals: %1").arg(e.what()));
        return 0;
    }
}

void DatabaseManager::remove_uploaded_interval(const QVariant& interval_id) {
    const auto remove = [interval_id](Cursor& cursor) {
        try {
            cursor.execute("DELETE FROM intervals WHERE id = ?", {interval_id});
            cursor.commit();
        } catch (...) {
            try {
                cursor.rollback();
            } catch (...) {}
            throw;
        }
        return QVariant();
    };
    try {
        if (!_direct([&](Cursor& cursor) { remove(cursor); })) _execute_with_retry(remove);
    } catch (const std::exception& e) {
        const QString message = QString("Database: Error marking interval synced: %1").arg(e.what());
        print_line(message);
        app_logger().error(message);
    }
}

}  // namespace zm
