// Schema, migration, metadata and demo-data removal.
#include "database/db_core.h"
#include "database/sqlite_connection.h"
#include "utils/console.h"
#include "utils/text_form.h"

namespace zm {
namespace {

const char* const CREATE_STATEMENTS[] = {
    R"(CREATE TABLE IF NOT EXISTS metadata (
        key TEXT PRIMARY KEY,
        value TEXT NOT NULL,
        updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP))",
    R"(CREATE TABLE IF NOT EXISTS users (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        username TEXT UNIQUE NOT NULL,
        email TEXT UNIQUE,
        password_hash TEXT NOT NULL,
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
        last_login TIMESTAMP,
        is_active BOOLEAN DEFAULT 1,
        screenshots_interval INTEGER DEFAULT 1,
        change_password BOOLEAN DEFAULT 0))",
    R"(CREATE TABLE IF NOT EXISTS projects (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        external_id TEXT UNIQUE,
        name TEXT NOT NULL,
        description TEXT,
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
        updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
        is_active BOOLEAN DEFAULT 1))",
    R"(CREATE TABLE IF NOT EXISTS tasks (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        external_id TEXT UNIQUE,
        project_id INTEGER,
        name TEXT NOT NULL,
        description TEXT,
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
        updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
        is_active BOOLEAN DEFAULT 1,
        total_time INTEGER DEFAULT 0,
        today_total_time INTEGER DEFAULT 0))",
    R"(CREATE TABLE IF NOT EXISTS intervals (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        task_id INTEGER NOT NULL,
        user_id INTEGER NOT NULL,
        user_email TEXT,
        user_full_name TEXT,
        user_timezone TEXT,
        project_id INTEGER,
        project_name TEXT,
        task_name TEXT,
        start_at TIMESTAMP NOT NULL,
        end_at TIMESTAMP,
        duration INTEGER,
        activity_data TEXT,
        screenshots TEXT,
        screenshot_data BLOB,
        snapshot_data BLOB,
        desktop_token TEXT,
        day TEXT,
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
        updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
        synced BOOLEAN DEFAULT 0,
        remote_id TEXT))",
    R"(CREATE TABLE IF NOT EXISTS sync_queue (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        table_name TEXT NOT NULL,
        record_id INTEGER NOT NULL,
        action TEXT NOT NULL,
        data TEXT,
        created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
        synced_at TIMESTAMP,
        retry_count INTEGER DEFAULT 0,
        error_message TEXT))",
};

const char* const TIMESTAMP_NOW = "TIMESTAMP DEFAULT CURRENT_TIMESTAMP";

}  // namespace

void DatabaseManager::create_tables() {
    _execute_with_retry([](Cursor& cursor) {
        for (const char* sql : CREATE_STATEMENTS) cursor.execute(sql);
        return QVariant();
    });
}

