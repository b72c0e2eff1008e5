#include "app/command_line.h"

#include "monitoring/screenshot_encoder.h"
#include "sync/http_transport.h"
#include "utils/run_config.h"
#include "version_config.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QtGlobal>

#include <openssl/crypto.h>

#include <sqlite3.h>

namespace zm {
namespace {

// Qt's own options that QApplication takes from the command line: name, takes a value.
const struct {
    const char* name;
    bool value;
} QT_OPTIONS[] = {{"platform", true},        {"platformpluginpath", true},
                  {"platformtheme", true},   {"plugin", true},
                  {"display", true},         {"style", true},
                  {"stylesheet", true},      {"geometry", true},
                  {"qwindowgeometry", true}, {"qwindowtitle", true},
                  {"qwindowicon", true},     {"title", true},
                  {"session", true},         {"reverse", false},
                  {"nograb", false},         {"dograb", false},
                  {"sync", false},           {"widgetcount", false}};

}  // namespace

CommandLine parse_command_line(const QStringList& arguments) {
    QCommandLineParser parser;
    // -platform and the other single-dash Qt options are words, not bundles of letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({"h", "help"}, "");
    const QCommandLineOption version({"v", "version"}, "");
    const QCommandLineOption api_url("api-url", "", "URL");
    const QCommandLineOption autostart("autostart", "", "on|off");
    parser.addOptions({help, version, api_url, autostart});
    for (const auto& qt : QT_OPTIONS) {
        QCommandLineOption option(qt.name, "");
        if (qt.value) option.setValueName("value");
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    CommandLine line;
    auto invalid = [&line](const QString& error) {
        line.action = CommandLine::Action::Invalid;
        line.error = error;
        return line;
    };
    if (!parser.parse(arguments)) return invalid(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return invalid(QString("Unexpected argument '%1'.").arg(parser.positionalArguments().first()));
    if (parser.isSet(help)) {
        line.action = CommandLine::Action::Help;
        return line;
    }
    if (parser.isSet(version)) {
        line.action = CommandLine::Action::Version;
        return line;
    }
    if (parser.isSet(api_url)) {
        line.api_url = parser.value(api_url);
        const QString problem = api_url_problem(line.api_url);
        if (!problem.isEmpty()) return invalid("--api-url: " + problem + ".");
    }
    if (parser.isSet(autostart)) {
        const QString value = parser.value(autostart).toLower();
        if (value != "on" && value != "off")
            return invalid(QString("--autostart takes 'on' or 'off', not '%1'.").arg(parser.value(autostart)));
        line.action = CommandLine::Action::Autostart;
        line.autostart = value == "on";
    }
    return line;
}

QString help_text() {
    return QString(
               "Usage: zeltmoriva-tracker [options]\n"
               "%1 %2: tracks the time spent on your tasks for your company's ZeltMoriva account.\n"
               "\n"
               "Options:\n"
               "  --api-url URL      use this service address for this run (https://, or http:// on\n"
               "                     a loopback host); overrides ZELTMORIVA_API_URL and tracker.conf\n"
               "  --autostart on|off start the tracker at login, or stop doing so, and exit\n"
               "  -h, --help         show these options and exit\n"
               "  -v, --version      show the versions of the tracker and its libraries and exit\n"
               "\n"
               "The service address comes from, in this order: --api-url, ZELTMORIVA_API_URL,\n"
               "%3, %4, the built-in %5.\n"
               "\n"
               "Exit status: 0 normal end; 1 ended by a signal or the local database cannot be\n"
               "opened; 2 a command-line error or a log folder that cannot be created.")
        .arg(APP_DISPLAY_NAME, FULL_VERSION, user_config_path(), system_config_path(), API_BASE_URL);
}

QString version_text() {
    QStringList lines;
    lines << QString("%1 %2").arg(APP_DISPLAY_NAME, FULL_VERSION);
    lines << QString("Qt %1 (built against %2)").arg(qVersion(), QT_VERSION_STR);
    lines << transport_version();
    lines << QString("SQLite %1").arg(sqlite3_libversion());
    lines << image_library_versions();
    lines << QString("OpenSSL %1").arg(OpenSSL_version(OPENSSL_VERSION_STRING));
    return lines.join('\n');
}

}  // namespace zm
