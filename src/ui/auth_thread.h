// One sign-in attempt on a thread of its own: calls APIClient::authenticate and emits the
// result map. It touches no widget; receivers on the GUI thread get the result queued.
#pragma once

#include <QThread>
#include <QVariantMap>

namespace zm {

class APIClient;

class AuthThread : public QThread {
    Q_OBJECT
public:
    // The client must outlive the run (the application's one client lives for the whole run).
    AuthThread(APIClient* api_client, const QString& email, const QString& password, QObject* parent = nullptr);

signals:
    // The authentication result map of APIClient::authenticate.
    void auth_completed(const QVariantMap& result);

protected:
    void run() override;

private:
    APIClient* _api_client;
    QString _email;
    QString _password;
};

}  // namespace zm
