// Sequential uploads of a 150 KB screenshot to the substitute service on loopback.
//   BM_ClientUpload  APIClient::create_interval (whole multipart form, JSON reply, version gate)
//   BM_BareCurl      a bare libcurl loop posting the same form on one reused handle
// Counters: uploads per second and connections opened during the run (reuse must hold).
#include "dev_server.h"
#include "sync/api_client.h"
#include "sync/http_transport.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

namespace {

struct Service {
    QTemporaryDir dir;
    std::unique_ptr<devserver::DevServer> server;
    QString access;
    Service() {
        devserver::Settings s;
        s.port = 0;
        s.data_file = dir.filePath("bench-service.db");
        server = std::make_unique<devserver::DevServer>(s);
        server->start();
    }
};

Service& service() {
    static Service instance;
    return instance;
}

QByteArray picture() {
    QByteArray b(150 * 1024, '\0');
    for (int i = 0; i < b.size(); ++i) b[i] = char((i * 2654435761u) >> 24);
    b[0] = char(0xff), b[1] = char(0xd8), b[2] = char(0xff);  // the service takes JPEGs only
    return b;
}

const QVariantMap PAYLOAD{{"task_id", 1},
                          {"start_at", "2026-03-02T10:00:00+00:00"},
                          {"end_at", "2026-03-02T10:01:00+00:00"},
                          {"system_activity", 40},
                          {"keyboard_activity", 10},
                          {"mouse_activity", 30},
                          {"desktop_token", "0123456789abcdef0123456789abcdef"},
                          {"day", "2026-03-02"},
                          {"user_id", 1},
                          {"user_email", "demo@zeltmoriva.example"},
                          {"user_full_name", "Dana Demo"},
                          {"user_timezone", "Europe/Berlin"},
                          {"project_id", 1},
                          {"project_name", "Website Redesign"},
                          {"task_name", "Landing page layout"}};

// The form the client builds from PAYLOAD, as it goes on the wire.
const std::pair<const char*, const char*> FORM[] = {{"taskId", "1"},
                                                    {"start", "2026-03-02T10:00:00+00:00"},
                                                    {"end", "2026-03-02T10:01:00+00:00"},
                                                    {"systemActivity", "40"},
                                                    {"keyboardActivity", "10"},
                                                    {"mouseActivity", "30"},
                                                    {"is_manual", "0"},
                                                    {"desktopToken", "0123456789abcdef0123456789abcdef"},
                                                    {"day", "2026-03-02"},
                                                    {"userId", "1"},
                                                    {"userEmail", "demo@zeltmoriva.example"},
                                                    {"fullName", "Dana Demo"},
                                                    {"userTimezone", "Europe/Berlin"},
                                                    {"projectId", "1"},
                                                    {"projectName", "Website Redesign"},
                                                    {"taskName", "Landing page layout"},
                                                    {"deviceOS", "Linux"},
                                                    {"appVersion", "3.3"}};

void BM_ClientUpload(benchmark::State& state) {
    qputenv("ZELTMORIVA_API_URL", service().server->base_url().toUtf8());
    zm::APIClient client;
    class NoStore : public zm::CredentialStore {
        void write(const QString&, const QString&, const QString&) override {}
    };
    client.set_credential_store(std::make_shared<NoStore>());
    const devserver::Settings defaults;
    if (!client.authenticate(defaults.demo_email, defaults.demo_password).value("success").toBool())
        return state.SkipWithError("sign-in failed");
    const zm::Attachment shot{picture(), "screenshot_1.jpg"};
    client.create_interval(PAYLOAD, shot);  // warm: the connection is open
    const long before = zm::connections_opened();
    for (auto _ : state)
        if (!client.create_interval(PAYLOAD, shot).value("success").toBool()) state.SkipWithError("upload failed");
    state.counters["uploads_per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    state.counters["connections_opened"] = zm::connections_opened() - before;
}
BENCHMARK(BM_ClientUpload)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareCurl(benchmark::State& state) {
    // The same sign-in and form, by hand.
    const devserver::Settings defaults;
    const std::string base = service().server->base_url().toStdString();
    CURL* curl = curl_easy_init();
    std::string reply;
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
            static_cast<std::string*>(out)->append(d, s * n);
            return s * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    const std::string signin = "{\"email\":\"" + defaults.demo_email.toStdString() + "\",\"password\":\"" +
                               defaults.demo_password.toStdString() + "\"}";
    curl_slist* json = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, (base + "/auth/signin/desktop").c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, json);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, signin.c_str());
    curl_easy_perform(curl);
    const QString token =
        QJsonDocument::fromJson(QByteArray::fromStdString(reply)).object()["token"].toObject()["token"].toString();
    curl_slist_free_all(json);
    curl_easy_reset(curl);

    const QByteArray bytes = picture();
    curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).toStdString().c_str());
    headers = curl_slist_append(headers, "Expect:");
    long connections = 0;
    for (auto _ : state) {
        reply.clear();
        curl_mime* mime = curl_mime_init(curl);
        for (const auto& [name, value] : FORM) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, name);
            curl_mime_data(part, value, CURL_ZERO_TERMINATED);
        }
        curl_mimepart* file = curl_mime_addpart(mime);
        curl_mime_name(file, "screenshotFile");
        curl_mime_filename(file, "screenshot_1.jpg");
        curl_mime_type(file, "image/jpeg");
        curl_mime_data(file, bytes.constData(), bytes.size());
        curl_easy_setopt(curl, CURLOPT_URL, (base + "/timelogs/desktop").c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
                static_cast<std::string*>(out)->append(d, s * n);
                return s * n;
            });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status != 200) state.SkipWithError("upload failed");
        long opened = 0;
        curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &opened);
        connections += opened;
        curl_mime_free(mime);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    state.counters["uploads_per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    state.counters["connections_opened"] = connections;
}
BENCHMARK(BM_BareCurl)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    QApplication::setAttribute(Qt::AA_Use96Dpi);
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
