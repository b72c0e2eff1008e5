// A sync pass over 2,000 stored intervals with 150 KB screenshots, uploaded to the substitute
// service (its own process) on loopback, against a bare libcurl loop posting the same forms in
// the same run.
//   BM_SyncPass   SyncManager: claims, one row read per interval, upload, row removal, log blocks
//                 counters: intervals_per_s, peak_rss_growth_mb (peak resident memory of the pass
//                 above the resident memory before it)
//   BM_BareCurl   one reused handle posting the same multipart forms; counter: intervals_per_s
#include "database/db_manager.h"
#include "sync/api_client.h"
#include "sync/sync_manager.h"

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
    return QDateTime(QDate(2026, 3, 2 + day), QTime(0, 0), Qt::UTC)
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

void BM_SyncPass(benchmark::State& state) {
    if (service().base.isEmpty()) return state.SkipWithError("the service did not start");
    qputenv("ZELTMORIVA_API_URL", service().base.toUtf8());
    QTemporaryDir dir;
    zm::DatabaseManager store(dir.filePath("zeltmoriva.db"));
    zm::APIClient client;
    client.set_credential_store(std::make_shared<NoStore>());
    const QVariantMap signin = client.authenticate(EMAIL, PASSWORD);
    if (!signin.value("success").toBool()) return state.SkipWithError("sign-in failed");
    const QVariant user = signin.value("user").toMap().value("id");
    for (int i = 0; i < INTERVALS; ++i) {
        const QVariantMap row{{"task_id", 1},
                              {"user_id", user},
                              {"user_email", EMAIL},
                              {"start_at", iso(0, i)},
                              {"end_at", iso(0, i + 1)},
                              {"duration", 60},
                              {"system_activity", 40},
                              {"keyboard_activity", 10},
                              {"mouse_activity", 30},
                              {"screenshot_data", picture(i)},
                              {"desktop_token", "0123456789abcdef0123456789abcdef"},
                              {"day", "2026-03-02"}};
        if (!store.save_interval(row).isValid()) return state.SkipWithError("seeding failed");
    }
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
        const auto start = std::chrono::steady_clock::now();
        manager.force_sync();
        loop.exec();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["intervals_per_s"] = INTERVALS / seconds;
        state.counters["peak_rss_growth_mb"] = (status_kb("VmHWM:") - rss_before) / 1024.0;
    }
    if (message != QString("Synced %1/%1 intervals").arg(INTERVALS)) state.SkipWithError(message.toUtf8().constData());
}
BENCHMARK(BM_SyncPass)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

size_t collect(char* d, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
}

void BM_BareCurl(benchmark::State& state) {
    if (service().base.isEmpty()) return state.SkipWithError("the service did not start");
    const std::string base = service().base.toStdString();
    CURL* curl = curl_easy_init();
    std::string reply;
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
    const std::string user = QString::number(body["user"].toObject()["id"].toInt()).toStdString();
    curl_slist_free_all(json);
    curl_easy_reset(curl);
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, "Expect:");
    int failures = 0;
    ::sync();  // the same start as the pass: no writes of earlier work pending
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < INTERVALS; ++i) {
            // The same form the client builds, on a day of its own so the service keeps each one.
            const std::string s = iso(5, i).toStdString(), e = iso(5, i + 1).toStdString();
            const std::pair<const char*, std::string> form[] = {{"taskId", "1"},
                                                                {"start", s},
                                                                {"end", e},
                                                                {"systemActivity", "40"},
                                                                {"keyboardActivity", "10"},
                                                                {"mouseActivity", "30"},
                                                                {"is_manual", "0"},
                                                                {"desktopToken", "0123456789abcdef0123456789abcdef"},
                                                                {"day", "2026-03-07"},
                                                                {"userId", user},
                                                                {"userEmail", EMAIL},
                                                                {"fullName", "N/A"},
                                                                {"userTimezone", "N/A"},
                                                                {"projectId", ""},
                                                                {"projectName", "N/A"},
                                                                {"taskName", "N/A"},
                                                                {"deviceOS", "Linux"},
                                                                {"appVersion", "3.3"}};
            const QByteArray bytes = picture(i);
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
            failures += status != 200;
            curl_mime_free(mime);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["intervals_per_s"] = INTERVALS / seconds;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (failures) state.SkipWithError("uploads failed");
}
BENCHMARK(BM_BareCurl)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    qputenv("ZELTMORIVA_APP_ROOT", root.path().toUtf8());
    qputenv("HOME", root.path().toUtf8());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
