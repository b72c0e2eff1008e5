#include "core/tracking_core.h"

#include "database/db_manager.h"
#include "monitoring/activity_monitor.h"
#include "monitoring/screenshot_capture.h"
#include "sync/api_client.h"
#include "sync/sync_manager.h"
#include "utils/clock.h"
#include "utils/console.h"
#include "utils/logger.h"
#include "utils/text_form.h"

#include <QStringList>

#include <pthread.h>
#include <stdexcept>
#include <thread>

namespace zm {

namespace {
constexpr double SLEEP_GAP_SECONDS = 45.0;
constexpr int FINAL_INTERVAL_MINIMUM = 30;
constexpr std::chrono::milliseconds STOP_WAIT{500};

void info(const QString& text) { report(LogLevel::Info, text); }
void warning(const QString& text) { report(LogLevel::Warning, text); }
void error(const QString& text) { report(LogLevel::Error, text); }

// A profile value that is absent or present without a value takes the default.
QVariant profile_value(const QVariantMap& profile, const QString& key) {
    const QVariant value = profile.value(key);
    return value.isNull() ? QVariant() : value;
}
}  // namespace

// ---- StopEvent, TrackingSession ----------------------------------------------------------

void StopEvent::set() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _set = true;
    }
    _cv.notify_all();
}

bool StopEvent::is_set() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _set;
}

bool StopEvent::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, timeout, [this] { return _set; });
}

void TrackingSession::mark_worker_started() {
    std::lock_guard<std::mutex> lock(_mutex);
    _has_worker = true;
}

void TrackingSession::mark_worker_done() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _done = true;
    }
    _cv.notify_all();
}

bool TrackingSession::has_worker() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _has_worker;
}

bool TrackingSession::wait_worker(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, timeout, [this] { return !_has_worker || _done; });
}

// ---- TrackingCore ------------------------------------------------------------------------

TrackingCore::TrackingCore(TimeTracker* owner, APIClient* api_client_, std::shared_ptr<DatabaseManager> db_,
                           TrackerParts parts)
    : api_client(api_client_),
      db(std::move(db_)),
      activity_monitor(std::move(parts.activity_monitor)),
      screenshot_capture(std::move(parts.screenshot_capture)),
      sync_manager(std::move(parts.sync_manager)),
      clock(std::move(parts.clock)),
      random_bytes(std::move(parts.random_bytes)),
      platform(parts.platform),
      pass_period(parts.pass_period),
      _owner(owner) {}

void TrackingCore::detach_owner() {
    {
        std::lock_guard<std::recursive_mutex> lock(_emit_mutex);
        _owner = nullptr;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    is_tracking = false;
    if (session) session->stop_event.set();
}

void TrackingCore::emit_with_owner(const std::function<void(TimeTracker&)>& f) {
    std::lock_guard<std::recursive_mutex> lock(_emit_mutex);
    if (_owner) f(*_owner);
}

TrackingCore::Counters TrackingCore::counters() const {
    return {total_seconds,      capture_interval,   last_interval_time,
            screenshot_counter, idle_warning_count, idle_timelog_count};
}

TrackingCore::SessionView TrackingCore::session_view() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return {current_task,
            start_time,
            desktop_token,
            current_day,
            session_notice,
            screenshots_active,
            idle_detection_enabled,
            idle_detection_duration,
            idle_force_stop_timeout,
            idle_limit};
}

QString TrackingCore::new_desktop_token() const {
    const QByteArray bytes = random_bytes(16);
    if (bytes.size() != 16) throw std::runtime_error("the secure random source gave no desktop token");
    return hex_token(bytes);
}

QString TrackingCore::today() const { return clock->local_date().toString("yyyy-MM-dd"); }

void TrackingCore::set_user_data(const QVariantMap& profile) {
    const QVariant id = profile_value(profile, "id");
    const QVariant email = profile_value(profile, "email");
    const QVariant name = profile_value(profile, "full_name");
    const QVariant idle = profile_value(profile, "idle_detection");
    const QVariant duration = profile_value(profile, "idle_detection_duration");
    const QVariant timeout = profile_value(profile, "idle_force_stop_timeout");
    const QVariant limit = profile_value(profile, "idle_limit");
    const QVariant shots = profile_value(profile, "screenshots_active");
    const QVariant slack = profile_value(profile, "slack_id");
    bool enabled;
    int d, t, l;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        user_data = profile;
        user_id = id;
        user_email = email.isValid() ? email.toString() : "N/A";
        user_full_name = name.isValid() ? name.toString() : "N/A";
        idle_detection_enabled = idle.isValid() && idle.toBool();
        idle_detection_duration = duration.isValid() ? duration.toInt() : 1;
        idle_force_stop_timeout = timeout.isValid() ? timeout.toInt() : 1;
        idle_limit = limit.isValid() ? limit.toInt() : 3;
        screenshots_active = shots.isValid() && shots.toBool();
        enabled = idle_detection_enabled;
        d = idle_detection_duration;
        t = idle_force_stop_timeout;
        l = idle_limit;
    }
    sync_manager->set_current_user(id);
    print_line(QString("TimeTracker: User data set - ID: %1, Email: %2, Name: %3, Slack ID: %4")
                   .arg(text_form(id), email.isValid() ? email.toString() : "N/A",
                        name.isValid() ? name.toString() : "N/A", slack.isValid() ? text_form(slack) : "Not provided"));
    print_line(QString("TimeTracker: Idle detection - Enabled: %1, Duration: %2x, Timeout: %3x, Limit: %4")
                   .arg(text_form(enabled))
                   .arg(d)
                   .arg(t)
                   .arg(l));
}

