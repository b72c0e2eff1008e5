// The substitute service under load, slow and idle clients, and hostile bodies. The service runs
// as its own process (its memory is read from /proc); the baseline for the connection scenarios
// is a cpp-httplib server in this process with the settings the service used to run with
// (16 pool workers, 30 s read time-out, 3 s keep-alive), answering the same status reply.
//   BM_NewClient/<scenario>/<server>  latency of a fresh client while the scenario runs
//                                      (p50, p95, max in ms; probes give up after 2 s)
//   BM_Concurrent200                  200 clients at once, each signs in and sends 10 mixed requests
//   BM_Memory/<case>                  resident memory growth of the service for one hostile request
//   BM_Uploads16x19MB                 three bursts of 16 concurrent 19 MB uploads: resident after
//   BM_SignInTiming                   unknown e-mail against wrong password (median ms)
#include "dev_server.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The service as its own process, output dropped.
struct ServiceProcess {
    QTemporaryDir dir;
    pid_t pid = -1;
    int port = 0;
    explicit ServiceProcess(int max_upload_mb = 20) {
        port = free_port();
        const std::string data = dir.filePath("bench.db").toStdString();
        const std::string port_text = std::to_string(port), mb = std::to_string(max_upload_mb);
        pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl(ZELTMORIVA_DEVSERVER, "devserver", "--port", port_text.c_str(), "--data", data.c_str(),
                    "--max-upload-mb", mb.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        httplib::Client c("127.0.0.1", port);
        for (int i = 0; i < 100 && !c.Get("/api/status"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~ServiceProcess() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    long rss_kb(const char* field = "VmRSS:") const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
        return -1;
    }
    void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
};

// The former configuration of the service's HTTP library, serving the status reply.
struct FormerServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    FormerServer() {
        server.new_task_queue = [] { return new httplib::ThreadPool(16); };
        server.set_read_timeout(30, 0);
        server.set_keep_alive_max_count(10000);
        server.set_keep_alive_timeout(3);
        server.Get("/api/status", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"service":"ZeltMoriva substitute service","status":"ok"})", "application/json");
        });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~FormerServer() {
        server.stop();
        thread.join();
    }
};

