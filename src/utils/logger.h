// The application's structured log: one dated file under logs/ at the application root
// (zeltmoriva_YYYYMMDD.log), plus whatever the root sink ("app.log") receives. It never writes
// to the console; callers print the same text themselves (see console.h).
#pragma once

#include "utils/log_sink.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace zm {

class AppLogger {
public:
    // Sets the logger up at once; throws std::runtime_error when logs/ or the file cannot be
    // created. An empty logs_folder means "logs" at the application root.
    explicit AppLogger(const QString& app_name = QString(), const QString& logs_folder = QString());

    const QString& app_name() const { return _app_name; }
    const QString& log_file() const { return _log_file; }

    void setup_logger();

    void log(LogLevel level, const QString& message);
    void debug(const QString& message) { log(LogLevel::Debug, message); }
    void info(const QString& message) { log(LogLevel::Info, message); }
    void warning(const QString& message) { log(LogLevel::Warning, message); }
    void error(const QString& message) { log(LogLevel::Error, message); }
    void critical(const QString& message) { log(LogLevel::Critical, message); }

    // screenshot_info: a map with size_mb and filepath, or QVariant() for none.
    void log_interval_creation(const QString& interval_type, const QVariant& task_id, const QVariant& duration,
                               const QVariantMap& activity, const QVariant& screenshot_info,
                               const QVariantMap& sync_result);
    // api_response: a map, or QVariant() for none.
    void log_sync_operation(const QString& operation_type, const QVariant& interval_id, const QVariantMap& sync_result,
                            const QVariant& api_response = QVariant());
    // details: text, a list, or QVariant() for none.
    void log_sync_batch(const QString& batch_type, int total, int success_count, int failed_count,
                        const QVariant& details = QVariant());
    void log_connection_status(const QString& status, const QVariant& details = QVariant());
    void log_database_operation(const QString& operation, const QVariant& data = QVariant(),
                                const QVariant& error = QVariant());
    void log_api_operation(const QString& operation, bool success, const QVariant& response = QVariant(),
                           const QVariant& error = QVariant());

private:
    QString _app_name;
    QString _logs_folder;
    QString _log_file;
    Logger* _logger = nullptr;
};

// The one process-wide application logger, created on first use.
AppLogger& app_logger();

}  // namespace zm
