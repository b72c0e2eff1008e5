// Runs a program as an unprivileged user: "nobody" through setpriv when the tests run as root
// (as CI does, and root may write any file), else as the current user.
#pragma once

#include "support/child_process.h"

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <unistd.h>

namespace zmtest {

inline constexpr int NOBODY = 65534;

// The program's standard output and error together; exit_code receives its status.
inline QString run_unprivileged(const QString& program, const QStringList& args, const QMap<QString, QString>& env,
                                int* exit_code = nullptr, int timeout_ms = 60000) {
    QString runner = program;
    QStringList all = args;
    QTemporaryDir copy_dir;
    if (::geteuid() == 0) {
        // The build tree may lie below a folder the other user cannot enter: run a copy.
        const QString copy = copy_dir.filePath("probe");
        QFile::copy(program, copy);
        ::chmod(QFile::encodeName(copy_dir.path()).constData(), 0755);
        ::chmod(QFile::encodeName(copy).constData(), 0755);
        all = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", copy} + args;
        runner = "/usr/bin/setpriv";
    }
    // Sanitizer suppression files are read by the child: hand it copies it can read.
    QMap<QString, QString> child_env = env;
    for (const char* name : {"LSAN_OPTIONS", "TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        QStringList options = qEnvironmentVariable(name).split(':', Qt::SkipEmptyParts);
        for (QString& option : options) {
            if (!option.startsWith("suppressions=") || ::geteuid() != 0) continue;
            const QString copy = copy_dir.filePath(QString(name) + ".supp");
            QFile::copy(option.mid(13), copy);
            ::chmod(QFile::encodeName(copy).constData(), 0644);
            option = "suppressions=" + copy;
        }
        if (!options.isEmpty() && !child_env.contains(name)) child_env.insert(name, options.join(':'));
    }
    ChildProcess child;
    run_to_end(child, runner, all, child_env, timeout_ms);
    if (exit_code) *exit_code = child.exit_code();
    return QString::fromUtf8(child.out() + child.err());
}

// Gives a path to the unprivileged user (no-op when not root).
inline bool give_to_unprivileged(const QString& path) {
    return ::geteuid() != 0 || ::chown(QFile::encodeName(path).constData(), NOBODY, NOBODY) == 0;
}

inline void set_mode(const QString& path, unsigned mode) { ::chmod(QFile::encodeName(path).constData(), mode); }

}  // namespace zmtest
