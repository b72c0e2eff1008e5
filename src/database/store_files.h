// The file side of the reset the service orders at sign-in, one implementation for every caller
// (the API client while signing in, the login window afterwards; both go through the store's
// reset_in_place / reset_file in db_reset.cpp): deleting the database file with its companions and
// clearing the local screenshot folder. Each caller reports the steps in its own words.
#pragma once

#include <QString>

#include <stdexcept>

namespace zm {

// A file that could not be deleted; permission tells a refusal (EACCES, EPERM) from other causes.
class StoreFileError : public std::runtime_error {
public:
    StoreFileError(const QString& text, bool permission)
        : std::runtime_error(text.toStdString()), permission(permission) {}
    bool permission;
};

// SQLite's companions of a database file, in the order they are deleted (before the file itself:
// a -wal or -journal left beside a new file would be taken for part of it).
inline constexpr const char* STORE_COMPANION_SUFFIXES[] = {"-wal", "-shm", "-journal"};

// Deletes one file; a file that is not there is no failure. Throws StoreFileError
// ("[Errno 13] Permission denied: '<path>'").
void delete_store_file(const QString& path);

// The companions first, then the database file itself. Throws StoreFileError.
void delete_store_files(const QString& path);

// The folder of local screenshots ("screenshots" in the application data folder).
QString screenshot_folder();

// Removes every entry of the screenshot folder, hidden ones included; a link is removed, never
// followed. Throws std::runtime_error naming the first entry that stays.
void clear_screenshot_folder();

}  // namespace zm
