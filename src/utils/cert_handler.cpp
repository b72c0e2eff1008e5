#include "utils/cert_handler.h"

#include "utils/console.h"
#include "utils/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <thread>

static void init_cert_resources() { Q_INIT_RESOURCE(certs); }

namespace zm {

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

QVariant ensure_ca_bundle(const CertificateFailureHandler& on_failure, const CaBundleSource& source) {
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
            if (!packaged.open(QIODevice::ReadOnly))
                failure = "packaged CA data not available: " + packaged.errorString();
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
                if (on_failure) {
                    on_failure();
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

}  // namespace zm
