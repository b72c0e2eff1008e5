// Runs a program as a child process, with its standard streams on pipes or on a pseudo-terminal,
// so tests see exactly what a user starting it from the desktop or from a terminal would.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace zmtest {

class ChildProcess {
public:
    enum class Streams { Pipes, Terminal };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // env entries replace or add to the current environment; a null value removes the variable.
    void start(const QString& program, const QStringList& args, const QMap<QString, QString>& env,
               Streams streams = Streams::Pipes);
    void send_signal(int signo);
    // Waits for the child to end; false when it did not within the time (it is then killed).
    bool wait(int timeout_ms);
    // Reads what the child wrote so far (pipes: stdout/stderr; terminal: the terminal's output).
    void drain();

    bool exited_normally() const { return _exited; }
    int exit_code() const { return _exit_code; }
    int term_signal() const { return _signal; }
    const QByteArray& out() const { return _out; }
    const QByteArray& err() const { return _err; }
    pid_t pid() const { return _pid; }

private:
    pid_t _pid = -1;
    int _out_fd = -1;
    int _err_fd = -1;
    bool _done = false;
    bool _exited = false;
    int _exit_code = -1;
    int _signal = 0;
    QByteArray _out;
    QByteArray _err;
};

// Runs the program to its end (at most timeout_ms) with pipes and returns the finished child.
void run_to_end(ChildProcess& child, const QString& program, const QStringList& args, const QMap<QString, QString>& env,
                int timeout_ms);

}  // namespace zmtest
