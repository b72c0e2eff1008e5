// Runs outside commands (open, tccutil, xattr, osascript, ioreg) with a time-out. The real
// runner starts processes; tests put a stand-in in its place where a command cannot exist here.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace zm {

struct CommandResult {
    bool started = false;  // false: the program could not be run at all
    bool timed_out = false;
    int exit_code = -1;
    QString output;        // standard output and error together
    QString error_output;  // standard error alone
    QString error;         // why it could not be run or did not finish
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual CommandResult run(const QString& program, const QStringList& args, int timeout_ms = 10000) = 0;
};

class ProcessCommandRunner : public CommandRunner {
public:
    CommandResult run(const QString& program, const QStringList& args, int timeout_ms = 10000) override;
};

std::shared_ptr<CommandRunner> default_command_runner();

}  // namespace zm
