// Activity monitor of a Wayland session. A Wayland client sees no input given to other windows,
// so this monitor counts the seconds in which the compositor saw input: through KIdleTime (the
// org_kde_kwin_idle / ext-idle-notify protocols of sway, KDE and other wlroots desktops) or, on
// GNOME, org.gnome.Mutter.IdleMonitor over D-Bus. Its sample carries input presence in
// system_percentage (seconds with input over the elapsed seconds, as a percentage); the keyboard
// and mouse shares stay 0 because the session does not reveal them.
#pragma once

#include "monitoring/activity_monitor.h"
#include "utils/clock.h"

#include <QPointer>

#include <memory>
#include <mutex>

namespace zm {

// Which seconds had input, fed by a presence source and read by the engine; shareable between
// threads.
class InputPresence {
public:
    explicit InputPresence(std::shared_ptr<const Clock> clock) : _clock(std::move(clock)) { reset(); }
    // Input seen now: a stretch with input begins (if none is open).
    void input_began();
    // No input for a while: the open stretch ends now.
    void input_ended();
    // Input seen within the last second (a polled source): this second counts as one with input.
    void input_within_last_second();
    void reset();
    // Counting stops (the stretch open now ends) or starts again.
    void set_counting(bool counting);
    // Seconds with input since the last reset, and the seconds elapsed.
    QVariantMap sample();

private:
    double _now() const { return _clock->steady_seconds(); }
    void _close(double now);

    std::shared_ptr<const Clock> _clock;
    std::mutex _mutex;
    bool _counting = false;
    double _reset_at = 0;
    double _stopped_at = -1;  // when counting stopped; -1 while counting
    double _closed = 0;       // seconds with input in finished stretches
    double _open_since = -1;  // start of the stretch with input open now; -1 when none
};

class PresenceSource;

class WaylandActivityMonitor : public ActivityMonitor {
    Q_OBJECT
public:
    // Seconds without input after which a stretch with input ends.
    static constexpr int IDLE_AFTER_MS = 1000;

    explicit WaylandActivityMonitor(std::shared_ptr<const Clock> clock = system_clock(), QObject* parent = nullptr);
    ~WaylandActivityMonitor() override;

    bool start_monitoring() override;
    void stop_monitoring() override;
    QVariantMap get_activity_data() override;
    void reset_counters() override;

    // The source in use ("KIdleTime" or "org.gnome.Mutter.IdleMonitor"), or why there is none.
    QString source_name() const;

private:
    // Made once on the GUI thread and kept until the application quits.
    QString _set_up_source();

    std::shared_ptr<InputPresence> _presence;
    QPointer<PresenceSource> _source;
    QString _refusal;
    bool _set_up = false;
    mutable std::mutex _control;
};

}  // namespace zm
