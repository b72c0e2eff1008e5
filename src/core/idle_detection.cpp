// Idle rules, judged on every regular interval: a warning after idle_detection_duration idle
// intervals in a row, a forced stop after idle_force_stop_timeout more, or at once once the
// session has had idle_limit - 1 warnings.
#include "core/idle_rules.h"
#include "core/tracking_core.h"
#include "monitoring/activity_monitor.h"
#include "sync/api_client.h"
#include "utils/console.h"
#include "utils/text_form.h"

namespace zm {

namespace {
bool interval_was_active(const QString& platform, const QVariantMap& activity) {
    const auto value = [&](const char* key) { return activity.value(key, 0).toInt(); };
    // On macOS only the mouse counts: the fallback heuristics count key presses from system load.
    if (platform == "Darwin") return value("mouse_percentage") > 0;
    return value("system_percentage") > 0 || value("keyboard_percentage") > 0 || value("mouse_percentage") > 0;
}

bool has_value(const QVariant& value) { return !value.isNull() && !value.toString().isEmpty(); }
}  // namespace

void TrackingCore::_check_idle_detection(const std::shared_ptr<TrackingSession>& session, const QVariantMap& activity,
                                         const QVariantMap& task) {
    int duration, timeout, limit;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!idle_detection_enabled || !is_tracking || !owns(session)) return;
        // Activity that cannot be seen is not idleness.
        if (!activity_measured) return;
        duration = idle_detection_duration;
        timeout = idle_force_stop_timeout;
        limit = idle_limit;
    }
    if (interval_was_active(platform, activity)) {
        print_line(QString("TimeTracker: Activity detected, resetting idle timelog count (warnings so far: %1)")
                       .arg(idle_warning_count.load()));
        idle_timelog_count = 0;
        return;
    }
    const int count = ++idle_timelog_count;
    if (idle_warning_count == qint64(limit) - 1) {
        report(LogLevel::Warning,
               QString("TimeTracker: Idle limit reached (%1), force stopping tracking without popup").arg(limit));
        _force_stop(session);
    } else if (count == qint64(duration) + timeout) {
        report(LogLevel::Warning,
               QString("TimeTracker: Idle timeout reached (%1 timelogs), force stopping tracking without popup")
                   .arg(count));
        _force_stop(session);
    } else if (count == duration) {
        const int warnings = ++idle_warning_count;
        // The idle stretch is measured in intervals, so its seconds follow the interval length.
        const int seconds = idle_seconds(duration, capture_interval);
        report(
            LogLevel::Warning,
            QString("TimeTracker: Idle detected! Duration: %1s, Warning #%2/%3").arg(seconds).arg(warnings).arg(limit));
        _on_idle_warning(seconds, task);
    }
}

void TrackingCore::_force_stop(const std::shared_ptr<TrackingSession>& session) {
    std::function<void()> finish_stop;
    try {
        // The session ends and its listener is taken off the monitor under one lock, so that a
        // start cannot slip in between; the wait for the listener (up to 5 s) is outside it.
        std::lock_guard<std::mutex> monitor_lock(_monitor_mutex);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (!owns(session) || !is_tracking) return;
            idle_timelog_count = 0;
            is_tracking = false;
            session->stop_event.set();
        }
        finish_stop = activity_monitor->detach_run();
    } catch (const std::exception& e) {
        report(LogLevel::Error, QString("TimeTracker: Error stopping activity monitor: %1").arg(e.what()));
    }
    try {
        if (finish_stop) finish_stop();
    } catch (const std::exception& e) {
        report(LogLevel::Error, QString("TimeTracker: Error stopping activity monitor: %1").arg(e.what()));
    }
    report(LogLevel::Info, "TimeTracker: Stopped activity monitor (force stop)");
    _tell_sync_session_ended(session);
    const int id = session->task_id.toInt();
    emit_with_owner([&](TimeTracker& owner) { emit owner.stopped(id); });
}

void TrackingCore::_on_idle_warning(int idle_seconds, const QVariantMap& task) {
    report(LogLevel::Warning, QString("TimeTracker: Idle warning triggered - %1s idle").arg(idle_seconds));
    emit_with_owner([&](TimeTracker& owner) { emit owner.idle_warning_triggered(idle_seconds, task); });

    QVariant id, slack_id;
    QString full_name;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        id = user_id;
        full_name = user_full_name;
        slack_id = user_data ? user_data->value("slack_id") : QVariant();
        if (slack_id.isNull()) slack_id = QVariant();
    }
    if (!api_client || !has_value(id)) return;
    report(LogLevel::Info,
           QString("TimeTracker: Sending Slack notification - User: %1, Task: %2, Slack ID: %3, Idle "
                   "Duration: %4s")
               .arg(full_name, task.value("name").toString(), slack_id.isValid() ? text_form(slack_id) : "Not provided")
               .arg(idle_seconds));
    try {
        const QVariantMap result =
            api_client->send_slack_notification(id, full_name, task.value("id"), task.value("project_id"),
                                                task.value("name"), task.value("project_name"), slack_id, idle_seconds);
        if (result.value("success").toBool())
            report(LogLevel::Info, "TimeTracker: Slack notification sent successfully");
        else
            report(LogLevel::Error,
                   "TimeTracker: Failed to send Slack notification: " + result.value("error").toString());
    } catch (const std::exception& e) {
        report(LogLevel::Error, QString("TimeTracker: Error sending Slack notification: %1").arg(e.what()));
    }
}

}  // namespace zm
