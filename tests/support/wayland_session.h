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
#include <QFileInfo>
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
    // Starts a program as the session's user with the session's environment (and env on top).
    // The program is copied first: the build tree may lie below a folder that user cannot enter.
    void start_as_user(ChildProcess& child, const QString& program, const QStringList& args,
                       const QMap<QString, QString>& env = {}) {
        QMap<QString, QString> all = client_env();
        for (auto it = env.cbegin(); it != env.cend(); ++it) all.insert(it.key(), it.value());
        QString runner = program;
        QStringList runner_args = args;
        if (::geteuid() == 0) {
            const QString copy = _programs.filePath(QString("%1-%2").arg(_copies++).arg(QFileInfo(program).fileName()));
            QFile::copy(program, copy);
            set_mode(_programs.path(), 0755);
            set_mode(copy, 0755);
            runner = "/usr/bin/setpriv";
            runner_args = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", copy} + args;
            // Sanitizer suppression files are read by the program: copies it can read.
            for (const char* name : {"LSAN_OPTIONS", "TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
                QStringList options = qEnvironmentVariable(name).split(':', Qt::SkipEmptyParts);
                for (QString& option : options) {
                    if (!option.startsWith("suppressions=")) continue;
                    const QString supp = _programs.filePath(QString(name) + ".supp");
                    QFile::remove(supp);
                    QFile::copy(option.mid(13), supp);
                    set_mode(supp, 0644);
                    option = "suppressions=" + supp;
                }
                if (!options.isEmpty() && !all.contains(name)) all.insert(name, options.join(':'));
            }
        }
        child.start(runner, runner_args, all);
    }
    // A left click at that point of the desktop (a virtual pointer).
    bool click(int x, int y) const { return run("click", {QString::number(x), QString::number(y)}); }
    // sway's reply to swaymsg with these arguments (e.g. -t get_tree), empty when it fails.
    QByteArray swaymsg(const QStringList& args) const {
        ChildProcess child;
        run_to_end(child, script(), QStringList{"swaymsg"} + args, {{"WL_DIR", folder()}}, 20000);
        return child.exited_normally() && child.exit_code() == 0 ? child.out() : QByteArray();
    }
    // Ends the desktop portal alone: the desktop then offers no screenshots.
    bool stop_portal() const { return run("stop-portal"); }
    // Stops the portal's process: it stays on the bus but answers nothing.
    bool pause_portal() const { return run("pause-portal"); }
    QString log(const QString& name) const { return read_text(folder() + "/log/" + name + ".log"); }

private:
    bool run(const QString& command, const QStringList& args = {}) const {
        ChildProcess child;
        run_to_end(child, script(), QStringList{command} + args, {{"WL_DIR", folder()}}, 30000);
        return child.exited_normally() && child.exit_code() == 0;
    }
    static QString script() { return QString(ZELTMORIVA_PROJECT_ROOT) + "/tests/support/wayland_session.sh"; }

    QTemporaryDir _dir;
    QTemporaryDir _programs;
    int _copies = 0;
    QString _why_not;
    QString _start_output;
    QMap<QString, QString> _env;
    bool _running = false;
};

}  // namespace zmtest
