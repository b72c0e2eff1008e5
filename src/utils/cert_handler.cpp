#include "utils/cert_handler.h"

#include "utils/console.h"
#include "utils/gui_thread.h"
#include "utils/paths.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

static void init_cert_resources() { Q_INIT_RESOURCE(certs); }

namespace zm {
namespace {

[[noreturn]] void exit_with_failure() {
    std::fflush(nullptr);
    std::_Exit(1);
}

// On the GUI thread: the critical box, then the end of the process.
[[noreturn]] void show_box_and_exit() {
    try {
        QMessageBox::critical(nullptr, "Initialization Error", cert_error_msg());
    } catch (const std::exception& e) {
        print_line(QString("CertHandler: Error displaying modal: %1").arg(e.what()));
    }
    exit_with_failure();
}

}  // namespace

QString cert_error_msg() {
    return "ZeltMoriva Tracker is unable to initialize due to missing security files.\n\n"
           "Required application files have been removed, likely by system cleanup software.\n\n"
           "Recommended actions:\n"
           "1. Close and restart the application\n"
           "2. If the issue persists, reinstall ZeltMoriva Tracker from the official source";
}

QString get_persistent_dir() { return ensure_log_folder(); }

CaBundleSource default_ca_bundle_source() {
    static const bool loaded = (init_cert_resources(), true);
    (void)loaded;
    // A development run uses the copy its build generated; a packaged build the one installed
    // among its resources.
#ifdef ZELTMORIVA_BUILD_CA_BUNDLE
    if (!is_packaged_build()) return CaBundleSource{QStringLiteral(ZELTMORIVA_BUILD_CA_BUNDLE)};
#endif
    return CaBundleSource{resource_path("cacert.pem")};
}

QVariant ensure_ca_bundle(bool show_error_modal, const CaBundleSource& source) {
    try {
        QString path = source.shipped_path;
        if (path.isEmpty()) {
            print_line("CertHandler: No CA bundle location is known for this build");
            return QVariant();
        }
        const QFileInfo shipped(path);
        if (!shipped.exists() || shipped.size() == 0) {
            print_line(QString("CertHandler: CA bundle missing or empty at %1. Restoring...").arg(path));
            QString failure;
            QFile packaged(source.packaged_data);
            QByteArray data;
            if (!packaged.open(QIODevice::ReadOnly)) failure = "packaged CA data not available: " + packaged.errorString();
            else data = packaged.readAll();
            if (failure.isEmpty() && data.isEmpty()) failure = "packaged CA data is empty";
            if (failure.isEmpty()) {
                try {
                    const QString restored = QDir(get_persistent_dir()).absoluteFilePath("cacert_restored.pem");
                    // Success only once every byte has reached the file and it is closed.
                    QFile out(restored);
                    bool written = out.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
                                   out.write(data) == data.size() && out.flush();
                    QString detail = out.errorString();
                    if (out.isOpen()) {
                        out.close();
                        if (written && out.error() != QFileDevice::NoError) {
                            written = false;
                            detail = out.errorString();
                        }
                    }
                    if (!written) failure = QString("cannot write %1: %2").arg(restored, detail);
                    else path = restored;
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            }
            if (!failure.isEmpty()) {
                print_line("CertHandler: Restoration failed: " + failure);
                if (show_error_modal) {
                    _show_critical_error();
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
                return QVariant();
            }
            print_line("CertHandler: Successfully restored CA bundle to: " + path);
        }
        return path;
    } catch (const std::exception& e) {
        print_line(QString("CertHandler: Unexpected error: %1").arg(e.what()));
        return QVariant();
    }
}

void set_ca_bundle_environment(const QString& path) {
    for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"})
        if (qgetenv(name) != QFile::encodeName(path)) qputenv(name, QFile::encodeName(path));
}

void _show_critical_error() {
    try {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "zeltmoriva-tracker";
            static char* argv[] = {name, nullptr};
            new QApplication(argc, argv);  // lives until the process ends
        }
        if (on_gui_thread()) show_box_and_exit();

        auto queued = std::make_shared<std::promise<void>>();
        std::future<void> reported = queued->get_future();
        post_to(QCoreApplication::instance(), [queued] {
            try {
                QTimer::singleShot(0, QCoreApplication::instance(), [] { show_box_and_exit(); });
            } catch (const std::exception& e) {
                print_line(QString("CertHandler: Error scheduling modal: %1").arg(e.what()));
            }
            queued->set_value();
        });
        reported.wait_for(std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    } catch (const std::exception& e) {
        print_line(QString("CertHandler: Error showing critical error modal: %1").arg(e.what()));
        exit_with_failure();
    }
}

}  // namespace zm
