// The interval cut: claim the span and the activity sample in one short critical section, then
// judge idleness, grab the screen, save and upload outside it, and report.
#include "core/tracking_core.h"
#include "monitoring/activity_monitor.h"
#include "monitoring/screenshot_capture.h"
#include "sync/sync_manager.h"
#include "utils/clock.h"
#include "utils/console.h"
#include "utils/logger.h"
#include "utils/text_form.h"

#include <algorithm>
#include <stdexcept>
#include <typeinfo>

namespace zm {

namespace {
const QString RULE = QString(80, QChar(0x2500));

QVariant value_or_none(const QVariant& value) { return value.isNull() ? QVariant() : value; }
QString text_or(const QVariant& value, const QString& fallback) { return value.isNull() ? fallback : value.toString(); }
}  // namespace

struct TrackingCore::Claim {
    QVariantMap activity;
    Micros start = 0;
    Micros end = 0;
    int total = 0;
    QVariantMap task;
    QVariant user_id;
    QString user_email;
    QString user_full_name;
    QString user_timezone;
    QString desktop_token;
    QString day;
    bool screenshots_active = false;
};

std::optional<TrackingCore::Claim> TrackingCore::_claim_interval(const std::shared_ptr<TrackingSession>& session,
                                                                 bool is_final,
                                                                 std::unique_lock<std::mutex>& claim_lock,
                                                                 bool& current) {
    const QString TYPE = is_final ? "FINAL" : "REGULAR";
    QString old_day, new_day, new_token;
    bool no_task = false, not_tracking = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        current = session == this->session;
        if (current) {
            const QString day = today();
            if (day != current_day) {
                old_day = current_day.isNull() ? "None" : current_day;
                new_token = new_desktop_token();
                current_day = new_day = day;
                desktop_token = new_token;
            }
            creating_interval = true;
        }
        if (current && !current_task) no_task = true;
        else if (!current || (!is_final && (!is_tracking || session->stop_event.is_set()))) not_tracking = true;
    }
    if (!new_day.isEmpty()) {
        print_line(
            QString("TimeTracker: Day changed from %1 to %2, generating new desktop token").arg(old_day, new_day));
        print_line(QString("TimeTracker: New desktop token: %1 for day: %2").arg(new_token, new_day));
    }
    if (current) print_line("TimeTracker: Disabled sleep detection during interval creation");
    if (no_task) {
        report(LogLevel::Warning, "TimeTracker: No current task, skipping interval capture");
        return std::nullopt;
    }
    if (not_tracking) {
        report(LogLevel::Warning, "TimeTracker: Not tracking and not final interval, skipping");
        return std::nullopt;
    }

    Claim claim;
    claim.activity = activity_monitor->get_activity_data();
    // Reset with the sample, so that the next interval (or a final cut right after) counts
    // exactly what came after it.
    activity_monitor->reset_counters();
    print_line(QString("TimeTracker: Got activity data for %1 interval").arg(TYPE));
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!current_task) throw std::runtime_error("no current task");
        // An interval ends when it is cut, also when the cut comes late (a loaded machine): the
        // next one starts there, so no tracked second is lost or counted twice.
        const Micros now = clock->now_utc_micros();
        claim.start = start_time.value_or(now);
        claim.end = std::max(now, claim.start);
        claim.total = total_seconds;
        if (!is_final) start_time = claim.end;
        last_interval_time = claim.total;
        claim.task = *current_task;
        claim.user_id = user_id;
        claim.user_email = user_email;
        claim.user_full_name = user_full_name;
        claim.user_timezone = user_data ? text_or(user_data->value("timezone"), "N/A") : "N/A";
        claim.desktop_token = desktop_token;
        claim.day = current_day;
        claim.screenshots_active = screenshots_active;
    }
    claim_lock.unlock();
    return claim;
}

