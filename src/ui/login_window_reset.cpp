// The database reset the service orders at sign-in, as the login window runs it on the GUI
// thread after the client's own: close the shared store, delete the file with its -wal, -shm
// and -journal companions, clear the local screenshots, create a fresh file with the schema at
// the same path. The shared store is only closed; it opens the new file on its next operation.
#include "database/db_manager.h"
#include "sync/api_client.h"
#include "ui/login_window.h"
#include "utils/console.h"
#include "utils/file_permissions.h"
#include "utils/logger.h"
#include "utils/platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace zm {
namespace {

void pause_s(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

struct DeleteError : std::runtime_error {
    DeleteError(const QString& text, bool permission) : std::runtime_error(text.toStdString()), permission(permission) {}
    bool permission;
};

// Deletes one file; a file that is not there is no failure.
void delete_file(const QString& path) {
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT) return;
    const int error = errno;
    throw DeleteError(QString("[Errno %1] %2: '%3'").arg(error).arg(std::strerror(error), path),
                      error == EACCES || error == EPERM);
}

// SQLite's companions go first: a -wal or -journal left beside a new file would be taken for
// part of it. The database file itself is deleted last.
void delete_database_files(const QString& path) {
    for (const char* suffix : {"-wal", "-shm", "-journal"}) delete_file(path + suffix);
    delete_file(path);
}

void clear_screenshot_folder() {
    const QString folder = QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).absoluteFilePath("screenshots");
    QDir screenshots(folder);
    if (!screenshots.exists()) return;
    for (const QFileInfo& entry : screenshots.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        const bool removed = entry.isDir() && !entry.isSymLink() ? QDir(entry.absoluteFilePath()).removeRecursively()
                                                                 : QFile::remove(entry.absoluteFilePath());
        if (!removed) throw std::runtime_error(("cannot remove " + entry.absoluteFilePath()).toStdString());
    }
}

}  // namespace

void LoginWindow::_step(LogLevel level, const QString& console_text, const QString& log_text) {
    print_line("Login Window: " + console_text);
    if (!log_text.isNull()) app_logger().log(level, log_text);
}

bool LoginWindow::_reinitialize_local_database() {
    const auto failed = [this] {
        QMessageBox box(QMessageBox::Critical, "Database Error", "Database reinitialization failed - please restart the application",
                        QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
        return false;
    };
    const auto both = [this](LogLevel level, const QString& text) { _step(level, text, text); };

    _step(LogLevel::Info, "Server requested database reinitialization", "Server requested database reinitialization");
    _step(LogLevel::Info, "Starting database reinitialization...", "Starting database reinitialization");
    try {
        const std::shared_ptr<FilePermissions> permissions = default_file_permissions();
        std::unique_ptr<DatabaseManager> own_store;
        DatabaseManager* store = api_client ? api_client->db_manager() : nullptr;
        if (!store) {
            own_store = std::make_unique<DatabaseManager>();
            store = own_store.get();
        }
        const QString path = store->db_path();
        both(LogLevel::Info, "Database file path: " + path);

        if (store->has_connection()) {
            _step(LogLevel::Info, "Closing existing database connection...", "Closing existing database connection");
            try {
                store->close();
                pause_s(0.5);
            } catch (const std::exception& e) {
                _step(LogLevel::Warning, QString("Warning - error closing connection: %1").arg(e.what()),
                      QString("Error closing database connection: %1").arg(e.what()));
            }
        }

        if (QFileInfo::exists(path)) {
            _step(LogLevel::Info, "Deleting database file...", "Deleting database file: " + path);
            if (!permissions->is_writable(path)) {
                _step(LogLevel::Info, "Warning - database file is not writable, attempting to change permissions...");
                const QString platform = platform_name();
                QString ignored;
                if (platform == "Darwin") permissions->set_mode(path, 0644, &ignored);
                else _step(LogLevel::Info, "Skipping permission change on " + platform);
            }
            try {
                delete_database_files(path);
            } catch (const DeleteError& e) {
                both(LogLevel::Error, QString(e.permission ? "Permission denied when deleting database file: %1"
                                                           : "Error deleting database file: %1").arg(e.what()));
                return failed();
            }
            pause_s(0.5);
            _step(LogLevel::Info, "Database file deleted successfully", "Database file deleted successfully");
        } else {
            both(LogLevel::Info, "Database file does not exist, skipping deletion");
            try {
                delete_database_files(path);  // stray companions of a file that is gone
            } catch (const DeleteError& e) {
                both(LogLevel::Error, QString("Error deleting database file: %1").arg(e.what()));
                return failed();
            }
        }
        own_store.reset();

        try {
            _step(LogLevel::Info, "Clearing local screenshot files...", "Clearing local screenshot files");
            clear_screenshot_folder();
            both(LogLevel::Info, "Cleared all local screenshot files");
        } catch (const std::exception& e) {
            _step(LogLevel::Warning, QString("Warning - error clearing screenshot files: %1").arg(e.what()),
                  QString("Error clearing screenshot files: %1").arg(e.what()));
        }

        _step(LogLevel::Info, "Creating new database manager and initializing...", "Creating new database manager and initializing");
        try {
            DatabaseManager fresh(path);  // creates the file with the whole schema, then closes it
        } catch (const std::exception& e) {
            both(LogLevel::Error, QString("Error creating new database: %1").arg(e.what()));
            return failed();
        }
        if (QFileInfo::exists(path)) {
            QString error;
            if (permissions->set_mode(path, 0644, &error)) both(LogLevel::Info, "Set database file permissions to 644");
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
