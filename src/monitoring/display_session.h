// Which desktop session this process runs in, read from its environment, and what the X11 parts
// (the root-window grab, the XInput2 listener) can do there. On Wayland an X client sees only
// what XWayland shows it: a grab of the root window comes back black and raw input events of
// native Wayland windows never arrive, so neither part is used there.
#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace zm {

struct DisplaySession {
    enum class Kind { X11, Wayland, None };
    Kind kind = Kind::None;
    // The variable that decided it, as "NAME=value"; empty for None.
    QString evidence;

    bool is_wayland() const { return kind == Kind::Wayland; }
    // "x11", "wayland" or "none".
    QString name() const;
    // In plain words, why there is no X11 screen grab / global input here; empty on X11.
    QString screenshots_unavailable() const;
    QString activity_unavailable() const;
    // One line for the start-up log: the session and what screenshots and activity use on it
    // (on Wayland the desktop portal and the compositor's idle signals).
    QString summary() const;
};

// A WAYLAND_DISPLAY or XDG_SESSION_TYPE "wayland" make a Wayland session; otherwise
// XDG_SESSION_TYPE "x11" or a DISPLAY make an X11 one; otherwise there is no display.
DisplaySession detect_display_session(const QProcessEnvironment& environment);
// The session of this process's environment as it is now.
DisplaySession display_session();

}  // namespace zm