void TrackingCore::_capture_interval(const std::shared_ptr<TrackingSession>& session, bool is_final,
                                     std::unique_lock<std::mutex>* held_claim) {
    const QString TYPE = is_final ? "FINAL" : "REGULAR";
    const QString type = TYPE.toLower();
    {
        QString start_text;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            start_text = start_time ? iso_utc(*start_time) : "None";
        }
        print_line(QString("TimeTracker: _capture_interval(%1) called").arg(TYPE));
        print_line("TimeTracker: DEBUG - start_time: " + start_text);
        print_line("TimeTracker: DEBUG - current UTC time: " + iso_utc(clock->now_utc_micros()));
    }

    bool current = false;
    try {
        std::unique_lock<std::mutex> claim_lock =
            held_claim ? std::move(*held_claim) : std::unique_lock<std::mutex>(_claim_mutex);
        const std::optional<Claim> claim = _claim_interval(session, is_final, claim_lock, current);
        if (claim) {
            const QVariantMap& task = claim->task;
            if (!is_final) _check_idle_detection(session, claim->activity, task);

            std::optional<QByteArray> picture;
            QVariant screenshot_info;
            if (claim->screenshots_active) {
                const int number = ++screenshot_counter;
                try {
                    const std::optional<QVariantMap> shot = screenshot_capture->capture_now();
                    const QByteArray data = shot ? shot->value("data").toByteArray() : QByteArray();
                    if (!data.isEmpty()) {
                        const double size_mb = data.size() / 1048576.0;
                        const QVariant path = shot->value("filepath");
                        screenshot_info = QVariantMap{
                            {"size_mb", size_mb},
                            {"filepath",
                             path.isNull() || path.toString().isEmpty() ? "Database storage only" : path.toString()}};
                        picture = data;
                        print_line(QString("TimeTracker: Screenshot #%1 captured for %2 interval: %3MB")
                                       .arg(number)
                                       .arg(TYPE, fixed(size_mb, 2)));
                    } else {
                        print_line(QString("TimeTracker: No screenshot data for %1 interval (screenshot #%2)")
                                       .arg(TYPE)
                                       .arg(number));
                    }
                } catch (const std::exception& e) {
                    print_line(QString("TimeTracker: Screenshot capture failed for %1 interval (screenshot #%2): %3")
                                   .arg(TYPE)
                                   .arg(number)
                                   .arg(e.what()));
                    app_logger().error(
                        QString("TimeTracker: Screenshot capture failed for %1 interval: %2").arg(TYPE, e.what()));
                }
            } else {
                print_line("TimeTracker: Screenshots not active - screenshots_active = False");
            }

            const QString start_at = iso_utc(claim->start);
            const QString end_at = iso_utc(claim->end);
            const qint64 duration = rounded_seconds(claim->start, claim->end);
            if (!is_final) {
                print_line(QString("TimeTracker: Updating interval start time for next interval (current total: %1s)")
                               .arg(claim->total));
                app_logger().info("TimeTracker: DEBUG - Interval end time: " + end_at);
                app_logger().info("TimeTracker: DEBUG - Next interval start_time: " + end_at);
                app_logger().info(QString("TimeTracker: DEBUG - start_time moved from %1 to %2").arg(start_at, end_at));
            }

            QVariantMap record{
                {"user_id", claim->user_id},
                {"user_email", claim->user_email},
                {"user_full_name", claim->user_full_name},
                {"project_id", value_or_none(task.value("project_id"))},
                {"project_name", text_or(task.value("project_name"), "N/A")},
                {"user_timezone", claim->user_timezone},
                {"task_id", task.value("id").isNull() ? session->task_id : task.value("id")},
                {"task_name", text_or(task.value("name"), "N/A")},
                {"start_at", start_at},
                {"end_at", end_at},
                {"duration", duration},
                {"system_activity", claim->activity.value("system_percentage", 0).toInt()},
                {"keyboard_activity", claim->activity.value("keyboard_percentage", 0).toInt()},
                {"mouse_activity", claim->activity.value("mouse_percentage", 0).toInt()},
                {"screenshot_data", picture ? QVariant(*picture) : QVariant()},
                {"snapshot_url", QVariant()},
                {"desktop_token", claim->desktop_token},
                {"day", claim->day},
                {"synced", false},
            };

            const QVariantMap emitted = record;
            emit_with_owner([&](TimeTracker& owner) { emit owner.interval_captured(emitted); });

            // Stored here; the upload, when there is one, runs off this thread and the report is
            // written when it ends, so the loop never waits on the network.
            const QVariant task_id = record.value("task_id");
            const QVariantMap activity = claim->activity;
            const auto log_report = [type, task_id, duration, activity, screenshot_info, start_at,
                                     end_at](const QVariantMap& result) {
                _log_interval_creation(type, task_id, duration, activity, screenshot_info, result, start_at, end_at);
            };
            QVariantMap result;
            try {
                result = sync_manager->store_interval(record, picture, std::nullopt, log_report);
            } catch (const std::exception& e) {
                report(LogLevel::Error, QString("TimeTracker: Error in sync manager: %1").arg(e.what()));
                result = {{"success", false}, {"error", QString(e.what())}};
            }
            if (!result.value("uploading").toBool()) log_report(result);
        }
    } catch (const std::exception& e) {
        report(LogLevel::Error, QString("TimeTracker: Error capturing %1 interval: %2").arg(type, e.what()));
        print_error_line(QString("Traceback (%1): %2").arg(typeid(e).name(), e.what()));
    }

    bool still_current;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        still_current = session == this->session;
        if (still_current) {
            creating_interval = false;
            last_system_time = clock->wall_seconds();
            if (!last_suspended) last_suspended = clock->suspended_seconds();
        }
    }
    if (still_current) print_line("TimeTracker: Re-enabled sleep detection after interval creation");
}

