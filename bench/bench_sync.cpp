// A sync pass over 2,000 stored intervals with 150 KB screenshots, uploaded to the substitute
// service (its own process) on loopback, against a bare libcurl loop posting the same forms in
// the same run.
//   BM_SyncPass   SyncManager: claims, one row read per interval, upload, row removal, log blocks
//                 counters: intervals_per_s, peak_rss_growth_mb (peak resident memory of the pass
//                 above the resident memory before it)
//                 http_share: the part of the pass spent inside the HTTP calls
//   BM_PassSteps  the per-row steps of a pass over 500 rows, each timed on its own (ms per row):
//                 read (the row with its picture), prepare (the payload), send (log lines, form,
//                 post, verdict) of which http is the transport's call, delete (the row's
//                 removal and commit), log (the sync operation block), and bare_post (the same
//                 form posted by a bare libcurl handle, in the same loop, as the floor for http)
//   BM_BareCurl   one reused handle posting the same multipart forms; counter: intervals_per_s
//   BM_PassAgainstBare  the same comparison in alternating rounds (a pass over 200 rows, then 200
//                 bare posts, ten times), so that the machine's load drifts over both alike;
//                 counters: pass_s, bare_s and speed (bare_s / pass_s: the goal is at least 0.7),
//                 and the process's CPU time per row in each (the machine's cores are shared)
// malloc is tuned as the app tunes it; ZM_DEFAULT_MALLOC=1 leaves glibc's defaults, to compare.
#include "../tests/support/sync_test_access.h"
#include "database/db_manager.h"
#include "sync/api_client.h"
#include "sync/sync_core.h"
#include "sync/sync_manager.h"
#include "utils/malloc_tuning.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace {

constexpr int INTERVALS = 2000;
constexpr int PICTURE_BYTES = 150 * 1024;
const char* const EMAIL = "demo@zeltmoriva.example";
const char* const PASSWORD = "zeltmoriva-demo";

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}
// CPU time of the whole process (every thread), user and system.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

QByteArray picture(int index) {
    QByteArray b(PICTURE_BYTES, '\0');
    for (int i = 0; i < b.size(); ++i) b[i] = char(((i + index) * 2654435761u) >> 24);
    b[0] = '\xff';  // the service takes only JPEG pictures
    b[1] = '\xd8';
    b[2] = '\xff';
    return b;
}

QString iso(int day, int minute) {
    return QDateTime(QDate(2026, 3, 2).addDays(day), QTime(0, 0), Qt::UTC)
               .addSecs(60 * minute)
               .toString("yyyy-MM-ddTHH:mm:ss") +
           "+00:00";
}

struct Service {
    QTemporaryDir dir;
    QProcess process;
    QString base;
    Service() {
        // Its log goes to a file: a pipe nobody reads would stop it once full.
        const QString log = dir.filePath("service.log");
        process.setStandardOutputFile(log);
        process.setStandardErrorFile(log, QIODevice::Append);
        process.start(ZELTMORIVA_DEVSERVER, {"--port", "0", "--data", dir.filePath("service.db")});
        const QRegularExpression listening("API base (\\S+)\\)");
        for (int i = 0; i < 100 && base.isEmpty(); ++i) {
            QThread::msleep(100);
            QFile file(log);
            if (!file.open(QIODevice::ReadOnly)) continue;
            const auto m = listening.match(QString::fromUtf8(file.readAll()));
            if (m.hasMatch()) base = m.captured(1);
        }
    }
    ~Service() {
        process.terminate();
        process.waitForFinished(5000);
    }
};

Service& service() {
    static Service instance;
    return instance;
}

class NoStore : public zm::CredentialStore {
    void write(const QString&, const QString&, const QString&) override {}
};

