// Tasks, projects, users and intervals.
#include "database/db_core.h"
#include "utils/console.h"
#include "utils/logger.h"
#include "utils/text_form.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zm {
namespace {

// Tasks whose project id has no value are grouped under one project with this external id.
const QString NO_PROJECT_EXTERNAL_ID = "None";

QVariant required(const QVariantMap& map, const QString& key) {
    const auto it = map.constFind(key);
    if (it == map.constEnd()) throw MissingFieldError(key);
    return it.value();
}

QVariant optional(const QVariantMap& map, const QString& key, const QVariant& absent = QVariant()) {
    const auto it = map.constFind(key);
    return it == map.constEnd() ? absent : it.value();
}

bool has_value(const QVariant& v) { return v.isValid() && !v.isNull(); }

// One JSON scalar, numbers written as the rest of the system writes them (45.5, 12, 12.0).
QString json_scalar(const QVariant& v) {
    if (!has_value(v)) return "null";
    switch (static_cast<QMetaType::Type>(v.type())) {
        case QMetaType::Bool: return v.toBool() ? "true" : "false";
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::Float: return text_form(v);
        default: {
            const QByteArray doc = QJsonDocument(QJsonArray{v.toString()}).toJson(QJsonDocument::Compact);
            return QString::fromUtf8(doc.mid(1, doc.size() - 2));
        }
    }
}

QString activity_json(const QVariantMap& interval) {
    const auto activity = interval.constFind("activity_data");
    if (activity != interval.constEnd() && has_value(activity.value())) return activity.value().toString();
    return QString("{\"system_percentage\": %1, \"keyboard_percentage\": %2, \"mouse_percentage\": %3}")
        .arg(json_scalar(interval.value("system_activity")), json_scalar(interval.value("keyboard_activity")),
             json_scalar(interval.value("mouse_activity")));
}

QString hash_secret(const QString& secret) {
    // PBKDF2-HMAC-SHA256 with a random salt; the key itself is never stored.
    const int iterations = 200000;
    unsigned char salt[16];
    if (RAND_bytes(salt, sizeof salt) != 1) throw StoreStateError("no random bytes for the salt");
    unsigned char derived[32];
    const QByteArray bytes = secret.toUtf8();
    if (PKCS5_PBKDF2_HMAC(bytes.constData(), bytes.size(), salt, sizeof salt, iterations, EVP_sha256(), sizeof derived,
                          derived) != 1)
        throw StoreStateError("key derivation failed");
    return QString("pbkdf2_sha256$%1$%2$%3")
        .arg(iterations)
        .arg(QString::fromLatin1(QByteArray(reinterpret_cast<char*>(salt), sizeof salt).toBase64()))
        .arg(QString::fromLatin1(QByteArray(reinterpret_cast<char*>(derived), sizeof derived).toBase64()));
}

const char* const TASK_SELECT =
    "SELECT t.*, p.name AS project_name, p.external_id AS project_external_id FROM tasks t LEFT JOIN projects p ON "
    "p.id = t.project_id ";

}  // namespace

void DatabaseManager::sync_tasks_from_api(const QVariantList& api_tasks) {
    _ensure_initialized();
    const bool connected = _direct([&](Cursor& cursor) {
        try {
            cursor.execute("DELETE FROM tasks WHERE external_id IS NOT NULL");
            cursor.execute("DELETE FROM projects WHERE external_id IS NOT NULL");
            QMap<QString, qint64> projects;  // project id text -> local id
            QSet<QString> stored_ids;
            int stored = 0;
            for (const QVariant& entry : api_tasks) {
                const QVariantMap task = entry.toMap();
                // One bad record costs only itself: the rest of the list is still cached.
                const QVariant id = optional(task, "id");
                const QVariant name = optional(task, "name");
                const QString id_text = has_value(id) ? text_form(id) : QString();
                QString fault;
                if (id_text.isEmpty()) fault = "without an id";
                else if (!has_value(name) || name.toString().isNull()) fault = "without a name";
                else if (stored_ids.contains(id_text)) fault = "whose id came before";
                if (!fault.isEmpty()) {
                    report(LogLevel::Warning,
                           QString("Database: Skipped a task from API %1: %2").arg(fault, text_form(task)));
                    continue;
                }
                const QVariant project_id = optional(task, "project_id");
                const QString project_key = has_value(project_id) ? text_form(project_id) : NO_PROJECT_EXTERNAL_ID;
                if (!projects.contains(project_key)) {
                    const QVariant existing =
                        cursor.scalar("SELECT id FROM projects WHERE external_id = ?", {project_key});
                    if (existing.isValid()) {
                        projects.insert(project_key, existing.toLongLong());
                    } else {
                        QVariant project_name = optional(task, "project_name", "Project " + text_form(project_id));
                        if (!has_value(project_name)) project_name = "Project " + text_form(project_id);
                        cursor.execute("INSERT INTO projects (external_id, name, description) VALUES (?, ?, '')",
                                       {project_key, project_name});
                        projects.insert(project_key, cursor.last_insert_id());
                    }
                }
                cursor.execute(
                    "INSERT INTO tasks (external_id, project_id, name, description, is_active) VALUES (?, ?, ?, ?, 1)",
                    {id_text, projects.value(project_key), name, optional(task, "description", QString(""))});
                stored_ids.insert(id_text);
                ++stored;
            }
            cursor.commit();
            print_line(QString("Database: Synced %1 tasks from API").arg(stored));
        } catch (const std::exception& e) {
            print_line(QString("Database: Error syncing tasks from API: %1").arg(e.what()));
            try {
                cursor.rollback();
            } catch (...) {}
            throw;
        }
    });
    if (!connected) print_line("Database: No connection available for syncing tasks");
}

