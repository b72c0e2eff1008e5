// Child-process scenarios of the API client.
//   api_probe reinit-blocked <folder>   the service orders a database reset that cannot delete the file
//   api_probe force-update              a ping meets a required update; the dialog is answered "Close App"
//   api_probe keyring <base url> <email> <password>   sign in with the real OS credential store
#include "support/probe_root.h"
#include "database/db_manager.h"
#include "support/modal.h"
#include "support/test_server.h"
#include "sync/api_client.h"
#include "utils/console.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <atomic>
#include <thread>
#include <sys/stat.h>

namespace {

void reply(httplib::Response& res, const QJsonObject& body) {
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

const QJsonObject SIGNIN{{"token", QJsonObject{{"token", "probe-access"}}}, {"refresh_token", "probe-refresh"},
                         {"user", QJsonObject{{"id", 1}}}};

}  // namespace

int main(int argc, char* argv[]) {
    zmtest::use_own_app_root_unless_given();
    QApplication app(argc, argv);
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

    if (mode == "force-update") {
        zmtest::TestServer server;
        server.on("/api/status", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("X-App-Version", "4.0");
            res.set_header("x-force-update", "True");
            reply(res, {{"status", "ok"}});
        });
        server.start();
        qputenv("ZELTMORIVA_API_URL", server.base_url().toUtf8());
        zmtest::ModalAnswerer answerer([](QWidget* dialog) {
            zm::print_line("PROBE dialog " + dialog->windowTitle());
            zmtest::click_button(dialog, "Close App");
        });
        zm::APIClient client;
        std::thread worker([&] {
            client.version_ping();  // from a worker: the GUI thread shows the dialog
            zm::print_line("PROBE went on");
        });
        worker.detach();
        return app.exec();
    }

    if (mode == "cert-guard") {
        // The shipped bundle is gone and cannot be restored: an upload from a worker fails
        // with the certificate text and asks to close the application; the GUI thread shows
        // the box and ends the process.
        qputenv("ZELTMORIVA_API_URL", "http://127.0.0.1:9/api");
        static std::atomic<bool> answered{false};
        zmtest::ModalAnswerer answerer([](QWidget* box) {
            zm::print_line("PROBE box " + box->windowTitle());
            auto* poll = new QTimer(box);
            QObject::connect(poll, &QTimer::timeout, box, [box] {
                if (answered) zmtest::press_escape(box);
            });
            poll->start(50);
        });
        static zm::APIClient client;
        client.set_ca_bundle_source({"/nonexistent/cacert.pem", ":/no/such.pem"});
        std::thread worker([] {
            try {
                client.create_interval({{"task_id", 1}, {"start_at", "a"}, {"end_at", "b"}});
                zm::print_line("PROBE no error");
            } catch (const zm::ApiError& e) {
                zm::print_line(QString("PROBE ApiError close_app=%1 logout=%2: %3")
                                   .arg(e.should_close_app).arg(e.should_logout).arg(e.message.section('\n', 0, 0)));
            }
            answered = true;
        });
        worker.detach();
        return app.exec();
    }

    if (mode == "keyring" && argc > 4) {
        qputenv("ZELTMORIVA_API_URL", argv[2]);
        zm::APIClient client;
        // Sign-in runs on a background thread in the application: do the same here.
        QVariantMap result;
        std::thread signer([&] { result = client.authenticate(argv[3], argv[4]); });
        signer.join();
        zm::print_line(QString("PROBE signed in: %1").arg(result.value("success").toBool() ? "yes" : result.value("error").toString()));
        const QVariantMap refreshed = client.refresh_access_token();
        zm::print_line(QString("PROBE refreshed: %1").arg(refreshed.value("success").toBool() ? "yes" : "no"));
        return 0;
    }
    return 2;
}
