// The engine's state and work, shared by the GUI thread and the session workers. A worker holds
// the core and its own session by shared_ptr, so it may finish after the TimeTracker is gone;
// a worker whose session is no longer the current one touches no shared field and emits nothing
// but the interval it had already claimed.
#pragma once

#include "core/interval_time.h"
#include "core/session_clock.h"
#include "core/time_tracker.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zm {

// Set once to ask a timer loop to end; every wait on it is bounded.
class StopEvent {
public:
    void set();
    bool is_set() const;
    // True when the event is set before the time runs out.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _cv;
    bool _set = false;
};

// One tracking session: its stop event, its elapsed-seconds source and its worker's end.
struct TrackingSession {
    std::uint64_t generation = 0;
    QVariant task_id;
    SessionClockRef ui_timer_ref;
    StopEvent stop_event;

    void mark_worker_started();
    void mark_worker_done();
    bool has_worker() const;
    // True when the worker has ended (or never ran) within the time.
    bool wait_worker(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _cv;
    bool _has_worker = false;
    bool _done = false;
};

class TrackingCore : public std::enable_shared_from_this<TrackingCore> {
public:
    TrackingCore(TimeTracker* owner, APIClient* api_client, std::shared_ptr<DatabaseManager> db, TrackerParts parts);

    // Called by the owner's destructor: nothing is emitted afterwards, and a session still
    // running is ended without a final interval (its loop ends at its next pass).
    void detach_owner();

    void set_user_data(const QVariantMap& user_data);
    void start_tracking(int task_id, const QVariantMap& task_data, int capture_interval_seconds,
                        SessionClockRef ui_timer_ref);
    void stop_tracking();

    // ---- what the owner reads (any thread) ----
    ActivityMonitor& monitor() const { return *activity_monitor; }
    ScreenshotCapture& screenshots() const { return *screenshot_capture; }
    SyncManager& sync() const { return *sync_manager; }
    DatabaseManager& store() const { return *db; }
    bool tracking() const { return is_tracking; }
    // Timer loops still running, of any session.
    int workers_running() const { return live_workers; }

    struct Counters {
        int total_seconds = 0;
        int capture_interval = 0;
        int last_interval_time = 0;
        int screenshot_counter = 0;
        int idle_warning_count = 0;
        int idle_timelog_count = 0;
    };
    Counters counters() const;

    // The session's fields, copied together under the state lock.
    struct SessionView {
        std::optional<QVariantMap> current_task;
        std::optional<Micros> start_time;
        QString desktop_token;
        QString current_day;
        QString session_notice;
        bool screenshots_active = false;
        bool idle_detection_enabled = false;
        int idle_detection_duration = 0;
        int idle_force_stop_timeout = 0;
        int idle_limit = 0;
    };
    SessionView session_view() const;

private:
    void _timer_loop(std::shared_ptr<TrackingSession> session);
    bool _detect_sleep(const std::shared_ptr<TrackingSession>& session);
    // held_claim: the claim lock already taken by a final cut's caller, or none.
    void _capture_interval(const std::shared_ptr<TrackingSession>& session, bool is_final,
                           std::unique_lock<std::mutex>* held_claim = nullptr);
    void _check_idle_detection(const std::shared_ptr<TrackingSession>& session, const QVariantMap& activity,
                               const QVariantMap& task);
    void _on_idle_warning(int idle_seconds, const QVariantMap& task);

    // ---- collaborators ----
    APIClient* const api_client;
    const std::shared_ptr<DatabaseManager> db;
    const std::shared_ptr<ActivityMonitor> activity_monitor;
    const std::shared_ptr<ScreenshotCapture> screenshot_capture;
    const std::shared_ptr<SyncManager> sync_manager;
    const std::shared_ptr<const Clock> clock;
    const std::function<QByteArray(int)> random_bytes;
    const QString platform;
    const std::chrono::milliseconds pass_period;

    // ---- flags and counters ----
    std::atomic<bool> is_tracking{false};
    std::atomic<int> live_workers{0};  // timer loops still running, of any session
    std::atomic<bool> creating_interval{false};
    std::atomic<int> total_seconds{0};
    std::atomic<int> capture_interval{300};
    std::atomic<int> last_interval_time{0};
    std::atomic<int> screenshot_counter{0};
    std::atomic<int> idle_warning_count{0};
    std::atomic<int> idle_timelog_count{0};

    // ---- fields under _mutex ----
    mutable std::mutex _mutex;
    std::shared_ptr<TrackingSession> session;
    std::optional<QVariantMap> current_task;
    std::optional<Micros> start_time;
    std::optional<double> last_system_time;
    std::optional<double> last_suspended;
    QString desktop_token;
    QString current_day;
    QVariant user_id;
    QString user_email = "N/A";
    QString user_full_name = "N/A";
    std::optional<QVariantMap> user_data;
    bool screenshots_active = false;
    bool idle_detection_enabled = false;
    int idle_detection_duration = 0;
    int idle_force_stop_timeout = 0;
    int idle_limit = 0;
    // False for a session whose activity monitor refused to start: its intervals carry no
    // measured activity, so they are never judged idle.
    bool activity_measured = true;
    // What this session cannot record on this desktop, in plain words; empty when nothing.
    QString session_notice;

    // The current session, unstopped.
    bool owns(const std::shared_ptr<TrackingSession>& s) const { return session == s && !s->stop_event.is_set(); }
    QString new_desktop_token() const;
    QString today() const;

    // Runs f with the owner when it still exists (from any thread).
    void emit_with_owner(const std::function<void(TimeTracker&)>& f);

    struct Claim;
    std::optional<Claim> _claim_interval(const std::shared_ptr<TrackingSession>& session, bool is_final,
                                         std::unique_lock<std::mutex>& claim_lock, bool& current);
    void _force_stop(const std::shared_ptr<TrackingSession>& session);
    QString _start_notice(bool monitor_started, const QString& refusal) const;
    // A session that ended by itself (sleep, idle): the sync manager no longer counts it as tracking.
    void _tell_sync_session_ended(const std::shared_ptr<TrackingSession>& ended);
    static void _log_interval_creation(const QString& type, const QVariant& task_id, qint64 duration,
                                       const QVariantMap& activity, const QVariant& screenshot_info,
                                       const QVariantMap& sync_result, const QString& start_at, const QString& end_at);

    // Serialises the claim of an interval's span (regular against final); held across the
    // activity sample, never across a screenshot, a save or an upload.
    std::mutex _claim_mutex;
    // Orders starting the monitor and taking its listener off (the first step of a stop) with the
    // session change that goes with it; never held while a listener is waited for.
    std::mutex _monitor_mutex;
    std::recursive_mutex _emit_mutex;
    TimeTracker* _owner;
    std::uint64_t _generation = 0;
};

}  // namespace zm
