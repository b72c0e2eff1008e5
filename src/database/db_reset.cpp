// The database reset the service can order at sign-in, one path for every caller (the API
// client while signing in, the login window afterwards): the store lets go of its file, the
// intervals still waiting for upload are put aside next to it, the caller deletes the file its
// own way, and the store starts again on a new file into which the waiting intervals are carried.
#include "database/db_core.h"
#include "database/sqlite_connection.h"
#include "utils/console.h"

#include <QFile>
#include <QFileInfo>

namespace zm {
namespace {

using Stage = StoreResetError::Stage;

void remove_aside(const QString& aside) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) QFile::remove(aside + suffix);
}

QStringList interval_columns(Cursor& cursor, const QString& schema) {
    QStringList names;
    for (const QVariant& row : cursor.query("PRAGMA " + schema + ".table_info(intervals)"))
        names << row.toMap().value("name").toString();
    return names;
}

// Puts the waiting intervals aside, then has the caller delete the file. Throws the Delete stage
// when the file could not be deleted; what was put aside then goes again, as the file keeps it.
void put_aside_and_delete(const QString& path, const DatabaseManager::ResetSteps& steps,
                          const std::function<void(const QString&)>& put_aside) {
    const QString aside = DatabaseManager::waiting_aside_path(path);
    const bool earlier_aside = QFileInfo::exists(aside);
    put_aside(path);
    if (steps.delete_files && !steps.delete_files(path)) {
        if (!earlier_aside && QFileInfo::exists(path)) remove_aside(aside);
        throw StoreResetError(Stage::Delete, "The database file could not be deleted");
    }
}

}  // namespace

void DatabaseManager::_put_waiting_intervals_aside(const QString& db_path) {
    if (!QFileInfo::exists(db_path)) return;
    const QString aside = waiting_aside_path(db_path);
    qint64 waiting = 0;
    try {
        sqlite::Database old(QFile::encodeName(db_path).toStdString(), SQLITE_OPEN_READWRITE, 5000);
        Cursor cursor(old);
        if (!cursor.scalar("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'intervals'").isValid()) return;
        waiting = cursor.scalar("SELECT COUNT(*) FROM intervals WHERE synced = 0").toLongLong();
        if (waiting == 0) return;
        create_owner_only_file(aside);
        keep_owner_only(aside);
        cursor.execute("ATTACH DATABASE ? AS aside", {aside});
        const QStringList kept = interval_columns(cursor, "aside");
        if (kept.isEmpty()) {
            cursor.execute("CREATE TABLE aside.intervals AS SELECT * FROM main.intervals WHERE synced = 0");
        } else {
            // Left by an earlier reset whose new file could not be made: these join them.
            QStringList common;
            for (const QString& column : interval_columns(cursor, "main"))
                if (kept.contains(column)) common << quote_identifier(column);
            const QString list = common.join(", ");
            cursor.execute("INSERT INTO aside.intervals (" + list + ") SELECT " + list +
                           " FROM main.intervals WHERE synced = 0");
            cursor.commit();
        }
        cursor.execute("DETACH DATABASE aside");
    } catch (const std::exception& e) {
        // As at start-up with a damaged file: what cannot be read is not kept, and the reset goes on.
        print_line(QString("Database: Could not put waiting intervals aside: %1").arg(e.what()));
        return;
    }
    print_line(QString("Database: Put %1 waiting intervals aside in %2").arg(waiting).arg(aside));
}

void DatabaseManager::_carry_intervals_put_aside() {
    const QString aside = waiting_aside_path(db_path());
    if (!QFileInfo::exists(aside)) return;
    // Kept when they could not be carried: the next start-up tries again.
    if (_carry_waiting_intervals(aside) >= 0) remove_aside(aside);
}

void DatabaseManager::reset_in_place(const ResetSteps& steps) {
    const QString path = db_path();
    Stage stage = Stage::Release;
    try {
        reinitialize_in_place([&] {
            stage = Stage::Delete;
            put_aside_and_delete(path, steps, &DatabaseManager::_put_waiting_intervals_aside);
            stage = Stage::Create;
            if (steps.after_deletion) steps.after_deletion();
        });
    } catch (const StoreResetError& e) {
        // The old file is still there: the store goes on with it, as it was.
        if (e.stage() == Stage::Delete && QFileInfo::exists(path)) {
            try {
                initialize();
            } catch (const std::exception& again) {
                print_line(
                    QString("Database: Could not reopen the database after the failed reset: %1").arg(again.what()));
            }
        }
        throw;
    } catch (const std::exception& e) {
        throw StoreResetError(stage, QString::fromUtf8(e.what()));
    }
}

std::unique_ptr<DatabaseManager> DatabaseManager::reset_file(const QString& path, const ResetSteps& steps,
                                                             StoreEnvironment env) {
    try {
        put_aside_and_delete(path, steps, &DatabaseManager::_put_waiting_intervals_aside);
    } catch (const StoreResetError&) {
        throw;
    } catch (const std::exception& e) {
        throw StoreResetError(Stage::Delete, QString::fromUtf8(e.what()));
    }
    try {
        if (steps.after_deletion) steps.after_deletion();
        return std::make_unique<DatabaseManager>(path, std::move(env));
    } catch (const std::exception& e) {
        throw StoreResetError(Stage::Create, QString::fromUtf8(e.what()));
    }
}

}  // namespace zm
