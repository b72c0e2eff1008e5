#include "support/child_process.h"

#include <QThread>

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace zmtest {
namespace {

void read_available(int fd, QByteArray& into) {
    if (fd < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) into.append(buffer, static_cast<int>(n));
        else break;
    }
}

std::vector<QByteArray> build_env(const QMap<QString, QString>& env) {
    QMap<QByteArray, QByteArray> merged;
    for (char** e = environ; *e; ++e) {
        const QByteArray entry(*e);
        const int eq = entry.indexOf('=');
        if (eq > 0) merged[entry.left(eq)] = entry.mid(eq + 1);
    }
    for (auto it = env.begin(); it != env.end(); ++it) {
        if (it.value().isNull()) merged.remove(it.key().toUtf8());
        else merged[it.key().toUtf8()] = it.value().toUtf8();
    }
    std::vector<QByteArray> out;
    for (auto it = merged.begin(); it != merged.end(); ++it) out.push_back(it.key() + "=" + it.value());
    return out;
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (_pid > 0 && !_done) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
    if (_out_fd >= 0) ::close(_out_fd);
    if (_err_fd >= 0) ::close(_err_fd);
}

void ChildProcess::start(const QString& program, const QStringList& args, const QMap<QString, QString>& env,
                         Streams streams) {
    const QByteArray prog = program.toLocal8Bit();
    std::vector<QByteArray> arg_bytes{prog};
    for (const QString& a : args) arg_bytes.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (auto& a : arg_bytes) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> env_bytes = build_env(env);
    std::vector<char*> envp;
    for (auto& e : env_bytes) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (streams == Streams::Terminal) {
        int master = -1;
        _pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (_pid < 0) throw std::runtime_error("forkpty failed");
        if (_pid == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        _out_fd = master;
    } else {
        int out_pipe[2], err_pipe[2];
        if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
        _pid = ::fork();
        if (_pid < 0) throw std::runtime_error("fork failed");
        if (_pid == 0) {
            const int devnull = ::open("/dev/null", O_RDONLY);
            ::dup2(devnull, 0);
            ::dup2(out_pipe[1], 1);
            ::dup2(err_pipe[1], 2);
            ::close(out_pipe[0]);
            ::close(err_pipe[0]);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        _out_fd = out_pipe[0];
        _err_fd = err_pipe[0];
    }
    for (int fd : {_out_fd, _err_fd})
        if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void ChildProcess::send_signal(int signo) {
    if (_pid > 0 && !_done) ::kill(_pid, signo);
}

void ChildProcess::drain() {
    read_available(_out_fd, _out);
    read_available(_err_fd, _err);
}

bool ChildProcess::wait(int timeout_ms) {
    const int step_ms = 10;
    for (int waited = 0; !_done; waited += step_ms) {
        drain();
        int status = 0;
        const pid_t r = ::waitpid(_pid, &status, WNOHANG);
        if (r == _pid) {
            _done = true;
            _exited = WIFEXITED(status);
            _exit_code = _exited ? WEXITSTATUS(status) : -1;
            _signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            drain();
            break;
        }
        if (waited >= timeout_ms) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
            _done = true;
            return false;
        }
        QThread::msleep(step_ms);
    }
    return true;
}

void run_to_end(ChildProcess& child, const QString& program, const QStringList& args, const QMap<QString, QString>& env,
                int timeout_ms) {
    child.start(program, args, env);
    child.wait(timeout_ms);
}

}  // namespace zmtest
