#include "monitoring/activity_monitor_windows.h"

#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <thread>

namespace zm {

struct WindowsActivityMonitor::Counts {
    std::mutex mutex;
    ActivityCounts counts;
    double last_reset_time = 0.0;                // wall clock
    std::optional<double> last_mouse_move_time;  // steady clock; none until the first move
};

// A run ends with its stop. A listener thread that did not end in time keeps its run; the run is
// then retired, so that thread neither counts nor emits into a later run.
struct WindowsActivityMonitor::Run {
    std::shared_ptr<InputListener> listener;
    // Held while the thread counts and announces an event; retiring the run takes it too, so
    // nothing is announced once the stop has returned. Receivers of activity_detected must not
    // block (nothing in the application listens to it; queued receivers are fine).
    std::mutex emit_mutex;
    bool active = true;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;

    void retire() {
        std::lock_guard<std::mutex> lock(emit_mutex);
        active = false;
    }
    bool wait_done(double seconds) {
        std::unique_lock<std::mutex> lock(done_mutex);
        return done_cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done; });
    }
};

namespace {
QString button_name(int button) {
    switch (button) {
        case 1: return "left";
        case 2: return "middle";
        case 3: return "right";
        default: return QString("button%1").arg(button);
    }
}
}  // namespace

WindowsActivityMonitor::WindowsActivityMonitor(std::shared_ptr<const Clock> clock,
                                               InputListenerFactory listener_factory, QObject* parent)
    : ActivityMonitor(parent),
      _clock(std::move(clock)),
      _listener_factory(std::move(listener_factory)),
      _counts(std::make_shared<Counts>()) {
    _counts->last_reset_time = _clock->wall_seconds();
}

WindowsActivityMonitor::~WindowsActivityMonitor() { stop_monitoring(); }

bool WindowsActivityMonitor::is_monitoring() const {
    std::lock_guard<std::mutex> lock(_control);
    return _run != nullptr;
}

bool WindowsActivityMonitor::start_monitoring() {
    bool failed = false;
    QString failure;
    {
        std::unique_lock<std::mutex> lock(_control);
        if (_run) return true;
        lock.unlock();
        emit status_changed("Starting simple activity monitoring...");
        lock.lock();
        if (_run) return true;
        try {
            std::shared_ptr<InputListener> listener = _listener_factory ? _listener_factory() : nullptr;
            if (!listener) throw std::runtime_error("no input listener on this platform");
            const QString error = listener->open();
            if (!error.isEmpty()) throw std::runtime_error(error.toStdString());

            auto run = std::make_shared<Run>();
            run->listener = listener;
            auto counts = _counts;
            auto clock = _clock;
            WindowsActivityMonitor* self = this;
            auto on_event = [run, counts, clock, self](const InputEvent& event) {
                std::lock_guard<std::mutex> emitting(run->emit_mutex);
                if (!run->active) return;
                QString type;
                QVariantMap details;
                {
                    std::lock_guard<std::mutex> lock(counts->mutex);
                    switch (event.kind) {
                        case InputEvent::Kind::ButtonDown:
                            if (event.button >= 4 && event.button <= 7) return;  // wheel steps are no clicks
                            ++counts->counts.mouse_clicks;
                            type = "mouse_click";
                            details = {{"button", button_name(event.button)}};
                            break;
                        case InputEvent::Kind::ButtonUp: return;
                        case InputEvent::Kind::KeyDown:
                            ++counts->counts.key_presses;
                            type = "key_press";
                            details = {{"key", "detected"}};
                            break;
                        case InputEvent::Kind::PointerMove: {
                            const double now = clock->steady_seconds();
                            if (counts->last_mouse_move_time &&
                                now - *counts->last_mouse_move_time <= MOVE_INTERVAL_SECONDS)
                                return;
                            ++counts->counts.mouse_moves;
                            counts->last_mouse_move_time = now;
                            type = "mouse_move";
                            details = {{"x", 0}, {"y", 0}};
                            break;
                        }
                    }
                }
                emit self->activity_detected({{"type", "activity"},
                                              {"activity_type", type},
                                              {"details", details},
                                              {"timestamp", clock->wall_seconds()}});
            };
            std::thread([run, on_event, self] {
                QString error;
                try {
                    error = run->listener->run(on_event);
                } catch (const std::exception& e) {
                    error = QString::fromUtf8(e.what());
                } catch (...) {
                    error = "unknown error";
                }
                if (!error.isEmpty()) {
                    std::lock_guard<std::mutex> emitting(run->emit_mutex);
                    if (run->active) emit self->status_changed("Listener thread error: " + error);
                }
                {
                    std::lock_guard<std::mutex> lock(run->done_mutex);
                    run->done = true;
                }
                run->done_cv.notify_all();
            }).detach();
            _run = run;
        } catch (const std::exception& e) {
            failed = true;
            failure = QString::fromUtf8(e.what());
        }
    }
    if (failed) {
        emit status_changed("Failed to start monitoring: " + failure);
        return false;
    }
    reset_counters();
    emit status_changed("Activity monitoring started");
    return true;
}

void WindowsActivityMonitor::stop_monitoring() { detach_run()(); }

std::function<void()> WindowsActivityMonitor::detach_run() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard<std::mutex> lock(_control);
        run = std::move(_run);
    }
    if (!run) return [] {};
    return [this, run]() mutable { _finish_stop(std::move(run)); };
}

void WindowsActivityMonitor::_finish_stop(std::shared_ptr<Run> run) {
    try {
        run->listener->stop();
        run->wait_done(STOP_WAIT_SECONDS);
        run->retire();
        run.reset();
    } catch (const std::exception& e) {
        run->retire();
        emit status_changed(QString("Error stopping monitoring: %1").arg(e.what()));
        return;
    }
    emit status_changed("Activity monitoring stopped");
}

QVariantMap WindowsActivityMonitor::get_activity_data() {
    ActivityCounts counts;
    double last_reset = 0.0;
    {
        std::lock_guard<std::mutex> lock(_counts->mutex);
        counts = _counts->counts;
        last_reset = _counts->last_reset_time;
    }
    return activity_sample(counts, _clock->wall_seconds() - last_reset);
}

void WindowsActivityMonitor::reset_counters() {
    const double now = _clock->wall_seconds();
    std::lock_guard<std::mutex> lock(_counts->mutex);
    _counts->counts = ActivityCounts{};
    _counts->last_reset_time = now;
}

}  // namespace zm
