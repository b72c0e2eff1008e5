#include "ui/change_password_dialog.h"

namespace zm {

// Placeholder until the dialog lands.
ChangePasswordDialog::ChangePasswordDialog(APIClient* client, QWidget* parent) : QDialog(parent), api_client(client) {
    setWindowTitle("Change Password");
}

}  // namespace zm