// Seeds rows of one day into the store; their ids, ascending.
QList<qint64> seed(zm::DatabaseManager& store, const QVariant& user, int day, int rows) {
    QList<qint64> ids;
    for (int i = 0; i < rows; ++i) {
        const QVariantMap row{{"task_id", 1},
                              {"user_id", user},
                              {"user_email", EMAIL},
                              {"start_at", iso(day, i)},
                              {"end_at", iso(day, i + 1)},
                              {"duration", 60},
                              {"system_activity", 40},
                              {"keyboard_activity", 10},
                              {"mouse_activity", 30},
                              {"screenshot_data", picture(i)},
                              {"desktop_token", "0123456789abcdef0123456789abcdef"},
                              {"day", QDate(2026, 3, 2).addDays(day).toString("yyyy-MM-dd")}};
        const QVariant id = store.save_interval(row);
        if (!id.isValid()) return {};
        ids.append(id.toLongLong());
    }
    return ids;
}

void BM_SyncPass(benchmark::State& state) {
    if (service().base.isEmpty()) return state.SkipWithError("the service did not start");
    qputenv("ZELTMORIVA_API_URL", service().base.toUtf8());
    QTemporaryDir dir;
    zm::DatabaseManager store(dir.filePath("zeltmoriva.db"));
    zm::APIClient client;
    client.set_credential_store(std::make_shared<NoStore>());
    std::atomic<double> http_seconds{0};
    client.set_transport([&http_seconds](const zm::HttpRequest& request) {
        const auto start = std::chrono::steady_clock::now();
        zm::HttpResponse response = zm::perform(request);
        http_seconds = http_seconds + std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return response;
    });
    const QVariantMap signin = client.authenticate(EMAIL, PASSWORD);
    if (!signin.value("success").toBool()) return state.SkipWithError("sign-in failed");
    const QVariant user = signin.value("user").toMap().value("id");
    if (seed(store, user, 0, INTERVALS).size() != INTERVALS) return state.SkipWithError("seeding failed");
    ::sync();  // the 300 MB just written goes to disk now, not during the measurement
    zm::SyncManager manager(&store, &client);
    manager.set_current_user(user);
    manager.set_tracking_active(true);  // no VACUUM of the 300 MB file inside the measurement
    QString message;
    QEventLoop loop;
    QObject::connect(&manager, &zm::SyncManager::sync_completed, &loop, [&](bool, const QString& m) {
        message = m;
        loop.quit();
    });
    for (auto _ : state) {
        reset_peak_rss();
        const long rss_before = status_kb("VmRSS:");
        http_seconds = 0;
        const auto start = std::chrono::steady_clock::now();
        manager.force_sync();
        loop.exec();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["intervals_per_s"] = INTERVALS / seconds;
        state.counters["http_share"] = http_seconds / seconds;
        state.counters["peak_rss_growth_mb"] = (status_kb("VmHWM:") - rss_before) / 1024.0;
    }
    if (message != QString("Synced %1/%1 intervals").arg(INTERVALS)) state.SkipWithError(message.toUtf8().constData());
}
BENCHMARK(BM_SyncPass)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

size_t collect(char* d, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
}

// A bare libcurl handle, signed in, posting the form the client builds.
struct BarePoster {
    std::string base, user, reply;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;

