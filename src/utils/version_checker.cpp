#include "utils/version_checker.h"

#include "utils/console.h"
#include "utils/logger.h"
#include "version_config.h"

#include <atomic>

namespace zm {
namespace {

std::atomic<bool> g_optional_update_shown{false};

QString header(const ResponseHeaders& headers, const QString& name, const QString& fallback = QString()) {
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value();
    return fallback;
}

QVariantMap version_result(const QString& action, const QString& current, const QVariant& server, bool force) {
    return {{"action", action}, {"current_version", current}, {"server_version", server}, {"force_update", force}};
}

}  // namespace

VersionChecker::VersionChecker(UpdatePrompt prompt)
    : _current_version(FULL_VERSION), _download_url(DOWNLOAD_URL), _prompt(std::move(prompt)) {
    app_logger().info("Version checker initialized with version: " + _current_version);
}

QVariantMap VersionChecker::check_version(const ResponseHeaders& headers) const {
    try {
        const QString server = header(headers, "X-App-Version");
        const QString force_text = header(headers, "X-Force-Update", "false");
        if (server.isEmpty()) {
            app_logger().debug("No version header found in response");
            return version_result("none", _current_version, QVariant(), false);
        }
        const bool force = force_text.toLower() == "true";
        app_logger().info(QString("Version check: Current=%1, Server=%2, Force=%3")
                              .arg(_current_version, server, force ? "True" : "False"));
        if (server == _current_version) {
            app_logger().debug("Versions match - no update needed");
            return version_result("none", _current_version, server, force);
        }
        app_logger().info(QString("Version mismatch detected: %1 vs %2").arg(_current_version, server));
        return version_result(force ? "force_update" : "optional_update", _current_version, server, force);
    } catch (const std::exception& e) {
        app_logger().error(QString("Error checking version: %1").arg(e.what()));
        QVariantMap result = version_result("none", _current_version, QVariant(), false);
        result["error"] = QString(e.what());
        return result;
    }
}

bool VersionChecker::show_update_dialog(const QVariantMap& result) {
    try {
        const QString action = result.value("action", "none").toString();
        print_line("Version checker: Action: " + action);
        if (action == "force_update") return _show_force_update_dialog(result);
        if (action == "optional_update") return _show_optional_update_dialog(result);
        return true;
    } catch (const std::exception& e) {
        app_logger().error(QString("Error showing update dialog: %1").arg(e.what()));
        return true;
    }
}

void VersionChecker::_offer(const QVariantMap& result, bool forced) {
    if (!_prompt) {
        app_logger().warning("No update prompt is set - the update offer is not shown");
        return;
    }
    _prompt(result, forced);
}

bool VersionChecker::_show_force_update_dialog(const QVariantMap& result) {
    try {
        _offer(result, true);
        return false;
    } catch (const std::exception& e) {
        app_logger().error(QString("Error showing force update dialog: %1").arg(e.what()));
        return false;
    }
}

bool VersionChecker::_show_optional_update_dialog(const QVariantMap& result) {
    // The test and the setting are one step: two threads never both show the dialog.
    if (g_optional_update_shown.exchange(true)) {
        app_logger().info("Optional update dialog already shown - skipping");
        return true;
    }
    app_logger().info("Setting optional update dialog as shown");
    try {
        _offer(result, false);
        return true;
    } catch (const std::exception& e) {
        app_logger().error(QString("Error showing optional update dialog: %1").arg(e.what()));
        return true;
    }
}

bool VersionChecker::optional_update_shown() { return g_optional_update_shown.load(); }
void VersionChecker::reset_optional_update_shown_for_tests() { g_optional_update_shown = false; }

}  // namespace zm
