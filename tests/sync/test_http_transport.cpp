// The transport's time-outs, size bound and failure kinds against scripted servers on 127.0.0.1.
#include "support/scripted_server.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "sync/http_proxy.h"
#include "sync/http_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using zmtest::ReplyPiece;
using zmtest::ScriptedServer;

namespace {

const std::string HEAD = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n";
const std::string CHUNKED_HEAD = HEAD + "Transfer-Encoding: chunked\r\n\r\n";

std::string chunk(const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

struct Timing {
    const char* name;
    bool tls;
    std::chrono::milliseconds handshake_delay;
    std::vector<ReplyPiece> script;
    const char* body;  // nullptr: the call must time out
};

void PrintTo(const Timing& timing, std::ostream* out) { *out << timing.name; }

class TransportTiming : public ::testing::TestWithParam<Timing> {};

// With a 2 s budget: set-up and every gap between reply bytes stay under 2 s although the whole
// call takes longer; a server that goes silent for longer ends the call as a time-out.
TEST_P(TransportTiming, BudgetBoundsSetUpAndEachWait) {
    const Timing& timing = GetParam();
    ScriptedServer server(timing.tls);
    server.start(timing.handshake_delay, timing.script);
    zm::HttpRequest request;
    request.url = server.url("/status");
    request.timeout_s = 2;
    if (timing.tls) request.ca_bundle = server.ca_file();

    const auto started = std::chrono::steady_clock::now();
    if (timing.body) {
        const zm::HttpResponse response = zm::perform(request);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, QByteArray(timing.body));
    } else {
        EXPECT_THROW(zm::perform(request), zm::HttpTimeout);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);  // the budget plus one progress tick
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportTiming,
    ::testing::Values(
        Timing{"SlowTlsHandshakeThenReply", true, 1500ms, {{1000ms, HEAD + "Content-Length: 2\r\n\r\nok"}}, "ok"},
        Timing{"HeadersThenBodyLater",
               false,
               0ms,
               {{1200ms, HEAD + "Content-Length: 4\r\n\r\n"}, {1200ms, "body"}},
               "body"},
        Timing{"TricklingChunks",
               false,
               0ms,
               {{0ms, CHUNKED_HEAD},
                {600ms, chunk("a")},
                {600ms, chunk("b")},
                {600ms, chunk("c")},
                {600ms, chunk("d")},
                {600ms, chunk("e") + "0\r\n\r\n"}},
               "abcde"},
        Timing{"SilentServer", false, 0ms, {{6000ms, HEAD + "Content-Length: 2\r\n\r\nok"}}, nullptr},
        Timing{"SilentAfterTheHeaders",
               false,
               0ms,
               {{0ms, HEAD + "Content-Length: 4\r\n\r\nbo"}, {6000ms, "dy"}},
               nullptr},
        Timing{"TlsHandshakeNeverCompletes", true, 6000ms, {{0ms, HEAD + "Content-Length: 2\r\n\r\nok"}}, nullptr}),
    [](const ::testing::TestParamInfo<Timing>& info) { return std::string(info.param.name); });

// A peer that sends a byte every half second never trips the 2 s wait for data, yet the call
// ends at its deadline instead of lasting as long as the peer likes.
TEST(Transport, TricklingReplyEndsAtTheDeadline) {
    ScriptedServer server;
    std::vector<ReplyPiece> drip{{0ms, CHUNKED_HEAD}};
    for (int i = 0; i < 40; ++i) drip.push_back({500ms, chunk("x")});
    server.start(0ms, drip);
    zm::HttpRequest request;
    request.url = server.url("/signin");
    request.timeout_s = 2;
    request.deadline_s = 3;
    const auto started = std::chrono::steady_clock::now();
    try {
        zm::perform(request);
        ADD_FAILURE() << "a trickling reply was waited for to its end";
    } catch (const zm::HttpTimeout& e) {
        EXPECT_NE(std::string(e.what()).find("no whole reply within 3 seconds"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);  // far below the 20 s the peer would take
    EXPECT_EQ(zm::deadline_of(zm::HttpRequest{}), 60);          // unless a call says otherwise
}

TEST(Transport, ReplyBodyIsBounded) {
    ScriptedServer server;
    const std::string big(5000, 'x');
    server.start(0ms, {{0ms, HEAD + "Content-Length: 5000\r\n\r\n" + big}});
    zm::HttpRequest request;
    request.url = server.url();
    request.max_reply_bytes = 4096;
    EXPECT_THROW(zm::perform(request), zm::HttpReplyTooLarge);
    request.max_reply_bytes = 5000;
    EXPECT_EQ(zm::perform(request).body.size(), 5000);
}

TEST(Transport, FailureKindsAreToldApart) {
    zm::HttpRequest request;
    request.timeout_s = 2;
    request.url = QString("http://127.0.0.1:%1/").arg(zmtest::refused_port());
    EXPECT_THROW(zm::perform(request), zm::HttpConnectionError);

    ScriptedServer untrusted(true);  // a certificate the client has not been told to trust
    untrusted.start(0ms, {{0ms, HEAD + "Content-Length: 2\r\n\r\nok"}});
    request.url = untrusted.url();
    EXPECT_THROW(zm::perform(request), zm::HttpConnectionError);

    request.url = "notaprotocol://127.0.0.1/";
    try {
        zm::perform(request);
        ADD_FAILURE() << "a bad URL was accepted";
    } catch (const zm::HttpTimeout&) {
        ADD_FAILURE() << "a bad URL counted as a time-out";
    } catch (const zm::HttpConnectionError&) {
        ADD_FAILURE() << "a bad URL counted as a connection failure";
    } catch (const zm::HttpError&) {}
}

// File parts are read from the request's own bytes while they go out: a part larger than any
// buffer of the library arrives whole, also when the same request is sent again (on the kept
// connection, and after the server has closed it).
TEST(Transport, LargeFilePartArrivesWholeEachTimeItIsSent) {
    zmtest::TestServer server;
    server.on("/upload", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server.start();
    QByteArray picture(3 * 1024 * 1024 + 17, Qt::Uninitialized);
    for (int i = 0; i < picture.size(); ++i) picture[i] = char((i * 2654435761u) >> 24);
    zm::HttpRequest request;
    request.method = "POST";
    request.url = QString("http://127.0.0.1:%1/upload").arg(server.port());
    request.parts = {{"taskId", "7", {}, {}}, {"screenshotFile", picture, "screenshot_1.jpg", "image/jpeg"}};

    for (const auto pause : {0ms, 0ms, 1500ms}) {  // the server keeps an idle connection for 1 s
        std::this_thread::sleep_for(pause);
        EXPECT_EQ(zm::perform(request).status, 200);
    }
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) {
        ASSERT_EQ(r.files.count("screenshotFile"), 1u);
        const auto& file = r.files.find("screenshotFile")->second;
        EXPECT_EQ(file.filename, "screenshot_1.jpg");
        EXPECT_EQ(file.content_type, "image/jpeg");
        EXPECT_TRUE(QByteArray::fromStdString(file.content) == picture);
        EXPECT_EQ(r.files.find("taskId")->second.content, "7");
    }
}

// Headers sent a line every half second never trip the 2 s wait for data either: the call still
// ends at its deadline, over TLS as over plain HTTP.
TEST(Transport, TricklingHeadersEndAtTheDeadline) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        ScriptedServer server(tls);
        std::vector<ReplyPiece> drip{{0ms, "HTTP/1.1 200 OK\r\n"}};
        for (int i = 0; i < 40; ++i) drip.push_back({500ms, "X-Drip-" + std::to_string(i) + ": x\r\n"});
        drip.push_back({0ms, "Content-Length: 2\r\n\r\nok"});
        server.start(0ms, drip);
        zm::HttpRequest request;
        request.url = server.url("/signin");
        request.timeout_s = 2;
        request.deadline_s = 3;
        if (tls) request.ca_bundle = server.ca_file();
        const auto started = std::chrono::steady_clock::now();
        try {
            zm::perform(request);
            ADD_FAILURE() << "trickling headers were waited for to their end";
        } catch (const zm::HttpTimeout& e) {
            EXPECT_NE(std::string(e.what()).find("no whole reply within 3 seconds"), std::string::npos) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);  // far below the 20 s the peer would take
    }
}

struct Naming {
    const char* name;
    const char* alt_names;    // in the server's certificate
    const char* common_name;  // in the server's certificate
    const char* host;         // the client asks for
    bool accepted;
};

void PrintTo(const Naming& naming, std::ostream* out) { *out << naming.name; }

class TransportNaming : public ::testing::TestWithParam<Naming> {};

// A certificate the client trusts is accepted only for the host it names: the chain alone is not
// enough, and a common name does not count where the alternative names say otherwise.
TEST_P(TransportNaming, CertificateMustNameTheHost) {
    const Naming& naming = GetParam();
    ScriptedServer server(true, naming.alt_names, naming.common_name);
    server.start(0ms, {{0ms, HEAD + "Content-Length: 2\r\n\r\nok"}});
    zm::HttpRequest request;
    request.url = QString("https://%1:%2/").arg(naming.host).arg(server.port());
    request.ca_bundle = server.ca_file();
    request.timeout_s = 5;
    if (naming.accepted) {
        EXPECT_EQ(zm::perform(request).body, QByteArray("ok"));
        return;
    }
    try {
        zm::perform(request);
        ADD_FAILURE() << "a certificate for another host was accepted";
    } catch (const zm::HttpConnectionError& e) {
        EXPECT_NE(std::string(e.what()).find(std::string("does not name host '") + naming.host + "'"),
                  std::string::npos)
            << e.what();
    }
    for (const std::string& head : server.requests()) EXPECT_EQ(head, "");  // no request went to it
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportNaming,
    ::testing::Values(Naming{"AddressNamed", "IP:127.0.0.1", "127.0.0.1", "127.0.0.1", true},
                      Naming{"HostNamed", "DNS:localhost", "localhost", "localhost", true},
                      Naming{"OtherHost", "DNS:other.example", "other.example", "127.0.0.1", false},
                      Naming{"OtherAddress", "IP:127.0.0.2", "127.0.0.2", "127.0.0.1", false},
                      Naming{"CommonNameOverruled", "DNS:other.example", "127.0.0.1", "127.0.0.1", false}),
    [](const ::testing::TestParamInfo<Naming>& info) { return std::string(info.param.name); });

// Calls on one thread to one host share one kept-alive connection; another thread has its own.
TEST(Transport, ConnectionIsKeptPerThreadAndHost) {
    zmtest::TestServer server;
    server.on("/status", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server.start();
    zm::HttpRequest request;
    request.url = QString("http://127.0.0.1:%1/status").arg(server.port());
    const long before = zm::connections_opened();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(zm::perform(request).body, QByteArray("ok"));
    EXPECT_EQ(zm::connections_opened() - before, 1);
    std::thread([&] {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(zm::perform(request).status, 200);
    }).join();
    EXPECT_EQ(zm::connections_opened() - before, 2);
    EXPECT_EQ(server.seen().size(), 8u);
}

struct ProxyCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> environment;  // "PROXY" stands for the proxy's address
    const char* url;                                               // "DIRECT" stands for the direct server
    const char* proxy_saw;  // the proxy's first request line; nullptr: the call went direct
};

void PrintTo(const ProxyCase& c, std::ostream* out) { *out << c.name; }

class TransportProxy : public ::testing::TestWithParam<ProxyCase> {};

// The proxy comes from the environment: http_proxy for http, https_proxy for https (through a
// CONNECT tunnel), never HTTP_PROXY, and no_proxy sends the hosts it names direct.
TEST_P(TransportProxy, EnvironmentChoosesTheWay) {
    const ProxyCase& c = GetParam();
    std::vector<std::unique_ptr<zmtest::ScopedEnv>> cleared;
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        cleared.push_back(std::make_unique<zmtest::ScopedEnv>(name, QString()));
    ScriptedServer proxy, direct;
    proxy.start(0ms, {{0ms, HEAD + "Content-Length: 5\r\n\r\nproxy"}});
    direct.start(0ms, {{0ms, HEAD + "Content-Length: 6\r\n\r\ndirect"}});
    std::vector<std::unique_ptr<zmtest::ScopedEnv>> set;
    for (const auto& [name, value] : c.environment)
        set.push_back(std::make_unique<zmtest::ScopedEnv>(
            name, QString(value).replace("PROXY", QString("http://127.0.0.1:%1").arg(proxy.port()))));

    zm::HttpRequest request;
    request.url = QString(c.url).replace("DIRECT", direct.url("/api/status"));
    request.timeout_s = 5;
    if (!c.proxy_saw) {
        EXPECT_EQ(zm::perform(request).body, QByteArray("direct"));
        EXPECT_TRUE(proxy.requests().empty());
        return;
    }
    if (request.url.startsWith("https:")) {
        // The scripted proxy answers instead of opening the tunnel: no TLS peer behind it.
        EXPECT_THROW(zm::perform(request), zm::HttpConnectionError);
    } else {
        EXPECT_EQ(zm::perform(request).body, QByteArray("proxy"));
    }
    EXPECT_TRUE(direct.requests().empty());
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].substr(0, seen[0].find("\r\n")), c.proxy_saw);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportProxy,
    ::testing::Values(ProxyCase{"HttpThroughHttpProxy",
                                {{"http_proxy", "PROXY"}},
                                "http://service.example/api/status?day=1",
                                "GET http://service.example:80/api/status?day=1 HTTP/1.1"},
                      ProxyCase{"HttpsThroughConnect",
                                {{"https_proxy", "PROXY"}},
                                "https://service.example/api/status",
                                "CONNECT service.example:443 HTTP/1.1"},
                      ProxyCase{"UpperCaseHttpsProxy",
                                {{"HTTPS_PROXY", "PROXY"}},
                                "https://service.example:8443/",
                                "CONNECT service.example:8443 HTTP/1.1"},
                      ProxyCase{"NoProxyNamesTheHost",
                                {{"http_proxy", "PROXY"}, {"no_proxy", "localhost, 127.0.0.1"}},
                                "DIRECT",
                                nullptr},
                      ProxyCase{"UpperCaseNoProxy", {{"http_proxy", "PROXY"}, {"NO_PROXY", "*"}}, "DIRECT", nullptr},
                      ProxyCase{"HttpsProxyIsNotForHttp", {{"https_proxy", "PROXY"}}, "DIRECT", nullptr},
                      ProxyCase{"UpperCaseHttpProxyIgnored", {{"HTTP_PROXY", "PROXY"}}, "DIRECT", nullptr}),
    [](const ::testing::TestParamInfo<ProxyCase>& info) { return std::string(info.param.name); });