    BarePoster() : base(service().base.toStdString()) {
        const std::string signin = std::string("{\"email\":\"") + EMAIL + "\",\"password\":\"" + PASSWORD + "\"}";
        curl_slist* json = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, (base + "/auth/signin/desktop").c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, json);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, signin.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        curl_easy_perform(curl);
        const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(reply)).object();
        const std::string token = body["token"].toObject()["token"].toString().toStdString();
        user = QString::number(body["user"].toObject()["id"].toInt()).toStdString();
        curl_slist_free_all(json);
        curl_easy_reset(curl);
        headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
        headers = curl_slist_append(headers, "Expect:");
    }
    ~BarePoster() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }

    // Posts interval i of the given day (the service keeps each one); true on status 200.
    bool post(int day, int i, const QByteArray& bytes) {
        // The same form the client builds, on a day of its own so the service keeps each one.
        const std::string s = iso(day, i).toStdString(), e = iso(day, i + 1).toStdString();
        const std::string date = QDate(2026, 3, 2).addDays(day).toString("yyyy-MM-dd").toStdString();
        const std::pair<const char*, std::string> form[] = {{"taskId", "1"},
                                                            {"start", s},
                                                            {"end", e},
                                                            {"systemActivity", "40"},
                                                            {"keyboardActivity", "10"},
                                                            {"mouseActivity", "30"},
                                                            {"is_manual", "0"},
                                                            {"desktopToken", "0123456789abcdef0123456789abcdef"},
                                                            {"day", date},
                                                            {"userId", user},
                                                            {"userEmail", EMAIL},
                                                            {"fullName", "N/A"},
                                                            {"userTimezone", "N/A"},
                                                            {"projectId", ""},
                                                            {"projectName", "N/A"},
                                                            {"taskName", "N/A"},
                                                            {"deviceOS", "Linux"},
                                                            {"appVersion", "3.3"}};
        reply.clear();
        curl_mime* mime = curl_mime_init(curl);
        for (const auto& [name, value] : form) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, name);
            curl_mime_data(part, value.data(), value.size());
        }
        curl_mimepart* file = curl_mime_addpart(mime);
        curl_mime_name(file, "screenshotFile");
        curl_mime_filename(file, ("screenshot_" + std::to_string(i) + ".jpg").c_str());
        curl_mime_type(file, "image/jpeg");
        curl_mime_data(file, bytes.constData(), bytes.size());
        curl_easy_setopt(curl, CURLOPT_URL, (base + "/timelogs/desktop").c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_mime_free(mime);
        return status == 200;
    }
};

