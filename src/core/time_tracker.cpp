#include "core/time_tracker.h"

#include "core/tracking_core.h"
#include "database/db_manager.h"
#include "monitoring/activity_monitor.h"
#include "monitoring/display_session.h"
#include "monitoring/screenshot_capture.h"
#include "sync/api_client.h"
#include "sync/sync_manager.h"
#include "utils/clock.h"
#include "utils/console.h"
#include "utils/platform.h"

#include <QPointer>
#include <QThread>

#include <openssl/rand.h>

namespace zm {

namespace {
void info(const QString& text) { report(LogLevel::Info, text); }
void error(const QString& text) { report(LogLevel::Error, text); }

// A QObject shared with a worker that may outlive its owner: whoever lets go of it last, it is
// deleted on its own thread.
template <typename T>
std::shared_ptr<T> shared_qobject(T* object) {
    return std::shared_ptr<T>(object, [](T* o) {
        if (o->thread() == QThread::currentThread()) delete o;
        else o->deleteLater();
    });
}

QByteArray secure_random_bytes(int count) {
    QByteArray bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1)
        throw std::runtime_error("RAND_bytes failed");
    return bytes;
}

TrackerParts with_defaults(TrackerParts parts, const std::shared_ptr<DatabaseManager>& db, APIClient* api_client) {
    if (parts.platform.isEmpty()) parts.platform = platform_name();
    if (!parts.activity_monitor)
        parts.activity_monitor = shared_qobject(create_activity_monitor(parts.platform).release());
    if (!parts.screenshot_capture) parts.screenshot_capture = shared_qobject(new ScreenshotCapture());
    if (!parts.sync_manager) parts.sync_manager = shared_qobject(new SyncManager(db.get(), api_client));
    if (!parts.clock) parts.clock = system_clock();
    if (!parts.random_bytes) parts.random_bytes = secure_random_bytes;
    if (parts.pass_period.count() <= 0) parts.pass_period = std::chrono::milliseconds(1000);
    return parts;
}

std::shared_ptr<DatabaseManager> store_for(DatabaseManager* given) {
    if (given) return std::shared_ptr<DatabaseManager>(given, [](DatabaseManager*) {});  // the caller's
    return shared_qobject(new DatabaseManager());
}
}  // namespace

TimeTracker::TimeTracker(APIClient* api_client, DatabaseManager* db_manager, TrackerParts parts, QObject* parent)
    : QObject(parent) {
    std::shared_ptr<DatabaseManager> db = store_for(db_manager);
    parts = with_defaults(std::move(parts), db, api_client);
    // What screenshots and activity can use on this desktop, said once when the engine is made.
    if (parts.platform != "Darwin" && parts.platform != "Windows") info(display_session().summary());
    _core = std::make_shared<TrackingCore>(this, api_client, db, std::move(parts));

    ActivityMonitor* monitor = &_core->monitor();
    connect(monitor, &ActivityMonitor::status_changed, this, &TimeTracker::_on_monitor_status_changed);
    connect(monitor, &ActivityMonitor::activity_detected, this, &TimeTracker::_on_activity_detected);
    SyncManager* sync = &_core->sync();
    connect(sync, &SyncManager::sync_status_changed, this, &TimeTracker::_on_sync_status_changed);
    connect(sync, &SyncManager::sync_completed, this, &TimeTracker::_on_sync_completed);
    // Only a refusal of this session's own interval ends it; one of an earlier session's says
    // nothing about the time being tracked now.
    connect(sync, &SyncManager::api_error_for_session, this, &TimeTracker::_on_api_error);
}

TimeTracker::~TimeTracker() {
    disconnect(&_core->monitor(), nullptr, this, nullptr);
    disconnect(&_core->sync(), nullptr, this, nullptr);
    _core->detach_owner();
}

void TimeTracker::set_user_data(const QVariantMap& user_data) { _core->set_user_data(user_data); }

void TimeTracker::initialize(const QString& screenshots_folder) {
    _core->screenshots().initialize(screenshots_folder);
    _core->store().initialize();
    info("TimeTracker: Sync manager ready for offline-first interval storage");
}

void TimeTracker::start_tracking(int task_id, const QVariantMap& task_data, int capture_interval_seconds,
                                 SessionClockRef ui_timer_ref) {
    _core->start_tracking(task_id, task_data, capture_interval_seconds, std::move(ui_timer_ref));
}