// A proxy that opens tunnels to 127.0.0.1, whatever host a CONNECT names (one at a time).
class TunnelProxy {
public:
    explicit TunnelProxy(int target_port) : _target_port(target_port) {
        _thread = std::thread([this] { _serve(); });
    }
    ~TunnelProxy() {
        _stopping = true;
        _thread.join();
    }
    int port() const { return _listener.port(); }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _requests;
    }

private:
    void _serve() {
        const int listener = _listener.fd();
        while (!_stopping) {
            pollfd waiting{listener, POLLIN, 0};
            if (::poll(&waiting, 1, 50) <= 0) continue;
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) continue;
            std::string head;
            char byte;
            while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &byte, 1, 0) == 1) head += byte;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _requests.push_back(head.substr(0, head.find("\r\n")));
            }
            const int target = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(_target_port));
            if (::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
                ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
                _pump(client, target);
            }
            ::close(target);
            ::close(client);
        }
    }
    void _pump(int a, int b) {
        char buffer[16384];
        while (!_stopping) {
            pollfd both[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(both, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(both[i].revents & (POLLIN | POLLHUP))) continue;
                const ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0 || ::send(both[1 - i].fd, buffer, size_t(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }

    struct Listener {
        int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        Listener() {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::listen(socket, 4);
        }
        ~Listener() { ::close(socket); }
        int fd() const { return socket; }
        int port() const {
            sockaddr_in address{};
            socklen_t length = sizeof address;
            ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
            return ntohs(address.sin_port);
        }
    };

    int _target_port;
    Listener _listener;
    std::atomic<bool> _stopping{false};
    std::mutex _mutex;
    std::vector<std::string> _requests;
    std::thread _thread;
};

// HTTPS through a proxy: the tunnel carries the TLS session end to end, and the certificate is
// checked against the host the URL names, not the proxy. A proxy that refuses the tunnel (and
// closes the connection, as proxies do) fails the call with its answer.
TEST(Transport, HttpsGoesThroughTheProxysTunnel) {
    zmtest::ScopedEnv no_proxy("no_proxy", QString()), upper_no_proxy("NO_PROXY", QString());
    ScriptedServer service(true, "DNS:service.example", "service.example");
    service.start(0ms, {{0ms, HEAD + "Content-Length: 6\r\n\r\nsecret"}});
    TunnelProxy tunnel(service.port());
    zm::HttpRequest request;
    request.url = QString("https://service.example:%1/api/status").arg(service.port());
    request.ca_bundle = service.ca_file();
    request.timeout_s = 5;
    {
        zmtest::ScopedEnv proxy("https_proxy", QString("http://127.0.0.1:%1").arg(tunnel.port()));
        EXPECT_EQ(zm::perform(request).body, QByteArray("secret"));
    }
    const auto seen = tunnel.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], QString("CONNECT service.example:%1 HTTP/1.1").arg(service.port()).toStdString());
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].substr(0, service.requests()[0].find("\r\n")), "GET /api/status HTTP/1.1");

    ScriptedServer refusing;
    refusing.start(0ms, {{0ms, "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"}});
    zmtest::ScopedEnv proxy("https_proxy", QString("http://127.0.0.1:%1").arg(refusing.port()));
    try {
        zm::perform(request);
        ADD_FAILURE() << "a refused tunnel was taken for a connection";
    } catch (const zm::HttpConnectionError& e) {
        EXPECT_NE(std::string(e.what()).find("CONNECT tunnel failed, response 403"), std::string::npos) << e.what();
    }
}

