// The CA bundle that secure calls trust: the shipped file among the resources, restored from
// the copy compiled into the program when cleanup software has removed or emptied it.
#pragma once

#include <QString>
#include <QVariant>

namespace zm {

// The persistent folder (".zeltmoriva" in LOCALAPPDATA or the home folder), created if missing.
QString get_persistent_dir();

// Where the bundle comes from; tests point these elsewhere.
struct CaBundleSource {
    QString shipped_path;                              // the file among the resources
    QString packaged_data = QStringLiteral(":/certs/cacert.pem");  // the compiled-in copy
};
CaBundleSource default_ca_bundle_source();

// The path of the bundle in use (also written to SSL_CERT_FILE and CURL_CA_BUNDLE), or an
// invalid QVariant when none can be provided. With show_error_modal, that case shows the
// "Initialization Error" box and ends the process with status 1 (from a worker thread the GUI
// thread shows it, and the call returns after about 2.8 s).
QVariant ensure_ca_bundle(bool show_error_modal = true, const CaBundleSource& source = default_ca_bundle_source());

void _show_critical_error();

// The text of the "Initialization Error" box, shared with the API client.
QString cert_error_msg();

}  // namespace zm
