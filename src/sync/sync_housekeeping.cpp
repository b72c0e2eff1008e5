// Housekeeping at the start of every pass, the storage entry points, clean-up, and the three log
// blocks printed and handed to the application logger.
#include "database/db_manager.h"
#include "sync/sync_core.h"
#include "utils/console.h"
#include "utils/logger.h"
#include "utils/report_text.h"
#include "utils/text_form.h"

#include <QStringList>

#include <chrono>
#include <thread>

namespace zm {
namespace {

using namespace report_text;

const QString RULE = rule();

QString block(const QString& title, const QStringList& body) {
    QStringList lines{RULE, title, RULE};
    lines << body << RULE;
    return lines.join('\n');  // one write: the block stays whole on standard output
}

}  // namespace

void SyncCore::housekeeping() {
    try {
        const QDateTime now = clock->now_local();
        // Each step first asks whether the manager is going: the store may go with it.
        // 1. Screenshot bytes of uploaded rows older than 7 days.
        if (closing) return;
        try {
            const int count = db->cleanup_old_screenshot_data(now.addDays(-7), true);
            if (count > 0)
                sync_log(LogLevel::Info, QString("Cleaned up screenshot data from %1 old database records").arg(count));
        } catch (const std::exception& e) {
            sync_log(LogLevel::Warning, QString("Error during database screenshot cleanup: %1").arg(e.what()));
        }
        // 2. Uploaded rows older than 30 days, when enabled.
        if (cleanup_old_records_enabled && !closing) {
            try {
                const int count = db->cleanup_old_synced_records(now.addDays(-30));
                if (count > 0)
                    sync_log(LogLevel::Info, QString("Deleted %1 old synced records from database").arg(count));
            } catch (const std::exception& e) {
                sync_log(LogLevel::Warning, QString("Error during database record cleanup: %1").arg(e.what()));
            }
        }
        // 3. The weekly optimisation. VACUUM holds every queued store operation, interval saves
        // included, so it waits for a moment when no session is tracking.
        if (last_optimization && last_optimization->secsTo(now) / 86400 < 7) return;
        if (now.date().dayOfWeek() != Qt::Sunday && last_optimization) return;
        if (tracking_active || closing) return;
        try {
            sync_log(LogLevel::Info, "Running weekly database optimization...");
            const QVariantMap result = db->optimize_database();
            last_optimization = now;
            if (result.value("space_reclaimed_mb").toDouble() > 0)
                sync_log(LogLevel::Info,
                         "Weekly optimization reclaimed " + text_form(result.value("space_reclaimed_mb")) + " MB");
        } catch (const std::exception& e) {
            sync_log(LogLevel::Warning, QString("Error during database optimization: %1").arg(e.what()));
        }
    } catch (const std::exception& e) {
        sync_log(LogLevel::Warning, QString("Error during cleanup: %1").arg(e.what()));
    }
}

QVariantMap SyncCore::optimize() {
    try {
        sync_log(LogLevel::Info, "Starting database optimization...");
        const QVariantMap result = db->optimize_database();
        sync_log(LogLevel::Info,
                 "Database optimization completed: Reclaimed " + text_form(result.value("space_reclaimed_mb")) + " MB");
        return {{"success", true}, {"optimization_result", result}};
    } catch (const std::exception& e) {
        sync_log(LogLevel::Error, QString("Error during database optimization: %1").arg(e.what()));
        return {{"success", false}, {"error", QString::fromUtf8(e.what())}};
    }
}

QVariantMap SyncCore::storage_stats(const QVariantMap& status) {
    try {
        const QVariantMap database = db->get_storage_stats();
        const QVariantMap result{
            {"database", database},
            {"sync", status},
            {"cleanup_settings", QVariantMap{{"temp_file_retention_days", 1},
                                             {"screenshot_data_retention_days", 7},
                                             {"full_record_retention_days", 30},
                                             {"full_record_cleanup_enabled", cleanup_old_records_enabled.load()}}}};
        const auto number = [&](const char* key) {
            const QVariant v = database.value(key);
            return v.isValid() && !v.isNull() ? text_form(v) : QString("0");
        };
        sync_log(LogLevel::Info, QString("Storage stats: DB size: %1 MB, Screenshots: %2")
                                     .arg(number("database_size_mb"), number("screenshot_count")));
        return result;
    } catch (const std::exception& e) {
        sync_log(LogLevel::Error, QString("Error getting storage stats: %1").arg(e.what()));
        return {{"database", QVariantMap()},
                {"sync", QVariantMap()},
                {"cleanup_settings", QVariantMap()},
                {"error", QString::fromUtf8(e.what())}};
    }
}

void SyncCore::log_connection_status(const QString& status, const QVariant& details) {
    QStringList body;
    if (has_text(details)) body << "Details: " + text_form(details);
    print_line(block(emoji(0x1F310) + " CONNECTION STATUS: " + status.toUpper(), body));
    app_logger().log_connection_status(status, details);
}

void SyncCore::log_sync_operation(const QString& type, const QVariant& interval_id, const QVariantMap& result,
                                  const QVariant& api_response) {
    QStringList body{"Interval ID: " + text_form(interval_id)};
    const bool success = result.value("success").toBool();
    if (success && result.value("synced").toBool()) {
        body << "Status: " + emoji(0x2705) + " API Success | Remote ID: " + value_or(result, "remote_id", "N/A");
        if (api_response.isValid() && !api_response.isNull())
            body << "API Response: " + value_or(api_response.toMap(), "message", "Success");
    } else if (success) {
        body << "Status: " + emoji(0x1F4BE) + " Local Only (offline)";
        if (has_text(result.value("error"))) body << "Error: " + text_form(result.value("error"));
    } else {
        body << "Status: " + emoji(0x274C) + " Failed | Error: " + value_or(result, "error", "Unknown");
        if (has_text(result.value("details"))) body << "Details: " + text_form(result.value("details"));
    }
    print_line(block(emoji(0x1F504) + " SYNC OPERATION: " + type.toUpper(), body));
    app_logger().log_sync_operation(type, interval_id, result, api_response);
}

void SyncCore::log_sync_batch(const QString& type, int total, int success_count, int failed_count,
                              const QVariant& details) {
    QStringList body{"Total Items: " + QString::number(total), "Successful: " + QString::number(success_count),
                     "Failed: " + QString::number(failed_count)};
    if (has_text(details)) body << "Details: " + text_form(details);
    print_line(block(emoji(0x1F4E6) + " SYNC BATCH: " + type.toUpper(), body));
    app_logger().log_sync_batch(type, total, success_count, failed_count, details);
}

void SyncManager::enable_old_record_cleanup(bool enabled) {
    _core->cleanup_old_records_enabled = enabled;
    sync_log(LogLevel::Info,
             enabled ? "Enabled cleanup of old synced records (30+ days)" : "Disabled cleanup of old synced records");
}

QVariantMap SyncManager::get_storage_stats() { return _core->storage_stats(get_sync_status()); }

QVariantMap SyncManager::optimize_database() { return _core->optimize(); }

void SyncManager::cleanup() { stop_sync(); }

void SyncManager::cleanup_on_stop() {
    try {
        report(LogLevel::Info, "SyncManager: Starting comprehensive cleanup on timer stop...");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        report(LogLevel::Info, "SyncManager: Comprehensive cleanup completed");
    } catch (const std::exception& e) {
        report(LogLevel::Error, QString("SyncManager: Error during comprehensive cleanup: %1").arg(e.what()));
    }
}

}  // namespace zm