// ---- start ---------------------------------------------------------------------------------

void TrackingCore::start_tracking(int task_id, const QVariantMap& task_data, int capture_interval_seconds,
                                  SessionClockRef ui_timer_ref) {
    if (is_tracking) throw std::runtime_error("TimeTracker is already running");

    QVariantMap task = task_data;
    if (task.isEmpty() && db) {
        // task_id is the service's id; the cached row knows it as its external id.
        const QVariant stored = db->get_task_by_external_id(task_id);
        if (stored.canConvert<QVariantMap>() && !stored.toMap().isEmpty()) {
            task = stored.toMap();
            task["id"] = task_id;
            bool numeric = false;
            const qlonglong project_id = task.value("project_external_id").toString().toLongLong(&numeric);
            task["project_id"] = numeric ? QVariant(project_id) : QVariant();
        }
    }
    if (task.isEmpty()) throw std::runtime_error("Task not found");

    // A capture never holds the loop past half its interval waiting for the desktop's answer.
    screenshot_capture->set_time_limit(
        std::max(1.0, std::min(PortalScreenGrabber::DEFAULT_TIMEOUT_SECONDS, capture_interval_seconds / 2.0)));

    auto session = std::make_shared<TrackingSession>();
    session->task_id = task.value("id").isNull() ? QVariant(task_id) : task.value("id");
    session->ui_timer_ref = std::move(ui_timer_ref);
    const QString token = new_desktop_token();
    const QString day = today();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        session->generation = ++_generation;
        this->session = session;
        is_tracking = true;
        current_task = task;
        start_time = clock->now_utc_micros();
        total_seconds = 0;
        capture_interval = capture_interval_seconds;
        last_system_time.reset();
        last_suspended.reset();
        last_interval_time = 0;
        creating_interval = false;
        current_day = day;
        desktop_token = token;
        idle_warning_count = 0;
        idle_timelog_count = 0;
    }
    print_line(QString("TimeTracker: Generated desktop token: %1 for day: %2").arg(token, day));
    print_line(QString("TimeTracker: Reset idle detection - Warning count: %1, Timelog count: %2").arg(0).arg(0));

    try {
        bool monitor_started = false;
        QString refusal;
        {
            std::lock_guard<std::mutex> lock(_monitor_mutex);
            // The monitor says why it refused only in its status; the refusal is emitted on this
            // thread, inside start_monitoring.
            const QString failed = "Failed to start monitoring: ";
            const QMetaObject::Connection link = QObject::connect(
                activity_monitor.get(), &ActivityMonitor::status_changed, [&refusal, failed](const QString& status) {
                    if (status.startsWith(failed)) refusal = status.mid(failed.size());
                });
            try {
                monitor_started = activity_monitor->start_monitoring();
            } catch (...) {
                QObject::disconnect(link);
                throw;
            }
            QObject::disconnect(link);
        }
        const QString notice = _start_notice(monitor_started, refusal);
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (this->session == session) {
                activity_measured = monitor_started;
                session_notice = notice;
            }
        }
        if (monitor_started) {
            print_line("TimeTracker: Activity monitor started successfully");
            info("TimeTracker: Subprocess monitoring started successfully");
        } else {
            warning("TimeTracker: Activity monitor did not start: " +
                    (refusal.isEmpty() ? "no reason given" : refusal));
        }
        if (!notice.isEmpty()) warning("TimeTracker: " + notice);
        // The ping may show an update dialog; its event loop can run a stop (or even a new
        // start) of this engine before the ping returns.
        if (api_client) api_client->version_ping();
    } catch (const std::exception& e) {
        error(QString("TimeTracker: Failed to start monitoring: %1").arg(e.what()));
        std::lock_guard<std::mutex> lock(_mutex);
        if (this->session == session) {
            is_tracking = false;
            session->stop_event.set();
        }
        throw;
    }

    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!owns(session)) {
            print_line("TimeTracker: Session was stopped while starting, timer loop not started");
            return;
        }
        session->mark_worker_started();
    }
    ++live_workers;
    std::thread worker([core = shared_from_this(), session] {
        core->_timer_loop(session);
        --core->live_workers;
    });
    worker.detach();  // a background thread: it never keeps the process alive, nor is joined

    sync_manager->set_tracking_active(true);
    sync_manager->start_sync();
    const QVariantMap started_task = task;
    emit_with_owner([&](TimeTracker& owner) { emit owner.started(task_id, started_task); });
    info(QString("TimeTracker: Started tracking task '%1'").arg(task.value("name").toString()));
}

