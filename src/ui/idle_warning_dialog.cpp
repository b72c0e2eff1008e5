#include "ui/idle_warning_dialog.h"

#include "ui/theme.h"
#include "utils/console.h"
#include "utils/paths.h"

#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include <exception>

namespace zm {
namespace {

constexpr Qt::WindowFlags WINDOW_FLAGS = Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint;

// Division rounded down, also for a dialog larger than what it is centred on.
int floor_div(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

IdleWarningDialog::IdleWarningDialog(int idle_duration, const QVariantMap& task_data, int force_stop_timeout,
                                     QWidget* parent)
    : QDialog(parent), _idle_duration(idle_duration), _task_data(task_data), _force_stop_timeout(force_stop_timeout) {
    _build();
    _center();
}

QString IdleWarningDialog::message_text(int idle_duration) {
    const int minutes = floor_div(idle_duration, 60);
    return QString("You have been idle for %1 minute%2 while tracking.").arg(minutes).arg(minutes == 1 ? "" : "s");
}

void IdleWarningDialog::_build() {
    setWindowTitle("Idle Detection Warning");
    setModal(true);
    setFixedSize(350, 180);
    // Flags are set before the dialog is first shown (setting them later hides a visible
    // window), and Qt::Dialog stays among them: without it a parented dialog would become an
    // embedded child widget of its parent.
    setWindowFlags(WINDOW_FLAGS);

    try {
        const QString icon = app_icon_path();
        if (!icon.isEmpty()) setWindowIcon(QIcon(icon));
    } catch (const std::exception& e) {
        print_line(QString("Warning: Could not set idle dialog icon: %1").arg(e.what()));
    }

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(15);
    layout->setContentsMargins(25, 25, 25, 25);

    auto* title_row = new QHBoxLayout();
    auto* sign = new QLabel(QString::fromUtf8("\u26A0\uFE0F"), this);
    sign->setObjectName("idle_warning_sign");
    sign->setFont(QFont(FONT_UI, 20));
    sign->setAlignment(Qt::AlignCenter);
    auto* title = new QLabel("Idle Detection", this);
    title->setObjectName("idle_warning_title");
    title->setFont(QFont(FONT_UI, 14, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    title_row->addWidget(sign);
    title_row->addWidget(title);
    title_row->addStretch();
    layout->addLayout(title_row);

    auto* message = new QLabel(message_text(_idle_duration), this);
    message->setObjectName("idle_warning_message");
    message->setFont(QFont(FONT_UI, 11));
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    message->setTextFormat(Qt::PlainText);
    layout->addWidget(message);
}

void IdleWarningDialog::_center() {
    QWidget* anchor = parentWidget() ? parentWidget()->window() : nullptr;
    if (anchor) {
        const QRect area = anchor->geometry();  // client area in screen coordinates
        move(area.x() + floor_div(area.width() - width(), 2), area.y() + floor_div(area.height() - height(), 2));
        return;
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->geometry();
    move(floor_div(area.width() - width(), 2), floor_div(area.height() - height(), 2));
}

void IdleWarningDialog::bring_to_front() {
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    const QPoint placed = pos();
    if (windowFlags() != WINDOW_FLAGS) setWindowFlags(WINDOW_FLAGS);
    move(placed);
    activateWindow();
    raise();
}

void IdleWarningDialog::closeEvent(QCloseEvent* event) {
    QDialog::closeEvent(event);  // ends the modal run
    event->accept();
}

}  // namespace zm
