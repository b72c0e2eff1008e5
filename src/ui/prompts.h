// The prompts the lower layers ask for through callbacks, as the windows show them: the box of
// a missing certificate bundle and the macOS permission popup. (The update dialogs are in
// update_dialog.h.) None of them ends the process: the controller decides what follows.
#pragma once

#include "platform/permissions.h"

#include <QString>

namespace zm {

// Makes the widget application object when nothing has made one yet (a start-up step or a
// scripted use may come here first); it lives as long as the process.
void ensure_widget_application();

// The "Initialization Error" box with the certificate text, shown modally on the calling
// (GUI) thread.
void show_certificate_error_box();

// The permission popup: the message and three buttons, two of which open a System Preferences
// panel (through open_panel) while the popup stays open. Must run on the GUI thread; true once
// it was shown and closed, false (with the texts printed) when it could not be shown.
bool show_permission_popup(const QString& title, const QString& message, const PanelOpener& open_panel);

}  // namespace zm
