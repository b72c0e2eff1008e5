#include "ui/auth_thread.h"

#include "sync/api_client.h"

#include <exception>

namespace zm {

AuthThread::AuthThread(APIClient* api_client, const QString& email, const QString& password, QObject* parent)
    : QThread(parent), _api_client(api_client), _email(email), _password(password) {}

void AuthThread::run() {
    QVariantMap result;
    try {
        result = _api_client->authenticate(_email, _password);
    } catch (const std::exception& e) {
        result = {{"success", false}, {"error", QString("Authentication error: %1").arg(e.what())}};
    } catch (...) {
        result = {{"success", false}, {"error", QString("Authentication error: unknown failure")}};
    }
    _password.fill(QChar('\0'));
    emit auth_completed(result);
}

}  // namespace zm
