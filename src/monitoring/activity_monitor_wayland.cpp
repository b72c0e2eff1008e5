#include "monitoring/activity_monitor_wayland.h"

#include "utils/gui_thread.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QTimer>

#include <KIdleTime>
#include <algorithm>
#include <cmath>

namespace zm {

namespace {
const char* const MUTTER_SERVICE = "org.gnome.Mutter.IdleMonitor";
const char* const MUTTER_PATH = "/org/gnome/Mutter/IdleMonitor/Core";
}  // namespace

// ---- InputPresence ------------------------------------------------------------------------

void InputPresence::input_began() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_open_since < 0) _open_since = _now();
}

void InputPresence::input_ended() {
    std::lock_guard<std::mutex> lock(_mutex);
    _close(_now());
}

void InputPresence::input_within_last_second() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_counting) _closed += 1.0;
}

void InputPresence::_close(double now) {
    if (_open_since < 0) return;
    if (_counting) _closed += std::max(0.0, now - std::max(_open_since, _reset_at));
    _open_since = -1;
}

void InputPresence::reset() {
    std::lock_guard<std::mutex> lock(_mutex);
    _reset_at = _now();
    _closed = 0;
    if (!_counting) _stopped_at = _reset_at;
}

void InputPresence::set_counting(bool counting) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (counting == _counting) return;
    const double now = _now();
    if (!counting) {
        const double open = _open_since;
        _close(now);
        _open_since = open;  // the stretch goes on; only this count of it ends
        _stopped_at = now;
    } else {
        _stopped_at = -1;
    }
    _counting = counting;
}

QVariantMap InputPresence::sample() {
    std::lock_guard<std::mutex> lock(_mutex);
    const double now = _counting ? _now() : std::max(_stopped_at, _reset_at);
    double seconds = _closed;
    if (_counting && _open_since >= 0) seconds += std::max(0.0, now - std::max(_open_since, _reset_at));
    const double elapsed = now - _reset_at;
    seconds = std::min(seconds, std::max(elapsed, 0.0));
    const double share = std::min(100.0, seconds * 100.0 / std::max(elapsed, 1.0));
    const int with_input = static_cast<int>(std::ceil(seconds - 1e-6));
    return {{"system_percentage", std::max(0, static_cast<int>(std::floor(share)))},
            {"keyboard_percentage", 0},
            {"mouse_percentage", 0},
            {"total_events", with_input},
            {"elapsed_time", elapsed}};
}

// ---- sources --------------------------------------------------------------------------------

// A source of input presence; lives on the GUI thread.
class PresenceSource : public QObject {
public:
    explicit PresenceSource(std::shared_ptr<InputPresence> presence) : _presence(std::move(presence)) {}
    virtual QString name() const = 0;

protected:
    std::shared_ptr<InputPresence> _presence;
};

namespace {

// KIdleTime: a short idle timeout ends a stretch with input, the next resume event begins one.
// Its Wayland plugin cannot poll the idle time (it answers 0), so only these events are used.
class KIdleTimeSource : public PresenceSource {
public:
    using PresenceSource::PresenceSource;
    ~KIdleTimeSource() override { _release(); }
    QString name() const override { return "KIdleTime"; }

    // False when KIdleTime has no idle source on this desktop.
    bool start() {
        KIdleTime* idle = KIdleTime::instance();
        _timeout = idle->addIdleTimeout(WaylandActivityMonitor::IDLE_AFTER_MS);
        if (_timeout == 0) return false;
        connect(idle, qOverload<int, int>(&KIdleTime::timeoutReached), this, [this](int id, int) {
            if (id != _timeout) return;
            _presence->input_ended();
            KIdleTime::instance()->catchNextResumeEvent();
        });
        connect(idle, &KIdleTime::resumingFromIdle, this, [this] { _presence->input_began(); });
        // Its Wayland plugin crashes at exit unless it lets go of the compositor before.
        connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { _release(); });
        idle->catchNextResumeEvent();
        return true;
    }

private:
    void _release() {
        if (_timeout == 0) return;
        KIdleTime* idle = KIdleTime::instance();
        disconnect(idle, nullptr, this, nullptr);
        idle->stopCatchingResumeEvent();
        idle->removeAllIdleTimeouts();
        _timeout = 0;
    }
    int _timeout = 0;
};

