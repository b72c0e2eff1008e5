// Runs the app's own activity monitor and screenshot capture inside a Wayland session, as the
// session's user (the desktop portal answers no other user), and writes what they gave.
//
//   wayland_probe track <out dir> <intervals> <seconds> <wtype> <intervals with input, e.g. 0,2>
//                       [<time limit of a capture in seconds>]
//     shows a window of a known colour, starts the monitor this session gets, and for each
//     interval prints "interval <i> system=<s> keyboard=<k> mouse=<m>" and writes the capture
//     taken at its end (on a worker thread, as the engine takes it) as <out dir>/<i>.jpg, or
//     prints "interval <i> no picture". wtype types into the window during the chosen intervals.
//   wayland_probe quit <time limit of a capture in seconds>
//     starts a capture on a worker thread, quits the application a second later while it waits
//     for the portal, and prints "quit: the capture ended <ms> ms after the quit" (and whether it
//     had a picture) once the capture has returned, or "quit: the capture is still waiting".
//   wayland_probe window <seconds>
//     shows the window of the known colour for that long (a desktop for another program's
//     screenshots).
//   wayland_probe x11grab
//     one capture through the X11 root window grab; prints "x11 picture <bytes>" or
//     "x11 no picture".
// The app's own lines (the monitor's status, a capture's failure) go to standard output too.
#include "monitoring/activity_monitor.h"
#include "monitoring/screen_grabber.h"
#include "monitoring/screenshot_capture.h"
#include "utils/console.h"
#include "utils/platform.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPalette>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <future>

using namespace zm;

namespace {

const QColor WINDOW_COLOUR(224, 160, 32);

// A capture on a worker thread while this thread keeps its events going.
std::optional<QVariantMap> capture_on_worker(ScreenshotCapture& capture) {
    std::future<std::optional<QVariantMap>> shot =
        std::async(std::launch::async, [&capture] { return capture.capture_now(); });
    while (shot.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) QTest::qWait(10);
    return shot.get();
}

int show_window(const QStringList& args) {
    QWidget window;
    window.setWindowTitle("zm-wayland-probe");
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, WINDOW_COLOUR);
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    window.resize(800, 600);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 10000)) {
        print_line("probe: the window was not exposed");
        return 2;
    }
    print_line("probe: window shown");
    QTest::qWait(args.value(0).toInt() * 1000);
    return 0;
}

