// Settings of the substitute service, given on the command line (a chosen demo password comes
// from the environment or a file: never from the command line, which `ps` shows).
#pragma once

#include <QString>
#include <QStringList>

#include <stdexcept>

namespace devserver {

struct Settings {
    QString host = "127.0.0.1";
    int port = 8765;  // 0: any free port
    QString data_file = "devserver.db";
    QString tls_cert;  // both given: HTTPS
    QString tls_key;
    int access_ttl_s = 900;
    int refresh_ttl_s = 7 * 24 * 3600;
    QString app_version = "3.3";         // X-App-Version
    bool force_update = false;           // X-Force-Update
    bool force_reinitialize_db = false;  // X-Force-Reinitialize-DB on sign-in
    QString demo_email = "demo@zeltmoriva.example";
    QString demo_password = "zeltmoriva-demo";  // the one place this default is written
    QString demo_password_source;               // empty: the default; else where the chosen one came from
    bool seed_demo = true;
    double demo_interval_minutes = 1;  // the demo account's screenshots_interval (fractions allowed)
    // Fault injection, for tests.
    int delay_ms = 0;
    double fail_rate = 0;        // share of requests answered 500
    double drop_rate = 0;        // share of replies cut off after their headers
    double garbage_rate = 0;     // share of replies with an unreadable body
    QStringList inactive_tasks;  // task ids made inactive
    QStringList deleted_tasks;   // task ids deleted
    size_t max_upload_bytes = 20 * 1024 * 1024;
    // Sign-in and current-password checks: this many failures per account and per address are
    // free, then each further one waits signin_delay_ms, doubling, at most a minute.
    int free_failures = 3;
    int signin_delay_ms = 1000;
    int page_rows = 50;  // rows per page at "/"
    int workers = 48;    // request workers (idle connections hold none)

    bool https() const { return !tls_cert.isEmpty() && !tls_key.isEmpty(); }
};

// --help: the text to print (on standard output, status 0).
struct HelpRequested : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The environment variable that may hold the demo account's password.
inline const char* DEMO_PASSWORD_VARIABLE = "ZELTMORIVA_DEVSERVER_DEMO_PASSWORD";

// Parses the command line (and the demo password's variable or file); throws
// std::invalid_argument with a message for bad options, HelpRequested for --help.
Settings parse_settings(const QStringList& arguments);
// The settings as printed at start; the demo password only when it is the built-in default.
QString describe(const Settings& settings);

}  // namespace devserver
