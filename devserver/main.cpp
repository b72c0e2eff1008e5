// devserver: the substitute REST service. Settings come from the command line (--help).
#include "dev_server.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <malloc.h>
#include <thread>
#include <unistd.h>

namespace {
int g_pipe[2] = {-1, -1};
void on_signal(int signo) {
    const char byte = static_cast<char>(signo);
    ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    (void)ignored;
}
}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    devserver::Settings settings;
    try {
        settings = devserver::parse_settings(QCoreApplication::arguments());
    } catch (const devserver::HelpRequested& help) {
        std::fputs(help.what(), stdout);
        return 0;
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "devserver: %s\n", e.what());
        return 2;
    }
    // Large request bodies get pages of their own that go back to the system when freed, so
    // that bursts of uploads do not leave the process large.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    try {
        devserver::DevServer server(settings);
        const int port = server.start();
        devserver::log_line(devserver::describe(server.settings()));
        devserver::log_line(QString("devserver listening on %1 (API base %2)").arg(server.origin(), server.base_url()));
        (void)port;

        if (::pipe(g_pipe) != 0) return 1;
        std::signal(SIGTERM, on_signal);
        std::signal(SIGINT, on_signal);
        std::thread watcher([&] {
            char byte = 0;
            if (::read(g_pipe[0], &byte, 1) == 1) {
                devserver::log_line(QString("devserver: signal %1, shutting down").arg(int(byte)));
                server.request_stop();
            }
        });
        server.wait();
        on_signal(0);  // releases the watcher if the server ended on its own
        watcher.join();
        devserver::log_line("devserver stopped");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "devserver: %s\n", e.what());
        return 1;
    }
}