int track(const QStringList& args) {
    const QString out_dir = args.value(0);
    const int intervals = args.value(1).toInt();
    const int seconds = args.value(2).toInt();
    const QString wtype = args.value(3);
    QList<int> with_input;
    for (const QString& i : args.value(4).split(',', Qt::SkipEmptyParts)) with_input << i.toInt();

    QWidget window;
    window.setWindowTitle("zm-wayland-probe");
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, WINDOW_COLOUR);
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    window.resize(800, 600);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window, 10000)) {
        print_line("probe: the window was not exposed");
        return 2;
    }
    QTest::qWait(500);

    std::unique_ptr<ActivityMonitor> monitor = create_activity_monitor(platform_name());
    QObject::connect(monitor.get(), &ActivityMonitor::status_changed,
                     [](const QString& s) { print_line("monitor: " + s); });
    monitor->start_monitoring();
    ScreenshotCapture capture;
    if (!args.value(5).isEmpty()) capture.set_time_limit(args.value(5).toDouble());
    QTest::qWait(1500);  // whatever input came before is over

    for (int i = 0; i < intervals; ++i) {
        monitor->reset_counters();
        if (with_input.contains(i)) {
            QTest::qWait(seconds * 250);
            // Typing takes a moment; one that cannot start or never ends is said and given up.
            QProcess typing;
            typing.setProcessChannelMode(QProcess::MergedChannels);
            typing.start(wtype, {"hello"});
            QElapsedTimer typed;
            typed.start();
            while (typing.state() != QProcess::NotRunning && typed.elapsed() < 10000) QTest::qWait(10);
            if (typing.state() != QProcess::NotRunning) {
                typing.kill();
                typing.waitForFinished(1000);
            }
            if (typing.exitStatus() != QProcess::NormalExit || typing.exitCode() != 0 ||
                typing.error() == QProcess::FailedToStart)
                print_line(QString("typing failed: %1 %2")
                               .arg(typing.errorString(), QString::fromLocal8Bit(typing.readAll())));
            QTest::qWait(seconds * 750);
        } else {
            QTest::qWait(seconds * 1000);
        }
        const QVariantMap sample = monitor->get_activity_data();
        print_line(QString("interval %1 system=%2 keyboard=%3 mouse=%4")
                       .arg(i)
                       .arg(sample.value("system_percentage").toInt())
                       .arg(sample.value("keyboard_percentage").toInt())
                       .arg(sample.value("mouse_percentage").toInt()));
        const std::optional<QVariantMap> shot = capture_on_worker(capture);
        const QByteArray data = shot ? shot->value("data").toByteArray() : QByteArray();
        if (data.isEmpty()) {
            print_line(QString("interval %1 no picture").arg(i));
            continue;
        }
        QFile file(QDir(out_dir).filePath(QString("%1.jpg").arg(i)));
        if (file.open(QIODevice::WriteOnly)) file.write(data);
        print_line(QString("interval %1 picture %2").arg(i).arg(data.size()));
    }
    monitor->stop_monitoring();
    return 0;
}

// The capture left waiting by quit_during_capture, ended by the application's quit.
struct WaitingCapture {
    std::unique_ptr<ScreenshotCapture> capture;
    std::future<std::optional<QVariantMap>> shot;
    QElapsedTimer since_quit;
};

int quit_during_capture(const QStringList& args, WaitingCapture& waiting) {
    waiting.capture = std::make_unique<ScreenshotCapture>();
    waiting.capture->set_time_limit(args.value(0).toDouble());
    ScreenshotCapture* capture = waiting.capture.get();
    waiting.shot = std::async(std::launch::async, [capture] { return capture->capture_now(); });
    QTest::qWait(1000);
    print_line("probe: quitting while the capture waits");
    waiting.since_quit.start();
    return 0;
}

void report_waiting_capture(WaitingCapture& waiting) {
    if (!waiting.shot.valid()) return;
    if (waiting.shot.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        print_line("quit: the capture is still waiting");
        std::_Exit(3);  // the worker holds the capture: no orderly end is possible
    }
    const std::optional<QVariantMap> shot = waiting.shot.get();
    const bool picture = shot && !shot->value("data").toByteArray().isEmpty();
    print_line(QString("quit: the capture ended %1 ms after the quit, %2")
                   .arg(waiting.since_quit.elapsed())
                   .arg(picture ? "with a picture" : "no picture"));
}

int x11grab() {
    ScreenshotCapture capture(nullptr, std::make_shared<X11ScreenGrabber>());
    const std::optional<QVariantMap> shot = capture.capture_now();
    const QByteArray data = shot ? shot->value("data").toByteArray() : QByteArray();
    print_line(data.isEmpty() ? QString("x11 no picture") : QString("x11 picture %1").arg(data.size()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    int status = 2;
    WaitingCapture waiting;
    // Through the event loop, so the application's quit (and what runs at it) happens as in the app.
    QTimer::singleShot(0, [&] {
        if (args.value(0) == "track") status = track(args.mid(1));
        else if (args.value(0) == "quit") status = quit_during_capture(args.mid(1), waiting);
        else if (args.value(0) == "window") status = show_window(args.mid(1));
        else if (args.value(0) == "x11grab") status = x11grab();
        app.quit();
    });
    app.exec();
    report_waiting_capture(waiting);
    print_line(QString("probe: done %1").arg(status));
    return status;
}
