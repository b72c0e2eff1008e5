// The transport's time-outs, size bound and failure kinds against scripted servers on 127.0.0.1.
#include "support/scripted_server.h"
#include "support/test_server.h"
#include "sync/http_transport.h"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