void BM_BareCurl(benchmark::State& state) {
    if (service().base.isEmpty()) return state.SkipWithError("the service did not start");
    BarePoster poster;
    int failures = 0;
    ::sync();  // the same start as the pass: no writes of earlier work pending
    for (auto _ : state) {
        double seconds = 0;
        for (int i = 0; i < INTERVALS; ++i) {
            const QByteArray bytes = picture(i);  // made outside the time: the pass reads its pictures
            const auto start = std::chrono::steady_clock::now();
            failures += !poster.post(5, i, bytes);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        state.SetIterationTime(seconds);
        state.counters["intervals_per_s"] = INTERVALS / seconds;
    }
    if (failures) state.SkipWithError("uploads failed");
}
BENCHMARK(BM_BareCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_PassSteps(benchmark::State& state) {
    constexpr int ROWS = 500;
    if (service().base.isEmpty()) return state.SkipWithError("the service did not start");
    qputenv("ZELTMORIVA_API_URL", service().base.toUtf8());
    QTemporaryDir dir;
    zm::DatabaseManager store(dir.filePath("zeltmoriva.db"));
    zm::APIClient client;
    client.set_credential_store(std::make_shared<NoStore>());
    double http = 0;
    client.set_transport([&http](const zm::HttpRequest& request) {
        const auto start = std::chrono::steady_clock::now();
        zm::HttpResponse response = zm::perform(request);
        http += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return response;
    });
    const QVariantMap signin = client.authenticate(EMAIL, PASSWORD);
    if (!signin.value("success").toBool()) return state.SkipWithError("sign-in failed");
    const QVariant user = signin.value("user").toMap().value("id");
    const QList<qint64> ids = seed(store, user, 8, ROWS);
    if (ids.size() != ROWS) return state.SkipWithError("seeding failed");
    ::sync();
    BarePoster bare;
    http = 0;  // the uploads only, not the sign-in
    // The pass's own steps, without a manager: no signal goes anywhere.
    zm::SyncCore core(nullptr, &store, &client);
    enum { READ, PREPARE, SEND, DELETE, LOG, BARE, STEPS };
    double total[STEPS] = {};
    int failures = 0;
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    for (auto _ : state) {
        for (int i = 0; i < ROWS; ++i) {
            auto t = Clock::now();
            const QVariantMap row = store.get_waiting_interval(ids[i]).toMap();
            total[READ] += since(t);
            t = Clock::now();
            const QVariantMap payload = zmtest::SyncManagerTestAccess::prepare_interval_for_api(row);
            total[PREPARE] += since(t);
            t = Clock::now();
            const QVariantMap sent = core.send_interval(payload, row);
            total[SEND] += since(t);
            failures += !sent.value("success").toBool();
            t = Clock::now();
            store.remove_uploaded_interval(ids[i]);
            total[DELETE] += since(t);
            t = Clock::now();
            core.log_sync_operation("batch_sync", ids[i],
                                    {{"success", true}, {"synced", true}, {"remote_id", sent.value("remote_id")}},
                                    sent);
            total[LOG] += since(t);
            const QByteArray bytes = row.value("screenshot_data").toByteArray();
            t = Clock::now();
            failures += !bare.post(9, i, bytes);
            total[BARE] += since(t);
        }
    }
    const char* names[STEPS] = {"read_ms", "prepare_ms", "send_ms", "delete_ms", "log_ms", "bare_post_ms"};
    for (int k = 0; k < STEPS; ++k) state.counters[names[k]] = 1000 * total[k] / ROWS;
    state.counters["http_ms"] = 1000 * http / ROWS;
    if (failures) state.SkipWithError("uploads failed");
}
BENCHMARK(BM_PassSteps)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PassAgainstBare(benchmark::State& state) {
    constexpr int ROUNDS = 10, ROWS = 200;
    if (service().base.isEmpty()) return state.SkipWithError("the service did not start");
    qputenv("ZELTMORIVA_API_URL", service().base.toUtf8());
    QTemporaryDir dir;
    zm::DatabaseManager store(dir.filePath("zeltmoriva.db"));
    zm::APIClient client;
    client.set_credential_store(std::make_shared<NoStore>());
    const QVariantMap signin = client.authenticate(EMAIL, PASSWORD);
    if (!signin.value("success").toBool()) return state.SkipWithError("sign-in failed");
    const QVariant user = signin.value("user").toMap().value("id");
    BarePoster bare;
    zm::SyncManager manager(&store, &client);
    manager.set_current_user(user);
    manager.set_tracking_active(true);
    QString message;
    QEventLoop loop;
    QObject::connect(&manager, &zm::SyncManager::sync_completed, &loop, [&](bool, const QString& m) {
        message = m;
        loop.quit();
    });
    using Clock = std::chrono::steady_clock;
    const auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    double pass = 0, bare_total = 0, pass_cpu = 0, bare_cpu = 0;
    int failures = 0;
    for (auto _ : state) {
        for (int round = 0; round < ROUNDS; ++round) {
            // Days 20 and on for the pass, 40 and on for the bare posts: the service keeps each one.
            if (seed(store, user, 20 + round, ROWS).size() != ROWS) return state.SkipWithError("seeding failed");
            ::sync();
            auto t = Clock::now();
            double cpu = cpu_seconds();
            manager.force_sync();
            loop.exec();
            pass += since(t);
            pass_cpu += cpu_seconds() - cpu;
            failures += message != QString("Synced %1/%1 intervals").arg(ROWS);
            for (int i = 0; i < ROWS; ++i) {
                const QByteArray bytes = picture(i);  // made outside the time: the pass reads its pictures
                t = Clock::now();
                cpu = cpu_seconds();
                failures += !bare.post(40 + round, i, bytes);
                bare_total += since(t);
                bare_cpu += cpu_seconds() - cpu;
            }
        }
        state.SetIterationTime(pass + bare_total);
    }
    state.counters["pass_s"] = pass;
    state.counters["bare_s"] = bare_total;
    state.counters["speed"] = bare_total / pass;
    state.counters["pass_cpu_ms_per_row"] = 1000 * pass_cpu / (ROUNDS * ROWS);
    state.counters["bare_cpu_ms_per_row"] = 1000 * bare_cpu / (ROUNDS * ROWS);
    if (failures) state.SkipWithError("uploads failed");
}
BENCHMARK(BM_PassAgainstBare)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("ZM_DEFAULT_MALLOC")) zm::tune_malloc();  // as the app does
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    qputenv("ZELTMORIVA_APP_ROOT", root.path().toUtf8());
    qputenv("HOME", root.path().toUtf8());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