const Schema& DatabaseManager::get_expected_schema() {
    static const Schema schema{
        {"users",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"username", "TEXT UNIQUE NOT NULL"},
          {"email", "TEXT UNIQUE"},
          {"password_hash", "TEXT NOT NULL"},
          {"created_at", TIMESTAMP_NOW},
          {"last_login", "TIMESTAMP"},
          {"is_active", "BOOLEAN DEFAULT 1"},
          {"screenshots_interval", "INTEGER DEFAULT 1"},
          {"change_password", "BOOLEAN DEFAULT 0"}}},
        {"projects",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"external_id", "TEXT UNIQUE"},
          {"name", "TEXT NOT NULL"},
          {"description", "TEXT"},
          {"created_at", TIMESTAMP_NOW},
          {"updated_at", TIMESTAMP_NOW},
          {"is_active", "BOOLEAN DEFAULT 1"}}},
        {"tasks",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"external_id", "TEXT UNIQUE"},
          {"project_id", "INTEGER"},
          {"name", "TEXT NOT NULL"},
          {"description", "TEXT"},
          {"created_at", TIMESTAMP_NOW},
          {"updated_at", TIMESTAMP_NOW},
          {"is_active", "BOOLEAN DEFAULT 1"},
          {"total_time", "INTEGER DEFAULT 0"},
          {"today_total_time", "INTEGER DEFAULT 0"}}},
        {"intervals",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"task_id", "INTEGER NOT NULL"},
          {"user_id", "INTEGER NOT NULL"},
          {"user_email", "TEXT"},
          {"user_full_name", "TEXT"},
          {"user_timezone", "TEXT"},
          {"project_id", "INTEGER"},
          {"project_name", "TEXT"},
          {"task_name", "TEXT"},
          {"start_at", "TIMESTAMP NOT NULL"},
          {"end_at", "TIMESTAMP"},
          {"duration", "INTEGER"},
          {"activity_data", "TEXT"},
          {"screenshots", "TEXT"},
          {"screenshot_data", "BLOB"},
          {"snapshot_data", "BLOB"},
          {"desktop_token", "TEXT"},
          {"day", "TEXT"},
          {"created_at", TIMESTAMP_NOW},
          {"updated_at", TIMESTAMP_NOW},
          {"synced", "BOOLEAN DEFAULT 0"},
          {"remote_id", "TEXT"}}},
        {"sync_queue",
         {{"id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"table_name", "TEXT NOT NULL"},
          {"record_id", "INTEGER NOT NULL"},
          {"action", "TEXT NOT NULL"},
          {"data", "TEXT"},
          {"created_at", TIMESTAMP_NOW},
          {"synced_at", "TIMESTAMP"},
          {"retry_count", "INTEGER DEFAULT 0"},
          {"error_message", "TEXT"},
          {"priority", "INTEGER DEFAULT 0"}}},
        {"metadata", {{"key", "TEXT PRIMARY KEY"}, {"value", "TEXT NOT NULL"}, {"updated_at", TIMESTAMP_NOW}}},
    };
    return schema;
}

ColumnList DatabaseManager::get_table_schema(const QString& table_name) {
    ColumnList columns;
    _direct([&](Cursor& cursor) {
        for (const QVariant& row : cursor.query("PRAGMA table_info(" + quote_identifier(table_name) + ")")) {
            const QVariantMap map = row.toMap();
            columns.append({map.value("name").toString(), map.value("type").toString()});
        }
    });
    return columns;
}

bool DatabaseManager::add_missing_columns(const QString& table_name, const ColumnList& expected_columns) {
    bool ok = false;
    const bool connected = _direct([&](Cursor& cursor) {
        try {
            QStringList current;
            for (const auto& column : get_table_schema(table_name)) current << column.first;
            ColumnList missing;
            for (const auto& column : expected_columns)
                if (!current.contains(column.first)) missing.append(column);
            if (missing.isEmpty()) {
                print_line("Database: No missing columns found for " + table_name);
                ok = true;
                return;
            }
            QStringList names;
            for (const auto& column : missing) names << column.first;
            print_line(QString("Database: Adding %1 missing columns to %2: %3")
                           .arg(missing.size())
                           .arg(table_name, text_set(names)));
            for (const auto& column : missing) {
                try {
                    cursor.execute("ALTER TABLE " + quote_identifier(table_name) + " ADD COLUMN " +
                                   quote_identifier(column.first) + " " + column.second);
                } catch (const OperationalError& e) {
                    print_line(
                        QString("Database: Failed to add column %1 to %2: %3").arg(column.first, table_name, e.what()));
                    return;
                }
                print_line(QString("Database: Added column %1 to %2").arg(column.first, table_name));
            }
            cursor.commit();
            print_line("Database: Successfully added all missing columns to " + table_name);
            ok = true;
        } catch (const std::exception& e) {
            print_line(QString("Database: Error adding missing columns to %1: %2").arg(table_name, e.what()));
            try {
                cursor.rollback();
            } catch (...) {}
        }
    });
    return connected && ok;
}