QVariantList DatabaseManager::get_tasks(const QVariant& project_id) {
    QVariantList tasks;
    try {
        _ensure_initialized();
        const bool connected = _direct([&](Cursor& cursor) {
            const bool filtered = has_value(project_id) && project_id.toLongLong() != 0;
            const QVariantList rows =
                filtered
                    ? cursor.query(QString(TASK_SELECT) + "WHERE t.is_active = 1 AND t.project_id = ? ORDER BY t.id",
                                   {project_id})
                    : cursor.query(QString(TASK_SELECT) + "WHERE t.is_active = 1 ORDER BY t.id");
            for (const QVariant& row : rows) {
                QVariantMap task = row.toMap();
                // Intervals carry the service's task id, which the cached row keeps as external_id.
                task["today_total_time"] = get_today_total_time(task.value("external_id"));
                tasks.append(task);
            }
        });
        if (!connected) print_line("Database: No connection available for getting tasks");
    } catch (const std::exception& e) {
        print_line(QString("Database: Error getting tasks: %1").arg(e.what()));
        return {};
    }
    return tasks;
}

QVariant DatabaseManager::get_task(const QVariant& task_id) {
    try {
        return _execute_with_retry(
            [task_id](Cursor& cursor) { return cursor.query_one(QString(TASK_SELECT) + "WHERE t.id = ?", {task_id}); });
    } catch (const std::exception& e) {
        print_line(QString("Database: Error getting task: %1").arg(e.what()));
        return QVariant();
    }
}

QVariant DatabaseManager::get_task_by_external_id(const QVariant& external_id) {
    QVariant task;
    _direct([&](Cursor& cursor) {
        task = cursor.query_one(QString(TASK_SELECT) + "WHERE t.external_id = ?", {text_form(external_id)});
    });
    return task;
}

qint64 DatabaseManager::get_today_total_time(const QVariant& task_id) {
    qint64 total = 0;
    try {
        _ensure_initialized();
        const QString today = _env.clock->local_date().toString("yyyy-MM-dd");
        const bool connected = _direct([&](Cursor& cursor) {
            total =
                cursor
                    .scalar("SELECT COALESCE(SUM(duration), 0) FROM intervals WHERE task_id = ? AND date(start_at) = ?",
                            {task_id, today})
                    .toLongLong();
        });
        if (!connected) print_line("Database: No connection available for getting today's time");
    } catch (const std::exception& e) {
        print_line(QString("Database: Error getting today's total time: %1").arg(e.what()));
        return 0;
    }
    return total;
}

QVariant DatabaseManager::_insert_interval(Cursor& cursor, const QVariantMap& data) {
    const QVariant task_id = required(data, "task_id");
    const QVariant duration = required(data, "duration");
    cursor.execute(
        "INSERT INTO intervals (task_id, user_id, user_email, user_full_name, user_timezone, project_id, project_name, "
        "task_name, start_at, end_at, duration, activity_data, screenshot_data, snapshot_data, desktop_token, day, "
        "synced) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {task_id, optional(data, "user_id", 1), optional(data, "user_email"), optional(data, "user_full_name"),
         optional(data, "user_timezone", "N/A"), optional(data, "project_id"), optional(data, "project_name"),
         optional(data, "task_name"), required(data, "start_at"), required(data, "end_at"), duration,
         activity_json(data), optional(data, "screenshot_data"), optional(data, "snapshot_data"),
         optional(data, "desktop_token"), optional(data, "day"), optional(data, "synced", false).toBool() ? 1 : 0});
    const qint64 id = cursor.last_insert_id();
    // task_id is the service's id: local ids change with every refresh of the task list.
    cursor.execute("UPDATE tasks SET total_time = total_time + ? WHERE external_id = ?",
                   {duration, text_form(task_id)});
    return id;
}

