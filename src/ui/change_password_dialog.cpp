#include "ui/change_password_dialog.h"

#include "sync/api_client.h"
#include "ui/background_call.h"
#include "ui/message_box.h"
#include "ui/theme.h"
#include "utils/console.h"
#include "utils/paths.h"

#include <QFont>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <exception>
#include <stdexcept>

namespace zm {
namespace {

const char* const FIELD_STYLE = R"(
QLineEdit {
    padding: 15px 18px;
    border: 2px solid $BORDER;
    border-radius: 8px;
    font-size: 14px;
    background: white;
}
QLineEdit:focus {
    border-color: $ACCENT;
}
)";

const char* const CANCEL_STYLE = R"(
QPushButton {
    padding: 12px 25px;
    border: 2px solid $BORDER;
    border-radius: 8px;
    background: white;
    color: $FG_MUTED;
    font-weight: bold;
    font-size: 14px;
}
QPushButton:hover {
    background: $SURFACE_2;
    border-color: $BORDER;
}
)";

const char* const CHANGE_STYLE = R"(
QPushButton {
    padding: 12px 25px;
    border: 2px solid $ACCENT;
    border-radius: 8px;
    background: $ACCENT;
    color: white;
    font-weight: bold;
    font-size: 14px;
}
QPushButton:hover {
    background: $ACCENT_HOVER;
    border-color: $ACCENT_HOVER;
}
QPushButton:disabled {
    background: $BORDER;
    border-color: $BORDER;
    color: $FG_SUBTLE;
}
)";

// Three requests of 20 seconds each, and some room.
std::atomic<int> g_answer_wait_ms{75000};

// Characters as the user sees them counted: code points, not UTF-16 units or bytes.
int character_count(const QString& text) { return text.toUcs4().size(); }

}  // namespace

ChangePasswordDialog::ChangePasswordDialog(APIClient* client, QWidget* parent) : QDialog(parent), _api_client(client) {
    _build();
    _give_up = new QTimer(this);
    _give_up->setSingleShot(true);
    connect(_give_up, &QTimer::timeout, this, [this] {
        _forget_call();
        _on_answer({{"success", false}, {"exception", QString("the server did not answer in time")}});
    });
}

ChangePasswordDialog::~ChangePasswordDialog() { _forget_call(); }

void ChangePasswordDialog::set_answer_wait_for_tests(int milliseconds) { g_answer_wait_ms = milliseconds; }

void ChangePasswordDialog::_forget_call() {
    if (_call) _call->abandon();
    _call.reset();
    if (_give_up) _give_up->stop();
}

void ChangePasswordDialog::done(int result) {
    if (_call) {
        _forget_call();
        _set_busy(false);
        _in_progress = false;
    }
    QDialog::done(result);
}