bool DatabaseManager::migrate_database() {
    bool result = true;
    const bool connected = _direct([&](Cursor& cursor) {
        print_line("Database: Starting schema migration...");

        print_line("Database: Checking for legacy column names...");
        try {
            QStringList columns;
            for (const auto& column : get_table_schema("intervals")) columns << column.first;
            const QPair<QString, QString> renames[] = {
                {"start_time", "start_at"}, {"end_time", "end_at"}, {"duration_seconds", "duration"}};
            for (const auto& [old_name, new_name] : renames) {
                if (!columns.contains(old_name) || columns.contains(new_name)) continue;
                print_line(QString("Database: Renaming %1 to %2...").arg(old_name, new_name));
                cursor.execute("ALTER TABLE intervals RENAME COLUMN " + quote_identifier(old_name) + " TO " +
                               quote_identifier(new_name));
                cursor.commit();
                print_line(QString("Database: Renamed %1 to %2").arg(old_name, new_name));
            }
        } catch (const std::exception& e) {
            print_line(QString("Database: Error during legacy column rename: %1").arg(e.what()));
        }

        for (const auto& [table_name, columns] : get_expected_schema()) {
            try {
                const bool exists =
                    cursor.scalar("SELECT name FROM sqlite_master WHERE type='table' AND name=?", {table_name})
                        .isValid();
                if (!exists) {
                    print_line(QString("Database: Table %1 doesn't exist, creating it...").arg(table_name));
                    QStringList parts;
                    for (const auto& column : columns) parts << quote_identifier(column.first) + " " + column.second;
                    if (table_name == "tasks") parts << "FOREIGN KEY (project_id) REFERENCES projects (id)";
                    if (table_name == "intervals") {
                        parts << "FOREIGN KEY (task_id) REFERENCES tasks (id)";
                        parts << "FOREIGN KEY (user_id) REFERENCES users (id)";
                    }
                    cursor.execute("CREATE TABLE " + quote_identifier(table_name) + " (" + parts.join(", ") + ")");
                    cursor.commit();
                    print_line(QString("Database: Created table %1").arg(table_name));
                } else {
                    print_line(QString("Database: Checking %1 for missing columns...").arg(table_name));
                    if (!add_missing_columns(table_name, columns)) {
                        print_line(QString("Database: Failed to add missing columns to %1").arg(table_name));
                        result = false;
                    }
                }
            } catch (const std::exception& e) {
                print_line(QString("Database: Error processing table %1: %2").arg(table_name, e.what()));
                result = false;
            }
        }
        print_line(result ? "Database: Schema migration completed successfully"
                          : "Database: Schema migration completed with errors");
    });
    if (!connected) {
        print_line("Database: No connection available for migration");
        return false;
    }
    return result;
}

void DatabaseManager::clear_demo_data() {
    _direct([](Cursor& cursor) {
        cursor.execute("DELETE FROM intervals WHERE task_id IN (SELECT id FROM tasks WHERE external_id IS NULL)");
        cursor.execute("DELETE FROM tasks WHERE external_id IS NULL");
        cursor.execute("DELETE FROM projects WHERE external_id IS NULL");
        cursor.execute("DELETE FROM users WHERE email = ?", {QString(DEMO_ACCOUNT_EMAIL)});
        cursor.commit();
        print_line("Database: Cleared demo data");
    });
}

QVariant DatabaseManager::get_metadata(const QString& key, const QVariant& default_value) {
    try {
        _ensure_initialized();
        const QVariant value = _execute_with_retry(
            [key](Cursor& cursor) { return cursor.scalar("SELECT value FROM metadata WHERE key = ?", {key}); });
        return value.isValid() ? value : default_value;
    } catch (const std::exception& e) {
        print_line(QString("Database: Error getting metadata: %1").arg(e.what()));
        return default_value;
    }
}

void DatabaseManager::set_metadata(const QString& key, const QVariant& value) {
    _ensure_initialized();
    _execute_with_retry([key, value](Cursor& cursor) {
        if (!value.isValid() || value.isNull()) {
            cursor.execute("DELETE FROM metadata WHERE key = ?", {key});
        } else {
            cursor.execute("INSERT OR REPLACE INTO metadata (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP)",
                           {key, value.toString()});
        }
        return QVariant();
    });
}

bool DatabaseManager::should_check_permissions(const QString& current_version) {
    const QVariant stored = get_metadata("permissions_version");
    return !stored.isValid() || stored.toString() != current_version;
}

}  // namespace zm
