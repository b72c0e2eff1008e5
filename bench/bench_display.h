// A private Xvfb for a benchmark, started here and stopped with the object: it picks a free
// display number itself (-displayfd), answers on no TCP port and prints nothing.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace zmbench {

class BenchXvfb {
public:
    // screen: "<width>x<height>x<depth>"; options: further Xvfb options.
    explicit BenchXvfb(const std::string& screen, const std::vector<std::string>& options = {}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        _server = fork();
        if (_server == 0) {
            close(fds[0]);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            const std::string fd = std::to_string(fds[1]);
            std::vector<const char*> argv{"Xvfb",         "-displayfd", fd.c_str(), "-screen", "0",
                                          screen.c_str(), "-nolisten",  "tcp",      "-noreset"};
            for (const std::string& option : options) argv.push_back(option.c_str());
            argv.push_back(nullptr);
            execvp("Xvfb", const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        close(fds[1]);
        char buffer[32] = {0};
        pollfd p{fds[0], POLLIN, 0};
        if (_server > 0 && poll(&p, 1, 10000) > 0 && read(fds[0], buffer, sizeof buffer - 1) > 0)
            _name = ":" + std::string(buffer, strcspn(buffer, "\n"));
        close(fds[0]);
    }
    ~BenchXvfb() {
        if (_server > 0) {
            kill(_server, SIGTERM);
            waitpid(_server, nullptr, 0);
        }
    }
    BenchXvfb(const BenchXvfb&) = delete;
    BenchXvfb& operator=(const BenchXvfb&) = delete;

    // The display's name (":<n>"); empty when the server did not start within ten seconds.
    const std::string& name() const { return _name; }

private:
    pid_t _server = -1;
    std::string _name;
};

}  // namespace zmbench
