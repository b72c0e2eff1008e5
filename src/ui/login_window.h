// The first window: the sign-in form, automatic sign-in with remembered credentials, and the
// handling of the service's answer (update prompts, the ordered database reset, remembering,
// the failure boxes).
//
// How the application controller uses it, in this order:
//   1. construct it (the form is built and pre-filled from remembered credentials; nothing is
//      shown and no sign-in starts yet);
//   2. set_api_client(client): with usable remembered credentials a loading screen opens and an
//      automatic sign-in starts, otherwise the form is shown;
//   3. connect login_successful (the answer of the first attempt arrives through the event loop,
//      so the connection is in place in time); on it, hide() the window and open the tracker;
//   4. at logout, clear_stored_credentials() on the current window, then build a new one.
//
// Every attempt runs APIClient::authenticate on its own AuthThread; the answer comes back to
// on_auth_completed on the GUI thread. Only one attempt runs at a time: further calls of
// handle_login and auto_login are ignored until its answer has been handled completely.
// Passwords and tokens are never shown, printed or logged.
#pragma once

#include "utils/log_sink.h"
#include "utils/remembered_credentials.h"

#include <QMessageBox>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <optional>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace zm {

class APIClient;
class AuthThread;
class LoadingScreen;

class LoginWindow : public QWidget {
    Q_OBJECT
public:
    explicit LoginWindow(QWidget* parent = nullptr);
    ~LoginWindow() override;

    // Stores the client (not owned; it must outlive every attempt) and starts automatic
    // sign-in when usable remembered credentials exist, else shows the form.
    void set_api_client(APIClient* api_client);
    // Validates the form and starts an attempt (the sign-in button, Return in the password field).
    void handle_login();
    // Starts an attempt with remembered credentials; nothing without a client.
    void auto_login(const QString& email, const QString& password);
    // Handles the outcome of an attempt (the authentication result map), on the GUI thread.
    void on_auth_completed(const QVariantMap& result);
    // Deletes the credentials file, unchecks "Remember me" and empties both fields.
    void clear_stored_credentials();
    // Whether the credentials file exists.
    bool has_stored_credentials() const;
    // Pre-fills the form from remembered credentials (the last step of construction).
    void check_stored_credentials();

    // After a required update was shown (the forced dialog, or a sign-in refused because an
    // update is required): the controller's end of the process. Unset, the window goes no further.
    void set_update_required_handler(std::function<void()> handler) { _update_required = std::move(handler); }

    // From the start of an attempt until its answer has been handled.
    bool attempt_in_progress() const { return _attempt_in_progress; }
    // The e-mail check, on the whole trimmed text.
    static bool is_valid_email(const QString& email);
    static constexpr const char* EXAMPLE_EMAIL = "name@example.com";

    // The loading screen while an automatic sign-in runs; null otherwise.
    LoadingScreen* loading_screen() const;

signals:
    // The user profile map of the authentication result.
    void login_successful(const QVariantMap& user);

private:
    // The reset the service orders with X-Force-Reinitialize-DB; false after showing "Database Error".
    bool _reinitialize_local_database();
    void _build_form();
    void _start_attempt(const QString& email, const QString& password);
    void _close_loading_screen();
    void _handle_failure(const QString& error);
    // A box over this window; false when the window went away while it ran.
    bool _show_box(QMessageBox::Icon icon, const QString& title, const QString& text);
    void _step(LogLevel level, const QString& console_text, const QString& log_text = QString());

    APIClient* _api_client = nullptr;
    QPointer<AuthThread> _auth_thread;
    SecureStorage _secure_storage;
    QPointer<LoadingScreen> _loading_screen;
    // The form's widgets, found by tests by their object names: "emailInput", "passwordInput",
    // "rememberMe", "loginBtn".
    QLineEdit* _email_input = nullptr;
    QLineEdit* _password_input = nullptr;
    QCheckBox* _remember_me_checkbox = nullptr;
    QPushButton* _login_btn = nullptr;

    bool _attempt_in_progress = false;
    quint64 _attempt = 0;
    QString _attempt_email;
    QString _attempt_password;
    // What construction loaded, for set_api_client; absent when there was no file.
    std::optional<RememberedCredentials> _loaded;
    std::function<void()> _update_required;
};

}  // namespace zm