void DatabaseManager::_note_save_result(const QString& error) {
    if (!error.isEmpty()) app_logger().log_database_operation("save_interval", QVariant(), error);
    std::lock_guard<std::mutex> lock(_save_error_mutex);
    _save_error = error;
}

QString DatabaseManager::last_save_error() const {
    std::lock_guard<std::mutex> lock(_save_error_mutex);
    return _save_error;
}

QVariant DatabaseManager::save_interval(const QVariantMap& interval_data) {
    try {
        if (!_initialized) {
            print_line("Database: save_interval - Database not initialized, initializing now...");
            initialize();
        }
    } catch (const std::exception& e) {
        print_line(QString("❌ Database: Error saving interval: %1").arg(e.what()));
        print_line("❌ Database: Error type: " + (dynamic_cast<const StoreFailure*>(&e)
                                                     ? static_cast<const StoreFailure&>(e).type_name()
                                                     : QString("RuntimeError")));
        _note_save_result(QString(e.what()));
        return QVariant();
    }
    print_line("Database: save_interval - Attempting to save interval for task " +
               text_form(interval_data.value("task_id")));
    const Operation insert = [this, interval_data](Cursor& cursor) { return _insert_interval(cursor, interval_data); };
    const auto succeeded = [this](const QVariant& id, const QString& suffix) {
        print_line("✅ Database: Successfully saved interval with ID: " + text_form(id) + suffix);
        app_logger().log_database_operation("save_interval", QVariantMap{{"interval_id", id}});
        _note_save_result(QString());
        return id;
    };
    try {
        return succeeded(_execute_with_retry(insert), QString());
    } catch (const OperationalError& e) {
        if (!e.message().toLower().contains("readonly")) {
            print_line(QString("❌ Database: Error saving interval: %1").arg(e.what()));
            print_line("❌ Database: Error type: " + e.type_name());
            _note_save_result(e.message());
            return QVariant();
        }
        print_line("❌ Database: Database is readonly, attempting to fix permissions...");
        if (!ensure_write_permissions()) {
            print_line("❌ Database: Could not fix database permissions");
            _note_save_result("Could not fix database permissions");
            return QVariant();
        }
        _close_connection_quietly();
        try {
            return succeeded(_execute_with_retry(insert), " after fixing permissions");
        } catch (const std::exception& retry_e) {
            print_line(QString("❌ Database: Failed to save interval after fixing permissions: %1").arg(retry_e.what()));
            _note_save_result(QString(retry_e.what()));
            return QVariant();
        }
    } catch (const StoreFailure& e) {
        print_line(QString("❌ Database: Error saving interval: %1").arg(e.what()));
        print_line("❌ Database: Error type: " + e.type_name());
        _note_save_result(e.message());
        return QVariant();
    } catch (const std::exception& e) {
        print_line(QString("❌ Database: Error saving interval: %1").arg(e.what()));
        print_line("❌ Database: Error type: RuntimeError");
        _note_save_result(QString(e.what()));
        return QVariant();
    }
}

QVariantList DatabaseManager::get_unsynced_intervals() {
    try {
        _ensure_initialized();
        return _execute_with_retry([](Cursor& cursor) {
                   return QVariant(cursor.query("SELECT * FROM intervals WHERE synced = 0 ORDER BY id"));
               })
            .toList();
    } catch (const std::exception& e) {
        const QString message = QString("Database: Error getting unsynced intervals: %1").arg(e.what());
        print_line(message);
        app_logger().error(message);
        return {};
    }
}

void DatabaseManager::mark_interval_synced(const QVariant& interval_id, const QVariant& remote_id) {
    try {
        _execute_with_retry([interval_id, remote_id](Cursor& cursor) {
            cursor.execute("UPDATE intervals SET synced = 1, remote_id = ? WHERE id = ?",
                           {has_value(remote_id) ? QVariant(text_form(remote_id)) : QVariant(), interval_id});
            cursor.execute("DELETE FROM intervals WHERE id = ?", {interval_id});
            return QVariant();
        });
    } catch (const std::exception& e) {
        const QString message = QString("Database: Error marking interval synced: %1").arg(e.what());
        print_line(message);
        app_logger().error(message);
    }
}

