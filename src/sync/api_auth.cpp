// Sign-in, tokens, password change and the service-ordered database reset.
#include "database/db_manager.h"
#include "database/store_reset.h"
#include "sync/api_client.h"
#include "sync/api_replies.h"
#include "utils/console.h"
#include "utils/logger.h"
#include "version_config.h"

#include <QJsonDocument>

#include <chrono>
#include <mutex>

namespace zm {
namespace {

// The reply headers as a map for callers: every header under the name it came with, and the
// headers of the contract also under their usual spelling, so a caller reading
// "X-Force-Reinitialize-DB" finds it even when the reply used lower case (as HTTP/2 does).
// header_lookup() finds any of them under any letter case.
QVariantMap headers_for_callers(const HttpHeaders& received) {
    QVariantMap headers;
    for (const auto& [name, value] : received.items()) headers.insert(name, value);
    for (const char* name : {"X-Force-Reinitialize-DB", "X-App-Version", "X-Force-Update"})
        if (received.contains(name)) headers.insert(name, received.value(name));
    return headers;
}

}  // namespace

QVariantMap APIClient::authenticate(const QString& email, const QString& password) {
    // The whole attempt, the credential store and the reset included.
    const InFlight in_flight(_calls_in_flight);
    try {
        // The password travels only in this body; it is never printed or logged.
        const HttpResponse response =
            _send(_json_post("/auth/signin/desktop", {{"email", email}, {"password", password}}, true));
        if (response.status == 200) {
            const QJsonObject body = object_of(response.body);
            const QJsonValue token = body.value("token");
            const QString access = token.isObject() ? token.toObject().value("token").toString() : QString();
            const QString refresh = body.value("refresh_token").toString();
            const QVariantMap user = body.value("user").toObject().toVariantMap();
            if (access.isEmpty() || user.isEmpty()) return failed("Invalid response format from server");
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _tokens = {_own_copy(access), _own_copy(refresh), account_key(user.value("id"))};
                _authorization = "Bearer " + access;
            }
            _store_tokens(email);
            emit connection_status_changed("online");
            if (_check_reinitialize_header(response.headers) && !_reinitialize_local_database())
                return failed("Database reinitialization failed - please restart the application");
            return {{"success", true},
                    {"user", user},
                    {"access_token", access},
                    {"refresh_token", refresh},
                    {"response_headers", headers_for_callers(response.headers)}};
        }
        switch (response.status) {
            case 400:
            case 401: return failed("Invalid email or password");
            case 404: return failed("User profile not found");
            case 422: return failed("Invalid email format");
            default: return failed(QString("Authentication failed: %1").arg(response.status));
        }
    } catch (const HttpTimeout&) {
        emit connection_status_changed("offline");
        return failed("Connection timeout - please check your internet connection");
    } catch (const HttpConnectionError&) {
        emit connection_status_changed("offline");
        return failed("Cannot connect to server - please check your internet connection");
    } catch (const std::exception& e) {
        return failed(QString("Authentication error: %1").arg(e.what()));
    }
}

void APIClient::_store_tokens(const QString& email) {
    const Session tokens = _session();
    try {
        if (!tokens.access_token.isEmpty()) _credentials->write(APP_SLUG, email + "_access_token", tokens.access_token);
        if (!tokens.refresh_token.isEmpty())
            _credentials->write(APP_SLUG, email + "_refresh_token", tokens.refresh_token);
    } catch (const std::exception& e) {
        print_line(QString("Warning: Could not store tokens securely: %1").arg(e.what()));
    }
}

bool APIClient::is_authenticated() {
    const bool held = !_session().access_token.isEmpty();
    print_line(QString("API Client: Authentication check - access_token exists: %1").arg(held ? "True" : "False"));
    return held;
}

// Marks this client's refresh as under way until it ends, exceptions included, and wakes the
// refreshers that wait for it.
class APIClient::RefreshFlight {
public:
    explicit RefreshFlight(APIClient& client) : _client(client) {}
    ~RefreshFlight() { end(); }
    RefreshFlight(const RefreshFlight&) = delete;
    RefreshFlight& operator=(const RefreshFlight&) = delete;
    void end() {
        if (_ended) return;
        _ended = true;
        {
            std::lock_guard<std::mutex> lock(_client._refresh_lock);
            _client._refreshing = false;
        }
        _client._refresh_done.notify_all();
    }

private:
    APIClient& _client;
    bool _ended = false;
};

