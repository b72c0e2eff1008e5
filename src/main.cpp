// Process entry: the start-up steps in their order, then the Qt event loop.
#include "app/autostart.h"
#include "app/command_line.h"
#include "app/process_end.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "app/zeltmoriva_app.h"
#include "utils/cert_handler.h"
#include "utils/console.h"
#include "utils/logger.h"
#include "utils/malloc_tuning.h"
#include "utils/paths.h"
#include "utils/run_config.h"
#include "version_config.h"

#include <QApplication>
#include <QMessageBox>
#include <QStandardPaths>

#include <X11/Xlib.h>  // last: its macros clash with names in other headers

#include <cstdio>
#include <exception>
#include <memory>

namespace {

// Whether a message box would reach a person: a display that answers, on a platform that shows
// windows (offscreen and minimal do not).
bool display_reachable() {
    const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (platform.startsWith("wayland")) return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (!platform.isEmpty() && !platform.startsWith("xcb")) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

// What the command line asks for that ends before the app starts; -1 to go on.
int run_command_line(const zm::CommandLine& command) {
    using Action = zm::CommandLine::Action;
    switch (command.action) {
        case Action::Help: zm::print_line(zm::help_text()); return zm::EXIT_STATUS_OK;
        case Action::Version: zm::print_line(zm::version_text()); return zm::EXIT_STATUS_OK;
        case Action::Invalid:
            zm::print_error_line("zeltmoriva-tracker: " + command.error);
            zm::print_error_line("Try 'zeltmoriva-tracker --help' for the options.");
            return zm::EXIT_STATUS_USAGE;
        case Action::Autostart: {
            QString error;
            if (!zm::set_autostart(command.autostart, zm::executable_dir() + "/zeltmoriva-tracker", &error)) {
                zm::print_error_line("zeltmoriva-tracker: start at login: " + error);
                return zm::EXIT_STATUS_FAILURE;
            }
            zm::print_line(command.autostart ? "Start at login is on: " + zm::autostart_entry_path()
                                             : QString("Start at login is off"));
            return zm::EXIT_STATUS_OK;
        }
        case Action::Run: break;
    }
    return -1;
}

}  // namespace

int main(int argc, char* argv[]) {
    zm::tune_malloc();
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    const zm::CommandLine command = zm::parse_command_line(arguments);
    if (const int status = run_command_line(command); status >= 0) return status;
    // The command line comes first among the sources of the service address.
    if (!command.api_url.isEmpty()) qputenv("ZELTMORIVA_API_URL", command.api_url.toUtf8());

    XInitThreads();  // the input listener and screen grabs use X connections of their own on other threads
    try {
        zm::app_logger();  // the dated application log exists from the first moment
        zm::change_to_executable_dir();
        zm::rotate_log_files();
        zm::setup_standard_streams();
        zm::setup_root_log();
    } catch (const std::exception& e) {
        zm::show_start_up_failure(argc, argv, QString("Start-up failed: %1").arg(e.what()), display_reachable());
        return zm::EXIT_STATUS_USAGE;
    }

    if (zm::is_packaged_build()) {
        try {
            const QVariant path = zm::ensure_ca_bundle(zm::end_process_for_certificate_failure);
            if (path.isValid()) {
                zm::set_ca_bundle_environment(path.toString());
                zm::print_line("Set CA bundle path for frozen app: " + path.toString());
            }
        } catch (const std::exception& e) {
            zm::print_line(QString("Warning: Failed to initialize SSL certificates: %1").arg(e.what()));
        }
    }

    QApplication app(argc, argv);
    QApplication::setOrganizationName(zm::APP_ORG_NAME);
    QApplication::setApplicationName(zm::APP_DISPLAY_NAME);
    QApplication::setApplicationVersion(zm::FULL_VERSION);
    QGuiApplication::setDesktopFileName(zm::APP_BUNDLE_ID);
    zm::init_compiled_resources();

    zm::SignalRelay signals_relay;
    zm::report(zm::LogLevel::Info, QString("Main: %1 v%2 started").arg(zm::APP_DISPLAY_NAME, zm::FULL_VERSION));
    const zm::ApiUrlChoice service = zm::resolve_api_url();
    for (const QString& problem : service.problems) zm::report(zm::LogLevel::Warning, "Configuration: " + problem);
    zm::report(zm::LogLevel::Info, QString("Configuration: service address %1 (from %2)")
                                       .arg(service.url, command.api_url.isEmpty() ? service.source : "--api-url"));
    // One app per user and store: a second one would count the same time again.
    zm::SingleInstance instance(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    if (!instance.claim()) {
        zm::report(zm::LogLevel::Info,
                   QString("Main: %1 is already running - asked it to show its window").arg(zm::APP_DISPLAY_NAME));
        return 0;
    }
    std::unique_ptr<zm::ZeltMorivaApp> controller;
    try {
        controller = std::make_unique<zm::ZeltMorivaApp>(app, &signals_relay);
    } catch (const zm::StoreUnavailable& e) {
        const QString reason = QString::fromUtf8(e.what());
        zm::report(zm::LogLevel::Critical, "Main: The local database cannot be opened: " + reason);
        QMessageBox box(QMessageBox::Critical, zm::APP_DISPLAY_NAME,
                        "The local database cannot be opened, so nothing you track could be kept.", QMessageBox::Ok);
        box.setInformativeText(reason);
        box.exec();
        return 1;
    } catch (const std::exception& e) {
        zm::report(zm::LogLevel::Critical, QString("Main: Start-up failed: %1").arg(e.what()));
        return 1;
    }
    QObject::connect(&instance, &zm::SingleInstance::raise_requested, controller.get(),
                     &zm::ZeltMorivaApp::bring_to_front);
    const int status = controller->run();
    controller.reset();
    return status;
}
