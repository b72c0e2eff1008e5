// A client pointed at an in-test server, with a credential store that records what it was given.
#pragma once

#include "support/console_capture.h"
#include "support/modal.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "sync/api_client.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace zmtest {

class RecordingCredentialStore : public zm::CredentialStore {
public:
    void write(const QString& service, const QString& entry, const QString& secret) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (fail) throw std::runtime_error("the keyring is locked");
        entries[service + "/" + entry] = secret;
    }
    std::mutex mutex;
    QMap<QString, QString> entries;
    bool fail = false;
};

inline void reply_json(httplib::Response& res, int status, const QJsonObject& body) {
    res.status = status;
    res.set_content(QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString(), "application/json");
}

inline QJsonObject signin_body(const QString& access = "access-1", const QString& refresh = "refresh-1") {
    return {{"token", QJsonObject{{"token", access}}},
            {"refresh_token", refresh},
            {"user", QJsonObject{{"id", 7}, {"email", "ana@example.com"}, {"full_name", "Ana Lima"}}}};
}

class ApiTest : public ::testing::Test {
protected:
    // Starts the server (after the test registered its routes) and makes the client.
    zm::APIClient& connect() {
        server.start();
        url = std::make_unique<ScopedEnv>("ZELTMORIVA_API_URL", server.base_url());
        client = std::make_unique<zm::APIClient>();
        client->set_credential_store(credentials);
        client->set_ca_bundle_source(zm::default_ca_bundle_source());
        // Emitted on whichever thread made the call: collect under a lock.
        QObject::connect(client.get(), &zm::APIClient::connection_status_changed, [this](const QString& s) {
            std::lock_guard<std::mutex> lock(_status_mutex);
            _statuses << s;
        });
        return *client;
    }
    void sign_in() {
        const QVariantMap result = client->authenticate("ana@example.com", "pw-secret");
        ASSERT_TRUE(result.value("success").toBool()) << result.value("error").toString().toStdString();
    }
    QStringList statuses() const {
        std::lock_guard<std::mutex> lock(_status_mutex);
        return _statuses;
    }

    TestServer server;
    std::unique_ptr<ScopedEnv> url;
    std::shared_ptr<RecordingCredentialStore> credentials = std::make_shared<RecordingCredentialStore>();
    std::unique_ptr<zm::APIClient> client;
    mutable std::mutex _status_mutex;
    QStringList _statuses;
    ConsoleCapture console;
};

}  // namespace zmtest
