#include "app/startup.h"

#include "utils/console.h"
#include "utils/log_rotation.h"
#include "utils/paths.h"
#include "version_config.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <stdexcept>
#include <typeinfo>
#include <unistd.h>
#include <vector>

namespace zm {
namespace {

std::atomic<bool> g_trace_written{false};

void write_fd(int fd, const char* text) {
    ssize_t ignored = ::write(fd, text, std::strlen(text));
    (void)ignored;
}

void write_trace() {
    void* frames[128];
    const int count = backtrace(frames, 128);
    write_fd(2, "Traceback (most recent call first):\n");
    backtrace_symbols_fd(frames, count, 2);
}

void on_terminate() {
    g_trace_written = true;
    std::string message = "Uncaught exception";
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        message += std::string(": ") + (status == 0 && name ? name : type->name());
        std::free(name);
        try {
            throw;
        } catch (const std::exception& e) {
            message += std::string(": ") + e.what();
        } catch (...) {}
    }
    message += "\n";
    write_fd(2, message.c_str());
    write_trace();
    std::abort();
}

void on_fatal_signal(int signo) {
    if (!(signo == SIGABRT && g_trace_written.exchange(true))) {
        // Only async-signal-safe calls here: no stdio, no strsignal.
        const char* name = signo == SIGSEGV   ? "Segmentation fault"
                           : signo == SIGABRT ? "Aborted"
                           : signo == SIGBUS  ? "Bus error"
                           : signo == SIGFPE  ? "Floating point exception"
                                              : "Illegal instruction";
        char digits[4] = {char('0' + signo / 10 % 10), char('0' + signo % 10), 0, 0};
        write_fd(2, "Fatal signal ");
        write_fd(2, signo >= 10 ? digits : digits + 1);
        write_fd(2, " (");
        write_fd(2, name);
        write_fd(2, ")\n");
        write_trace();
    }
    std::signal(signo, SIG_DFL);
    std::raise(signo);
}

}  // namespace

void install_crash_handlers() {
    void* warm_up[1];
    backtrace(warm_up, 1);  // loads the unwinder now, not inside a signal handler
    std::set_terminate(on_terminate);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int signo : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) sigaction(signo, &action, nullptr);
}

namespace {

void redirect(int target_fd, const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open " + path.toStdString() + ": " + std::strerror(errno));
    if (::dup2(fd, target_fd) < 0) {
        const int err = errno;
        ::close(fd);
        throw std::runtime_error("cannot redirect to " + path.toStdString() + ": " + std::strerror(err));
    }
    ::close(fd);
}

int g_signal_pipe[2] = {-1, -1};

// Every signal that asks the process to end goes through the same clean path.
std::vector<int> handed_over_signals() {
    std::vector<int> handled{SIGTERM, SIGINT, SIGHUP};
#ifdef SIGTRAP
    handled.push_back(SIGTRAP);
#endif
    return handled;
}

void on_termination_signal(int signo) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
    (void)ignored;
}

}  // namespace

void change_to_executable_dir() { QDir::setCurrent(executable_dir()); }

bool stdout_is_terminal() {
    if (!stdout) return false;
    const int fd = fileno(stdout);
    return fd >= 0 && isatty(fd) == 1;
}

void setup_standard_streams() {
    if (stdout_is_terminal()) return;
    const QString folder = ensure_log_folder();
    std::fflush(stdout);
    std::fflush(stderr);
    redirect(STDOUT_FILENO, folder + "/stdout.log");
    redirect(STDERR_FILENO, folder + "/stderr.log");
    install_crash_handlers();
}

void rotate_log_files() {
    const QString folder = ensure_log_folder();
    for (const QString& name : rotated_log_names()) {
        QString error;
        if (!rotate_log_file(folder + "/" + name, LOG_ROTATE_BYTES, LOG_KEEP_OLD, &error))
            print_error_line("Log rotation: " + error);
    }
}

void show_start_up_failure(int& argc, char** argv, const QString& message, bool display_reachable) {
    print_error_line(message);
    if (!display_reachable) return;
    try {
        QApplication app(argc, argv);
        QMessageBox box(QMessageBox::Critical, APP_DISPLAY_NAME, QString("%1 cannot start.").arg(APP_DISPLAY_NAME),
                        QMessageBox::Ok);
        box.setInformativeText(message);
        box.exec();
    } catch (...) {
        // The message is on standard error already.
    }
}

void setup_root_log() { install_root_sink(ensure_log_folder() + "/app.log"); }

SignalRelay::SignalRelay(QObject* parent) : QObject(parent) {
    if (g_signal_pipe[0] < 0 && ::pipe2(g_signal_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot create signal pipe: ") + std::strerror(errno));
    _notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &SignalRelay::_on_signal);
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : handed_over_signals()) sigaction(signo, &action, nullptr);
    // A peer that closed its end must fail the write, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
}

SignalRelay::~SignalRelay() {
    for (int signo : handed_over_signals()) std::signal(signo, SIG_DFL);
}

void SignalRelay::_on_signal() {
    unsigned char byte = 0;
    if (::read(g_signal_pipe[0], &byte, 1) != 1) return;
    const int signo = byte;
    print_line(QString());
    print_line(QString("Caught signal %1!").arg(signo));
#ifdef SIGTRAP
    if (signo == SIGTRAP) {
        print_line("SIGTRAP detected - this is likely a permission or security issue");
        print_line("The application will exit gracefully...");
    }
#endif
    if (_cleanup) {
        try {
            _cleanup();
        } catch (...) {}
    }
    std::fflush(nullptr);
    std::_Exit(1);
}

}  // namespace zm
