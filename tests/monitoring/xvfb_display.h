// A private X server for a test: Xvfb on a free display number, input through xdotool (XTest),
// and the test's DISPLAY pointed at it while the object lives.
#pragma once

#include "support/child_process.h"
#include "support/temp_dir.h"

#include <QElapsedTimer>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>

#include <csignal>
#include <memory>

namespace zmtest {

class XvfbDisplay {
public:
    // Starts Xvfb with one screen of the given size (24-bit, black root window).
    explicit XvfbDisplay(int width = 1280, int height = 800, const QStringList& extra_args = {}) {
        // Through timeout(1): a test process that a sanitizer or a crash ends early leaves no
        // server behind for longer than any test runs. timeout passes our SIGTERM on.
        _server.start(QStandardPaths::findExecutable("timeout"),
                      QStringList{"300", QStandardPaths::findExecutable("Xvfb"), "-displayfd", "1", "-screen", "0",
                                  QString("%1x%2x24").arg(width).arg(height), "-nolisten", "tcp", "-br", "-noreset"} +
                          extra_args,
                      {});
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            _server.drain();
            const QByteArray out = _server.out();
            if (out.contains('\n')) {
                _name = ":" + QString::fromLatin1(out.trimmed());
                break;
            }
            QThread::msleep(20);
        }
        if (!_name.isEmpty()) _env = std::make_unique<ScopedEnv>("DISPLAY", _name);
    }
    ~XvfbDisplay() { stop(); }

    bool ok() const { return !_name.isEmpty(); }
    const QString& name() const { return _name; }
    // Ends the server (the clients see their connection break).
    void stop() {
        if (_server.pid() > 0) {
            _server.send_signal(SIGTERM);
            _server.wait(5000);
        }
    }

    // Runs xdotool against this display; true when it succeeded.
    bool xdotool(const QStringList& args) const {
        ChildProcess child;
        run_to_end(child, QStandardPaths::findExecutable("xdotool"), args, {{"DISPLAY", _name}}, 10000);
        return child.exited_normally() && child.exit_code() == 0;
    }

private:
    ChildProcess _server;
    QString _name;
    std::unique_ptr<ScopedEnv> _env;
};

}  // namespace zmtest
