// The tracker window's user side: navbar with date, connection dot and avatar; the user menu;
// the password change; the connection state and the title.
#include "sync/api_client.h"
#include "ui/change_password_dialog.h"
#include "ui/message_box.h"
#include "ui/service_text.h"
#include "ui/theme.h"
#include "ui/tracker_window.h"
#include "ui/tracker_window_avatar.h"
#include "utils/clock.h"
#include "version_config.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace zm {

namespace {

QString window_title() { return QString("%1 v%2").arg(APP_DISPLAY_NAME, FULL_VERSION); }

// Menu entries and button texts read "&" as a shortcut mark; a name shows it as typed.
QString literal(QString text) { return text.replace('&', "&&"); }

struct DotLook {
    const char* fill;
    const char* tooltip;
};

// Said when the service answers that it cannot take work now (uploads wait and go later).
const char* const UNAVAILABLE_TEXT = "Service unavailable — intervals are kept and sent later";

DotLook dot_look(const QString& status) {
    if (status == "online") return {"#4CAF50", "Online - Connected"};
    if (status == "offline") return {"#9E9E9E", "Offline - No connection"};
    if (status == "unavailable") return {"#9E9E9E", UNAVAILABLE_TEXT};
    if (status == "connecting") return {"#FF9800", "Connecting..."};
    return {"#F44336", "Error - Connection failed"};
}

QString connection_line(const QString& status) {
    if (status == "online") return "🟢 Online";
    if (status == "offline") return "🔴 Offline";
    if (status == "unavailable") return "🟠 Service unavailable";
    if (status == "connecting") return "🟡 Connecting...";
    return "🔴 Error";
}

}  // namespace

QString display_name_of(const QVariantMap& user_data) {
    const QString full_name = user_data.value("full_name").toString();
    if (!full_name.isEmpty()) return full_name;
    const QVariant name = user_data.value("name");
    if (name.isValid() && !name.isNull()) return name.toString();
    return "User";
}

QString initials_of(const QString& display_name) {
    const QStringList words = display_name.simplified().split(' ', Qt::SkipEmptyParts);
    QString initials;
    for (int i = 0; i < words.size() && i < 2; ++i) {
        const QVector<uint> points = words[i].toUcs4();
        if (!points.isEmpty()) initials += QString::fromUcs4(&points[0], 1).toUpper();
    }
    return initials;
}

// ---- navbar -------------------------------------------------------------------------------

QWidget* TrackerWindow::_build_navbar() {
    auto* navbar = new QFrame(this);
    navbar->setObjectName("navbar");
    auto* row = new QHBoxLayout(navbar);
    row->setContentsMargins(16, 8, 16, 8);

    auto* calendar = new QLabel("📅", navbar);
    calendar->setTextFormat(Qt::PlainText);
    row->addWidget(calendar);
    const QDate today = system_clock()->local_date();
    _date_label = new QLabel(navbar);
    _date_label->setObjectName("dateLabel");
    _date_label->setTextFormat(Qt::PlainText);
    _date_label->setText(QLocale(QLocale::English).toString(today, "dddd, MMMM dd, yyyy"));
    _date_label->setStyleSheet(qss("color: $FG_MUTED; font-size: 14px;"));
    row->addWidget(_date_label);
    row->addStretch();

    _status_indicator = new QLabel(navbar);
    _status_indicator->setObjectName("statusIndicator");
    _status_indicator->setFixedSize(12, 12);
    _draw_status_indicator();
    row->addWidget(_status_indicator);

    _avatar_button = new QPushButton(navbar);
    _avatar_button->setObjectName("avatar");
    _avatar_button->setFixedSize(32, 32);
    _avatar_button->setCursor(Qt::PointingHandCursor);
    connect(_avatar_button, &QPushButton::clicked, this, &TrackerWindow::show_user_menu);
    row->addWidget(_avatar_button);
    return navbar;
}

// ---- avatar -------------------------------------------------------------------------------

void TrackerWindow::_show_initials() {
    _avatar_button->setIcon(QIcon());
    _avatar_button->setText(literal(initials_of(display_name_of(_user_data))));
}

