#include "dev_settings.h"

#include <QCommandLineParser>
#include <stdexcept>

namespace devserver {

Settings parse_settings(const QStringList& arguments) {
    Settings s;
    QCommandLineParser parser;
    parser.setApplicationDescription("Substitute ZeltMoriva REST service for development and tests");
    parser.addHelpOption();
    const QList<QCommandLineOption> options{
        {"host", "Address to bind (default 127.0.0.1).", "host", s.host},
        {"port", "Port (0: any free port).", "port", QString::number(s.port)},
        {"data", "SQLite data file.", "file", s.data_file},
        {"tls-cert", "PEM certificate: serve HTTPS.", "file"},
        {"tls-key", "PEM private key for --tls-cert.", "file"},
        {"access-ttl", "Access token lifetime in seconds.", "seconds", QString::number(s.access_ttl_s)},
        {"refresh-ttl", "Refresh token lifetime in seconds.", "seconds", QString::number(s.refresh_ttl_s)},
        {"app-version", "X-App-Version header.", "version", s.app_version},
        {"force-update", "Send X-Force-Update: true."},
        {"force-reinitialize-db", "Send X-Force-Reinitialize-DB: true on sign-in."},
        {"demo-email", "E-mail of the demo account.", "email", s.demo_email},
        {"demo-password", "Password of the demo account.", "password", s.demo_password},
        {"no-seed", "Do not create the demo account and its tasks."},
        {"delay-ms", "Delay before every reply.", "ms", "0"},
        {"fail-rate", "Share of requests answered 500 (0..1).", "rate", "0"},
        {"drop-rate", "Share of replies cut off after their headers (0..1).", "rate", "0"},
        {"garbage-rate", "Share of replies with an unreadable body (0..1).", "rate", "0"},
        {"inactive-task", "Make the task with this id inactive (repeatable).", "id"},
        {"delete-task", "Delete the task with this id (repeatable).", "id"},
        {"max-upload-mb", "Largest accepted request body in MB.", "mb", "20"},
    };
    parser.addOptions(options);
    if (!parser.parse(arguments)) throw std::invalid_argument(parser.errorText().toStdString());
    if (parser.isSet("help")) throw std::invalid_argument(parser.helpText().toStdString());

    const auto number = [&](const char* name, double lo, double hi) {
        bool ok = false;
        const double v = parser.value(name).toDouble(&ok);
        if (!ok || v < lo || v > hi)
            throw std::invalid_argument(QString("--%1 must be a number from %2 to %3").arg(name).arg(lo).arg(hi).toStdString());
        return v;
    };
    s.host = parser.value("host");
    s.port = static_cast<int>(number("port", 0, 65535));
    s.data_file = parser.value("data");
    s.tls_cert = parser.value("tls-cert");
    s.tls_key = parser.value("tls-key");
    if (s.tls_cert.isEmpty() != s.tls_key.isEmpty()) throw std::invalid_argument("--tls-cert and --tls-key go together");
    s.access_ttl_s = static_cast<int>(number("access-ttl", 1, 1e8));
    s.refresh_ttl_s = static_cast<int>(number("refresh-ttl", 1, 1e9));
    s.app_version = parser.value("app-version");
    s.force_update = parser.isSet("force-update");
    s.force_reinitialize_db = parser.isSet("force-reinitialize-db");
    s.demo_email = parser.value("demo-email");
    s.demo_password = parser.value("demo-password");
    s.seed_demo = !parser.isSet("no-seed");
    s.delay_ms = static_cast<int>(number("delay-ms", 0, 600000));
    s.fail_rate = number("fail-rate", 0, 1);
    s.drop_rate = number("drop-rate", 0, 1);
    s.garbage_rate = number("garbage-rate", 0, 1);
    s.inactive_tasks = parser.values("inactive-task");
    s.deleted_tasks = parser.values("delete-task");
    s.max_upload_bytes = static_cast<size_t>(number("max-upload-mb", 0.001, 1024) * 1024 * 1024);
    return s;
}

QString describe(const Settings& s) {
    return QString("devserver settings:\n"
                   "  listen          %1://%2:%3\n"
                   "  data file       %4\n"
                   "  token lifetimes access %5 s, refresh %6 s\n"
                   "  version headers X-App-Version %7, X-Force-Update %8, X-Force-Reinitialize-DB %9\n"
                   "  demo account    %10 / %11\n"
                   "  faults          delay %12 ms, 500s %13, drops %14, garbage %15, inactive [%16], deleted [%17]")
        .arg(s.https() ? "https" : "http", s.host)
        .arg(s.port)
        .arg(s.data_file)
        .arg(s.access_ttl_s)
        .arg(s.refresh_ttl_s)
        .arg(s.app_version, s.force_update ? "true" : "false", s.force_reinitialize_db ? "true" : "false",
             s.demo_email, s.demo_password)
        .arg(s.delay_ms)
        .arg(s.fail_rate)
        .arg(s.drop_rate)
        .arg(s.garbage_rate)
        .arg(s.inactive_tasks.join(", "), s.deleted_tasks.join(", "));
}

}  // namespace devserver
