#include "monitoring/activity_monitor_macos.h"

#include "utils/console.h"

#include <QStringList>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <optional>
#include <thread>

namespace zm {

namespace {
// Applications whose running process counts as a sign of typing.
const QStringList TYPING_APPS = {"textedit", "safari", "chrome",   "firefox", "terminal", "code", "xcode",
                                 "notes",    "mail",   "messages", "slack",   "discord",  "teams"};
constexpr double CLICK_CHECK_SECONDS = 3.0;
constexpr double POINTER_STEP_POINTS = 5.0;
constexpr double QUIET_FROM_SECONDS = 30.0;
constexpr double QUIET_UNTIL_SECONDS = 300.0;
constexpr double KEYBOARD_CHECK_SECONDS = 1.0;
constexpr double KEYBOARD_EXPIRY_SECONDS = 2.0;
constexpr double TAP_MOVE_SECONDS = 1.0;
}  // namespace

struct MacActivityMonitor::Run {
    std::atomic<bool> active{true};  // false once the run is over: its thread counts nothing more
    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stop_requested = false;
    bool done = false;

    void request_stop() {
        {
            std::lock_guard<std::mutex> lock(stop_mutex);
            stop_requested = true;
        }
        stop_cv.notify_all();
    }
    bool stopping() {
        std::lock_guard<std::mutex> lock(stop_mutex);
        return stop_requested;
    }
    // Waits up to the given time for a stop; true when one was asked for.
    bool wait_stop(double seconds) {
        std::unique_lock<std::mutex> lock(stop_mutex);
        return stop_cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop_requested; });
    }
    void finish() {
        {
            std::lock_guard<std::mutex> lock(stop_mutex);
            done = true;
        }
        stop_cv.notify_all();
    }
    bool wait_done(double seconds) {
        std::unique_lock<std::mutex> lock(stop_mutex);
        return stop_cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done; });
    }
};

struct MacActivityMonitor::Core {
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<SystemProbes> probes;

    mutable std::mutex mutex;  // guards the fields below
    ActivityCounts counts;
    double last_reset_time = 0.0;
    double last_activity_time = 0.0;
    double last_keyboard_check = 0.0;
    bool keyboard_activity_detected = false;
    std::optional<QPointF> last_pointer;
    std::optional<double> last_click_check;

    // Taken (before mutex, never inside it) while announcing; the owner is cleared when the
    // monitor goes away, and a run that is over announces nothing.
    std::mutex emit_mutex;
    MacActivityMonitor* owner = nullptr;

    static bool live(const Run* run) { return !run || run->active.load(); }

    void announce(const Run* run, const QVariantMap& event) {
        std::lock_guard<std::mutex> lock(emit_mutex);
        if (owner && live(run)) emit owner->activity_detected(event);
    }
    void status(const Run* run, const QString& text) {
        std::lock_guard<std::mutex> lock(emit_mutex);
        if (owner && live(run)) emit owner->status_changed(text);
    }
    void retire(Run* run) {
        std::lock_guard<std::mutex> emitting(emit_mutex);
        std::lock_guard<std::mutex> lock(mutex);
        run->active = false;
    }

    void reset() {
        const double now = clock->wall_seconds();
        std::lock_guard<std::mutex> lock(mutex);
        counts = ActivityCounts{};
        last_reset_time = now;
        last_activity_time = now;
        keyboard_activity_detected = false;
    }

