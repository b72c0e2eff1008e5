// Lets the signed-in user change their password on the service: three masked fields checked
// here, the change sent through the API client, the outcome reported in message boxes.
#pragma once

#include <QDialog>
#include <QVariantMap>

#include <memory>

class QLineEdit;
class QPushButton;
class QTimer;

namespace zm {

class APIClient;
class BackgroundCall;

class ChangePasswordDialog : public QDialog {
    Q_OBJECT
public:
    explicit ChangePasswordDialog(APIClient* api_client, QWidget* parent = nullptr);
    ~ChangePasswordDialog() override;

    // Minimum length of a new password, counted in characters (code points).
    static constexpr int MIN_PASSWORD_LENGTH = 8;

    // From the press of "Change Password" until its answer has been handled.
    bool change_in_progress() const { return _in_progress; }
    // How long the dialog waits for the service's answer before it gives up on it (the
    // change request, a token refresh and the repeated request each have their own time-outs,
    // and a reply trickling in byte by byte has none). Tests shorten it.
    static void set_answer_wait_for_tests(int milliseconds);

    // Closing the dialog while the change runs lets the change go on alone; its answer is dropped.
    void done(int result) override;

signals:
    void password_changed();

private slots:
    // One attempt: the local checks, then the call. Runs on a click of "Change Password" and
    // on Return in any field; a second attempt while one runs is ignored.
    void _change_password();

private:
    void _build();
    bool _validate(const QString& current, const QString& next, const QString& confirm);
    // False when the dialog went away while the box ran.
    bool _show_box(int icon, const QString& title, const QString& text);
    void _set_busy(bool busy);
    void _on_answer(const QVariantMap& outcome);
    void _forget_call();

    APIClient* _api_client;
    // The fields and buttons carry their names as object names ("current_password_input", ...).
    QLineEdit* _current_password_input = nullptr;
    QLineEdit* _new_password_input = nullptr;
    QLineEdit* _confirm_password_input = nullptr;
    QPushButton* _change_button = nullptr;
    QPushButton* _cancel_button = nullptr;

    bool _in_progress = false;
    std::shared_ptr<BackgroundCall> _call;
    QTimer* _give_up = nullptr;
};

// Runs the dialog modally for an opener; after a successful change shows the opener's own
// follow-up box ("Success", PASSWORD_CHANGED_FOLLOW_UP). Answers whether the password was changed.
bool run_change_password_dialog(APIClient* api_client, QWidget* parent);
inline constexpr const char PASSWORD_CHANGED_FOLLOW_UP[] =
    "Password changed successfully! You may need to log in again with your new password.";

}  // namespace zm