void TrackerWindow::_start_avatar() {
    _show_initials();
    const QVariant value = _user_data.value("avatar");
    const QString address = value.isNull() ? QString() : value.toString();
    if (address.isEmpty() || address == "null") return;
    _avatar_download = AvatarDownload::start(address, this, [this](const QImage& image) { _on_avatar(image); });
    if (!_avatar_download)  // not an http(s) address: the initials stay
        QMetaObject::invokeMethod(
            this, [this] { emit avatar_download_finished(false); }, Qt::QueuedConnection);
}

void TrackerWindow::_on_avatar(const QImage& image) {
    _avatar_download.reset();
    if (image.isNull()) {
        emit avatar_download_finished(false);
        return;
    }
    _avatar_button->setText(QString());
    _avatar_button->setIcon(QIcon(round_avatar(image, 32)));
    _avatar_button->setIconSize(QSize(32, 32));
    emit avatar_download_finished(true);
}

// ---- user menu ----------------------------------------------------------------------------

QMenu* TrackerWindow::create_user_menu() {
    auto* menu = new QMenu(this);
    const auto info = [menu](const QString& text, const QFont& font) {
        QAction* action = menu->addAction(literal(text));
        action->setEnabled(false);
        action->setFont(font);
        return action;
    };
    QFont name_font(FONT_UI, 12);
    name_font.setBold(true);
    const QFont small_font(FONT_UI, 10);
    info(isolated(display_name_of(_user_data)), name_font);
    info(isolated(_user_data.value("email").toString()), small_font);
    info(connection_line(_connection_status), small_font);
    if (_connection_status == "offline") menu->addAction("🔄 Retry Connection")->setData("retry");
    menu->addSeparator();
    info("📊 Sync Status", small_font);
    menu->addAction("🔒 Change Password")->setData("password");
    menu->addSeparator();
    menu->addAction("🚪 Logout")->setData("logout");
    return menu;
}

void TrackerWindow::show_user_menu() {
    QPointer<TrackerWindow> self(this);
    QPointer<QMenu> menu = create_user_menu();
    QAction* chosen = menu->exec(_avatar_button->mapToGlobal(QPoint(0, _avatar_button->height())));
    if (!self) return;  // released while the menu ran
    const QString what = chosen ? chosen->data().toString() : QString();
    delete menu.data();
    if (what == "retry") retry_connection();
    else if (what == "password") open_change_password();
    else if (what == "logout") emit logout_requested();
}

void TrackerWindow::retry_connection() {
    if (_api_client) emit _api_client->connection_status_changed("connecting");
}

// ---- password -----------------------------------------------------------------------------

void TrackerWindow::open_change_password() {
    QPointer<TrackerWindow> self(this);
    QPointer<ChangePasswordDialog> dialog = new ChangePasswordDialog(_api_client, this);
    bool changed = false;
    connect(dialog, &ChangePasswordDialog::password_changed, dialog, [&changed] { changed = true; });
    dialog->setModal(true);
    dialog->exec();
    if (!self) return;
    delete dialog.data();
    if (changed)
        run_box(this, QMessageBox::Information, "Success",
                "Password changed successfully! You may need to log in again with your new password.", QMessageBox::Ok);
}

void TrackerWindow::_ask_password_change() {
    if (!_user_data.value("change_password").toBool()) return;
    const auto answer =
        run_box(this, QMessageBox::Question, "Password Change Required",
                "Your administrator has requested that you change your password. Would you like to change it now?",
                QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) open_change_password();
}

// ---- connection ---------------------------------------------------------------------------

void TrackerWindow::_connect_api_client() {
    if (_api_client)
        connect(_api_client, &APIClient::connection_status_changed, this, &TrackerWindow::update_connection_status,
                Qt::UniqueConnection);
}

void TrackerWindow::_draw_status_indicator() {
    const DotLook look = dot_look(_connection_status);
    _status_indicator->setStyleSheet(
        QString("background-color: %1; border: 2px solid white; border-radius: 6px;").arg(look.fill));
    _status_indicator->setToolTip(look.tooltip);
}

void TrackerWindow::update_connection_status(const QString& status) {
    if (status == _connection_status) return;
    _connection_status = status;
    _draw_status_indicator();
    if (status == "offline") setWindowTitle(window_title() + " - Offline");
    else if (status == "unavailable") setWindowTitle(window_title() + " - " + UNAVAILABLE_TEXT);
    else if (status == "online") setWindowTitle(window_title());
}

}  // namespace zm