    void on_tap_event(const Run* run, TapEventKind kind) {
        const double now = clock->wall_seconds();
        QVariantMap event{{"type", "activity"}, {"timestamp", now}};
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!live(run)) return;
            switch (kind) {
                case TapEventKind::LeftMouseDown:
                case TapEventKind::RightMouseDown:
                    ++counts.mouse_clicks;
                    last_activity_time = now;
                    event["activity_type"] = "mouse_click";
                    event["details"] = QVariantMap{{"button", kind == TapEventKind::LeftMouseDown ? "left" : "right"}};
                    break;
                case TapEventKind::KeyDown:
                    ++counts.key_presses;
                    last_activity_time = now;
                    event["activity_type"] = "key_press";
                    event["details"] = QVariantMap{{"key", "detected"}};
                    break;
                case TapEventKind::MouseMoved:
                    if (now - last_activity_time <= TAP_MOVE_SECONDS) return;
                    ++counts.mouse_moves;
                    last_activity_time = now;
                    event["activity_type"] = "mouse_move";
                    event["details"] = QVariantMap{{"x", 0}, {"y", 0}};
                    break;
            }
        }
        announce(run, event);
    }

    void click_check(const Run* run) {
        const double now = clock->wall_seconds();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!last_click_check) {
                last_click_check = now;
                return;
            }
            if (now - *last_click_check <= CLICK_CHECK_SECONDS || counts.mouse_moves < 1) return;
        }
        const auto app = probes->frontmost_application(0.3);
        if (!app || app->trimmed().isEmpty()) return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!live(run)) return;
            ++counts.mouse_clicks;
            last_click_check = now;
        }
        announce(run, {{"type", "activity"},
                       {"activity_type", "mouse_click"},
                       {"details", QVariantMap{{"button", "left"}}},
                       {"timestamp", now}});
    }

    void pointer_check(const Run* run) {
        const auto position = probes->pointer_position();
        if (!position) return;
        const double now = clock->wall_seconds();
        bool moved = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!live(run)) return;
            if (last_pointer && (std::fabs(position->x() - last_pointer->x()) > POINTER_STEP_POINTS ||
                                 std::fabs(position->y() - last_pointer->y()) > POINTER_STEP_POINTS)) {
                ++counts.mouse_moves;
                last_activity_time = now;
                moved = true;
            }
            last_pointer = position;
        }
        if (moved)
            announce(run, {{"type", "mouse_move"}, {"x", position->x()}, {"y", position->y()}, {"timestamp", now}});
    }

    void quiet_period_check(const Run* run) {
        const double now = clock->wall_seconds();
        std::lock_guard<std::mutex> lock(mutex);
        if (!live(run)) return;
        const double quiet = now - last_activity_time;
        if (quiet > QUIET_FROM_SECONDS && quiet < QUIET_UNTIL_SECONDS) ++counts.mouse_moves;
    }

    void user_check(const Run* run) {
        try {
            click_check(run);
        } catch (...) {}
        try {
            pointer_check(run);
        } catch (...) {}
        quiet_period_check(run);
    }

    bool typing_sign_seen() {
        try {
            const auto report = probes->hid_system_report(0.5);
            if (report && hid_idle_under_one_second(*report)) return true;
        } catch (...) {}
        try {
            for (const ProcessInfo& process : probes->processes()) {
                if (!process.running) continue;
                const QString name = process.name.toLower();
                for (const QString& app : TYPING_APPS)
                    if (name.contains(app)) return true;
            }
        } catch (...) {}
        try {
            const auto app = probes->frontmost_application(0.5);
            if (app && !app->isEmpty() && *app != "Unknown") return true;
        } catch (...) {}
        try {
            const auto load = probes->cpu_load_percent(0.1);
            if (load && *load > 10.0) return true;
        } catch (...) {}
        return false;
    }

    void keyboard_check(const Run* run) {
        {
            const double now = clock->wall_seconds();
            std::lock_guard<std::mutex> lock(mutex);
            if (now - last_keyboard_check < KEYBOARD_CHECK_SECONDS) return;
            last_keyboard_check = now;
        }
        const bool seen = typing_sign_seen();
        const double now = clock->wall_seconds();
        bool counted = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!live(run)) return;
            if (seen && !keyboard_activity_detected) {
                ++counts.key_presses;
                last_activity_time = now;
                keyboard_activity_detected = true;
                counted = true;
            }
            if (keyboard_activity_detected && now - last_activity_time > KEYBOARD_EXPIRY_SECONDS)
                keyboard_activity_detected = false;
        }
        if (counted)
            announce(run, {{"type", "key_press"}, {"detection_method", "system_activity"}, {"timestamp", now}});
    }

    void fallback_loop(Run* run) {
        try {
            while (!run->stopping()) {
                user_check(run);
                keyboard_check(run);
                run->wait_stop(FALLBACK_WAIT_SECONDS);
            }
        } catch (const std::exception& e) {
            status(run, QString("Monitor loop error: %1").arg(e.what()));
        }
    }

    void tap_loop(Run* run, EventTap& tap) {
        try {
            tap.attach();
            while (!run->stopping()) tap.run_for(TAP_RUN_SECONDS);
        } catch (const std::exception& e) {
            status(run, QString("Event monitoring error: %1").arg(e.what()));
            fallback_loop(run);
        }
        try {
            tap.disable();
        } catch (...) {}
    }
};

