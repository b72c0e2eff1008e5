// A process that runs sync passes over a store file until nothing waits, so a test can kill it
// in the middle of one and start it again.
//   sync_probe <store file> <email> <password>     (the base URL comes from ZELTMORIVA_API_URL)
#include "database/db_manager.h"
#include "sync/api_client.h"
#include "sync/sync_manager.h"
#include "utils/console.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

class NoCredentials : public zm::CredentialStore {
    void write(const QString&, const QString&, const QString&) override {}
};

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    if (argc < 4) return 2;
    zm::DatabaseManager store(argv[1]);
    zm::APIClient client;
    client.set_credential_store(std::make_shared<NoCredentials>());
    client.set_ca_bundle_source({QStringLiteral(ZELTMORIVA_PROJECT_ROOT "/resources/cacert.pem")});
    const QVariantMap signin = client.authenticate(argv[2], argv[3]);
    if (!signin.value("success").toBool()) {
        zm::print_line("PROBE sign-in failed: " + signin.value("error").toString());
        return 3;
    }
    zm::SyncManager manager(&store, &client);
    manager.set_current_user(signin.value("user").toMap().value("id"));
    QObject::connect(&manager, &zm::SyncManager::sync_completed, &app, [&](bool, const QString& message) {
        zm::print_line("PROBE pass: " + message);
        if (store.count_unsynced_intervals() == 0) {
            zm::print_line("PROBE done");
            app.quit();
        } else {
            manager.force_sync();
        }
    });
    QTimer::singleShot(0, &manager, [&] { manager.force_sync(); });
    return app.exec();
}
