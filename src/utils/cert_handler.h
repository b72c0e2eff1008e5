// The CA bundle that secure calls trust: the shipped file among the resources, restored from
// the copy compiled into the program when cleanup software has removed or emptied it.
#pragma once

#include <QString>
#include <QVariant>

#include <functional>

namespace zm {

// The persistent folder (".zeltmoriva" in LOCALAPPDATA or the home folder), created if missing.
QString get_persistent_dir();

// Where the bundle comes from; tests point these elsewhere.
struct CaBundleSource {
    QString shipped_path;  // the file among the resources (a development run: its build's copy)
    QString packaged_data = QStringLiteral(":/certs/cacert.pem");  // the compiled-in copy
};
CaBundleSource default_ca_bundle_source();

// What is done when no bundle can be provided: the controller's handler shows the
// "Initialization Error" box and ends the process with status 1. Called on the thread that asked
// for the bundle; it may return (from a worker, after the box was queued to the GUI thread).
using CertificateFailureHandler = std::function<void()>;

// The path of the bundle in use, or an invalid QVariant when none can be provided (after
// on_failure, when one is given, has run). The environment is left alone: callers hand the path
// to the transport (HttpRequest::ca_bundle).
QVariant ensure_ca_bundle(const CertificateFailureHandler& on_failure = {},
                          const CaBundleSource& source = default_ca_bundle_source());

// Points SSL_CERT_FILE (and CURL_CA_BUNDLE, for helper programs) at path. Start-up only, while no
// other thread runs: the TLS library reads the environment whenever a client loads the default
// CA paths, and writing it under a running transfer is a data race.
void set_ca_bundle_environment(const QString& path);

// The text of the "Initialization Error" box, shared with the API client.
QString cert_error_msg();

}  // namespace zm