// GNOME: Mutter's idle time, asked once a second; under a second means input in that second.
class MutterSource : public PresenceSource {
public:
    using PresenceSource::PresenceSource;
    QString name() const override { return MUTTER_SERVICE; }
    void start() {
        connect(&_timer, &QTimer::timeout, this, [this] { _poll(); });
        _timer.start(1000);
    }

private:
    void _poll() {
        if (_waiting) return;
        QDBusMessage message =
            QDBusMessage::createMethodCall(MUTTER_SERVICE, MUTTER_PATH, MUTTER_SERVICE, "GetIdletime");
        auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message, 900), this);
        _waiting = true;
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
            _waiting = false;
            const QDBusPendingReply<quint64> reply = *call;
            if (!reply.isError() && reply.value() < 1000) _presence->input_within_last_second();
            call->deleteLater();
        });
    }
    QTimer _timer;
    bool _waiting = false;
};

}  // namespace

// ---- the monitor ----------------------------------------------------------------------------

WaylandActivityMonitor::WaylandActivityMonitor(std::shared_ptr<const Clock> clock, QObject* parent)
    : ActivityMonitor(parent), _presence(std::make_shared<InputPresence>(std::move(clock))) {}

WaylandActivityMonitor::~WaylandActivityMonitor() {
    _presence->set_counting(false);
    if (_source) {
        if (on_gui_thread()) delete _source.data();
        else _source->deleteLater();
    }
}

QString WaylandActivityMonitor::_set_up_source() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return "no application to receive the desktop's idle signals";
    const QString platform = QGuiApplication::platformName();
    // Under XWayland KIdleTime would read X input only: the Wayland windows' input never shows.
    if (platform == "wayland") {
        auto source = std::make_unique<KIdleTimeSource>(_presence);
        if (source->start()) {
            _source = source.release();
            return {};
        }
    }
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (bus && bus->isServiceRegistered(MUTTER_SERVICE).value()) {
        auto* source = new MutterSource(_presence);
        source->start();
        _source = source;
        return {};
    }
    if (platform != "wayland")
        return QString(
                   "this Wayland desktop offers no idle signals to an app on Qt's %1 platform and no %2 "
                   "(start the app with QT_QPA_PLATFORM=wayland)")
            .arg(platform, MUTTER_SERVICE);
    return QString(
               "this Wayland desktop offers no idle signals (neither org_kde_kwin_idle / ext-idle-notify "
               "nor %1)")
        .arg(MUTTER_SERVICE);
}

bool WaylandActivityMonitor::start_monitoring() {
    QString refusal;
    {
        std::lock_guard<std::mutex> lock(_control);
        if (!_set_up) {
            if (!on_gui_thread()) {
                refusal = "the desktop's idle signals are received on the GUI thread only";
            } else {
                _refusal = _set_up_source();
                _set_up = true;
            }
        }
        if (refusal.isEmpty()) refusal = _refusal;
    }
    if (!refusal.isEmpty()) {
        emit status_changed("Failed to start monitoring: " + refusal);
        return false;
    }
    _presence->set_counting(true);
    reset_counters();
    emit status_changed("Activity monitoring started");
    return true;
}

void WaylandActivityMonitor::stop_monitoring() {
    _presence->set_counting(false);
    emit status_changed("Activity monitoring stopped");
}

QVariantMap WaylandActivityMonitor::get_activity_data() { return _presence->sample(); }

void WaylandActivityMonitor::reset_counters() { _presence->reset(); }

QString WaylandActivityMonitor::source_name() const {
    std::lock_guard<std::mutex> lock(_control);
    if (!_set_up) return {};
    return _source ? _source->name() : _refusal;
}

}  // namespace zm
