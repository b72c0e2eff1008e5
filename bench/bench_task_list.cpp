// The tracker window with long task lists, on an Xvfb display of its own (xcb, real fonts,
// painting included). For each list length given on the command line (default 1000 5000 50000):
//   show    set_tasks with the list and the event-loop pass that paints it (the reply is read)
//   laid    until the last row is laid out (batches of rows between events)
//   search  one keystroke in the search field ("7" after "task 1") and its paint
//   tick    one second of the tracked row's clock and its paint (median of 20)
//   clear   the search emptied again and its paint
//   rss     the process's resident memory growth for the list (MB)
//   longest the longest single step above: how long the GUI thread could not answer (a signal)
// Run it with `./dev bench task_list`, or build/release/bench/bench_task_list 1000 5000.
#include "ui/tracker_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

QVariantList tasks(int count) {
    static const char* projects[] = {"Website Redesign", "Mobile App", "Internal Tools", "Marketing", "Data Platform"};
    QVariantList list;
    list.reserve(count);
    for (int i = 1; i <= count; ++i)
        list << QVariantMap{{"id", i},
                            {"name", QString("Task %1: %2")
                                         .arg(i)
                                         .arg(i % 7 == 0 ? "review the quarterly figures with the finance team"
                                                         : "landing page layout")},
                            {"description", ""},
                            {"project_id", i % 5 + 1},
                            {"project_name", projects[i % 5]},
                            {"priority", "Normal"},
                            {"status", "Open"},
                            {"today_total_time", (i * 97) % 30000},
                            {"total_spent_time", i * 97},
                            {"is_active", true}};
    return list;
}

double rss_mb() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

template <typename F>
double timed_ms(F f) {
    QElapsedTimer timer;
    timer.start();
    f();
    QCoreApplication::processEvents();  // the paint
    return timer.nsecsElapsed() / 1e6;
}

std::unique_ptr<QProcess> start_xvfb() {
    auto xvfb = std::make_unique<QProcess>();
    xvfb->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    xvfb->start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    if (!xvfb->waitForStarted(5000) || !xvfb->waitForReadyRead(10000)) return nullptr;
    qputenv("DISPLAY", ":" + xvfb->readLine().trimmed());
    return xvfb;
}

}  // namespace

int main(int argc, char** argv) {
    auto xvfb = start_xvfb();
    if (!xvfb) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        if (argv[i][0] != '-') counts.push_back(atoi(argv[i]));
    if (counts.empty()) counts = {1000, 5000, 50000};

    fprintf(stderr, "%8s %10s %10s %10s %10s %10s %9s %10s\n", "tasks", "show ms", "laid ms", "search ms", "tick ms",
            "clear ms", "rss MB", "longest ms");
    for (const int count : counts) {
        const QVariantList list = tasks(count);
        zm::TrackerWindow w(QVariantMap{{"full_name", "Dana Demo"}, {"email", "demo@example.com"}, {"avatar", "null"}});
        w.show();
        if (!QTest::qWaitForWindowExposed(&w)) fprintf(stderr, "window not exposed\n");
        QTest::qWait(100);
        const double rss0 = rss_mb();
        QElapsedTimer laying;
        laying.start();
        const double show = timed_ms([&] { w.set_tasks(list); });
        // Batches of rows are laid out between events until the last row has its place.
        const QModelIndex last = w.task_list->model()->index(w.task_list->model()->rowCount() - 1, 0);
        while (!w.task_list->visualRect(last).isValid() && laying.elapsed() < 120000) QCoreApplication::processEvents();
        const double laid_out = laying.nsecsElapsed() / 1e6;
        w.on_tracking_started(w.tasks[2].toMap());
        w.timer->stop();  // ticks by hand only
        QCoreApplication::processEvents();
        w.search_input->setText("task 1");
        QCoreApplication::processEvents();
        const double search = timed_ms([&] { w.search_input->setText("task 17"); });
        const double clear = timed_ms([&] { w.search_input->clear(); });
        std::vector<double> ticks;
        for (int i = 0; i < 20; ++i) ticks.push_back(timed_ms([&] { w.tick(); }));
        std::sort(ticks.begin(), ticks.end());
        const double rss = rss_mb() - rss0;
        const double longest = std::max({show, search, clear, ticks.back()});
        fprintf(stderr, "%8d %10.1f %10.1f %10.1f %10.2f %10.1f %9.1f %10.1f\n", count, show, laid_out, search,
                ticks[ticks.size() / 2], clear, rss, longest);
        fflush(stderr);
    }
    xvfb->terminate();
    xvfb->waitForFinished(3000);
    return 0;
}
