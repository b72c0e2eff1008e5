// Sign-in, tokens, password change and the service-ordered database reset.
#include "database/db_manager.h"
#include "database/store_files.h"
#include "sync/api_client.h"
#include "sync/api_replies.h"
#include "utils/console.h"
#include "utils/logger.h"
#include "utils/platform.h"
#include "version_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QStandardPaths>

#include <chrono>
#include <thread>

namespace zm {
namespace {

void sleep_s(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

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

QVariantMap APIClient::refresh_access_token() {
    const Session tokens = _session();
    if (tokens.refresh_token.isEmpty()) return failed("No refresh token available");
    try {
        const HttpResponse response =
            _send(_json_post("/auth/refresh", {{"refresh_token", tokens.refresh_token}}, false));
        if (response.status != 200) return failed(QString("Token refresh failed: %1").arg(response.status));
        if (_version_gate(response.headers, Gate::ForcedAndOptional))
            print_line("API Client: Optional update available: " + response.headers.value("X-App-Version"));
        const QJsonObject body = object_of(response.body);
        const QString access = body.value("access_token").toString();
        if (access.isEmpty()) return failed("Invalid response format from server");
        _take_access_token(access);
        // A service that uses each refresh token once sends the next one with the reply.
        const QString next_refresh = body.value("refresh_token").toString();
        if (!next_refresh.isEmpty()) {
            std::lock_guard<std::mutex> lock(_mutex);
            _tokens.refresh_token = _own_copy(next_refresh);
        }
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

void APIClient::_reinit_log(LogLevel level, const QString& message) { report(level, "API Client: " + message); }

bool APIClient::_delete_with_retries(const QString& path) {
    const int attempts = 3;
    double wait = 2.0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (!_permissions->is_writable(path)) {
            const QString platform = platform_name();
            QString error;
            if (platform == "Darwin") _permissions->set_mode(path, 0600, &error);
            else print_line("API Client: Skipping permission change on " + platform);
        }
        bool permission = false;
        QString detail;
        try {
            delete_store_file(path);
            print_line(QString("API Client: Database file deleted successfully on attempt %1").arg(attempt));
            app_logger().info("Database file deleted successfully");
            return true;
        } catch (const StoreFileError& e) {
            permission = e.permission;
            detail = QString::fromUtf8(e.what());
        }
        if (attempt < attempts) {
            _reinit_log(LogLevel::Warning, permission
                                               ? QString("Permission error on attempt %1, retrying...").arg(attempt)
                                               : QString("Error on attempt %1, retrying...").arg(attempt));
            sleep_s(wait);
            wait *= 1.5;
        } else {
            _reinit_log(LogLevel::Error,
                        permission
                            ? QString("Permission denied when deleting database file after %1 attempts: %2")
                                  .arg(attempts)
                                  .arg(detail)
                            : QString("Error deleting database file after %1 attempts: %2").arg(attempts).arg(detail));
        }
    }
    return false;
}

bool APIClient::_delete_database_files(const QString& path) {
    if (QFileInfo::exists(path)) {
        _reinit_log(LogLevel::Info, "Deleting database file: " + path);
        if (!_delete_with_retries(path)) return false;
    } else {
        _reinit_log(LogLevel::Info, "Database file does not exist, skipping deletion");
    }
    // A journal left next to the new file would be replayed into it.
    for (const char* suffix : STORE_COMPANION_SUFFIXES) {
        const QString companion = path + suffix;
        if (QFileInfo::exists(companion) && !_delete_with_retries(companion)) return false;
    }
    return true;
}

bool APIClient::_reinitialize_local_database() {
    try {
        _reinit_log(LogLevel::Info, "Starting database reinitialization");
        DatabaseManager* store = db_manager();
        const QString path = store ? store->db_path() : DatabaseManager::default_db_path();
        _reinit_log(LogLevel::Info, "Database file path: " + path);

        const auto clear_screenshots = [this] {
            try {
                _reinit_log(LogLevel::Info, "Clearing local screenshot files");
                clear_screenshot_folder();
                _reinit_log(LogLevel::Info, "Cleared all local screenshot files");
            } catch (const std::exception& e) {
                _reinit_log(LogLevel::Warning, QString("Error clearing screenshot files: %1").arg(e.what()));
            }
        };

        // The store lets go of its file before anything is deleted; the intervals still waiting
        // for upload are put aside and carried into the new file.
        DatabaseManager::ResetSteps steps;
        steps.delete_files = [this](const QString& file) { return _delete_database_files(file); };
        steps.after_deletion = [&] {
            clear_screenshots();
            _reinit_log(LogLevel::Info, "Creating new database manager and initializing");
        };
        try {
            if (store) {
                _reinit_log(LogLevel::Info, "Closing existing database connection");
                store->reset_in_place(steps);  // the same object, which every part keeps holding
            } else {
                // Made here on the sign-in thread, owned by the client and handed to its thread.
                std::unique_ptr<DatabaseManager> fresh = DatabaseManager::reset_file(path, steps);
                fresh->moveToThread(thread());
                std::lock_guard<std::mutex> lock(_mutex);
                _own_store = std::move(fresh);
                _db_manager = _own_store.get();
                store = _db_manager;
            }
        } catch (const StoreResetError& e) {
            if (e.stage() == StoreResetError::Stage::Create)
                _reinit_log(LogLevel::Error, QString("Error creating new database: %1").arg(e.what()));
            else if (e.stage() == StoreResetError::Stage::Release)
                _reinit_log(LogLevel::Error, QString("Database reset stopped: %1").arg(e.what()));
            return false;  // a failed deletion has been reported by the deletion itself
        }

        if (QFileInfo::exists(store->db_path())) {
            const QString platform = platform_name();
            if (platform == "Darwin") {
                QString error;
                if (_permissions->set_mode(store->db_path(), 0600, &error))
                    _reinit_log(LogLevel::Info, "Set database file permissions to 600");
                else _reinit_log(LogLevel::Warning, "Could not set database permissions: " + error);
            } else {
                _reinit_log(LogLevel::Info, "Skipping permission change on " + platform);
            }
        }
        _reinit_log(LogLevel::Info, "New database initialized successfully");
        _reinit_log(LogLevel::Info, "Database reinitialization completed successfully");
        return true;
    } catch (const std::exception& e) {
        _reinit_log(LogLevel::Error, QString("Error during database reinitialization: %1").arg(e.what()));
        _reinit_log(LogLevel::Error, "Full traceback: (no trace kept for this failure)");
        return false;
    }
}

}  // namespace zm
