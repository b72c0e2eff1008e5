#include "sync/api_client.h"

#include "database/db_manager.h"
#include "sync/api_replies.h"
#include "utils/console.h"
#include "utils/logger.h"
#include "utils/run_config.h"
#include "utils/text_form.h"
#include "version_config.h"

#include <QFileInfo>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zm {

QString header_lookup(const QVariantMap& headers, const QString& name, const QString& fallback) {
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value().toString();
    return fallback;
}

bool is_transient_status(int status) { return (status >= 500 && status <= 599) || status == 408 || status == 429; }

std::optional<int> retry_after_seconds(const QString& header, const QDateTime& now_utc) {
    const QString text = header.trimmed();
    if (text.isEmpty()) return std::nullopt;
    bool number = false;
    const qlonglong seconds = text.toLongLong(&number);
    if (number) return static_cast<int>(std::clamp<qlonglong>(seconds, 0, std::numeric_limits<int>::max()));
    // An HTTP date: "Wed, 21 Oct 2015 07:28:00 GMT".
    QDateTime at = QDateTime::fromString(text, Qt::RFC2822Date);
    if (!at.isValid()) return std::nullopt;
    const qint64 left = now_utc.secsTo(at);
    return static_cast<int>(std::clamp<qint64>(left, 0, std::numeric_limits<int>::max()));
}

QString APIClient::account_key(const QVariant& user_id) {
    if (!user_id.isValid() || user_id.isNull()) return QString();
    if (user_id.userType() == QMetaType::Double || user_id.userType() == QMetaType::Float) {
        const double d = user_id.toDouble();
        if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 9.0e15)
            return QString::number(static_cast<qint64>(d));
    }
    return _own_copy(user_id.toString().trimmed());
}

APIClient::APIClient(QObject* parent) : QObject(parent) {
    // The start-up reports the sources that were skipped; the client only takes the address.
    const QString chosen = resolve_api_url().url;
    _base_url = chosen.isEmpty() ? QString(API_BASE_URL) : chosen;
    set_ca_bundle_source(default_ca_bundle_source());
}

APIClient::~APIClient() = default;

QString APIClient::_own_copy(const QString& text) { return QString(text.constData(), text.size()); }

void APIClient::set_db_manager(DatabaseManager* db) {
    std::lock_guard<std::mutex> lock(_mutex);
    _db_manager = db;
}

DatabaseManager* APIClient::db_manager() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _db_manager;
}

void APIClient::set_prompts(ClientPrompts prompts) {
    _version_checker.set_prompt(prompts.update);
    _prompts = std::move(prompts);
}

void APIClient::set_ca_bundle_source(const CaBundleSource& source) {
    std::lock_guard<std::mutex> lock(_mutex);
    _ca_source = source;
    const QFileInfo shipped(source.shipped_path);
    _ca_path =
        _own_copy(shipped.exists() && shipped.size() > 0 ? source.shipped_path : qEnvironmentVariable("SSL_CERT_FILE"));
}

APIClient::Session APIClient::_session() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return {_own_copy(_tokens.access_token), _own_copy(_tokens.refresh_token), _own_copy(_tokens.account)};
}

QVariant APIClient::signed_in_account() const {
    const Session session = _session();
    return session.access_token.isEmpty() ? QVariant() : QVariant(session.account);
}

void APIClient::clear_session() {
    std::lock_guard<std::mutex> lock(_mutex);
    _tokens = {};
    _authorization.clear();
}

void APIClient::_take_access_token(const QString& token) {
    std::lock_guard<std::mutex> lock(_mutex);
    _tokens.access_token = _own_copy(token);
    _authorization = "Bearer " + token;
}

HttpRequest APIClient::_request(const QString& method, const QString& path, bool standard_headers,
                                int timeout_s) const {
    HttpRequest request;
    request.method = method;
    request.url = _base_url + path;
    request.timeout_s = timeout_s;
    request.deadline_s = deadline;
    if (standard_headers) {
        request.headers.add("X-App-Version", FULL_VERSION);
        request.headers.add("User-Agent", USER_AGENT);
    }
    return request;
}

HttpRequest APIClient::_json_post(const QString& path, const QJsonObject& body, bool standard_headers) const {
    HttpRequest request = _request("POST", path, standard_headers, timeout);
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    request.content_type = "application/json";
    return request;
}

HttpResponse APIClient::_send(HttpRequest request, const std::optional<QString>& for_account) {
    const InFlight in_flight(_calls_in_flight);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (for_account && (_tokens.access_token.isEmpty() || _tokens.account != *for_account))
            throw AccountMismatch(QString("Not sent: the signed-in account is not the one of user %1")
                                      .arg(for_account->isEmpty() ? QString("None") : *for_account)
                                      .toStdString());
        if (!_authorization.isEmpty() && !request.headers.contains("Authorization"))
            request.headers.add("Authorization", _own_copy(_authorization));
        request.ca_bundle = _own_copy(_ca_path);
    }
    return _transport ? _transport(request) : perform(request);
}

bool APIClient::_version_gate(const HttpHeaders& headers, Gate gate) {
    return _version_gate(_version_checker.check_version(headers.to_map()), gate);
}

bool APIClient::_version_gate(const QVariantMap& result, Gate gate) {
    const QString action = result.value("action").toString();
    if (action == "force_update" || (action == "optional_update" && gate == Gate::ForcedAndOptional)) {
        if (!_version_checker.show_update_dialog(result)) {
            if (_prompts.end_for_update) _prompts.end_for_update();
            throw ApiError("A required update closes the application", false, true);
        }
        return action == "optional_update";
    }
    return false;
}

void APIClient::_note_reply_status(int status) {
    if (is_transient_status(status)) emit connection_status_changed("unavailable");
}

QVariantMap APIClient::_after_unauthorized(bool retry, const std::function<QVariantMap()>& repeat) {
    if (!retry) return failed("Authentication expired - already retried");
    if (!refresh_access_token().value("success").toBool())
        return failed("Authentication expired and could not be refreshed");
    return repeat();
}

QVariantMap APIClient::_call_failure(const QString& other_prefix, bool timeout_goes_offline) {
    try {
        throw;
    } catch (const HttpTimeout&) {
        if (timeout_goes_offline) emit connection_status_changed("offline");
        return failed("Request timeout - please check your internet connection");
    } catch (const HttpConnectionError&) {
        emit connection_status_changed("offline");
        return failed("Cannot connect to server - please check your internet connection");
    } catch (const std::exception& e) {
        return failed(other_prefix + e.what());
    }
}

QVariantMap APIClient::version_ping() {
    try {
        const HttpResponse response = _send(_request("GET", "/status", true, 8));
        if (response.status == 200) {
            const QVariantMap info = _version_checker.check_version(response.headers.to_map());
            print_line("API Client: Version info: " + text_form(info));
            _version_gate(info, Gate::ForcedAndOptional);
        }
        QVariantMap headers;
        for (const auto& [name, value] : response.headers.items()) headers.insert(name, value);
        return {{"success", true}, {"headers", headers}, {"status", response.status}};
    } catch (const std::exception& e) {
        return {{"success", false}, {"error", QString(e.what())}};
    }
}

}  // namespace zm
