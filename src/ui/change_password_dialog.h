// Lets the signed-in user change their password on the service: three masked fields checked
// here, the change sent through the API client, the outcome reported in message boxes.
#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace zm {

class APIClient;

class ChangePasswordDialog : public QDialog {
    Q_OBJECT
public:
    explicit ChangePasswordDialog(APIClient* api_client, QWidget* parent = nullptr);

    // Minimum length of a new password, counted in characters (code points).
    static constexpr int MIN_PASSWORD_LENGTH = 8;

    QLineEdit* current_password_input = nullptr;
    QLineEdit* new_password_input = nullptr;
    QLineEdit* confirm_password_input = nullptr;
    QPushButton* change_button = nullptr;
    QPushButton* cancel_button = nullptr;

signals:
    void password_changed();

protected:
    APIClient* api_client;

private slots:
    // One attempt: the local checks, then the call. Runs on a click of "Change Password" and
    // on Return in any field; a second attempt while one runs is ignored.
    void _change_password();

private:
    void _build();
    bool _validate(const QString& current, const QString& next, const QString& confirm);
    void _show_box(int icon, const QString& title, const QString& text);
    void _set_busy(bool busy);

    bool _in_progress = false;
};

// Runs the dialog modally for an opener; after a successful change shows the opener's own
// follow-up box ("Success", PASSWORD_CHANGED_FOLLOW_UP). Answers whether the password was changed.
bool run_change_password_dialog(APIClient* api_client, QWidget* parent);
inline constexpr const char PASSWORD_CHANGED_FOLLOW_UP[] =
    "Password changed successfully! You may need to log in again with your new password.";

}  // namespace zm
