// The tracker window while a task is tracked, 50 tasks in the list, on an Xvfb display of its own
// (real fonts, xcb platform, painting included). Each figure is taken for the full rebuild of
// every row at each tick and for the cheap tick, side by side in the same run.
//   BM_Tick/cheap:0 (full), BM_Tick/cheap:1 (cheap)
//                                 one tick and the event-loop pass that paints it
//   BM_Session/mode:0 (full), mode:1 (cheap)
//                                 the window's real one-second timer for BENCH_TRACKER_SECONDS
//                                 (default 60) of wall time; counters: this process's CPU as a
//                                 share of one core, and the X server's share
//   BM_Session/mode:2             the same window with nothing tracked: the floor the ticks add to
// --screenshot=FILE saves a picture of the window (tracking, 50 tasks) as the X server shows it.
#include "ui/tracker_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

QVariantList fifty_tasks() {
    static const char* projects[] = {"Website Redesign", "Mobile App", "Internal Tools", "Marketing", "Data Platform"};
    QVariantList list;
    for (int i = 1; i <= 50; ++i)
        list << QVariantMap{{"id", i},
                            {"name", QString("Task %1: %2")
                                         .arg(i)
                                         .arg(i % 6 == 0 ? "review the quarterly figures with the finance team"
                                                         : "landing page layout")},
                            {"project_id", i % 5},
                            {"project_name", projects[i % 5]},
                            {"today_total_time", i * 97},
                            {"total_spent_time", i * 97}};
    return list;
}

std::unique_ptr<zm::TrackerWindow> tracking_window(zm::TrackerWindow::TickMode mode, bool tracking = true) {
    auto w = std::make_unique<zm::TrackerWindow>(
        QVariantMap{{"full_name", "Dana Demo"}, {"email", "demo@zeltmoriva.example"}, {"avatar", "null"}});
    w->set_tick_mode(mode);
    w->set_tasks(fifty_tasks());
    w->update_connection_status("online");
    w->show();
    if (!QTest::qWaitForWindowExposed(w.get())) fprintf(stderr, "window not exposed\n");
    if (tracking) w->on_tracking_started(w->tasks()[2].toMap());
    QTest::qWait(200);
    return w;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

qint64 g_xvfb_pid = 0;

double xvfb_cpu_seconds() {
    QFile stat(QString("/proc/%1/stat").arg(g_xvfb_pid));
    if (!g_xvfb_pid || !stat.open(QIODevice::ReadOnly)) return 0;
    const QList<QByteArray> fields = stat.readAll().split(')').value(1).trimmed().split(' ');
    // After the command: state is field 3, utime 14 and stime 15 of the whole line.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

zm::TrackerWindow::TickMode mode_of(const benchmark::State& state) {
    // 0: full rebuild, 1: cheap, 2: cheap (and for the idle session, nothing tracked)
    return state.range(0) ? zm::TrackerWindow::TickMode::Cheap : zm::TrackerWindow::TickMode::FullRebuild;
}

void BM_Tick(benchmark::State& state) {
    auto w = tracking_window(mode_of(state));
    for (auto _ : state) {
        w->tick();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    state.counters["current_time"] = w->current_time();
}
BENCHMARK(BM_Tick)->ArgName("cheap")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_Session(benchmark::State& state) {
    const int seconds =
        qEnvironmentVariableIsSet("BENCH_TRACKER_SECONDS") ? qEnvironmentVariableIntValue("BENCH_TRACKER_SECONDS") : 60;
    for (auto _ : state) {
        auto w = tracking_window(mode_of(state), state.range(0) < 2);
        const double cpu0 = process_cpu_seconds(), x0 = xvfb_cpu_seconds();
        QElapsedTimer wall;
        wall.start();
        QEventLoop loop;
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        const double elapsed = wall.elapsed() / 1000.0;
        state.counters["cpu_pct_of_core"] = 100.0 * (process_cpu_seconds() - cpu0) / elapsed;
        state.counters["xvfb_pct_of_core"] = 100.0 * (xvfb_cpu_seconds() - x0) / elapsed;
        state.counters["ticks"] = w->current_time();
    }
}
BENCHMARK(BM_Session)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// An X display of our own: Xvfb picks a free number and tells it on the descriptor.
std::unique_ptr<QProcess> start_xvfb() {
    auto xvfb = std::make_unique<QProcess>();
    xvfb->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    xvfb->start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    if (!xvfb->waitForStarted(5000) || !xvfb->waitForReadyRead(10000)) return nullptr;
    const QByteArray display = xvfb->readLine().trimmed();
    qputenv("DISPLAY", ":" + display);
    g_xvfb_pid = xvfb->processId();
    return xvfb;
}

}  // namespace

int main(int argc, char** argv) {
    QString screenshot;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--screenshot=", 13) == 0) screenshot = QString::fromLocal8Bit(argv[i] + 13);
    auto xvfb = start_xvfb();
    if (!xvfb) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    int code = 0;
    {
        QApplication app(argc, argv);
        if (!screenshot.isEmpty()) {
            auto w = tracking_window(zm::TrackerWindow::TickMode::Cheap);
            QTest::qWait(3300);  // a few real ticks
            const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(w->winId());
            code = shot.save(screenshot) ? 0 : 1;
        } else {
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            benchmark::Shutdown();
        }
    }
    xvfb->terminate();
    xvfb->waitForFinished(3000);
    return code;
}
