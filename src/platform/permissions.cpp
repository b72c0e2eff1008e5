// Permission management: the bookkeeping per installed version, the panels, the tccutil pair,
// the setup script and the texts. The popup is the windows' (ui/prompts.cpp), handed over in
// the environment; the probes and the command stand-in are in permission_probes.cpp.
#include "platform/permissions.h"

#include "utils/console.h"
#include "utils/paths.h"
#include "utils/platform.h"
#include "utils/text_form.h"
#include "version_config.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

#include <exception>

namespace zm {
namespace {

const QStringList REMOVE_OLD_BULLETS = {
    QString::fromUtf8("• Go to System Preferences → Security & Privacy → Privacy"),
    QString::fromUtf8("• Check both Accessibility and Screen Recording sections"),
    QString::fromUtf8("• Remove any old %1 entries").arg(APP_DISPLAY_NAME),
    QString::fromUtf8("• Then grant permissions for this new version"),
};

QString command_text(const QString& program, const QStringList& args) {
    return args.isEmpty() ? program : program + " " + args.join(' ');
}

QString value_text(const QVariant& value) { return text_form(value); }

bool is_set(const QVariant& value) { return value.isValid() && !value.isNull() && !value.toString().isEmpty(); }

}  // namespace

PermissionManager::PermissionManager(PermissionEnvironment env) : _env(std::move(env)) {
    if (!_env.pause) _env.pause = [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); };
    if (!_env.commands) _env.commands = default_permission_command_runner();
    if (!_env.probes) _env.probes = default_permission_probes();
    if (!_env.files) _env.files = default_file_permissions();
}

bool PermissionManager::_on_macos() const { return platform_name() == "Darwin"; }

QString PermissionManager::new_installation_text() {
    return QStringList{
        QString("Welcome to %1 v%2!").arg(APP_DISPLAY_NAME, FULL_VERSION),
        "This app requires Accessibility and Screen Recording permissions to function properly.",
        "System Preferences will open to the required permission panels.",
        QString("IMPORTANT: If you have previously installed %1, please remove any old permissions first:\n")
                .arg(APP_DISPLAY_NAME) +
            REMOVE_OLD_BULLETS.join('\n'),
    }
        .join("\n\n");
}

QString PermissionManager::version_update_text() {
    return QStringList{
        QString("%1 has been updated to version %2!").arg(APP_DISPLAY_NAME, APP_VERSION),
        "New permissions are required for this version.",
        "Use the buttons below to open the required permission panels.",
        QString("IMPORTANT: Please remove any old permissions first:\n") + REMOVE_OLD_BULLETS.join('\n'),
    }
        .join("\n\n");
}

// ---- bookkeeping ---------------------------------------------------------------------------

PermissionResult PermissionManager::manage_permissions_with_version(const PermissionMetadata& db) {
    if (!_on_macos()) return {true, "Not on macOS - no permissions needed"};
    const QString current = APP_VERSION;
    const QVariant app_version = db.get("app_version");
    const QVariant permissions_version = db.get("permissions_version");
    const QVariant cleanup_version = db.get("cleanup_version");
    print_line(QString::fromUtf8("📊 Version Check:"));
    print_line("   Current version: " + current);
    print_line("   Stored app version: " + value_text(app_version));
    print_line("   Permissions version: " + value_text(permissions_version));
    print_line("   Cleanup version: " + value_text(cleanup_version));

    QString detail;
    bool exit_failure = false;
    if (!is_set(app_version)) {
        report(LogLevel::Info, QString::fromUtf8("🆕 New installation detected"));
        // Recorded before the popup: it is offered once per installed version, whatever
        // happens next.
        db.set("app_version", current);
        db.set("permissions_version", current);
        show_permission_popup("New Installation", new_installation_text());
        if (_open_both_panels(&detail, &exit_failure))
            return {true, "New installation - permissions need to be granted manually"};
        return {false, "Failed to open System Preferences: " + detail};
    }
    if (app_version.toString() != current) {
        report(LogLevel::Info,
               QString::fromUtf8("🔄 Version change detected: %1 → %2").arg(app_version.toString(), current));
        if (is_set(cleanup_version) && cleanup_version.toString() != current) {
            cleanup_old_permissions(cleanup_version.toString());
            db.set("cleanup_version", QVariant());
        }
        db.set("app_version", current);
        if (permissions_version.toString() != current || !is_set(permissions_version)) {
            show_permission_popup("Version Update", version_update_text());
            db.set("permissions_version", current);
            return {true, "Version update - user can open settings via popup buttons"};
        }
        return {true, "Version updated but permissions already set up"};
    }
    if (permissions_version.toString() != current || !is_set(permissions_version)) {
        if (!_open_both_panels(&detail, &exit_failure))
            return {false, "Failed to open System Preferences: " + detail};  // tried again next time
        db.set("permissions_version", current);
        return {true, "Permissions need to be granted manually"};
    }
    print_line(QString::fromUtf8("✅ All versions match - no permission setup needed"));
    return {true, "All permissions already set up"};
}

