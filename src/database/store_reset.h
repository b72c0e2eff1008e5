// The database reset the service orders at sign-in, one function for every caller (the API client
// while signing in, the login window afterwards): the store lets go of its file, the file goes
// with its -wal, -shm and -journal companions, the local screenshots are cleared, and the store
// starts again on a fresh file at the same path, keeping the intervals still waiting for upload.
// The steps are the same for every caller; how a caller words its lines and how hard it tries to
// delete is what it passes in.
#pragma once

#include "utils/logger.h"

#include <QString>

#include <functional>
#include <memory>

namespace zm {

class DatabaseManager;
class FilePermissions;

// What differs between the callers of reset_local_store.
struct StoreResetVoice {
    // Put before every console line ("API Client: ").
    QString prefix;
    // The application log gets the prefix too (false: the console line's text without it).
    bool prefix_in_log = true;
    // Appended to the console line of a step under way ("..."); with it the deletion's console
    // line leaves out the path, which the log still names.
    QString under_way;
    // Put before a warning's console line, whose first letter then goes to lower case
    // ("Warning - ").
    QString warning_lead;
    // Deletion attempts, with waits of 2 s growing by half after each; more than one names the
    // attempt in the lines.
    int delete_attempts = 1;
    // Says so on the console when the file is not writable before it is deleted.
    bool say_not_writable = false;
    // The new file's mode is set on every system (false: on macOS only, saying it is skipped elsewhere).
    bool mode_on_every_system = false;
    // The line when the store could not let go of its file ("%1": the failure).
    QString release_failure = "Error closing database connection: %1";
    // How the steps check and change file modes.
    std::shared_ptr<FilePermissions> permissions;
};

// Resets the store in place (every part keeps holding the same object). With no store, one is made
// for the default location and handed to keep_new_store (dropped when that is empty). Answers
// false when the reset failed; every failure has been reported by then. Throws nothing.
bool reset_local_store(DatabaseManager* store, const StoreResetVoice& voice,
                       const std::function<void(std::unique_ptr<DatabaseManager>)>& keep_new_store = {});

}  // namespace zm
