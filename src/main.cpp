// Process entry: the start-up steps in their order, then the Qt event loop.
#include "app/process_end.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "app/zeltmoriva_app.h"
#include "utils/cert_handler.h"
#include "utils/console.h"
#include "utils/logger.h"
#include "utils/paths.h"
#include "version_config.h"

#include <QApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <cstdio>
#include <exception>
#include <memory>

#include <X11/Xlib.h>  // last: its macros clash with names in other headers

int main(int argc, char* argv[]) {
    XInitThreads();  // the input listener and screen grabs use X connections of their own on other threads
    try {
        zm::app_logger();  // the dated application log exists from the first moment
        zm::change_to_executable_dir();
        zm::setup_standard_streams();
        zm::setup_root_log();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Start-up failed: %s\n", e.what());
        return 2;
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
    zm::init_compiled_resources();

    zm::SignalRelay signals_relay;
    zm::report(zm::LogLevel::Info, QString("Main: %1 v%2 started").arg(zm::APP_DISPLAY_NAME, zm::FULL_VERSION));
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
                        "The local database cannot be opened, so nothing you track could be kept.",
                        QMessageBox::Ok);
        box.setInformativeText(reason);
        box.exec();
        return 1;
    } catch (const std::exception& e) {
        zm::report(zm::LogLevel::Critical, QString("Main: Start-up failed: %1").arg(e.what()));
        return 1;
    }
    QObject::connect(&instance, &zm::SingleInstance::raise_requested, controller.get(), &zm::ZeltMorivaApp::bring_to_front);
    const int status = controller->run();
    controller.reset();
    return status;
}
