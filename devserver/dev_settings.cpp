#include "dev_settings.h"

#include <QCommandLineParser>
#include <QFile>
#include <QRegularExpression>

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
        {"demo-password-file",
         QString("File whose first line is the demo account's password (or set %1; "
                 "never on the command line).")
             .arg(DEMO_PASSWORD_VARIABLE),
         "file"},
        {"demo-interval", "The demo account's interval length in minutes (fractions allowed: 0.05 is 3 s).", "minutes",
         "1"},
        {"no-seed", "Do not create the demo account and its tasks."},
        {"delay-ms", "Delay before every reply.", "ms", "0"},
        {"fail-rate", "Share of requests answered 500 (0..1).", "rate", "0"},
        {"drop-rate", "Share of replies cut off after their headers (0..1).", "rate", "0"},
        {"garbage-rate", "Share of replies with an unreadable body (0..1).", "rate", "0"},
        {"inactive-task", "Make the task with this id inactive (repeatable).", "id"},
        {"delete-task", "Delete the task with this id (repeatable).", "id"},
        {"max-upload-mb", "Largest accepted request body in MB.", "mb", "20"},
        {"workers", "Request workers.", "count", QString::number(s.workers)},
    };
    parser.addOptions(options);
    if (!parser.parse(arguments)) throw std::invalid_argument(parser.errorText().toStdString());
    if (parser.isSet("help")) throw HelpRequested(parser.helpText().toStdString());

    const auto number = [&](const char* name, double lo, double hi) {
        bool ok = false;
        const double v = parser.value(name).toDouble(&ok);
        if (!ok || v < lo || v > hi)
            throw std::invalid_argument(
                QString("--%1 must be a number from %2 to %3").arg(name).arg(lo).arg(hi).toStdString());
        return v;
    };
    s.host = parser.value("host");
    s.port = static_cast<int>(number("port", 0, 65535));
    s.data_file = parser.value("data");
    s.tls_cert = parser.value("tls-cert");
    s.tls_key = parser.value("tls-key");
    if (s.tls_cert.isEmpty() != s.tls_key.isEmpty())
        throw std::invalid_argument("--tls-cert and --tls-key go together");
    s.access_ttl_s = static_cast<int>(number("access-ttl", 1, 1e8));
    s.refresh_ttl_s = static_cast<int>(number("refresh-ttl", 1, 1e9));
    s.app_version = parser.value("app-version");
    s.force_update = parser.isSet("force-update");
    s.force_reinitialize_db = parser.isSet("force-reinitialize-db");
    s.demo_email = parser.value("demo-email");
    if (parser.isSet("demo-password-file")) {
        QFile file(parser.value("demo-password-file"));
        if (!file.open(QIODevice::ReadOnly)) throw std::invalid_argument("--demo-password-file cannot be read");
        s.demo_password = QString::fromUtf8(file.readLine()).remove(QRegularExpression("[\\r\\n]+$"));
        s.demo_password_source = "the file " + parser.value("demo-password-file");
    } else if (!qEnvironmentVariableIsEmpty(DEMO_PASSWORD_VARIABLE)) {
        s.demo_password = qEnvironmentVariable(DEMO_PASSWORD_VARIABLE);
        s.demo_password_source = QString("the variable %1").arg(DEMO_PASSWORD_VARIABLE);
    }
    if (s.demo_password.isEmpty()) throw std::invalid_argument("the demo password is empty");
    s.seed_demo = !parser.isSet("no-seed");
    s.demo_interval_minutes = number("demo-interval", 0.001, 1440);
    s.delay_ms = static_cast<int>(number("delay-ms", 0, 600000));
    s.fail_rate = number("fail-rate", 0, 1);
    s.drop_rate = number("drop-rate", 0, 1);
    s.garbage_rate = number("garbage-rate", 0, 1);
    s.inactive_tasks = parser.values("inactive-task");
    s.deleted_tasks = parser.values("delete-task");
    s.max_upload_bytes = static_cast<size_t>(number("max-upload-mb", 0.001, 1024) * 1024 * 1024);
    s.workers = static_cast<int>(number("workers", 1, 1024));
    return s;
}

QString describe(const Settings& s) {
    // A password the user chose is never printed; the built-in one is a development default.
    const QString password =
        s.demo_password_source.isEmpty() ? s.demo_password : QString("(password from %1)").arg(s.demo_password_source);
    QString text = "devserver settings:\n";
    text += QString("  listen          %1://%2:%3\n").arg(s.https() ? "https" : "http", s.host).arg(s.port);
    text += QString("  data file       %1\n").arg(s.data_file);
    text += QString("  token lifetimes access %1 s, refresh %2 s\n").arg(s.access_ttl_s).arg(s.refresh_ttl_s);
    text += QString("  version headers X-App-Version ") + s.app_version + ", X-Force-Update " +
            (s.force_update ? "true" : "false") + ", X-Force-Reinitialize-DB " +
            (s.force_reinitialize_db ? "true" : "false") + "\n";
    text += "  demo account    " + s.demo_email + " / " + password + "\n";
    text += QString("  demo interval   %1 minutes\n").arg(s.demo_interval_minutes);
    text += QString("  faults          delay %1 ms, 500s %2, drops %3, garbage %4, ")
                .arg(s.delay_ms)
                .arg(s.fail_rate)
                .arg(s.drop_rate)
                .arg(s.garbage_rate) +
            "inactive [" + s.inactive_tasks.join(", ") + "], deleted [" + s.deleted_tasks.join(", ") + "]";
    return text;
}

}  // namespace devserver
