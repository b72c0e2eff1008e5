// The database reset the service orders at sign-in, as the login window runs it on the GUI
// thread after the client's own, through the store's reset (db_reset.cpp, store_files.h): the shared store lets go of its file,
// the file goes with its -wal, -shm and -journal companions, the local screenshots are cleared,
// and the same store starts again on a fresh file at the same path, keeping the intervals that
// were still waiting for upload.
#include "database/db_manager.h"
#include "database/store_files.h"
#include "sync/api_client.h"
#include "ui/login_window.h"
#include "ui/message_box.h"
#include "utils/console.h"
#include "utils/file_permissions.h"
#include "utils/logger.h"
#include "utils/platform.h"

#include <QFileInfo>
#include <QMessageBox>

#include <memory>

namespace zm {

void LoginWindow::_step(LogLevel level, const QString& console_text, const QString& log_text) {
    print_line("Login Window: " + console_text);
    if (!log_text.isNull()) app_logger().log(level, log_text);
}

bool LoginWindow::_reinitialize_local_database() {
    const auto failed = [this] {
        // On the heap and watched: a queued logout may release this window while the box runs.
        run_box(this, QMessageBox::Critical, "Database Error",
                "Database reinitialization failed - please restart the application");
        return false;
    };
    const auto both = [this](LogLevel level, const QString& text) { _step(level, text, text); };

    _step(LogLevel::Info, "Server requested database reinitialization", "Server requested database reinitialization");
    _step(LogLevel::Info, "Starting database reinitialization...", "Starting database reinitialization");
    try {
        const std::shared_ptr<FilePermissions> permissions = default_file_permissions();
        DatabaseManager* store = api_client ? api_client->db_manager() : nullptr;
        const QString path = store ? store->db_path() : DatabaseManager::default_db_path();
        both(LogLevel::Info, "Database file path: " + path);

        DatabaseManager::ResetSteps steps;
        steps.delete_files = [&](const QString& file) {
            if (QFileInfo::exists(file)) {
                _step(LogLevel::Info, "Deleting database file...", "Deleting database file: " + file);
                if (!permissions->is_writable(file)) {
                    _step(LogLevel::Info,
                          "Warning - database file is not writable, attempting to change permissions...");
                    const QString platform = platform_name();
                    QString ignored;
                    if (platform == "Darwin") permissions->set_mode(file, 0600, &ignored);
                    else _step(LogLevel::Info, "Skipping permission change on " + platform);
                }
                try {
                    delete_store_files(file);
                } catch (const StoreFileError& e) {
                    both(LogLevel::Error, QString(e.permission ? "Permission denied when deleting database file: %1"
                                                               : "Error deleting database file: %1")
                                              .arg(e.what()));
                    return false;
                }
                _step(LogLevel::Info, "Database file deleted successfully", "Database file deleted successfully");
            } else {
                both(LogLevel::Info, "Database file does not exist, skipping deletion");
                try {
                    delete_store_files(file);  // stray companions of a file that is gone
                } catch (const StoreFileError& e) {
                    both(LogLevel::Error, QString("Error deleting database file: %1").arg(e.what()));
                    return false;
                }
            }
            return true;
        };
        steps.after_deletion = [&] {
            try {
                _step(LogLevel::Info, "Clearing local screenshot files...", "Clearing local screenshot files");
                clear_screenshot_folder();
                both(LogLevel::Info, "Cleared all local screenshot files");
            } catch (const std::exception& e) {
                _step(LogLevel::Warning, QString("Warning - error clearing screenshot files: %1").arg(e.what()),
                      QString("Error clearing screenshot files: %1").arg(e.what()));
            }
            _step(LogLevel::Info, "Creating new database manager and initializing...",
                  "Creating new database manager and initializing");
        };

        // The shared store lets go of its file (an operation arriving meanwhile waits for the new
        // file or fails; none reopens the old one), and the same object starts again on the new
        // file with the intervals that were still waiting for upload.
        try {
            if (store) {
                if (store->has_connection())
                    _step(LogLevel::Info, "Closing existing database connection...",
                          "Closing existing database connection");
                store->reset_in_place(steps);
            } else {
                DatabaseManager::reset_file(path, steps);  // made for the reset only, and discarded
            }
        } catch (const StoreResetError& e) {
            if (e.stage() == StoreResetError::Stage::Release)
                both(LogLevel::Error, QString("Error closing database connection: %1").arg(e.what()));
            else if (e.stage() == StoreResetError::Stage::Create)
                both(LogLevel::Error, QString("Error creating new database: %1").arg(e.what()));
            return failed();  // a failed deletion has been reported by the deletion itself
        }
        if (QFileInfo::exists(path)) {
            QString error;
            if (permissions->set_mode(path, 0600, &error)) both(LogLevel::Info, "Set database file permissions to 600");
            else
                _step(LogLevel::Warning, "Warning - could not set database permissions: " + error,
                      "Could not set database permissions: " + error);
        }
        both(LogLevel::Info, "New database initialized successfully");
        both(LogLevel::Info, "Database reinitialization completed successfully");
        return true;
    } catch (const std::exception& e) {
        both(LogLevel::Error, QString("Error during database reinitialization: %1").arg(e.what()));
        both(LogLevel::Error, "Full traceback: (no trace kept for this failure)");
        return failed();
    }
}

}  // namespace zm