PermissionResult PermissionManager::manage_permissions_safely(const PermissionMetadata& db) noexcept {
    QString detail;
    try {
        return manage_permissions_with_version(db);
    } catch (const std::exception& e) {
        detail = QString::fromUtf8(e.what());
    } catch (...) {
        detail = "unknown error";
    }
    try {
        report(LogLevel::Error, QString::fromUtf8("❌ Permission check failed: %1").arg(detail));
    } catch (...) {}
    return {false, "Permission check failed: " + detail};
}

bool PermissionManager::show_permission_popup(const QString& title, const QString& message) {
    if (!_env.popup) {
        print_line(QString::fromUtf8("❌ Could not show permission popup: no popup is set"));
        print_line(title);
        print_line(message);
        return false;
    }
    return _env.popup(title, message, [this](const QString& address, const QString& what) {
        QString detail;
        bool exit_failure = false;
        if (!_open_panel(address, &detail, &exit_failure))
            print_line(QString::fromUtf8("❌ Failed to open %1 settings: %2").arg(what, detail));
    });
}

// ---- status --------------------------------------------------------------------------------

QVariant PermissionManager::check_macos_permissions() {
    if (!_on_macos()) return true;
    auto probe = [](const std::function<bool()>& fn) {
        try {
            return fn();
        } catch (...) {
            return false;  // a probe that fails counts as not available
        }
    };
    const bool screen = probe([this] { return _env.probes->main_display_bounds_readable(); });
    const bool accessibility = probe([this] { return _env.probes->keyboard_input_source_available(); });
    return QVariantMap{
        {"screen_recording", screen}, {"accessibility", accessibility}, {"all_granted", screen && accessibility}};
}

QVariantMap PermissionManager::get_permissions_status() {
    const QString platform = platform_name();
    if (!_on_macos())
        return {{"accessibility", true}, {"screen_recording", true}, {"platform", platform}, {"all_granted", true}};
    const QVariantMap probes = check_macos_permissions().toMap();
    return {{"accessibility", probes.value("accessibility").toBool()},
            {"screen_recording", probes.value("screen_recording").toBool()},
            {"platform", platform},
            {"all_granted", probes.value("all_granted").toBool()}};
}

// ---- panels --------------------------------------------------------------------------------

