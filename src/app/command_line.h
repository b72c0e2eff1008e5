// The command line: what the user asked for, and the texts of --help and --version.
#pragma once

#include <QString>
#include <QStringList>

namespace zm {

// Exit statuses of the process.
inline constexpr int EXIT_STATUS_OK = 0;
inline constexpr int EXIT_STATUS_FAILURE = 1;  // ended by a signal, a store that cannot be opened, ...
inline constexpr int EXIT_STATUS_USAGE = 2;    // a command-line error, a log folder that cannot be made

struct CommandLine {
    enum class Action { Run, Help, Version, Autostart, Invalid };
    Action action = Action::Run;
    QString api_url;         // --api-url, empty when not given
    bool autostart = false;  // --autostart on (true) or off (false)
    QString error;           // Invalid: what is wrong
};

// arguments[0] is the program. Qt's own options (-platform, -display, -style, ...) are accepted
// and left to QApplication.
CommandLine parse_command_line(const QStringList& arguments);

QString help_text();
// Name and version of the tracker, of Qt and of the libraries it runs with.
QString version_text();

}  // namespace zm
