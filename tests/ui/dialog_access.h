// Tests reach the change-password dialog's fields and buttons by their object names, and the
// values the idle warning keeps through the one friend it names.
#pragma once

#include "support/widget_child.h"
#include "ui/change_password_dialog.h"
#include "ui/idle_warning_dialog.h"

#include <QLineEdit>
#include <QPushButton>

namespace zm {

struct IdleWarningDialogTestAccess {
    static QVariantMap task_data(const IdleWarningDialog& dialog) { return dialog._task_data; }
    static int force_stop_timeout(const IdleWarningDialog& dialog) { return dialog._force_stop_timeout; }
};

}  // namespace zm

namespace zmtest {

inline QLineEdit* current_password_input(const zm::ChangePasswordDialog& dialog) {
    return child<QLineEdit>(dialog, "current_password_input");
}
inline QLineEdit* new_password_input(const zm::ChangePasswordDialog& dialog) {
    return child<QLineEdit>(dialog, "new_password_input");
}
inline QLineEdit* confirm_password_input(const zm::ChangePasswordDialog& dialog) {
    return child<QLineEdit>(dialog, "confirm_password_input");
}
inline QPushButton* change_button(const zm::ChangePasswordDialog& dialog) {
    return child<QPushButton>(dialog, "change_button");
}
inline QPushButton* cancel_button(const zm::ChangePasswordDialog& dialog) {
    return child<QPushButton>(dialog, "cancel_button");
}

}  // namespace zmtest