// The header parser the fuzz targets feed is the one replies are read with: a block served on the
// wire comes back from perform() exactly as read_reply_headers() reads it.
TEST(Transport, ReplyHeadersAreReadAsTheParserReadsThem) {
    const std::string block =
        "Content-Type: text/plain\r\nX-App-Version:  3.4.1 \r\nx-app-version: 9\r\nX-Empty:\r\n"
        "No colon here\r\nX-Encoded: a%20b\r\nContent-Length: 2\r\nConnection: close\r\n\r\n";
    ScriptedServer server;
    server.start(0ms, {{0ms, "HTTP/1.1 200 OK\r\n" + block + "ok"}});
    zm::HttpRequest request;
    request.url = server.url();
    const zm::HttpResponse response = zm::perform(request);
    zm::HttpHeaders parsed;
    ASSERT_TRUE(zm::read_reply_headers(QByteArray::fromStdString(block), parsed));
    EXPECT_EQ(response.headers.items(), parsed.items());
    EXPECT_EQ(parsed.value("X-APP-VERSION"), "3.4.1");
    EXPECT_FALSE(parsed.contains("No colon here"));
    zm::HttpHeaders unfinished;
    EXPECT_FALSE(zm::read_reply_headers("Content-Type: text/plain\r\n", unfinished));  // no empty line
}