MacActivityMonitor::MacActivityMonitor(std::shared_ptr<const Clock> clock, EventTapFactory tap_factory,
                                       std::shared_ptr<SystemProbes> probes, QObject* parent)
    : ActivityMonitor(parent), _core(std::make_shared<Core>()), _tap_factory(std::move(tap_factory)) {
    _core->clock = std::move(clock);
    _core->probes = std::move(probes);
    const double now = _core->clock->wall_seconds();
    _core->last_reset_time = _core->last_activity_time = _core->last_keyboard_check = now;
    _core->owner = this;
}

MacActivityMonitor::~MacActivityMonitor() {
    stop_monitoring();
    std::lock_guard<std::mutex> lock(_core->emit_mutex);
    _core->owner = nullptr;
}

bool MacActivityMonitor::is_monitoring() const {
    std::lock_guard<std::mutex> lock(_control);
    return _run != nullptr;
}

bool MacActivityMonitor::start_monitoring() {
    QStringList statuses;
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(_control);
        if (_run) return true;
        try {
            auto run = std::make_shared<Run>();
            std::shared_ptr<EventTap> tap = _tap_factory ? std::shared_ptr<EventTap>(_tap_factory()) : nullptr;
            bool tapping = false;
            if (tap) {
                auto core = _core;
                Run* raw_run = run.get();  // the tap lives no longer than its run's thread and stop
                try {
                    tapping = tap->create([core, raw_run](TapEventKind kind) {
                        try {
                            core->on_tap_event(raw_run, kind);
                        } catch (const std::exception& e) {
                            print_line(QString("Event callback error: %1").arg(e.what()));
                        }
                    });
                } catch (const std::exception& e) {
                    print_line(QString("Event tap setup failed: %1").arg(e.what()));
                }
            }
            if (!tapping) tap.reset();
            statuses << (tapping ? "Using real-time event detection" : "Using fallback monitoring");
            auto core = _core;
            std::thread([core, run, tap] {
                if (tap) core->tap_loop(run.get(), *tap);
                else core->fallback_loop(run.get());
                run->finish();
            }).detach();
            _run = run;
            _tap = tap;
            started = true;
        } catch (const std::exception& e) {
            statuses << QString("Failed to start monitoring: %1").arg(e.what());
        }
    }
    if (started) {
        reset_counters();
        statuses << "Activity monitoring started";
    }
    for (const QString& text : statuses) emit status_changed(text);
    return started;
}

void MacActivityMonitor::stop_monitoring() { detach_run()(); }

std::function<void()> MacActivityMonitor::detach_run() {
    std::shared_ptr<Run> run;
    std::shared_ptr<EventTap> tap;
    {
        std::lock_guard<std::mutex> lock(_control);
        run = std::move(_run);
        tap = std::move(_tap);
    }
    if (!run) return [] {};
    return [this, run, tap]() mutable { _finish_stop(std::move(run), std::move(tap)); };
}

void MacActivityMonitor::_finish_stop(std::shared_ptr<Run> run, std::shared_ptr<EventTap> tap) {
    try {
        run->request_stop();
        if (tap) {
            try {
                tap->disable();
            } catch (...) {}
            tap.reset();
        }
        run->wait_done(STOP_WAIT_SECONDS);
        _core->retire(run.get());
    } catch (const std::exception& e) {
        _core->retire(run.get());
        emit status_changed(QString("Error stopping monitoring: %1").arg(e.what()));
        return;
    }
    emit status_changed("Activity monitoring stopped");
}

QVariantMap MacActivityMonitor::get_activity_data() {
    ActivityCounts counts;
    double last_reset = 0.0;
    {
        std::lock_guard<std::mutex> lock(_core->mutex);
        counts = _core->counts;
        last_reset = _core->last_reset_time;
    }
    return activity_sample(counts, _core->clock->wall_seconds() - last_reset);
}

void MacActivityMonitor::reset_counters() { _core->reset(); }

bool MacActivityMonitor::keyboard_activity_detected() const {
    std::lock_guard<std::mutex> lock(_core->mutex);
    return _core->keyboard_activity_detected;
}

ActivityCounts MacActivityMonitor::activity_counts() const {
    std::lock_guard<std::mutex> lock(_core->mutex);
    return _core->counts;
}

void MacActivityMonitor::_on_tap_event(TapEventKind kind) { _core->on_tap_event(nullptr, kind); }
void MacActivityMonitor::_user_check() { _core->user_check(nullptr); }
void MacActivityMonitor::_keyboard_check() { _core->keyboard_check(nullptr); }

}  // namespace zm
