// Child-process scenarios of the API client.
//   api_probe reinit-blocked <folder>   the service orders a database reset that cannot delete the file
//   api_probe keyring <base url> <email> <password>   sign in with the real OS credential store
//   api_probe keyring-write <timeout ms>   one write straight to the Secret Service, from a thread
//                                          of its own, bounded by the given time
//   api_probe leak <base url> <email> <password> <secrets file>   every path, failing ones too
#include "database/db_manager.h"
#include "support/probe_root.h"
#include "support/test_server.h"
#include "sync/api_client.h"
#include "utils/console.h"
#include "utils/log_sink.h"
#include "utils/secure_storage.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

void reply(httplib::Response& res, const QJsonObject& body) {
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

const QJsonObject SIGNIN{{"token", QJsonObject{{"token", "probe-access"}}},
                         {"refresh_token", "probe-refresh"},
                         {"user", QJsonObject{{"id", 1}}}};

QString sha256_hex(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

class DiscardingStore : public zm::CredentialStore {
public:
    void write(const QString&, const QString&, const QString&) override {}
};

}  // namespace

int main(int argc, char* argv[]) {
    zmtest::use_own_app_root_unless_given();
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? argv[1] : "";

    if (mode == "reinit-blocked" && argc > 2) {
        const QString folder = argv[2];
        zmtest::TestServer server;
        server.on("/api/auth/signin/desktop", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-Force-Reinitialize-DB", "TRUE");
            reply(res, SIGNIN);
        });
        server.start();
        qputenv("ZELTMORIVA_API_URL", server.base_url().toUtf8());
        zm::DatabaseManager store(folder + "/z.db");
        store.set_metadata("marker", "old");
        ::chmod(QFile::encodeName(folder).constData(), 0555);  // the file can no longer be deleted
        zm::APIClient client;
        client.set_db_manager(&store);
        const QVariantMap result = client.authenticate("ana@example.com", "pw");
        ::chmod(QFile::encodeName(folder).constData(), 0755);
        zm::print_line("PROBE result: " + result.value("error").toString());
        return 0;
    }

    if (mode == "keyring" && argc > 4) {
        qputenv("ZELTMORIVA_API_URL", argv[2]);
        zm::APIClient client;
        // Sign-in runs on a background thread in the application: do the same here.
        QVariantMap result;
        std::thread signer([&] { result = client.authenticate(argv[3], argv[4]); });
        signer.join();
        zm::print_line(QString("PROBE signed in: %1")
                           .arg(result.value("success").toBool() ? "yes" : result.value("error").toString()));
        const QVariantMap refreshed = client.refresh_access_token();
        zm::print_line(QString("PROBE refreshed: %1").arg(refreshed.value("success").toBool() ? "yes" : "no"));
#ifndef __APPLE__
        if (const auto store =
                std::dynamic_pointer_cast<zm::SecretServiceCredentialStore>(zm::default_credential_store()))
            zm::print_line("PROBE transfer: " + store->last_algorithm());
#endif
        // Fingerprints only, never the tokens themselves.
        for (const auto& [name, token] : {std::pair<QString, QVariant>{"access", result.value("access_token")},
                                          {"refresh", result.value("refresh_token")},
                                          {"refreshed", refreshed.value("access_token")}})
            zm::print_line("PROBE " + name + " sha256: " + sha256_hex(token.toString()));
        return 0;
    }

#ifndef __APPLE__
    if (mode == "keyring-write" && argc > 2) {
        zm::SecretServiceCredentialStore store(QString(argv[2]).toInt());
        QString outcome = "ok";
        std::thread writer([&] {
            try {
                store.write("zeltmoriva-probe", "probe-entry", "probe-secret");
            } catch (const std::exception& e) {
                outcome = QString("failed: ") + e.what();
            }
        });
        writer.join();
        zm::print_line("PROBE write: " + outcome);
        return 0;
    }
#endif

    // Every path of the client, failing ones included, against a service whose tokens expire
    // within a second; the secrets met on the way go to a file for the test to search for.
    if (mode == "leak" && argc > 5) {
        qputenv("ZELTMORIVA_API_URL", argv[2]);
        const QString email = argv[3], password = argv[4];
        zm::install_root_sink(qEnvironmentVariable("ZELTMORIVA_APP_ROOT") + "/app.log");
        zm::APIClient client;
        client.set_credential_store(std::make_shared<DiscardingStore>());
        QStringList secrets{password, "wrong-" + password};
        client.authenticate(email, "wrong-" + password);
        const QVariantMap signin = client.authenticate(email, password);
        secrets << signin.value("access_token").toString() << signin.value("refresh_token").toString();
        const QVariant user = signin.value("user").toMap().value("id");
        const QVariantMap tasks = client.get_tasks_with_time(user);
        const QVariant task = tasks.value("tasks").toList().value(0).toMap().value("id");
        try {  // a task the service refuses
            client.create_interval({{"task_id", 999999},
                                    {"start_at", "2026-03-02T10:00:00+00:00"},
                                    {"end_at", "2026-03-02T10:01:00+00:00"},
                                    {"user_id", user}});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "PROBE upload failed: %s\n", e.what());
        }
        client.change_password("wrong-" + password, "new-" + password);
        secrets << "new-" + password;
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // both tokens expire
        client.get_tasks_with_time(user);                              // 401, then a refused refresh
        try {
            client.create_interval({{"task_id", task},
                                    {"start_at", "2026-03-02T10:00:00+00:00"},
                                    {"end_at", "2026-03-02T10:01:00+00:00"},
                                    {"user_id", user}});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "PROBE upload failed: %s\n", e.what());
        }
        QFile out(argv[5]);
        out.open(QIODevice::WriteOnly);
        out.write(secrets.join('\n').toUtf8());
        zm::print_line("PROBE done");
        return 0;
    }
    return 2;
}
