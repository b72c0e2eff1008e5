// Settings of the substitute service, all given on the command line.
#pragma once

#include <QString>
#include <QStringList>

namespace devserver {

struct Settings {
    QString host = "127.0.0.1";
    int port = 8765;                 // 0: any free port
    QString data_file = "devserver.db";
    QString tls_cert;                // both given: HTTPS
    QString tls_key;
    int access_ttl_s = 900;
    int refresh_ttl_s = 7 * 24 * 3600;
    QString app_version = "3.3";     // X-App-Version
    bool force_update = false;       // X-Force-Update
    bool force_reinitialize_db = false;  // X-Force-Reinitialize-DB on sign-in
    QString demo_email = "demo@zeltmoriva.example";
    QString demo_password = "zeltmoriva-demo";  // the one place this default is written
    bool seed_demo = true;
    // Fault injection, for tests.
    int delay_ms = 0;
    double fail_rate = 0;            // share of requests answered 500
    double drop_rate = 0;            // share of replies cut off after their headers
    double garbage_rate = 0;         // share of replies with an unreadable body
    QStringList inactive_tasks;      // task ids made inactive
    QStringList deleted_tasks;       // task ids deleted
    size_t max_upload_bytes = 20 * 1024 * 1024;

    bool https() const { return !tls_cert.isEmpty() && !tls_key.isEmpty(); }
};

// Parses the command line; throws std::invalid_argument with a message for bad options.
Settings parse_settings(const QStringList& arguments);
// The settings as printed at start (the demo password included: it is a development secret).
QString describe(const Settings& settings);

}  // namespace devserver