QString TrackingCore::_start_notice(bool monitor_started, const QString& refusal) const {
    bool shots = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        shots = screenshots_active;
    }
    const QString no_pictures = shots ? screenshot_capture->unavailable_reason() : QString();
    QStringList missing;
    if (!no_pictures.isEmpty())
        missing << QString("screenshots cannot be taken (%1), so intervals are saved without them").arg(no_pictures);
    if (!monitor_started)
        missing << QString(
                       "mouse and keyboard activity cannot be measured (%1), so there are no idle warnings or "
                       "idle stops")
                       .arg(refusal.isEmpty() ? "the activity monitor did not start" : refusal);
    if (missing.isEmpty()) return {};
    return "On this desktop " + missing.join("; and ") + ". Your time is still tracked.";
}

// ---- stop ----------------------------------------------------------------------------------

void TrackingCore::stop_tracking() {
    if (!is_tracking) {
        info("TimeTracker: Not currently tracking, nothing to stop");
        return;
    }
    std::shared_ptr<TrackingSession> current;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        current = session;
    }
    // The worker may be held in a cut (upload) and behind on the count: the stop reads the
    // elapsed-seconds source itself.
    const int seconds =
        current && current->ui_timer_ref ? current->ui_timer_ref->current_time.load() : total_seconds.load();
    info(QString("TimeTracker: Stopping tracking... (total_seconds: %1)").arg(seconds));
    {
        std::lock_guard<std::mutex> lock(_mutex);
        is_tracking = false;
        if (current) current->stop_event.set();
        total_seconds = seconds;
    }
    info("TimeTracker: Set stop event and is_tracking=False");

    try {
        // The listener is taken off the monitor under the lock (a start after it begins a new
        // run); waiting for it to end (up to 5 s) happens outside, so no start waits behind it.
        std::function<void()> finish_stop;
        {
            std::lock_guard<std::mutex> lock(_monitor_mutex);
            finish_stop = activity_monitor->detach_run();
        }
        finish_stop();
    } catch (const std::exception& e) {
        error(QString("TimeTracker: Error stopping activity monitor: %1").arg(e.what()));
    }
    info("TimeTracker: Stopped activity monitor");

    // A regular cut waiting for the desktop's screenshot (the portal of a Wayland session) ends
    // now rather than at its time limit.
    screenshot_capture->cancel_waits();
    if (current && current->has_worker()) {
        info("TimeTracker: Waiting for timer thread to finish...");
        current->wait_worker(STOP_WAIT);
        info("TimeTracker: Timer thread finished");
    }

    {
        // Decided under the claim lock: a regular cut still running has either claimed its span
        // already (and the final one starts where it ends) or will skip.
        std::unique_lock<std::mutex> claim(_claim_mutex);
        const int total = total_seconds;
        const int since = total - last_interval_time;
        if (total > 0) {
            if (since < FINAL_INTERVAL_MINIMUM) {
                claim.unlock();
                info(QString(
                         "TimeTracker: Skipping final interval - only %1s since last interval (less than 30s minimum)")
                         .arg(since));
                info(QString("TimeTracker: Not adding %1s to task total time").arg(since));
            } else {
                info(QString("TimeTracker: Capturing final interval with %1s (time since last interval: %2s)")
                         .arg(total)
                         .arg(since));
                try {
                    _capture_interval(current, true, &claim);
                } catch (const std::exception& e) {
                    error(QString("TimeTracker: Error capturing final interval, but continuing with stop: %1")
                              .arg(e.what()));
                }
            }
        } else {
            claim.unlock();
            info("TimeTracker: No time tracked, skipping final interval capture");
        }
    }

    try {
        sync_manager->force_sync();
    } catch (const std::exception& e) {
        error(QString("TimeTracker: Error during final sync, but continuing with stop: %1").arg(e.what()));
    }
    try {
        sync_manager->stop_sync();
        sync_manager->set_tracking_active(false);
    } catch (const std::exception& e) {
        error(QString("TimeTracker: Error stopping sync manager, but continuing: %1").arg(e.what()));
    }

    QVariant task_id;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        task_id = current ? current->task_id : QVariant();
        current_task.reset();
        start_time.reset();
        total_seconds = 0;
    }
    info(QString("TimeTracker: Emitting stopped signal for task_id: %1").arg(text_form(task_id)));
    emit_with_owner([&](TimeTracker& owner) { emit owner.stopped(task_id.toInt()); });
    info("TimeTracker: Stopped tracking");
}