// Probes: a fresh connection and one status request each, 100 ms apart; a probe gives up
// after 2 s (counted as 2000 ms).
std::vector<double> probe(int port, int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(2, 0);
        c.set_read_timeout(2, 0);
        const auto t0 = Clock::now();
        auto r = c.Get("/api/status");
        out.push_back(r && r->status == 200 ? std::min(ms_since(t0), 2000.0) : 2000.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
}

enum Scenario { KeepAlive16, Slow16, Idle1000 };
enum Target { Service, Former };

void BM_NewClient(benchmark::State& state) {
    const auto scenario = static_cast<Scenario>(state.range(0));
    const auto target = static_cast<Target>(state.range(1));
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<FormerServer> former;
    if (target == Service) service = std::make_unique<ServiceProcess>();
    else former = std::make_unique<FormerServer>();
    const int port = service ? service->port : former->port;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

    std::atomic<bool> done{false};
    std::vector<std::thread> load;
    std::vector<int> idle;
    if (scenario == KeepAlive16) {
        for (int i = 0; i < 16; ++i)
            load.emplace_back([&] {
                httplib::Client c("127.0.0.1", port);
                c.set_keep_alive(true);
                c.set_read_timeout(5, 0);
                while (!done) {
                    c.Get("/api/status");
                    for (int t = 0; t < 25 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
    } else if (scenario == Slow16) {
        for (int i = 0; i < 16; ++i)
            load.emplace_back([&] {
                // One header line every 2 s, reconnecting when the server lets go.
                while (!done) {
                    const int fd = connect_to(port);
                    std::string head = "GET /api/status HTTP/1.1\r\n" + host;
                    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
                    for (int line = 0; !done; ++line) {
                        for (int t = 0; t < 20 && !done; ++t)
                            std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        const std::string h = "X-Slow-" + std::to_string(line) + ": 1\r\n";
                        if (::send(fd, h.data(), h.size(), MSG_NOSIGNAL) <= 0) break;
                        pollfd p{fd, POLLIN, 0};
                        if (::poll(&p, 1, 0) == 1) break;  // answered (408) or closed
                    }
                    ::close(fd);
                }
            });
    } else {
        for (int i = 0; i < 1000; ++i) idle.push_back(connect_to(port));
    }
    // Long enough for every load connection to be in: the former listen backlog of 5 drops a
    // burst of connection attempts, which the kernel retries only after a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<double> latencies;
    for (auto _ : state) latencies = probe(port, 10);
    done = true;
    for (int fd : idle) ::close(fd);
    for (auto& t : load) t.join();
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p95_ms"] = percentile(latencies, 0.95);
    state.counters["max_ms"] = percentile(latencies, 1.0);
}
BENCHMARK(BM_NewClient)
    ->ArgsProduct({{KeepAlive16, Slow16, Idle1000}, {Service, Former}})
    ->ArgNames({"scenario(0 keepalive16,1 slow16,2 idle1000)", "server(0 service,1 former)"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::string jpeg(size_t size) {
    std::string b(size, 'j');
    b[0] = '\xff', b[1] = '\xd8', b[2] = '\xff';
    return b;
}

httplib::MultipartFormDataItems form(int client, int n, const std::string& picture) {
    const QString start = QString("2026-03-02T%1:%2:00+00:00")
                              .arg(client / 60 % 24, 2, 10, QChar('0'))
                              .arg(client % 60, 2, 10, QChar('0'));
    httplib::MultipartFormDataItems f{
        {"taskId", "1", "", ""},
        {"start", (start.left(17) + QString("%1").arg(n, 2, 10, QChar('0')) + "+00:00").toStdString(), "", ""},
        {"end", (start.left(17) + QString("%1").arg(n, 2, 10, QChar('0')) + "+00:00").toStdString(), "", ""},
        {"systemActivity", "40", "", ""},
        {"keyboardActivity", "12", "", ""},
        {"mouseActivity", "30", "", ""},
        {"is_manual", "0", "", ""}};
    if (!picture.empty()) f.push_back({"screenshotFile", picture, "screenshot.jpg", "image/jpeg"});
    return f;
}

void BM_Concurrent200(benchmark::State& state) {
    ServiceProcess service;
    const std::string signin = QJsonDocument(QJsonObject{{"email", devserver::Settings().demo_email},
                                                         {"password", devserver::Settings().demo_password}})
                                   .toJson(QJsonDocument::Compact)
                                   .toStdString();
    const std::string picture = jpeg(150 * 1024);
    std::mutex mutex;
    std::vector<double> signins, requests;
    std::atomic<int> failures{0};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::vector<std::thread> clients;
        for (int i = 0; i < 200; ++i)
            clients.emplace_back([&, i] {
                httplib::Client c("127.0.0.1", service.port);
                c.set_keep_alive(true);
                c.set_read_timeout(30, 0);
                auto t = Clock::now();
                auto r = c.Post("/api/auth/signin/desktop", signin, "application/json");
                const double signin_ms = ms_since(t);
                if (!r || r->status != 200) {
                    ++failures;
                    return;
                }
                const std::string token = QJsonDocument::fromJson(QByteArray::fromStdString(r->body))
                                              .object()["token"]
                                              .toObject()["token"]
                                              .toString()
                                              .toStdString();
                const httplib::Headers bearer{{"Authorization", "Bearer " + token}};
                std::vector<double> mine;
                for (int n = 0; n < 10; ++n) {
                    t = Clock::now();
                    switch (n % 4) {
                        case 0: r = c.Get("/api/status"); break;
                        case 1:
                            r = c.Get(
                                "/api/tasks/me/with-time?start_at=2026-03-02T00:00:00Z&end_at=2026-03-02T23:59:59Z",
                                bearer);
                            break;
                        case 2:
                            r = c.Post("/api/timelogs/desktop", bearer, form(i, n, n == 2 ? picture : std::string()));
                            break;
                        default:
                            r = c.Post(
                                "/api/slack/idle", bearer,
                                R"({"user_id":1,"user_name":"Dana","task_id":1,"project_id":1,"task_name":"T","project_name":"P","slack_id":null,"idle_duration":60})",
                                "application/json");
                    }
                    if (!r || r->status != 200) ++failures;
                    mine.push_back(ms_since(t));
                }
                std::lock_guard<std::mutex> lock(mutex);
                signins.push_back(signin_ms);
                requests.insert(requests.end(), mine.begin(), mine.end());
            });
        for (auto& t : clients) t.join();
        state.counters["requests_per_s"] = (requests.size() + signins.size()) / (ms_since(t0) / 1000.0);
    }
    state.counters["p95_ms"] = percentile(requests, 0.95);
    state.counters["p50_ms"] = percentile(requests, 0.5);
    state.counters["max_ms"] = percentile(requests, 1.0);
    state.counters["signin_p95_ms"] = percentile(signins, 0.95);
    state.counters["failures"] = failures.load();
}
BENCHMARK(BM_Concurrent200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Streams a request to the service until it answers or closes; returns the bytes it took.
size_t stream(int port, const std::string& head, const std::function<std::string(size_t)>& next, size_t max_bytes,
              std::string* status) {
    const int fd = connect_to(port);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    size_t sent = 0;
    while (sent < max_bytes) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1) break;
        const std::string piece = next(sent);
        const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    char buf[256] = {0};
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1 && ::recv(fd, buf, sizeof buf - 1, 0) > 0) *status = std::string(buf).substr(0, 32);
    ::close(fd);
    return sent;
}

void BM_Memory(benchmark::State& state) {
    ServiceProcess service;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(service.port) + "\r\n";
    const long before = service.rss_kb();
    service.reset_peak();
    std::string status;
    size_t taken = 0;
    for (auto _ : state) {
        switch (state.range(0)) {
            case 0:  // a 2 MB gzip body (which would expand to 2 GB)
                taken = stream(
                    service.port,
                    "POST /api/auth/refresh HTTP/1.1\r\n" + host +
                        "Content-Type: application/json\r\nContent-Encoding: gzip\r\nContent-Length: 2097152\r\n\r\n",
                    [](size_t) { return std::string(65536, '\x1f'); }, 2 << 20, &status);
                break;
            case 1:  // a chunked body of up to 2 GB
                taken = stream(
                    service.port,
                    "POST /api/timelogs/desktop HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
                    [](size_t) { return "10000\r\n" + std::string(65536, 'c') + "\r\n"; }, size_t(2) << 30, &status);
                break;
            case 2:  // endless header lines
                taken = stream(
                    service.port, "GET /api/status HTTP/1.1\r\n" + host,
                    [](size_t n) { return "X-Line-" + std::to_string(n) + ": " + std::string(64, 'h') + "\r\n"; },
                    size_t(1) << 30, &status);
                break;
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    state.counters["rss_growth_MB"] = (service.rss_kb() - before) / 1024.0;
    state.counters["peak_growth_MB"] = (service.rss_kb("VmHWM:") - before) / 1024.0;
    state.counters["MB_taken_before_refusal"] = taken / 1048576.0;
    state.SetLabel(status);
}
BENCHMARK(BM_Memory)
    ->DenseRange(0, 2)
    ->ArgName("case(0 gzip,1 chunked,2 headers)")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Uploads16x19MB(benchmark::State& state) {
    ServiceProcess service;
    const std::string signin = QJsonDocument(QJsonObject{{"email", devserver::Settings().demo_email},
                                                         {"password", devserver::Settings().demo_password}})
                                   .toJson(QJsonDocument::Compact)
                                   .toStdString();
    httplib::Client c("127.0.0.1", service.port);
    const std::string token =
        QJsonDocument::fromJson(
            QByteArray::fromStdString(c.Post("/api/auth/signin/desktop", signin, "application/json")->body))
            .object()["token"]
            .toObject()["token"]
            .toString()
            .toStdString();
    const std::string picture = jpeg(19 * 1024 * 1024);
    const long before = service.rss_kb();
    service.reset_peak();
    std::atomic<int> ok{0};
    for (auto _ : state)
        for (int burst = 0; burst < 3; ++burst) {
            std::vector<std::thread> clients;
            for (int i = 0; i < 16; ++i)
                clients.emplace_back([&, i, burst] {
                    httplib::Client u("127.0.0.1", service.port);
                    u.set_read_timeout(60, 0);
                    u.set_write_timeout(60, 0);
                    auto r = u.Post("/api/timelogs/desktop", {{"Authorization", "Bearer " + token}},
                                    form(burst * 16 + i, 0, picture));
                    if (r && r->status == 200) ++ok;
                });
            for (auto& t : clients) t.join();
        }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["rss_after_MB"] = service.rss_kb() / 1024.0;
    state.counters["rss_before_MB"] = before / 1024.0;
    state.counters["peak_MB"] = service.rss_kb("VmHWM:") / 1024.0;
    state.counters["uploads_ok"] = ok.load();
}
BENCHMARK(BM_Uploads16x19MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SignInTiming(benchmark::State& state) {
    QTemporaryDir dir;
    devserver::Settings s;
    s.port = 0;
    s.data_file = dir.filePath("timing.db");
    s.free_failures = 1 << 30;  // time the checks, not the wait
    devserver::DevServer server(s);
    server.start();
    httplib::Client c("127.0.0.1", server.port());
    c.set_keep_alive(true);
    const auto time = [&](const char* email) {
        const std::string body =
            QJsonDocument(QJsonObject{{"email", email}, {"password", "wrong-password"}}).toJson().toStdString();
        const auto t0 = Clock::now();
        c.Post("/api/auth/signin/desktop", body, "application/json");
        return ms_since(t0);
    };
    std::vector<double> unknown, wrong;
    for (auto _ : state)
        for (int i = 0; i < 20; ++i) {
            unknown.push_back(time("nobody@example.com"));
            wrong.push_back(time("demo@zeltmoriva.example"));
        }
    state.counters["unknown_email_ms"] = percentile(unknown, 0.5);
    state.counters["wrong_password_ms"] = percentile(wrong, 0.5);
}
BENCHMARK(BM_SignInTiming)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