void ChangePasswordDialog::_build() {
    setWindowTitle("Change Password");
    setFixedSize(500, 400);
    setModal(true);
    try {
        const QString icon = app_icon_path();
        if (!icon.isEmpty()) setWindowIcon(QIcon(icon));
    } catch (const std::exception& e) {
        print_line(QString("Warning: Could not set change password dialog icon: %1").arg(e.what()));
    }

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->setContentsMargins(40, 20, 40, 20);

    auto* title = new QLabel("Change Password", this);
    title->setObjectName("change_password_title");
    title->setAlignment(Qt::AlignCenter);
    title->setFont(QFont(FONT_UI, 20, QFont::Bold));
    title->setStyleSheet(qss("color: $FG; margin-bottom: 2px;"));
    layout->addWidget(title);

    auto* subtitle = new QLabel("Enter your current password and choose a new one", this);
    subtitle->setObjectName("change_password_subtitle");
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setStyleSheet(qss("color: $FG_MUTED; font-size: 13px; margin-bottom: 15px;"));
    layout->addWidget(subtitle);

    auto* form = new QVBoxLayout();
    form->setSpacing(10);
    auto add_row = [this, form](const QString& label_text, const QString& placeholder, const QString& name) {
        auto* row = new QHBoxLayout();
        row->setSpacing(15);
        auto* label = new QLabel(label_text, this);
        label->setFixedWidth(140);
        label->setStyleSheet(qss("font-weight: bold; color: $FG; font-size: 13px;"));
        auto* field = new QLineEdit(this);
        field->setObjectName(name);
        field->setEchoMode(QLineEdit::Password);
        field->setPlaceholderText(placeholder);
        field->setFixedHeight(50);
        field->setStyleSheet(qss(FIELD_STYLE));
        label->setBuddy(field);
        row->addWidget(label);
        row->addWidget(field);
        form->addLayout(row);
        connect(field, &QLineEdit::returnPressed, this, &ChangePasswordDialog::_change_password);
        return field;
    };
    _current_password_input = add_row("Current Password:", "Enter your current password", "current_password_input");
    _new_password_input = add_row("New Password:", "Enter your new password (min 8 characters)", "new_password_input");
    _confirm_password_input = add_row("Confirm Password:", "Confirm your new password", "confirm_password_input");
    layout->addLayout(form);

    auto* hint = new QLabel("Password must be at least 8 characters long", this);
    hint->setObjectName("change_password_hint");
    hint->setAlignment(Qt::AlignCenter);
    hint->setStyleSheet(qss("color: $FG_MUTED; font-size: 12px; font-style: italic; margin: 8px 0px;"));
    layout->addWidget(hint);
    layout->addStretch();

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(15);
    _cancel_button = new QPushButton("Cancel", this);
    _cancel_button->setObjectName("cancel_button");
    _change_button = new QPushButton("Change Password", this);
    _change_button->setObjectName("change_button");
    for (QPushButton* button : {_cancel_button, _change_button}) {
        // Return in a field starts the attempt itself; it must press no button.
        button->setAutoDefault(false);
        button->setDefault(false);
        button->setFixedHeight(45);
        buttons->addWidget(button);
    }
    _cancel_button->setStyleSheet(qss(CANCEL_STYLE));
    _change_button->setStyleSheet(qss(CHANGE_STYLE));
    layout->addLayout(buttons);

    connect(_cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(_change_button, &QPushButton::clicked, this, &ChangePasswordDialog::_change_password);
}

bool ChangePasswordDialog::_show_box(int icon, const QString& title, const QString& text) {
    QPointer<ChangePasswordDialog> alive(this);
    // Texts from the service are shown, never interpreted.
    run_box(this, static_cast<QMessageBox::Icon>(icon), title, text);
    return !alive.isNull();
}

bool ChangePasswordDialog::_validate(const QString& current, const QString& next, const QString& confirm) {
    auto fail = [this](const QString& text) { return _show_box(QMessageBox::Warning, "Validation Error", text); };
    if (current.isEmpty()) {
        if (fail("Please enter your current password.")) _current_password_input->setFocus();
        return false;
    }
    if (next.isEmpty()) {
        if (fail("Please enter a new password.")) _new_password_input->setFocus();
        return false;
    }
    if (character_count(next) < MIN_PASSWORD_LENGTH) {
        if (fail("New password must be at least 8 characters long.")) _new_password_input->setFocus();
        return false;
    }
    if (confirm != next) {
        if (fail("New passwords do not match.")) {
            _confirm_password_input->clear();
            _confirm_password_input->setFocus();
        }
        return false;
    }
    if (next == current) {
        if (fail("New password must be different from current password.")) {
            _new_password_input->clear();
            _confirm_password_input->clear();
            _new_password_input->setFocus();
        }
        return false;
    }
    return true;
}

void ChangePasswordDialog::_set_busy(bool busy) {
    _cancel_button->setEnabled(!busy);
    _change_button->setEnabled(!busy);
    _change_button->setText(busy ? "Changing..." : "Change Password");
}

void ChangePasswordDialog::_change_password() {
    if (_in_progress) return;
    _in_progress = true;
    QPointer<ChangePasswordDialog> alive(this);

    const QString current = _current_password_input->text().trimmed();
    const QString next = _new_password_input->text().trimmed();
    const QString confirm = _confirm_password_input->text().trimmed();
    if (!_validate(current, next, confirm)) {
        if (alive) _in_progress = false;
        return;
    }

    // The request (with its token refresh and repeat) runs off this thread: the window keeps
    // answering, and the answer comes back through the event loop.
    _set_busy(true);
    APIClient* client = _api_client;
    _call = BackgroundCall::start(
        [client, current = QString(current), next = QString(next)]() mutable {
            struct Wipe {
                QString& a;
                QString& b;
                ~Wipe() {
                    a.fill(QChar('\0'));
                    b.fill(QChar('\0'));
                }
            } wipe{current, next};
            if (!client) throw std::runtime_error("no API client is available");
            return client->change_password(current, next);
        },
        this,
        [this](const QVariantMap& outcome) {
            _forget_call();
            _on_answer(outcome);
        });
    _give_up->start(g_answer_wait_ms.load());
}

void ChangePasswordDialog::_on_answer(const QVariantMap& outcome) {
    const auto clear_all = [this] {
        _current_password_input->clear();
        _new_password_input->clear();
        _confirm_password_input->clear();
        _current_password_input->setFocus();
    };
    if (outcome.contains("exception")) {
        if (!_show_box(QMessageBox::Critical, "Error",
                       QString("An unexpected error occurred: %1").arg(outcome.value("exception").toString())))
            return;
        clear_all();
    } else if (outcome.value("success").toBool()) {
        if (!_show_box(QMessageBox::Information, "Success", "Password changed successfully!")) return;
        _set_busy(false);
        _in_progress = false;
        QPointer<ChangePasswordDialog> alive(this);
        emit password_changed();
        if (alive) accept();
        return;
    } else {
        const QVariant error_value = outcome.value("error");
        const QString error = error_value.isValid() && !error_value.isNull() ? error_value.toString()
                                                                             : QString("Failed to change password");
        const QString lowered = error.toLower();
        if (lowered.contains("current password is incorrect")) {
            _current_password_input->clear();
            _current_password_input->setFocus();
        } else if (lowered.contains("new password") && !lowered.contains("current password")) {
            _new_password_input->clear();
            _confirm_password_input->clear();
            _new_password_input->setFocus();
        } else {
            clear_all();
        }
        if (!_show_box(QMessageBox::Critical, "Error", error)) return;
    }
    _set_busy(false);
    _in_progress = false;
}

bool run_change_password_dialog(APIClient* api_client, QWidget* parent) {
    // On the heap and released later: the parent may go away during the modal run.
    QPointer<ChangePasswordDialog> dialog = new ChangePasswordDialog(api_client, parent);
    bool changed = false;
    QObject::connect(dialog, &ChangePasswordDialog::password_changed, dialog, [&changed, parent] {
        changed = true;
        run_box(parent, QMessageBox::Information, "Success", PASSWORD_CHANGED_FOLLOW_UP);
    });
    dialog->exec();
    if (dialog) dialog->deleteLater();
    return changed;
}

}  // namespace zm
