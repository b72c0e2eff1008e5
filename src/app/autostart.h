// Start at login, only when the user asks for it: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/com.zeltmoriva.tracker.desktop, default ~/.config/autostart/)
// that `--autostart on` writes and `--autostart off` removes.
#pragma once

#include <QString>

namespace zm {

QString autostart_entry_path();

// The entry that starts `program` at login.
QString autostart_entry_text(const QString& program);

// Writes (on) or removes (off) the entry. False with *error set when that fails; removing an
// entry that is not there succeeds.
bool set_autostart(bool on, const QString& program, QString* error);

}  // namespace zm
