#include "monitoring/display_session.h"

namespace zm {

QString DisplaySession::name() const {
    switch (kind) {
        case Kind::X11: return "x11";
        case Kind::Wayland: return "wayland";
        case Kind::None: break;
    }
    return "none";
}

QString DisplaySession::screenshots_unavailable() const {
    switch (kind) {
        case Kind::X11: return {};
        case Kind::Wayland: return "no X11 grab on Wayland";
        case Kind::None: break;
    }
    return "no display";
}

QString DisplaySession::activity_unavailable() const {
    switch (kind) {
        case Kind::X11: return {};
        case Kind::Wayland: return "X11 input listeners do not see Wayland windows";
        case Kind::None: break;
    }
    return "no display";
}

QString DisplaySession::summary() const {
    const QString shots = screenshots_unavailable();
    const QString activity = activity_unavailable();
    const QString where =
        QString("Session: %1%2").arg(name(), evidence.isEmpty() ? QString() : QString(" (%1)").arg(evidence));
    if (is_wayland())
        return where +
               " — screenshots: desktop portal (org.freedesktop.portal.Screenshot), activity: compositor idle "
               "signals (KIdleTime, or org.gnome.Mutter.IdleMonitor)";
    return QString("%1 — screenshots: %2, activity: %3")
        .arg(where, shots.isEmpty() ? "X11 root window grab" : QString("unavailable (%1)").arg(shots),
             activity.isEmpty() ? "XInput2 raw input" : QString("unavailable (%1)").arg(activity));
}

DisplaySession detect_display_session(const QProcessEnvironment& environment) {
    const QString type = environment.value("XDG_SESSION_TYPE").trimmed().toLower();
    const QString wayland = environment.value("WAYLAND_DISPLAY");
    const QString display = environment.value("DISPLAY");
    if (!wayland.isEmpty()) return {DisplaySession::Kind::Wayland, "WAYLAND_DISPLAY=" + wayland};
    if (type == "wayland") return {DisplaySession::Kind::Wayland, "XDG_SESSION_TYPE=wayland"};
    if (type == "x11") return {DisplaySession::Kind::X11, "XDG_SESSION_TYPE=x11"};
    if (!display.isEmpty()) return {DisplaySession::Kind::X11, "DISPLAY=" + display};
    return {DisplaySession::Kind::None, {}};
}

DisplaySession display_session() { return detect_display_session(QProcessEnvironment::systemEnvironment()); }

}  // namespace zm
