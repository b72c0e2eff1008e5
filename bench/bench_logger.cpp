// Cost of one application-log record and of one structured report (file sink + app.log).
#include "utils/log_sink.h"
#include "utils/logger.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

struct Files {
    QTemporaryDir dir;
    zm::AppLogger logger{"zeltmoriva", dir.filePath("logs")};
    Files() { zm::install_root_sink(dir.filePath("app.log")); }
    ~Files() { zm::remove_root_sink(); }
};

void BM_InfoRecord(benchmark::State& state) {
    Files files;
    for (auto _ : state) files.logger.info("SyncManager: Sync pass finished: 10 uploaded, 0 failed");
}
BENCHMARK(BM_InfoRecord)->Threads(1)->Threads(4);

void BM_IntervalReport(benchmark::State& state) {
    Files files;
    const QVariantMap activity{{"system_percentage", 45.5}, {"keyboard_percentage", 30}, {"mouse_percentage", 61.0}};
    const QVariantMap shot{{"size_mb", 0.14}, {"filepath", "Database storage only"}};
    const QVariantMap sync{{"success", true}, {"synced", true}, {"remote_id", 991}};
    for (auto _ : state) files.logger.log_interval_creation("regular", 17, 60, activity, shot, sync);
}
BENCHMARK(BM_IntervalReport);

}  // namespace

BENCHMARK_MAIN();