void TrackingCore::_tell_sync_session_ended(const std::shared_ptr<TrackingSession>& ended) {
    sync_manager->set_tracking_active(false);
    // A start that slipped in meanwhile has its own session: it stays marked as tracking.
    bool newer = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        newer = session && session != ended && is_tracking;
    }
    if (newer) sync_manager->set_tracking_active(true);
}

// ---- the timer loop ------------------------------------------------------------------------

void TrackingCore::_timer_loop(std::shared_ptr<TrackingSession> session) {
    const QString name = QString("TimeTracker-%1").arg(session->generation);
    pthread_setname_np(pthread_self(), name.left(15).toLatin1().constData());
    try {
        print_line(QString("TimeTracker: Timer loop started (thread: %1)").arg(name));
        app_logger().info("TimeTracker: Timer loop started");
        while (!session->stop_event.is_set() && is_tracking) {
            if (session->stop_event.wait_for(pass_period)) break;

            if (_detect_sleep(session)) {
                warning("TimeTracker: Sleep detected, emitting stop signal");
                bool stopped_here = false;
                {
                    std::lock_guard<std::mutex> lock(_mutex);
                    if (owns(session)) {
                        is_tracking = false;
                        session->stop_event.set();
                        stopped_here = true;
                    }
                }
                if (stopped_here) {
                    _tell_sync_session_ended(session);
                    const int id = session->task_id.toInt();
                    emit_with_owner([&](TimeTracker& owner) { emit owner.stopped(id); });
                }
                break;
            }

            int total = 0;
            bool fallback = false;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                if (!owns(session) || !is_tracking) {
                    total = -1;
                } else if (session->ui_timer_ref) {
                    total = session->ui_timer_ref->current_time.load();
                    total_seconds = total;
                } else {
                    total = total_seconds + 1;
                    total_seconds = total;
                    fallback = true;
                }
            }
            if (total < 0) {
                info("TimeTracker: Timer loop - tracking stopped, breaking");
                break;
            }
            if (fallback) print_line(QString("TimeTracker: Fallback increment to: %1s").arg(total));
            emit_with_owner([&](TimeTracker& owner) {
                if (!session->stop_event.is_set()) emit owner.tick(total);
            });

            const int since = total - last_interval_time;
            const int interval = capture_interval;
            if (since >= interval) {
                QString start_text;
                {
                    std::lock_guard<std::mutex> lock(_mutex);
                    start_text = start_time ? iso_utc(*start_time) : "None";
                }
                print_line(QString("TimeTracker: Timer loop - Capturing regular interval at %1s (time since last: %2s, "
                                   "capture_interval: %3)")
                               .arg(total)
                               .arg(since)
                               .arg(interval));
                app_logger().info("TimeTracker: DEBUG - Current start_time: " + start_text);
                app_logger().info("TimeTracker: DEBUG - Current time: " + iso_utc(clock->now_utc_micros()));
                app_logger().info(QString("TimeTracker: Timer loop - Capturing regular interval at %1s").arg(total));
                _capture_interval(session, false);
            }
        }
        info("TimeTracker: Timer loop ended");
    } catch (const std::exception& e) {
        error(QString("TimeTracker: Timer loop error: %1").arg(e.what()));
    }
    session->mark_worker_done();
}

bool TrackingCore::_detect_sleep(const std::shared_ptr<TrackingSession>& session) {
    double gap = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!owns(session) || creating_interval) return false;
        const double now = clock->wall_seconds();
        const double suspended = clock->suspended_seconds();
        if (!last_system_time) {
            last_system_time = now;
            last_suspended = suspended;
            return false;
        }
        const double wall_gap = now - *last_system_time;
        // Time the machine spent suspended counts as sleep too, also when it fell inside a cut
        // (the cut resets the wall reference, not this one).
        const double suspend_gap = last_suspended ? suspended - *last_suspended : 0.0;
        if (wall_gap <= SLEEP_GAP_SECONDS && suspend_gap <= SLEEP_GAP_SECONDS) {
            last_system_time = now;
            last_suspended = suspended;
            return false;
        }
        gap = std::max(wall_gap, suspend_gap);
    }
    warning(QString("TimeTracker: Sleep detected! Time gap: %1 seconds").arg(fixed(gap, 2)));
    return true;
}

}  // namespace zm
