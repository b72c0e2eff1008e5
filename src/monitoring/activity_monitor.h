// What the tracking engine asks of an activity monitor: counts of clicks, key presses and moves
// since the last reset, turned into the Activity sample. MacActivityMonitor (event tap or
// fallback heuristics) and WindowsActivityMonitor (system-wide input listeners) implement it.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace zm {

class ActivityMonitor : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~ActivityMonitor() override = default;

    virtual bool start_monitoring() = 0;
    virtual void stop_monitoring() = 0;
    // A stop in two steps, for callers that order stops and starts under a lock of their own:
    // this call takes the running listener off the monitor at once (a start after it begins a new
    // run), and the function it answers waits for that listener to end and reports it, outside
    // any lock. Without an override the whole stop happens in the second step.
    virtual std::function<void()> detach_run() {
        return [this] { stop_monitoring(); };
    }
    // The Activity sample for the time since the last reset; readable after a stop too.
    virtual QVariantMap get_activity_data() = 0;
    virtual void reset_counters() = 0;
    virtual QVariantMap get_app_usage() { return {}; }
    virtual void cleanup() { stop_monitoring(); }

signals:
    void activity_detected(const QVariantMap& event);
    void status_changed(const QString& status);
};

// The monitor of the given platform ("Darwin" gets MacActivityMonitor, "Linux" on a Wayland
// session WaylandActivityMonitor, every other platform WindowsActivityMonitor).
std::unique_ptr<ActivityMonitor> create_activity_monitor(const QString& platform);

}  // namespace zm