void TimeTracker::stop_tracking() { _core->stop_tracking(); }

int TimeTracker::workers_running() const { return _core->workers_running(); }

void TimeTracker::cleanup() {
    try {
        info("TimeTracker: Cleaning up all resources...");
        if (_core->tracking()) stop_tracking();
        _core->monitor().stop_monitoring();
        info("TimeTracker: Activity monitor cleaned up");
        info("TimeTracker: All resources cleaned up");
    } catch (const std::exception& e) {
        error(QString("TimeTracker: Error during cleanup: %1").arg(e.what()));
    }
}

QVariantMap TimeTracker::get_current_status() {
    const TrackingCore::SessionView view = _core->session_view();
    const QVariant task = view.current_task ? QVariant(*view.current_task) : QVariant();
    const QVariant start = view.start_time ? QVariant(iso_utc(*view.start_time)) : QVariant();
    const bool tracking = _core->tracking();
    return {{"is_tracking", tracking},
            {"current_task", task},
            {"total_seconds", _core->counters().total_seconds},
            {"start_time", start},
            {"activity_data", tracking ? QVariant(_core->monitor().get_app_usage()) : QVariant()},
            {"sync_status", _core->sync().get_sync_status()}};
}

bool TimeTracker::is_tracking_active() const { return _core->tracking(); }
int TimeTracker::total_seconds() const { return _core->counters().total_seconds; }
int TimeTracker::capture_interval() const { return _core->counters().capture_interval; }
int TimeTracker::last_interval_time() const { return _core->counters().last_interval_time; }
int TimeTracker::screenshot_counter() const { return _core->counters().screenshot_counter; }
int TimeTracker::idle_warning_count() const { return _core->counters().idle_warning_count; }
int TimeTracker::idle_timelog_count() const { return _core->counters().idle_timelog_count; }
QString TimeTracker::desktop_token() const { return _core->session_view().desktop_token; }
QString TimeTracker::current_day() const { return _core->session_view().current_day; }

QVariantMap TimeTracker::idle_settings() const {
    const TrackingCore::SessionView view = _core->session_view();
    return {{"idle_detection_enabled", view.idle_detection_enabled},
            {"idle_detection_duration", view.idle_detection_duration},
            {"idle_force_stop_timeout", view.idle_force_stop_timeout},
            {"idle_limit", view.idle_limit},
            {"screenshots_active", view.screenshots_active}};
}

QVariant TimeTracker::current_task() const {
    const TrackingCore::SessionView view = _core->session_view();
    return view.current_task ? QVariant(*view.current_task) : QVariant();
}

QString TimeTracker::session_notice() const { return _core->session_view().session_notice; }

ActivityMonitor* TimeTracker::activity_monitor() const { return &_core->monitor(); }
SyncManager* TimeTracker::sync_manager() const { return &_core->sync(); }
DatabaseManager* TimeTracker::db() const { return &_core->store(); }

// ---- handlers of the collaborators' signals --------------------------------------------------

void TimeTracker::_on_monitor_status_changed(const QString& status) {
    const QString lower = status.toLower();
    if (lower.contains("started") || lower.contains("stopped")) info("TimeTracker: Activity monitor " + status);
    else if (status.startsWith("Failed to start monitoring") || status.startsWith("Listener thread error") ||
             status.startsWith("Error stopping monitoring"))
        report(LogLevel::Warning, "TimeTracker: Activity monitor " + status);
}

void TimeTracker::_on_sync_status_changed(const QString& status) {
    if (!_last_sync_status.isNull() && _last_sync_status != status)
        info("TimeTracker: Sync status changed to " + status);
    _last_sync_status = status;
}

void TimeTracker::_on_sync_completed(bool success, const QString& message) {
    if (!success) error("TimeTracker: Sync failed - " + message);
}

void TimeTracker::_on_api_error(const QString& message, bool current_session) {
    error("TimeTracker: API error received - " + message);
    try {
        if (current_session && _core->tracking()) stop_tracking();
    } catch (const std::exception& e) {
        error(QString("TimeTracker: Error handling API error: %1").arg(e.what()));
    }
}

void TimeTracker::_on_activity_detected(const QVariantMap&) {}

}  // namespace zm
