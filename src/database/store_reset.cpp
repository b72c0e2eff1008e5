#include "database/store_reset.h"

#include "database/db_manager.h"
#include "database/store_errors.h"
#include "database/store_files.h"
#include "utils/console.h"
#include "utils/file_permissions.h"
#include "utils/platform.h"

#include <QFileInfo>

#include <chrono>
#include <thread>

namespace zm {
namespace {

class Steps {
public:
    explicit Steps(const StoreResetVoice& voice) : _voice(voice) {}

    // One line: the console text (without prefix) and the log text; a null one is not written.
    void say(LogLevel level, const QString& console, const QString& log) const {
        if (!console.isNull()) print_line(_voice.prefix + console);
        if (!log.isNull()) app_logger().log(level, _voice.prefix_in_log ? _voice.prefix + log : log);
    }
    void both(LogLevel level, const QString& text) const { say(level, text, text); }
    // A step that starts: "<text><under way>" on the console, "<text><detail>" in the log.
    void under_way(const QString& text, const QString& detail = QString()) const {
        say(LogLevel::Info, _voice.under_way.isEmpty() ? text + detail : text + _voice.under_way, text + detail);
    }
    void warning(const QString& text) const {
        QString console = text;
        if (!_voice.warning_lead.isEmpty() && !console.isEmpty()) {
            console[0] = console[0].toLower();
            console = _voice.warning_lead + console;
        }
        say(LogLevel::Warning, console, text);
    }
    void error(const QString& text) const { both(LogLevel::Error, text); }

    bool delete_files(const QString& path) const {
        if (!QFileInfo::exists(path)) {
            both(LogLevel::Info, "Database file does not exist, skipping deletion");
            return delete_with_attempts(path, false);  // stray companions of a file that is gone
        }
        under_way("Deleting database file", ": " + path);
        return delete_with_attempts(path, true);
    }

    void clear_screenshots() const {
        try {
            under_way("Clearing local screenshot files");
            clear_screenshot_folder();
            both(LogLevel::Info, "Cleared all local screenshot files");
        } catch (const std::exception& e) {
            warning(QString("Error clearing screenshot files: %1").arg(e.what()));
        }
    }

    void set_new_file_mode(const QString& path) const {
        if (!QFileInfo::exists(path)) return;
        const QString platform = platform_name();
        if (!_voice.mode_on_every_system && platform != "Darwin") {
            both(LogLevel::Info, "Skipping permission change on " + platform);
            return;
        }
        QString error;
        if (_voice.permissions->set_mode(path, 0600, &error))
            both(LogLevel::Info, "Set database file permissions to 600");
        else warning("Could not set database permissions: " + error);
    }

private:
    bool delete_with_attempts(const QString& path, bool file_exists) const {
        const int attempts = std::max(1, _voice.delete_attempts);
        const bool counted = attempts > 1;
        double wait = 2.0;
        for (int attempt = 1; attempt <= attempts; ++attempt) {
            if (file_exists && !_voice.permissions->is_writable(path)) {
                if (_voice.say_not_writable)
                    say(LogLevel::Info, "Warning - database file is not writable, attempting to change permissions...",
                        QString());
                const QString platform = platform_name();
                QString ignored;
                if (platform == "Darwin") _voice.permissions->set_mode(path, 0600, &ignored);
                else say(LogLevel::Info, "Skipping permission change on " + platform, QString());
            }
            bool permission = false;
            QString detail;
            try {
                delete_store_files(path);
                if (!file_exists) return true;
                say(LogLevel::Info,
                    counted ? QString("Database file deleted successfully on attempt %1").arg(attempt)
                            : QString("Database file deleted successfully"),
                    "Database file deleted successfully");
                return true;
            } catch (const StoreFileError& e) {
                permission = e.permission;
                detail = QString::fromUtf8(e.what());
            }
            if (attempt < attempts) {
                warning(permission ? QString("Permission error on attempt %1, retrying...").arg(attempt)
                                   : QString("Error on attempt %1, retrying...").arg(attempt));
                std::this_thread::sleep_for(std::chrono::duration<double>(wait));
                wait *= 1.5;
            } else if (counted) {
                error(permission
                          ? QString("Permission denied when deleting database file after %1 attempts: %2")
                                .arg(attempts)
                                .arg(detail)
                          : QString("Error deleting database file after %1 attempts: %2").arg(attempts).arg(detail));
            } else {
                error(QString(permission ? "Permission denied when deleting database file: %1"
                                         : "Error deleting database file: %1")
                          .arg(detail));
            }
        }
        return false;
    }

    const StoreResetVoice& _voice;
};

}  // namespace

bool reset_local_store(DatabaseManager* store, const StoreResetVoice& voice,
                       const std::function<void(std::unique_ptr<DatabaseManager>)>& keep_new_store) {
    const Steps steps(voice);
    try {
        steps.under_way("Starting database reinitialization");
        const QString path = store ? store->db_path() : DatabaseManager::default_db_path();
        steps.both(LogLevel::Info, "Database file path: " + path);

        // The store lets go of its file before anything is deleted (an operation arriving meanwhile
        // waits for the new file or fails; none reopens the old one); the intervals still waiting
        // for upload are put aside and carried into the new file.
        DatabaseManager::ResetSteps reset;
        reset.delete_files = [&](const QString& file) { return steps.delete_files(file); };
        reset.after_deletion = [&] {
            steps.clear_screenshots();
            steps.under_way("Creating new database manager and initializing");
        };
        try {
            if (store) {
                if (store->has_connection()) steps.under_way("Closing existing database connection");
                store->reset_in_place(reset);
            } else {
                std::unique_ptr<DatabaseManager> fresh = DatabaseManager::reset_file(path, reset);
                if (keep_new_store) keep_new_store(std::move(fresh));
            }
        } catch (const StoreResetError& e) {
            if (e.stage() == StoreResetError::Stage::Create)
                steps.error(QString("Error creating new database: %1").arg(e.what()));
            else if (e.stage() == StoreResetError::Stage::Release) steps.error(voice.release_failure.arg(e.what()));
            return false;  // a failed deletion has been reported by the deletion itself
        }
        steps.set_new_file_mode(path);
        steps.both(LogLevel::Info, "New database initialized successfully");
        steps.both(LogLevel::Info, "Database reinitialization completed successfully");
        return true;
    } catch (const std::exception& e) {
        steps.error(QString("Error during database reinitialization: %1").arg(e.what()));
        steps.error("Full traceback: (no trace kept for this failure)");
        return false;
    }
}

}  // namespace zm
