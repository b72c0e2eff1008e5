// A headless Wayland desktop for a test: sway with Xwayland, a private session bus, pipewire and
// the desktop portal (tests/support/wayland_session.sh), started in a folder of the test's own and
// stopped with it. sway refuses to run as root, so the desktop runs as "nobody" and programs that
// use it run as that user too (the portal answers only its own user).
#pragma once

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <unistd.h>

namespace zmtest {

class WaylandSession {
public:
    WaylandSession() {
        if (::geteuid() != 0) {
            _why_not = "the desktop runs as the user nobody, which needs root to switch to";
            return;
        }
        for (const char* program : {"sway", "pipewire", "wtype", "setpriv"})
            if (QStandardPaths::findExecutable(program).isEmpty()) {
                _why_not = QString("%1 is not installed (./dev installs it)").arg(program);
                return;
            }
        set_mode(_dir.path(), 0755);  // the session's folders lie below it
        ChildProcess child;
        run_to_end(child, script(), {"start"}, {{"WL_DIR", folder()}, {"WL_MAX_SECONDS", "600"}}, 40000);
        _start_output = QString::fromUtf8(child.out() + child.err());
        if (!child.exited_normally() || child.exit_code() != 0) return;
        // "export NAME=value NAME=value ..." lines
        for (QString line : read_text(folder() + "/session.env").split('\n')) {
            line.remove(QRegularExpression("^export "));
            for (const QString& pair : line.split(' ', Qt::SkipEmptyParts)) {
                const int eq = pair.indexOf('=');
                if (eq > 0) _env.insert(pair.left(eq), pair.mid(eq + 1));
            }
        }
        _running = _env.contains("WAYLAND_DISPLAY");
    }
    ~WaylandSession() {
        ChildProcess child;
        run_to_end(child, script(), {"stop"}, {{"WL_DIR", folder()}}, 20000);
    }

    // Why the desktop cannot run on this machine at all (then a test is skipped); empty if it can.
    const QString& why_not() const { return _why_not; }
    bool running() const { return _running; }
    const QString& start_output() const { return _start_output; }
    QString folder() const { return _dir.filePath("session"); }
    // What a client of the session's user needs: its bus, its Wayland socket, Xwayland's display.
    QMap<QString, QString> client_env() const {
        QMap<QString, QString> env;
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "DISPLAY", "XDG_RUNTIME_DIR",
                                 "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM", "SWAYSOCK"})
            env.insert(name, _env.value(name));
        env.insert("HOME", folder() + "/home");
        env.insert("XDG_DATA_HOME", folder() + "/home/data");
        return env;
    }
    // Ends the desktop portal alone: the desktop then offers no screenshots.
    bool stop_portal() const { return run("stop-portal"); }
    // Stops the portal's process: it stays on the bus but answers nothing.
    bool pause_portal() const { return run("pause-portal"); }
    QString log(const QString& name) const { return read_text(folder() + "/log/" + name + ".log"); }

private:
    bool run(const QString& command) const {
        ChildProcess child;
        run_to_end(child, script(), {command}, {{"WL_DIR", folder()}}, 20000);
        return child.exited_normally() && child.exit_code() == 0;
    }
    static QString script() { return QString(ZELTMORIVA_PROJECT_ROOT) + "/tests/support/wayland_session.sh"; }

    QTemporaryDir _dir;
    QString _why_not;
    QString _start_output;
    QMap<QString, QString> _env;
    bool _running = false;
};

}  // namespace zmtest