QVariantMap APIClient::refresh_access_token() {
    // The wait for another refresh included: the client is not released while this one waits.
    const InFlight in_flight(_calls_in_flight);
    const Session seen = _session();
    if (seen.refresh_token.isEmpty()) return failed("No refresh token available");
    try {
        // One refresh at a time: the service spends a refresh token on its first use, so a second
        // refresh sent meanwhile with the same token would be refused. A refresher that finds
        // another under way waits for it, as long as a request may take, and takes its result.
        {
            std::unique_lock<std::mutex> lock(_refresh_lock);
            if (!_refresh_done.wait_for(lock, std::chrono::seconds(deadline + timeout),
                                        [this] { return !_refreshing; }))
                return failed("Token refresh error: another refresh did not end in time");
            _refreshing = true;
        }
        RefreshFlight flight(*this);
        const Session now = _session();
        if (now.refresh_token.isEmpty()) return failed("No refresh token available");
        if (!now.access_token.isEmpty() && now.access_token != seen.access_token)
            return {{"success", true}, {"access_token", now.access_token}};

        const HttpResponse response = _send(_json_post("/auth/refresh", {{"refresh_token", now.refresh_token}}, false));
        const QJsonObject body = response.status == 200 ? object_of(response.body) : QJsonObject();
        const QString access = body.value("access_token").toString();
        if (!access.isEmpty()) {
            _take_access_token(access);
            // A service that uses each refresh token once sends the next one with the reply.
            const QString next_refresh = body.value("refresh_token").toString();
            if (!next_refresh.isEmpty()) {
                std::lock_guard<std::mutex> lock(_mutex);
                _tokens.refresh_token = _own_copy(next_refresh);
            }
        }
        // The version gate may ask the user: never while a refresher waits.
        flight.end();

        if (response.status != 200) return failed(QString("Token refresh failed: %1").arg(response.status));
        if (_version_gate(response.headers, Gate::ForcedAndOptional))
            print_line("API Client: Optional update available: " + response.headers.value("X-App-Version"));
        if (access.isEmpty()) return failed("Invalid response format from server");
        return {{"success", true}, {"access_token", access}};
    } catch (const std::exception& e) {
        return failed(QString("Token refresh error: %1").arg(e.what()));
    }
}

QVariantMap APIClient::change_password(const QString& current_password, const QString& new_password, bool retry) {
    if (_session().access_token.isEmpty()) return failed("Not authenticated");
    try {
        const HttpResponse response = _send(_json_post(
            "/auth/change-password", {{"current_password", current_password}, {"new_password", new_password}}, true));
        if (response.status == 200) {
            if (_version_gate(response.headers, Gate::ForcedAndOptional))
                print_line("API Client: Optional update available: " + response.headers.value("X-App-Version"));
            const QJsonObject body = object_of(response.body);
            if (body.value("success").toBool())
                return {{"success", true},
                        {"message", body.value("message").toString("Password changed successfully")}};
            return failed(body.value("error").toString("Failed to change password"));
        }
        if (response.status == 401)
            return _after_unauthorized(retry, [&] { return change_password(current_password, new_password, false); });
        if (response.status == 400) {
            try {
                return failed(object_of(response.body).value("error").toString("Invalid request"));
            } catch (const std::exception&) {
                return failed("Invalid request format");
            }
        }
        return failed_with_details(QString("Failed to change password: %1").arg(response.status), response.body);
    } catch (...) {
        return _call_failure("Error changing password: ", false);
    }
}

bool APIClient::_check_reinitialize_header(const HttpHeaders& headers) {
    try {
        if (headers.value("X-Force-Reinitialize-DB", "false").toLower() != "true") return false;
        print_line("API Client: Server requested database reinitialization");
        app_logger().info("Server requested database reinitialization");
        return true;
    } catch (const std::exception& e) {
        app_logger().error(QString("Error checking reinitialize header: %1").arg(e.what()));
        return false;
    }
}

bool APIClient::_reinitialize_local_database() {
    StoreResetVoice voice;
    voice.prefix = "API Client: ";
    voice.delete_attempts = 3;
    voice.release_failure = "Database reset stopped: %1";
    voice.permissions = _permissions;
    // Without a store of its own, the one made here (on the sign-in thread) becomes the client's,
    // handed to its thread.
    return reset_local_store(db_manager(), voice, [this](std::unique_ptr<DatabaseManager> fresh) {
        fresh->moveToThread(thread());
        std::lock_guard<std::mutex> lock(_mutex);
        _own_store = std::move(fresh);
        _db_manager = _own_store.get();
    });
}

}  // namespace zm