bool PermissionManager::_open_panel(const QString& address, QString* detail, bool* exit_failure) {
    *exit_failure = false;
    try {
        const QStringList args{address};
        const CommandResult result = _env.commands->run("open", args, _env.open_timeout_ms);
        if (!result.started || result.timed_out) {
            *detail = result.error;
            return false;
        }
        if (result.exit_code != 0) {
            *exit_failure = true;
            *detail = QString("Command '%1' returned non-zero exit status %2.")
                          .arg(command_text("open", args))
                          .arg(result.exit_code);
            const QString err = result.error_output.trimmed();
            if (!err.isEmpty()) *detail += " " + err;
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        *detail = QString::fromUtf8(e.what());
        return false;
    }
}

bool PermissionManager::_open_both_panels(QString* detail, bool* exit_failure) {
    if (!_open_panel(ACCESSIBILITY_PANEL_URL, detail, exit_failure)) return false;
    _env.pause(1000);
    return _open_panel(SCREEN_RECORDING_PANEL_URL, detail, exit_failure);
}

PermissionResult PermissionManager::open_system_preferences_panels() {
    if (!_on_macos()) return {false, "Not on macOS"};
    QString detail;
    bool exit_failure = false;
    if (_open_both_panels(&detail, &exit_failure)) return {true, "System Preferences panels opened successfully"};
    if (exit_failure) return {false, "Failed to open System Preferences: " + detail};
    return {false, "Error opening System Preferences: " + detail};
}

// ---- the tccutil pair ----------------------------------------------------------------------

PermissionResult PermissionManager::_tccutil_pair(const QString& verb, const QString& version) {
    const bool remove = verb == "remove";
    print_line(QString::fromUtf8(remove ? "🧹 Cleaning up permissions for version: %1"
                                        : "🔧 Setting up permissions for version: %1")
                   .arg(version));
    struct Step {
        const char* service;
        const char* done;
        const char* failed;
    };
    const Step steps[] = {
        {"ScreenCapture", remove ? "✅ Screen recording permissions cleaned up" : "✅ Screen recording permission added",
         remove ? "⚠️ Could not clean up screen recording permissions: %1"
                : "⚠️ Could not add screen recording permission: %1"},
        {"Accessibility", remove ? "✅ Accessibility permissions cleaned up" : "✅ Accessibility permission added",
         remove ? "⚠️ Could not clean up accessibility permissions: %1"
                : "⚠️ Could not add accessibility permission: %1"},
    };
    const QString failure_prefix = remove ? "Error during permission cleanup: " : "Error during permission setup: ";
    for (const Step& step : steps) {
        CommandResult result;
        try {
            // -n: sudo fails at once instead of waiting for a password nobody can type here.
            result = _env.commands->run("sudo", {"-n", "tccutil", verb, step.service, APP_BUNDLE_ID},
                                        _env.tccutil_timeout_ms);
        } catch (const std::exception& e) {
            return {false, failure_prefix + QString::fromUtf8(e.what())};
        }
        if (!result.started) return {false, failure_prefix + result.error};
        if (!result.timed_out && result.exit_code == 0) {
            print_line(QString::fromUtf8(step.done));
        } else {
            const QString err = result.timed_out ? result.error : result.error_output.trimmed();
            report(LogLevel::Warning, QString::fromUtf8(step.failed).arg(err));
        }
    }
    return {true, remove ? "Permission cleanup completed" : "Permission setup completed"};
}

PermissionResult PermissionManager::cleanup_old_permissions(const QString& version) {
    if (!_on_macos()) return {false, "Not on macOS"};
    return _tccutil_pair("remove", version);
}

PermissionResult PermissionManager::setup_permissions_for_version(const QString& version) {
    if (!_on_macos()) return {false, "Not on macOS"};
    return _tccutil_pair("add", version);
}

// ---- instructions --------------------------------------------------------------------------

QString PermissionManager::get_permission_instructions_text() {
    if (!_on_macos()) return QString();
    const QString add = QString::fromUtf8("   • Add %1 to the allowed apps").arg(APP_DISPLAY_NAME);
    return QString::fromUtf8(
               "🔒 MACOS PERMISSIONS REQUIRED\n"
               "\n"
               "To enable full functionality, please grant these permissions:\n"
               "\n"
               "1. ACCESSIBILITY (for input monitoring):\n"
               "   • System Preferences will open to Accessibility panel\n"
               "   • Click the lock and enter your password\n"
               "%1\n"
               "\n"
               "2. SCREEN RECORDING (for screenshots):\n"
               "   • System Preferences will open to Screen Recording panel\n"
               "   • Click the lock and enter your password\n"
               "%1\n"
               "\n"
               "After granting permissions, restart the application.\n"
               "The app will work in limited mode without these permissions.")
        .arg(add);
}

void PermissionManager::print_permission_instructions() {
    if (!_on_macos()) return;
    const QString rule(60, '=');
    QString program = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    if (program.isEmpty()) program = APP_DISPLAY_NAME;
    const QStringList lines = {
        "",
        rule,
        QString::fromUtf8("🔒 MACOS PERMISSIONS REQUIRED"),
        rule,
        "To enable full functionality, please grant these permissions:",
        "",
        "1. ACCESSIBILITY (for input monitoring):",
        QString::fromUtf8("   • Open System Preferences → Security & Privacy"),
        QString::fromUtf8("   • Click Privacy tab → Accessibility"),
        QString::fromUtf8("   • Click the lock and enter your password"),
        QString::fromUtf8("   • Add %1 to the allowed apps").arg(program),
        "",
        "2. SCREEN RECORDING (for screenshots):",
        QString::fromUtf8("   • Open System Preferences → Security & Privacy"),
        QString::fromUtf8("   • Click Privacy tab → Screen Recording"),
        QString::fromUtf8("   • Click the lock and enter your password"),
        QString::fromUtf8("   • Add %1 to the allowed apps").arg(program),
        "",
        "After granting permissions, restart the application.",
        "The app will work in limited mode without these permissions.",
        rule,
    };
    for (const QString& line : lines) print_line(line);
}

bool PermissionManager::request_permissions_interactive() {
    if (!_on_macos()) {
        print_line("This function is only available on macOS");
        return false;
    }
    print_line(QString::fromUtf8("🔒 Requesting macOS permissions..."));
    print_line("System Preferences will open to both Accessibility and Screen Recording panels.");
    print_line(QString("Please grant permissions for %1 in both panels.").arg(APP_DISPLAY_NAME));
    QString detail;
    bool exit_failure = false;
    if (_open_both_panels(&detail, &exit_failure)) {
        print_line("Please grant the required permissions and then restart the application.");
        return true;
    }
    print_line(QString::fromUtf8("❌ Failed to open System Preferences: %1").arg(detail));
    return false;
}

// ---- the setup script ----------------------------------------------------------------------

QString PermissionManager::setup_script_path() const {
    return _env.setup_script.isEmpty() ? resource_path(SETUP_SCRIPT_NAME) : _env.setup_script;
}

PermissionResult PermissionManager::run_permission_setup() {
    if (!_on_macos()) return {false, "Not on macOS"};
    const PermissionResult panels = open_system_preferences_panels();
    if (!panels.success)
        print_line(QString::fromUtf8("⚠️ Could not open System Preferences: %1").arg(panels.message));

    const QString script = setup_script_path();
    if (!QFileInfo(script).isFile()) return {false, "Setup script not found at: " + script};
    try {
        QString mode_error;
        if (!_env.files->set_mode(script, 0755, &mode_error)) return {false, "Error running setup: " + mode_error};
        const CommandResult result = _env.commands->run(script, {}, _env.setup_timeout_ms);
        if (!result.started) return {false, "Error running setup: " + result.error};
        if (result.timed_out) return {false, "Setup script timed out"};
        if (result.exit_code == 0) return {true, "Permission setup completed successfully"};
        return {false, "Setup failed: " + result.error_output.trimmed()};
    } catch (const std::exception& e) {
        return {false, "Error running setup: " + QString::fromUtf8(e.what())};
    }
}

std::function<bool()> PermissionManager::create_permission_checker() {
    if (!_on_macos()) return {};
    auto self = std::make_shared<PermissionManager>(_env);
    return [self]() {
        QVariantMap status = self->check_macos_permissions().toMap();
        if (status.value("all_granted").toBool()) {
            print_line(QString::fromUtf8("✅ All macOS permissions granted"));
            return true;
        }
        print_line(QString::fromUtf8("🔒 macOS permissions check failed"));
        auto mark = [](bool ok) { return QString::fromUtf8(ok ? "✅" : "❌"); };
        print_line(mark(status.value("accessibility").toBool()) + " Accessibility");
        print_line(mark(status.value("screen_recording").toBool()) + " Screen Recording");
        self->open_system_preferences_panels();
        const PermissionResult setup = self->run_permission_setup();
        if (!setup.success) {
            print_line(QString::fromUtf8("❌ Permission setup failed: %1").arg(setup.message));
            return false;
        }
        status = self->check_macos_permissions().toMap();
        if (status.value("all_granted").toBool()) {
            print_line(QString::fromUtf8("✅ All permissions now granted"));
            return true;
        }
        print_line(QString::fromUtf8("⚠️ Some permissions still missing after setup"));
        return false;
    };
}

}  // namespace zm
