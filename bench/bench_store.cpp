// The local store under the load of real intervals with 150 KB screenshots.
//   BM_SaveInterval      save_interval through the queue and worker (median and p99 counters)
//   BM_BareInsert        the same row inserted with SQLiteCpp directly, same pragmas
//   BM_GetUnsynced2000   get_unsynced_intervals over 2,000 such rows; peak RSS as a counter
// Run with standard output sent to /dev/null: save_interval prints its lines.
#include "database/db_manager.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

const QByteArray& picture() {
    static const QByteArray bytes = [] {
        QByteArray b(150 * 1024, '\0');
        for (int i = 0; i < b.size(); ++i) b[i] = char((i * 2654435761u) >> 24);  // incompressible-ish
        return b;
    }();
    return bytes;
}

QVariantMap record() {
    return {{"task_id", 1},
            {"user_id", 7},
            {"user_email", "ana@example.com"},
            {"start_at", "2026-03-02T10:00:00+00:00"},
            {"end_at", "2026-03-02T10:01:00+00:00"},
            {"duration", 60},
            {"system_activity", 12},
            {"keyboard_activity", 3},
            {"mouse_activity", 7},
            {"screenshot_data", picture()},
            {"desktop_token", "0123456789abcdef0123456789abcdef"},
            {"day", "2026-03-02"}};
}

void report_latencies(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_SaveInterval(benchmark::State& state) {
    QTemporaryDir dir;
    zm::DatabaseManager store(dir.filePath("bench.db"));
    const QVariantMap row = record();
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(store.save_interval(row));
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    report_latencies(state, us);
}
BENCHMARK(BM_SaveInterval)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_BareInsert(benchmark::State& state) {
    QTemporaryDir dir;
    SQLite::Database db(dir.filePath("bare.db").toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 30000);
    db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=1000; PRAGMA temp_store=MEMORY");
    db.exec(
        "CREATE TABLE intervals (id INTEGER PRIMARY KEY AUTOINCREMENT, task_id INTEGER NOT NULL, user_id INTEGER "
        "NOT NULL, user_email TEXT, start_at TIMESTAMP NOT NULL, end_at TIMESTAMP, duration INTEGER, activity_data "
        "TEXT, screenshot_data BLOB, desktop_token TEXT, day TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
        "synced BOOLEAN DEFAULT 0); CREATE TABLE tasks (id INTEGER PRIMARY KEY, total_time INTEGER DEFAULT 0)");
    const QByteArray& bytes = picture();
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        db.exec("BEGIN");
        SQLite::Statement insert(db,
                                 "INSERT INTO intervals (task_id, user_id, user_email, start_at, end_at, duration, "
                                 "activity_data, screenshot_data, desktop_token, day, synced) "
                                 "VALUES (1, 7, 'ana@example.com', '2026-03-02T10:00:00+00:00', "
                                 "'2026-03-02T10:01:00+00:00', 60, ?, ?, '0123456789abcdef0123456789abcdef', "
                                 "'2026-03-02', 0)");
        insert.bind(1, "{\"system_percentage\": 12, \"keyboard_percentage\": 3, \"mouse_percentage\": 7}");
        insert.bind(2, bytes.constData(), bytes.size());
        insert.exec();
        db.exec("UPDATE tasks SET total_time = total_time + 60 WHERE id = 1");
        db.exec("COMMIT");
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    report_latencies(state, us);
}
BENCHMARK(BM_BareInsert)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_GetUnsynced2000(benchmark::State& state) {
    QTemporaryDir dir;
    zm::DatabaseManager store(dir.filePath("bench.db"));
    const QVariantMap row = record();
    for (int i = 0; i < 2000; ++i) store.save_interval(row);
    for (auto _ : state) {
        const QVariantList rows = store.get_unsynced_intervals();
        if (rows.size() != 2000) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(rows);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_mb"] = usage.ru_maxrss / 1024.0;
}
BENCHMARK(BM_GetUnsynced2000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    qputenv("ZELTMORIVA_APP_ROOT", root.path().toUtf8());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
