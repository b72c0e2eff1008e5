// Start-up steps that run before the controller exists: working directory, standard streams,
// the root log file, and the hand-over of termination signals to the main thread.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;

namespace zm {

// Changes the working directory to the folder of the running executable.
void change_to_executable_dir();

// True when standard output is a terminal; any failure of the test counts as no terminal.
bool stdout_is_terminal();

// Without a terminal: standard output and error append to stdout.log / stderr.log in the log
// folder, and uncaught exceptions and fatal signals write the error and a stack trace to
// standard error. With a terminal nothing changes. Throws std::runtime_error on failure.
void setup_standard_streams();

// Uncaught exceptions and fatal signals (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) write the
// error and a stack trace to standard error before the process dies.
void install_crash_handlers();

// Moves stdout.log, stderr.log and app.log of the log folder aside when they passed 10 MB
// (three old ones kept). Creates the log folder; throws std::runtime_error when it cannot.
// A file that cannot be moved is reported on standard error and written on.
void rotate_log_files();

// A start-up failure the user must see: the message on standard error and, when a display is
// reachable, in a message box (it creates the Qt application for it).
void show_start_up_failure(int& argc, char** argv, const QString& message, bool display_reachable);

// Installs the root sink on app.log in the log folder. Throws std::runtime_error on failure.
void setup_root_log();

// SIGTERM, SIGINT, SIGHUP (and SIGTRAP) are written to a self-pipe by the signal handler; the
// main thread reads them through a socket notifier, prints what happened, runs the cleanup and
// exits with status 1. SIGPIPE is ignored.
class SignalRelay : public QObject {
    Q_OBJECT
public:
    explicit SignalRelay(QObject* parent = nullptr);
    ~SignalRelay() override;

    // Work to run before the exit (the controller's cleanup); failures in it are ignored.
    void set_cleanup(std::function<void()> cleanup) { _cleanup = std::move(cleanup); }

private:
    void _on_signal();

    QSocketNotifier* _notifier = nullptr;
    std::function<void()> _cleanup;
};

}  // namespace zm
