#include "utils/logger.h"

#include "utils/paths.h"
#include "utils/report_text.h"
#include "utils/text_form.h"
#include "version_config.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>

#include <stdexcept>

namespace zm {
namespace {

using namespace report_text;

const QString RULE = rule();

// A development run writes beside the sources; an installed one cannot write beside itself and
// keeps the dated logs in the user's log folder.
QString default_logs_folder() {
    return is_packaged_build() ? ensure_log_folder() + "/logs" : application_root() + "/logs";
}

}  // namespace

AppLogger::AppLogger(const QString& app_name, const QString& logs_folder)
    : _app_name(app_name.isEmpty() ? QString(APP_SLUG) : app_name),
      _logs_folder(logs_folder.isEmpty() ? default_logs_folder() : logs_folder) {
    setup_logger();
}

void AppLogger::setup_logger() {
    _logger = &get_logger(_app_name);
    _logger->set_level(LogLevel::Debug);
    _logger->clear_sinks();
    // Only this one level is created: the application root must exist.
    QDir folder(_logs_folder);
    if (!folder.exists() && ::mkdir(QFile::encodeName(_logs_folder).constData(), 0700) != 0 && !folder.exists())
        throw std::runtime_error("cannot create log folder " + _logs_folder.toStdString());
    _log_file = folder.absoluteFilePath(_app_name + "_" + QDate::currentDate().toString("yyyyMMdd") + ".log");
    _logger->add_sink(std::make_shared<FileSink>(_log_file, LineLayout::Dated));
    info("Logger initialized - Log file: " + _log_file);
}

void AppLogger::log(LogLevel level, const QString& message) { _logger->log(level, message); }

void AppLogger::log_interval_creation(const QString& interval_type, const QVariant& task_id, const QVariant& duration,
                                      const QVariantMap& activity, const QVariant& screenshot_info,
                                      const QVariantMap& sync_result) {
    QStringList lines{RULE, emoji(0x1F4CA) + " INTERVAL CREATION: " + interval_type.toUpper(), RULE,
                      "Task ID: " + text_form(task_id) + " | Duration: " + text_form(duration) + "s",
                      "Activity: System=" + text_form(activity.value("system_percentage")) +
                          "% | Keyboard=" + text_form(activity.value("keyboard_percentage")) +
                          "% | Mouse=" + text_form(activity.value("mouse_percentage")) + "%"};
    if (screenshot_info.isValid() && !screenshot_info.isNull()) {
        const QVariantMap info_map = screenshot_info.toMap();
        lines << "Screenshot: " + fixed(info_map.value("size_mb").toDouble(), 2) + "MB | " +
                     text_form(info_map.value("filepath"));
    } else {
        lines << "Screenshot: None";
    }
    if (sync_result.value("success").toBool()) {
        if (sync_result.value("synced").toBool())
            lines << "Sync: " + emoji(0x2705) +
                         " API Success | Remote ID: " + value_or(sync_result, "remote_id", "N/A");
        else lines << "Sync: " + emoji(0x1F4BE) + " Local Only (offline)";
    } else {
        lines << "Sync: " + emoji(0x274C) + " Failed | Error: " + value_or(sync_result, "error", "Unknown");
    }
    lines << RULE;
    info(lines.join('\n'));
}

void AppLogger::log_sync_operation(const QString& operation_type, const QVariant& interval_id,
                                   const QVariantMap& sync_result, const QVariant& api_response) {
    QStringList lines{RULE, emoji(0x1F504) + " SYNC OPERATION: " + operation_type.toUpper(), RULE,
                      "Interval ID: " + text_form(interval_id)};
    const bool success = sync_result.value("success").toBool();
    if (success && sync_result.value("synced").toBool()) {
        lines << "Status: " + emoji(0x2705) + " API Success | Remote ID: " + value_or(sync_result, "remote_id", "N/A");
        if (api_response.isValid() && !api_response.isNull())
            lines << "API Response: " + value_or(api_response.toMap(), "message", "Success");
    } else if (success) {
        lines << "Status: " + emoji(0x1F4BE) + " Local Only (offline)";
        if (has_text(sync_result.value("error"))) lines << "Error: " + text_form(sync_result.value("error"));
    } else {
        lines << "Status: " + emoji(0x274C) + " Failed | Error: " + value_or(sync_result, "error", "Unknown");
        if (has_text(sync_result.value("details"))) lines << "Details: " + text_form(sync_result.value("details"));
    }
    lines << RULE;
    info(lines.join('\n'));
}

void AppLogger::log_sync_batch(const QString& batch_type, int total, int success_count, int failed_count,
                               const QVariant& details) {
    QStringList lines{RULE,
                      emoji(0x1F4E6) + " SYNC BATCH: " + batch_type.toUpper(),
                      RULE,
                      "Total Items: " + QString::number(total),
                      "Successful: " + QString::number(success_count),
                      "Failed: " + QString::number(failed_count)};
    if (has_text(details)) {
        if (details.type() == QVariant::List || details.type() == QVariant::StringList) {
            for (const QVariant& item : details.toList()) lines << "Details: " + text_form(item);
        } else {
            lines << "Details: " + text_form(details);
        }
    }
    lines << RULE;
    info(lines.join('\n'));
}

void AppLogger::log_connection_status(const QString& status, const QVariant& details) {
    QStringList lines{RULE, emoji(0x1F310) + " CONNECTION STATUS: " + status.toUpper(), RULE};
    if (has_text(details)) lines << "Details: " + text_form(details);
    lines << RULE;
    info(lines.join('\n'));
}

void AppLogger::log_database_operation(const QString& operation, const QVariant& data, const QVariant& error) {
    if (error.isValid() && !error.isNull()) {
        this->error("Database " + operation + " failed: " + text_form(error));
        return;
    }
    info("Database " + operation + " successful");
    if (data.isValid() && !data.isNull()) debug("Database data: " + text_form(data));
}

void AppLogger::log_api_operation(const QString& operation, bool success, const QVariant& response,
                                  const QVariant& error) {
    if (success) {
        info("API " + operation + " successful");
        if (response.isValid() && !response.isNull()) debug("API response: " + text_form(response));
    } else {
        this->error("API " + operation + " failed: " + text_form(error));
    }
}

AppLogger& app_logger() {
    // Never destroyed: threads that outlive main may still log while the process exits.
    static AppLogger* instance = new AppLogger();
    return *instance;
}

}  // namespace zm
