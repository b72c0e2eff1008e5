#include "utils/command_runner.h"

#include <QProcess>

namespace zm {

CommandResult ProcessCommandRunner::run(const QString& program, const QStringList& args, int timeout_ms) {
    CommandResult result;
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted(timeout_ms)) {
        result.error = QString("[Errno 2] No such file or directory: '%1'").arg(program);
        if (process.error() != QProcess::FailedToStart) result.error = process.errorString();
        return result;
    }
    result.started = true;
    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished(1000);
        result.timed_out = true;
        result.error = QString("Command '%1' timed out after %2 seconds").arg(program).arg(timeout_ms / 1000.0);
        return result;
    }
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    result.output = QString::fromUtf8(out + err);
    result.error_output = QString::fromUtf8(err);
    result.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

std::shared_ptr<CommandRunner> default_command_runner() {
    static const auto runner = std::make_shared<ProcessCommandRunner>();
    return runner;
}

}  // namespace zm