qint64 DatabaseManager::get_synced_intervals_count() {
    try {
        return _execute_with_retry(
                   [](Cursor& cursor) { return cursor.scalar("SELECT COUNT(*) FROM intervals WHERE synced = 1"); })
            .toLongLong();
    } catch (const std::exception& e) {
        print_line(QString("Database: Error getting synced intervals count: %1").arg(e.what()));
        return 0;
    }
}

void DatabaseManager::update_interval_sync_status(const QVariant& interval_id, bool synced, const QVariant& remote_id) {
    _direct_required([&](Cursor& cursor) {
        if (has_value(remote_id) && !text_form(remote_id).isEmpty())
            cursor.execute("UPDATE intervals SET synced = ?, remote_id = ? WHERE id = ?",
                           {synced ? 1 : 0, text_form(remote_id), interval_id});
        else cursor.execute("UPDATE intervals SET synced = ? WHERE id = ?", {synced ? 1 : 0, interval_id});
        cursor.commit();
    });
}

void DatabaseManager::mark_intervals_synced(const QVariantList& interval_ids, const QVariantList& remote_ids) {
    _direct_required([&](Cursor& cursor) {
        const int pairs = std::min(interval_ids.size(), remote_ids.size());
        for (int i = 0; i < pairs; ++i)
            cursor.execute(
                "UPDATE intervals SET synced = 1, remote_id = ? WHERE id = ?",
                {has_value(remote_ids[i]) ? QVariant(text_form(remote_ids[i])) : QVariant(), interval_ids[i]});
        cursor.commit();
    });
}

QVariantList DatabaseManager::get_intervals_for_sync(int limit) {
    QVariantList rows;
    try {
        _ensure_initialized();
        const bool connected = _direct([&](Cursor& cursor) {
            rows = cursor.query(
                "SELECT t.external_id AS task_external_id, p.external_id AS project_external_id, i.* "
                "FROM intervals i JOIN tasks t ON t.external_id = i.task_id LEFT JOIN projects p ON p.id = "
                "t.project_id "
                "WHERE i.synced = 0 AND t.external_id IS NOT NULL ORDER BY i.created_at, i.id LIMIT ?",
                {limit});
        });
        if (!connected) print_line("Database: No connection available for getting intervals for sync");
    } catch (const std::exception& e) {
        print_line(QString("Database: Error getting intervals for sync: %1").arg(e.what()));
        return {};
    }
    return rows;
}

QVariantMap DatabaseManager::get_sync_stats() {
    QVariantMap stats;
    _direct_required([&](Cursor& cursor) {
        stats["unsynced_intervals"] = cursor.scalar("SELECT COUNT(*) FROM intervals WHERE synced = 0");
        stats["synced_intervals"] = cursor.scalar("SELECT COUNT(*) FROM intervals WHERE synced = 1");
        stats["queue_items"] = cursor.scalar("SELECT COUNT(*) FROM sync_queue");
        const QVariant oldest = cursor.scalar("SELECT MIN(created_at) FROM intervals WHERE synced = 0");
        stats["oldest_unsynced"] = oldest.isValid() ? oldest : QVariant();
    });
    return stats;
}

QVariant DatabaseManager::get_user(const QString& email) {
    try {
        return _execute_with_retry(
            [email](Cursor& cursor) { return cursor.query_one("SELECT * FROM users WHERE email = ?", {email}); });
    } catch (const std::exception& e) {
        print_line(QString("Database: Error getting user: %1").arg(e.what()));
        return QVariant();
    }
}

QVariant DatabaseManager::save_user(const QVariantMap& user_data) {
    const QVariant key = optional(user_data, "api_key");
    // Without a key the row gets a hash that no input matches.
    const QString password_hash = has_value(key) ? hash_secret(key.toString()) : QString("!");
    return _execute_with_retry([user_data, password_hash](Cursor& cursor) {
        const QVariant email = required(user_data, "email");
        const QVariant name = optional(user_data, "name", email);
        cursor.execute("INSERT INTO users (username, email, password_hash) VALUES (?, ?, ?)",
                       {has_value(name) ? name : email, email, password_hash});
        return QVariant(cursor.last_insert_id());
    });
}

}  // namespace zm
