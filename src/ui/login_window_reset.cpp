// The database reset the service orders at sign-in, as the login window runs it on the GUI thread
// after the client's own: the store's one reset (database/store_reset.h) in the window's words,
// and a box when it fails.
#include "database/db_manager.h"
#include "database/store_reset.h"
#include "sync/api_client.h"
#include "ui/login_window.h"
#include "ui/message_box.h"
#include "utils/console.h"
#include "utils/file_permissions.h"
#include "utils/logger.h"

#include <QMessageBox>

namespace zm {

void LoginWindow::_step(LogLevel level, const QString& console_text, const QString& log_text) {
    print_line("Login Window: " + console_text);
    if (!log_text.isNull()) app_logger().log(level, log_text);
}

bool LoginWindow::_reinitialize_local_database() {
    _step(LogLevel::Info, "Server requested database reinitialization", "Server requested database reinitialization");
    StoreResetVoice voice;
    voice.prefix = "Login Window: ";
    voice.prefix_in_log = false;
    voice.under_way = "...";
    voice.warning_lead = "Warning - ";
    voice.say_not_writable = true;
    voice.mode_on_every_system = true;
    voice.permissions = default_file_permissions();
    // Without a store of the client's, the one made for the reset is used for nothing else.
    if (reset_local_store(_api_client ? _api_client->db_manager() : nullptr, voice)) return true;
    // On the heap and watched: a queued logout may release this window while the box runs.
    run_box(this, QMessageBox::Critical, "Database Error",
            "Database reinitialization failed - please restart the application");
    return false;
}

}  // namespace zm
