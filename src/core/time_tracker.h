// The tracking engine: one session at a time for one task, a timer loop on a worker thread that
// watches for sleep and cuts an interval every capture_interval seconds, the final interval at
// stop, and the idle rules. Reports only through its signals.
#pragma once

#include "core/session_clock.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>

namespace zm {

class APIClient;
class ActivityMonitor;
class Clock;
class DatabaseManager;
class ScreenshotCapture;
class SyncManager;
class TrackingCore;

// What the engine is built on besides the client and the store. Every empty member takes the
// real one: the platform's monitor, a ScreenshotCapture, a SyncManager on the store and the
// client, the system clock, OpenSSL's RAND_bytes, platform_name() and a one-second pass.
struct TrackerParts {
    std::shared_ptr<ActivityMonitor> activity_monitor;
    std::shared_ptr<ScreenshotCapture> screenshot_capture;
    std::shared_ptr<SyncManager> sync_manager;
    std::shared_ptr<const Clock> clock;
    std::function<QByteArray(int)> random_bytes;
    QString platform;
    std::chrono::milliseconds pass_period{0};
};

class TimeTracker : public QObject {
    Q_OBJECT
public:
    explicit TimeTracker(APIClient* api_client = nullptr, DatabaseManager* db_manager = nullptr,
                         TrackerParts parts = {}, QObject* parent = nullptr);
    ~TimeTracker() override;

    void set_user_data(const QVariantMap& user_data);
    void initialize(const QString& screenshots_folder);
    // Throws std::runtime_error "TimeTracker is already running" / "Task not found", or the
    // failure of starting the monitor.
    void start_tracking(int task_id, const QVariantMap& task_data = {}, int capture_interval_seconds = 60,
                        SessionClockRef ui_timer_ref = nullptr);
    void stop_tracking();
    void cleanup();
    QVariantMap get_current_status();
    bool is_tracking_active() const;
    // Timer loops still running, including those of sessions that have ended (a cut finishing
    // an upload); the controller waits for them before it releases the store and the client.
    int workers_running() const;

    // Read-only views of the session for the window and for tests.
    int total_seconds() const;
    int capture_interval() const;
    int last_interval_time() const;
    QString desktop_token() const;
    QString current_day() const;
    int screenshot_counter() const;
    int idle_warning_count() const;
    int idle_timelog_count() const;
    QVariantMap idle_settings() const;
    QVariant current_task() const;
    // What the current session cannot record on this desktop (screenshots, activity), in plain
    // words for the user; empty when it records everything.
    QString session_notice() const;

    ActivityMonitor* activity_monitor() const;
    SyncManager* sync_manager() const;
    DatabaseManager* db() const;

signals:
    void tick(int total_seconds);
    void started(int task_id, const QVariantMap& task);
    void stopped(int task_id);
    void interval_captured(const QVariantMap& interval);
    void idle_warning_triggered(int idle_seconds, const QVariantMap& task);

private:
    // Handlers of the collaborators' signals (main thread).
    void _on_monitor_status_changed(const QString& status);
    void _on_sync_status_changed(const QString& status);
    void _on_sync_completed(bool success, const QString& message);
    // current_session: the refused interval belongs to the session tracking now.
    void _on_api_error(const QString& message, bool current_session = true);
    void _on_activity_detected(const QVariantMap& event);

    std::shared_ptr<TrackingCore> _core;
    QString _last_sync_status;
};

}  // namespace zm