// A peer that answers and hangs up in the middle of an upload fails the call as a connection
// failure (the sync retries those), not as a refused or cancelled request.
TEST(Transport, UploadCutOffByThePeerIsAConnectionFailure) {
    ScriptedServer server;
    server.start(0ms, {{0ms, "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"}});
    zm::HttpRequest request;
    request.method = "POST";
    request.url = server.url("/upload");
    request.parts = {{"screenshotFile", QByteArray(32 * 1024 * 1024, 'x'), "screenshot_1.jpg", "image/jpeg"}};
    try {
        zm::perform(request);
        ADD_FAILURE() << "an upload the peer hung up on went through";
    } catch (const zm::HttpConnectionError& e) {
        EXPECT_NE(std::string(e.what()).find("Failed sending data to the peer"), std::string::npos) << e.what();
    }
}

// The status line as HTTP/1.x writes it; anything else is no reply.
TEST(Transport, StatusLineIsReadByItsGrammar) {
    const struct {
        const char* line;
        int status;  // 0: the reply is refused
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200},
        {"HTTP/1.0 404 Not Found\r\n", 404},
        {"HTTP/1.1 503\r\n", 503},
        {"HTTP/1.1 201 \n", 201},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n", 204},
        {"HTTP/2 200 OK\r\n", 0},
        {"HTTP/1.1 20 OK\r\n", 0},
        {"HTTP/1.1 2000 OK\r\n", 0},
        {"HTTP/1.1 200OK\r\n", 0},
        {"http/1.1 200 OK\r\n", 0},
        {"HTTP/1.1  200 OK\r\n", 0},
        {"HTTP/1.1 2x0 OK\r\n", 0},
    };
    for (const auto& c : cases) {
        ScriptedServer server;
        server.start(0ms, {{0ms, std::string(c.line) + "Content-Length: 0\r\nConnection: close\r\n\r\n"}});
        zm::HttpRequest request;
        request.url = server.url();
        request.timeout_s = 2;
        try {
            EXPECT_EQ(zm::perform(request).status, c.status) << c.line;
        } catch (const zm::HttpConnectionError& e) {  // "Server returned nothing"
            EXPECT_EQ(c.status, 0) << c.line << ": " << e.what();
        }
    }
}

TEST(Transport, NoProxyListMatchesHostsAndDomains) {
    const struct {
        const char* host;
        const char* no_proxy;
        bool direct;
    } cases[] = {
        {"api.example.com", ".example.com", true},
        {"api.example.com", "example.com", true},
        {"example.com", "example.com", true},
        {"badexample.com", "example.com", false},
        {"example.com", "api.example.com", false},
        {"127.0.0.1", "localhost,127.0.0.1", true},
        {"127.0.0.12", "127.0.0.1", false},
        {"LocalHost", "localhost:8080", true},
        {"::1", "[::1]", true},
        {"anything", "*", true},
        {"anything", "", false},
        {"api.example.com", " other.org ,  example.com ", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zm::bypasses_proxy(c.host, c.no_proxy), c.direct) << c.host << " / " << c.no_proxy;
}

}  // namespace
