// Process CPU of tracking with an idle user, without a window: the one-second loop, 60-second
// cuts with a screenshot of a private X display, the store and the upload to the substitute
// service on loopback. Measured over ZELTMORIVA_BENCH_SECONDS (300 by default) of wall time.
//   BM_Idle      the same process with the same parts built and signed in, not tracking (baseline)
//   BM_Tracking  one tracking session over the same time
// Counters: cpu_s (user + system seconds of the whole process), cpu_pct (of one core), intervals.
#include "core/time_tracker.h"
#include "database/db_manager.h"
#include "dev_server.h"
#include "sync/api_client.h"

#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace {

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

int bench_seconds() {
    const int s = qEnvironmentVariableIntValue("ZELTMORIVA_BENCH_SECONDS");
    return s > 0 ? s : 300;
}

// Xvfb on a free display number; DISPLAY points at it while the object lives.
struct Display {
    QProcess server;
    Display() {
        server.start(QStandardPaths::findExecutable("Xvfb"),
                     {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"});
        server.waitForStarted(5000);
        QByteArray out;
        for (int i = 0; i < 100 && !out.contains('\n'); ++i) {
            server.waitForReadyRead(100);
            out += server.readAllStandardOutput();
        }
        qputenv("DISPLAY", (":" + out.trimmed()));
    }
    ~Display() {
        server.terminate();
        server.waitForFinished(5000);
    }
};

struct Setup {
    QTemporaryDir dir;
    Display display;
    std::unique_ptr<devserver::DevServer> service;
    std::unique_ptr<zm::DatabaseManager> store;
    std::unique_ptr<zm::APIClient> client;
    std::unique_ptr<zm::TimeTracker> tracker;
    QVariantMap task;

    Setup() {
        devserver::Settings s;
        s.port = 0;
        s.data_file = dir.filePath("service.db");
        service = std::make_unique<devserver::DevServer>(s);
        service->start();
        qputenv("ZELTMORIVA_API_URL", service->base_url().toUtf8());
        store = std::make_unique<zm::DatabaseManager>(dir.filePath("zeltmoriva.db"));
        client = std::make_unique<zm::APIClient>();
        class NoStore : public zm::CredentialStore {
            void write(const QString&, const QString&, const QString&) override {}
        };
        client->set_credential_store(std::make_shared<NoStore>());
        QVariantMap profile = client->authenticate(s.demo_email, s.demo_password).value("user").toMap();
        profile["screenshots_active"] = true;
        profile["idle_detection"] = false;
        task = client->get_tasks_with_time(profile.value("id")).value("tasks").toList().value(0).toMap();
        tracker = std::make_unique<zm::TimeTracker>(client.get(), store.get());
        tracker->initialize(dir.filePath("screenshots"));
        tracker->set_user_data(profile);
    }
};

// Runs the event loop for the bench time; the window's counter ticks once a second.
void run_for(int seconds, const std::shared_ptr<zm::SessionClock>& clock) {
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] { ++clock->current_time; });
    tick.start(1000);
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
}

void measure(benchmark::State& state, bool tracking) {
    Setup setup;
    int intervals = 0;
    QObject::connect(setup.tracker.get(), &zm::TimeTracker::interval_captured,
                     [&](const QVariantMap&) { ++intervals; });
    const int seconds = bench_seconds();
    for (auto _ : state) {
        auto clock = std::make_shared<zm::SessionClock>();
        const double before = process_cpu_seconds();
        if (tracking) setup.tracker->start_tracking(setup.task.value("id").toInt(), setup.task, 60, clock);
        run_for(seconds, clock);
        const double used = process_cpu_seconds() - before;
        state.SetIterationTime(seconds);
        state.counters["cpu_s"] = used;
        state.counters["cpu_pct"] = 100.0 * used / seconds;
        if (tracking) setup.tracker->stop_tracking();
    }
    state.counters["intervals"] = intervals;
}

void BM_Idle(benchmark::State& state) { measure(state, false); }
void BM_Tracking(benchmark::State& state) { measure(state, true); }

BENCHMARK(BM_Idle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Tracking)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir root;
    qputenv("ZELTMORIVA_APP_ROOT", root.path().toUtf8());
    qputenv("HOME", root.path().toUtf8());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