void TrackingCore::_log_interval_creation(const QString& type, const QVariant& task_id, qint64 duration,
                                          const QVariantMap& activity, const QVariant& screenshot_info,
                                          const QVariantMap& sync_result, const QString& start_at,
                                          const QString& end_at) {
    QString screenshot_line = "Screenshot: None";
    if (screenshot_info.isValid()) {
        const QVariantMap info = screenshot_info.toMap();
        screenshot_line = QString("Screenshot: %1MB | %2")
                              .arg(fixed(info.value("size_mb").toDouble(), 2), info.value("filepath").toString());
    }
    QString sync_line;
    if (sync_result.value("success").toBool() && sync_result.value("synced").toBool()) {
        const QVariant remote = sync_result.value("remote_id");
        sync_line = "Sync: ✅ API Success | Remote ID: " + (remote.isNull() ? QString("N/A") : text_form(remote));
    } else if (sync_result.value("success").toBool()) {
        sync_line = "Sync: 💾 Local Only (offline)";
    } else {
        const QVariant err = sync_result.value("error");
        sync_line = "Sync: ❌ Failed | Error: " +
                    (err.isNull() || err.toString().isEmpty() ? QString("Unknown") : err.toString());
    }
    const auto pct = [&](const char* key) { return text_form(activity.value(key, 0)); };
    print_line(RULE);
    print_line("📊 INTERVAL CREATION: " + type.toUpper());
    print_line(RULE);
    print_line(QString("Task ID: %1 | Duration: %2s").arg(text_form(task_id)).arg(duration));
    print_line(QString("Time: %1 → %2").arg(start_at, end_at));
    print_line(QString("Activity: System=%1% | Keyboard=%2% | Mouse=%3%")
                   .arg(pct("system_percentage"), pct("keyboard_percentage"), pct("mouse_percentage")));
    print_line(screenshot_line);
    print_line(sync_line);
    print_line(RULE);
    app_logger().log_interval_creation(type, task_id, QVariant(qlonglong(duration)), activity, screenshot_info,
                                       sync_result);
}

}  // namespace zm
