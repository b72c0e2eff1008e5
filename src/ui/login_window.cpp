// The form, the attempts and the answer handling; the database reset is in login_window_reset.cpp.
#include "ui/login_window.h"

#include "sync/api_client.h"
#include "ui/auth_thread.h"
#include "ui/brand_lockup.h"
#include "ui/loading_screen.h"
#include "ui/message_box.h"
#include "ui/styles.h"
#include "ui/theme.h"
#include "ui/update_dialog.h"
#include "utils/console.h"
#include "utils/paths.h"
#include "utils/version_checker.h"
#include "version_config.h"

#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <utility>

namespace zm {
namespace {

bool is_ascii_digit(QChar c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(QChar c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

const char REMEMBER_ME_STYLE[] =
    "QCheckBox { color: $FG_MUTED; font-size: 12px; margin-top: 10px; spacing: 8px; border: none; "
    "background: transparent; }\n"
    "QCheckBox::indicator { width: 12px; height: 12px; border: 1px solid $BORDER; border-radius: 2px; "
    "background-color: white; }\n"
    "QCheckBox::indicator:hover { border: 1px solid $ACCENT; background-color: $ACCENT_SUBTLE; }\n"
    "QCheckBox::indicator:checked { width: 12px; height: 12px; border: 1px solid $ACCENT; border-radius: 2px; "
    "background-color: $ACCENT; image: none; }\n"
    "QCheckBox::indicator:checked:hover { border: 1px solid $ACCENT_HOVER; background-color: $ACCENT_HOVER; }\n";

QString window_title() { return QString("%1 v%2").arg(APP_DISPLAY_NAME, FULL_VERSION); }

// Sets the application icon; the warning line names the window that goes without it.
void set_icon(QWidget* window, const char* warning) {
    try {
        const QString path = app_icon_path();
        if (path.isEmpty()) return;
        const QIcon icon(path);
        if (icon.isNull()) throw std::runtime_error(("cannot load " + path).toStdString());
        window->setWindowIcon(icon);
    } catch (const std::exception& e) {
        print_line(QString("%1: %2").arg(warning, e.what()));
    }
}

// Whether the service turned the e-mail and password down (as opposed to failing to answer
// them: a server error, an unreadable reply, a redirect, no connection). Only then are
// remembered credentials known to be wrong.
bool credentials_refused(const QString& error) {
    static const QStringList refusals{"Invalid email or password", "User profile not found", "Invalid email format"};
    if (refusals.contains(error)) return true;
    // "Authentication failed: 4xx"
    static const QString prefix = "Authentication failed: ";
    if (!error.startsWith(prefix) || error.size() != prefix.size() + 3) return false;
    const QStringRef code = error.midRef(prefix.size());
    if (code[0] != '4' || !is_ascii_digit(code[1]) || !is_ascii_digit(code[2])) return false;
    const int status = code.toInt();
    return status != 408 && status != 429;  // a time-out or a throttle says nothing about them
}

}  // namespace

// name@domain.tld in ASCII: the name of letters, digits and ._%+-; the domain of letters, digits, dots
// and hyphens, with something before its last dot and at least two letters after it.
bool LoginWindow::is_valid_email(const QString& email) {
    const int at = email.indexOf('@');
    if (at <= 0) return false;
    for (int i = 0; i < at; ++i) {
        const QChar c = email[i];
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && !QStringLiteral("._%+-").contains(c)) return false;
    }
    const int dot = email.lastIndexOf('.');
    if (dot <= at + 1 || email.size() - dot - 1 < 2) return false;
    for (int i = at + 1; i < email.size(); ++i) {
        const QChar c = email[i];
        const bool allowed =
            i > dot ? is_ascii_letter(c) : is_ascii_letter(c) || is_ascii_digit(c) || c == '.' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

LoginWindow::LoginWindow(QWidget* parent) : QWidget(parent) {
    _build_form();
    check_stored_credentials();
}

LoginWindow::~LoginWindow() {
    // An attempt still running finishes alone (the thread object, a child of this window, lets
    // it go); its answer reaches nothing.
    delete _loading_screen.data();
}

void LoginWindow::_build_form() {
    setWindowTitle(window_title());
    setFixedSize(400, 600);
    set_icon(this, "Warning: Could not set login window icon");
    setStyleSheet(get_login_stylesheet());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 80, 40, 40);
    layout->setSpacing(20);

    layout->addWidget(new BrandLockup(48, 22, this));

    auto* subtitle = new QLabel("Sign in to start tracking your time", this);
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setStyleSheet(qss("color: $FG_MUTED; margin-bottom: 40px;"));
    layout->addWidget(subtitle);

    _email_input = new QLineEdit(this);
    _email_input->setObjectName("emailInput");
    _email_input->setPlaceholderText("Email *");
    layout->addWidget(_email_input);

    _password_input = new QLineEdit(this);
    _password_input->setObjectName("passwordInput");
    _password_input->setPlaceholderText("Password *");
    _password_input->setEchoMode(QLineEdit::Password);
    layout->addWidget(_password_input);

    _remember_me_checkbox = new QCheckBox("Remember me", this);
    _remember_me_checkbox->setObjectName("rememberMe");
    _remember_me_checkbox->setChecked(false);
    _remember_me_checkbox->setStyleSheet(qss(REMEMBER_ME_STYLE));
    layout->addWidget(_remember_me_checkbox);

    _login_btn = new QPushButton("SIGN IN", this);
    _login_btn->setObjectName("loginBtn");
    _login_btn->setCursor(Qt::PointingHandCursor);
    layout->addWidget(_login_btn);

    layout->addStretch();

    connect(_login_btn, &QPushButton::clicked, this, [this] { handle_login(); });
    // Return in the password field signs in; Return in the e-mail field does nothing.
    connect(_password_input, &QLineEdit::returnPressed, this, [this] { handle_login(); });
}

void LoginWindow::check_stored_credentials() {
    try {
        _loaded.reset();
        if (!_secure_storage.has_stored_credentials()) return;
        _loaded = _secure_storage.load_credentials();
        const RememberedCredentials& pair = *_loaded;
        if (!pair.usable()) return;
        _email_input->setText(*pair.email);
        _password_input->setText(*pair.password);
        _remember_me_checkbox->setChecked(true);
        _login_btn->setFocus();
    } catch (const std::exception& e) {
        print_line(QString("Could not check stored credentials: %1").arg(e.what()));
    }
}

LoadingScreen* LoginWindow::loading_screen() const { return _loading_screen; }

bool LoginWindow::has_stored_credentials() const { return _secure_storage.has_stored_credentials(); }

void LoginWindow::clear_stored_credentials() {
    _secure_storage.clear_credentials();
    _remember_me_checkbox->setChecked(false);
    _email_input->clear();
    _password_input->clear();
}

void LoginWindow::set_api_client(APIClient* client) {
    _api_client = client;
    // What construction loaded is used (loading again would report the same failure twice);
    // a file that appeared since is loaded now.
    RememberedCredentials pair;
    if (_secure_storage.has_stored_credentials()) pair = _loaded ? *_loaded : _secure_storage.load_credentials();
    _loaded.reset();
    if (pair.usable()) {
        _close_loading_screen();
        _loading_screen = new LoadingScreen();
        _loading_screen->setWindowTitle(window_title());
        _loading_screen->update_status("Checking stored credentials...");
        set_icon(_loading_screen, "Warning: Could not set loading screen icon");
        _loading_screen->show();
        auto_login(*pair.email, *pair.password);
    } else {
        show();
    }
}

void LoginWindow::auto_login(const QString& email, const QString& password) {
    if (!_api_client || _attempt_in_progress) return;
    if (_loading_screen) _loading_screen->update_status("Authenticating with server...");
    _start_attempt(email, password);
}

void LoginWindow::handle_login() {
    // The disabled button stops clicks, not Return in a field nor calls from a nested event loop.
    if (_attempt_in_progress) return;
    const QString email = _email_input->text().trimmed();
    const QString password = _password_input->text().trimmed();

    if (email.isEmpty() && password.isEmpty()) {
        if (!_show_box(QMessageBox::Warning, "Missing Information", "Please enter both email and password.")) return;
        _email_input->setFocus();
        return;
    }
    if (email.isEmpty()) {
        if (!_show_box(QMessageBox::Warning, "Missing Email", "Please enter your email address.")) return;
        _email_input->setFocus();
        return;
    }
    if (password.isEmpty()) {
        if (!_show_box(QMessageBox::Warning, "Missing Password", "Please enter your password.")) return;
        _password_input->setFocus();
        return;
    }
    if (!is_valid_email(email)) {
        if (!_show_box(QMessageBox::Warning, "Invalid Email Format",
                       QString("Please enter a valid email address (e.g., %1)").arg(EXAMPLE_EMAIL)))
            return;
        _email_input->setFocus();
        _email_input->selectAll();
        return;
    }
    if (!_api_client) {
        if (!_show_box(QMessageBox::Critical, "Login Error", "API client not initialized.")) return;
        _email_input->clearFocus();
        _password_input->clearFocus();
        _login_btn->setFocus();
        return;
    }

    _login_btn->setEnabled(false);
    _login_btn->setText("SIGNING IN...");
    _start_attempt(email, password);
    _email_input->clearFocus();
    _password_input->clearFocus();
    _login_btn->setFocus();
}

void LoginWindow::_start_attempt(const QString& email, const QString& password) {
    _attempt_in_progress = true;
    const quint64 attempt = ++_attempt;
    // The pair of this attempt is the one remembered after it; the fields stay as they are
    // until its answer.
    _attempt_email = email;
    _attempt_password = password;
    _email_input->setReadOnly(true);
    _password_input->setReadOnly(true);
    // The previous attempt's thread has answered; deleting it joins its finished run.
    delete _auth_thread.data();
    auto* thread = new AuthThread(_api_client, email, password, this);
    // Queued: the answer is handled on this window's (the GUI) thread, and only while this
    // window lives; an answer of an older attempt is never taken for the current one.
    connect(
        thread, &AuthThread::auth_completed, this,
        [this, attempt](const QVariantMap& result) {
            if (attempt == _attempt) on_auth_completed(result);
        },
        Qt::QueuedConnection);
    _auth_thread = thread;
    thread->start();
}

void LoginWindow::_close_loading_screen() {
    if (!_loading_screen) return;
    _loading_screen->close();
    _loading_screen->deleteLater();
    _loading_screen = nullptr;
}

void LoginWindow::on_auth_completed(const QVariantMap& result) {
    // Boxes below run nested event loops: the attempt counts as running until all is handled.
    _attempt_in_progress = true;
    struct Done {
        QPointer<LoginWindow> window;
        ~Done() {
            if (window) window->_attempt_in_progress = false;
        }
    } done{this};

    // The pair the attempt was made with (read once, at its start) leaves with this call; an
    // answer handed in without an attempt takes the form's.
    const bool from_attempt = !_attempt_email.isNull();
    const QString email = from_attempt ? std::exchange(_attempt_email, QString()) : _email_input->text().trimmed();
    QString password = from_attempt ? std::exchange(_attempt_password, QString()) : _password_input->text().trimmed();
    struct Wipe {
        QString& text;
        ~Wipe() { text.fill(QChar('\0')); }
    } wipe{password};

    _close_loading_screen();
    _email_input->setReadOnly(false);
    _password_input->setReadOnly(false);
    _login_btn->setEnabled(true);
    _login_btn->setText("SIGN IN");

    if (!result.value("success").toBool()) {
        _handle_failure(result.contains("error") ? result.value("error").toString() : QString("Authentication failed"));
        return;
    }

    const QVariantMap headers = result.value("response_headers").toMap();
    ResponseHeaders version_headers;
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        version_headers.insert(it.key(), it.value().toString());
    QPointer<LoginWindow> alive(this);
    VersionChecker checker(show_update_prompt);
    const std::function<void()> update_required = _update_required;  // the window may go while the dialog runs
    if (!checker.show_update_dialog(checker.check_version(version_headers))) {
        if (update_required) update_required();
        return;
    }
    if (!alive) return;

    // The header name in any letter case, as for any HTTP header.
    if (header_lookup(headers, "X-Force-Reinitialize-DB", "false").toLower() == "true") {
        if (!_reinitialize_local_database()) return;
        if (!alive) return;
    }

    if (_remember_me_checkbox->isChecked()) _secure_storage.save_credentials(email, password, true);

    emit login_successful(result.value("user").toMap());
}

bool LoginWindow::_show_box(QMessageBox::Icon icon, const QString& title, const QString& text) {
    QPointer<LoginWindow> alive(this);
    run_box(this, icon, title, text);
    return !alive.isNull();
}

void LoginWindow::_handle_failure(const QString& error) {
    show();
    // Only a refusal shows the credentials to be wrong; after a failure to answer them they are
    // kept, in the file and in the form, for the next attempt.
    const bool refused = credentials_refused(error);
    if (refused) clear_stored_credentials();

    const QString text = error.toLower();
    if (text.contains("update required") || text.contains("application will close")) {
        const std::function<void()> update_required = _update_required;  // whatever happens to the window meanwhile
        _show_box(QMessageBox::Information, "Update Required",
                  "A critical update is required. The application will close to allow you to install the update.");
        if (update_required) update_required();
        return;
    }
    if (text.contains("connection") || text.contains("timeout")) {
        if (!_show_box(QMessageBox::Critical, "Connection Error",
                       "Cannot connect to the server. Please check your internet connection and try again."))
            return;
        _login_btn->setFocus();
    } else if (text.contains("required")) {
        if (!_show_box(QMessageBox::Warning, "Missing Information", "Please enter both email and password.")) return;
        _email_input->setFocus();
    } else if (refused) {
        if (!_show_box(QMessageBox::Warning, "Auto-login Failed",
                       "Stored credentials are invalid. Please log in manually."))
            return;
        _email_input->setFocus();
    } else {
        if (!_show_box(QMessageBox::Warning, "Sign-in Failed",
                       QString("The server could not sign you in right now (%1). Please try again later.").arg(error)))
            return;
        _login_btn->setFocus();
    }
}

}  // namespace zm
