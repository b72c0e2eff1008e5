// Screenshot capture on a headless Wayland desktop (sway 1280 x 800 with the desktop portal,
// started here through tests/support/wayland_session.sh) beside the X11 capture of an Xvfb
// screen of the same size, in the same run, median of 10:
//   BM_PortalRoundTrip   the portal's Screenshot call until its Response, reading and deleting
//                        the PNG it names and decoding it (PortalScreenGrabber::open)
//   BM_CaptureNow/wayland  the whole capture on Wayland: portal, Lanczos resize rules, JPEG
//   BM_CaptureNow/x11      the whole capture on X11 (Xvfb): connect, grab, encode
// The desktop runs as the user nobody (sway refuses root) and the portal answers only that user,
// so when started as root this program starts the desktop and runs itself again as nobody.
#include "bench_display.h"
#include "monitoring/screen_grabber.h"
#include "monitoring/screenshot_capture.h"

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* const CHILD_FLAG = "--as-session-user";
const char* const X11_DISPLAY_VARIABLE = "ZELTMORIVA_BENCH_X11_DISPLAY";

// Xvfb 1280 x 800 for the X11 side; -retro: the patterned root of old X servers, not an
// all-black screen (refused).
struct Xvfb : zmbench::BenchXvfb {
    Xvfb() : BenchXvfb("1280x800x24", {"-retro"}) {}
};

void BM_PortalRoundTrip(benchmark::State& state) {
    zm::PortalScreenGrabber grabber;
    for (auto _ : state) {
        try {
            benchmark::DoNotOptimize(grabber.open());
        } catch (const std::exception& e) {
            return state.SkipWithError(e.what());
        }
    }
}

void BM_CaptureNow(benchmark::State& state) {
    const bool wayland = state.range(0) == 1;
    std::unique_ptr<Xvfb> xvfb;
    std::shared_ptr<zm::ScreenGrabber> grabber;
    if (wayland) {
        grabber = std::make_shared<zm::PortalScreenGrabber>();
    } else {
        // The screen the starting program made (as root), else one of this program's own.
        std::string display = qEnvironmentVariable(X11_DISPLAY_VARIABLE).toStdString();
        if (display.empty()) {
            xvfb = std::make_unique<Xvfb>();
            display = xvfb->name();
        }
        if (display.empty()) return state.SkipWithError("Xvfb did not start");
        setenv("DISPLAY", display.c_str(), 1);
        auto x11 = std::make_shared<zm::X11ScreenGrabber>();
        x11->session = {zm::DisplaySession::Kind::X11, "DISPLAY=" + QString::fromStdString(display)};
        grabber = x11;
    }
    zm::ScreenshotCapture capture(nullptr, grabber);
    qint64 bytes = 0;
    for (auto _ : state) {
        const std::optional<QVariantMap> shot = capture.capture_now();
        if (!shot) return state.SkipWithError("no picture");
        bytes = shot->value("data").toByteArray().size();
    }
    state.counters["jpeg_kb"] = bytes / 1024.0;
    state.SetLabel(wayland ? "portal" : "X11 root grab");
}

BENCHMARK(BM_PortalRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(1);
BENCHMARK(BM_CaptureNow)->Arg(1)->Arg(0)->ArgNames({"wayland"})->Unit(benchmark::kMillisecond)->Iterations(10);

QString script() { return QString(ZELTMORIVA_PROJECT_ROOT) + "/tests/support/wayland_session.sh"; }

// As root: starts the desktop, runs this program again as its user, stops the desktop.
int run_as_session_user(int argc, char** argv) {
    QTemporaryDir dir;
    chmod(QFile::encodeName(dir.path()).constData(), 0755);
    const QString folder = dir.filePath("session");
    QProcess start;
    start.setProcessEnvironment([&] {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("WL_DIR", folder);
        env.insert("WL_MAX_SECONDS", "300");
        return env;
    }());
    start.start(script(), {"start"});
    if (!start.waitForFinished(40000) || start.exitCode() != 0) {
        std::fprintf(stderr, "the Wayland desktop did not start: %s\n", start.readAll().constData());
        return 1;
    }
    QProcessEnvironment env;
    env.insert("PATH", "/usr/bin:/bin");
    env.insert("HOME", folder + "/home");
    for (QString line : QString::fromUtf8(QFile(folder + "/session.env").exists() ? [&] {
             QFile f(folder + "/session.env");
             f.open(QIODevice::ReadOnly);
             return f.readAll();
         }() : QByteArray()).split('\n')) {
        line.remove("export ");
        for (const QString& pair : line.split(' ', Qt::SkipEmptyParts))
            if (pair.indexOf('=') > 0) env.insert(pair.left(pair.indexOf('=')), pair.mid(pair.indexOf('=') + 1));
    }
    env.insert("QT_QPA_PLATFORM", "offscreen");  // the program shows nothing
    const Xvfb xvfb;                             // started here: the session's user cannot start one on this machine
    env.insert(X11_DISPLAY_VARIABLE, QString::fromStdString(xvfb.name()));
    const QString copy = dir.filePath("bench");
    QFile::copy(QString::fromLocal8Bit(argv[0]), copy);
    chmod(QFile::encodeName(copy).constData(), 0755);
    QStringList args{"--reuid=65534", "--regid=65534", "--clear-groups", copy, CHILD_FLAG};
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        if (arg.startsWith("--benchmark_out=")) {  // the file the results go to: give it to nobody
            const QByteArray path = QFile::encodeName(arg.mid(16));
            if (chown(path.constData(), 65534, 65534) != 0) std::perror("chown");
        }
        args << arg;
    }
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start("/usr/bin/setpriv", args);
    child.waitForFinished(600000);
    QProcess stop;
    stop.setProcessEnvironment(start.processEnvironment());
    stop.start(script(), {"stop"});
    stop.waitForFinished(20000);
    return child.exitCode();
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::vector<char*> args(argv, argv + argc);
    const bool child = argc > 1 && std::string(argv[1]) == CHILD_FLAG;
    if (!child && getuid() == 0) return run_as_session_user(argc, argv);
    if (child) args.erase(args.begin() + 1);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
