#include "ui/styles.h"

#include "ui/theme.h"

namespace zm {

QString get_login_stylesheet() {
    return qss(R"(QWidget {
    background-color: $CANVAS;
    font-family: $FONT_STACK;
    color: $FG;
}
QLineEdit {
    padding: 12px;
    border: 1px solid $BORDER;
    border-radius: ${RADIUS_2}px;
    font-size: 14px;
    background-color: $SURFACE_1;
    color: $FG;
}
QLineEdit:focus {
    border-color: $ACCENT;
}
QPushButton {
    padding: 12px;
    border: none;
    border-radius: ${RADIUS_2}px;
    font-size: 14px;
    font-weight: bold;
}
QPushButton#loginBtn {
    background-color: $ACCENT;
    color: $ACCENT_FG;
}
QPushButton#loginBtn:hover {
    background-color: $ACCENT_HOVER;
}
QPushButton#loginBtn:pressed {
    background-color: $ACCENT_ACTIVE;
}
QPushButton#loginBtn:disabled {
    background-color: $ACCENT_RING;
    color: $ACCENT_FG;
}
QCheckBox {
    color: $FG_MUTED;
    spacing: 8px;
}
QCheckBox::indicator {
    width: 18px;
    height: 18px;
    border: 1px solid $BORDER_STRONG;
    border-radius: ${RADIUS_1}px;
    background-color: $SURFACE_1;
}
QCheckBox::indicator:hover {
    border-color: $ACCENT;
}
QCheckBox::indicator:checked {
    background-color: $ACCENT;
    border-color: $ACCENT;
}
)");
}

QString get_tracker_stylesheet() {
    return qss(R"(QWidget {
    background-color: $CANVAS;
    font-family: $FONT_STACK;
    color: $FG;
}
QFrame#navbar {
    background-color: $SURFACE_1;
    border-bottom: 1px solid $BORDER;
    padding: 8px;
}
QFrame#navbar QLabel {
    background-color: transparent;
    color: $FG_MUTED;
}
QFrame#searchBar {
    background-color: $SURFACE_1;
    border-bottom: 1px solid $BORDER;
    padding: 12px;
}
QLineEdit {
    padding: 8px 12px;
    border: 1px solid $BORDER;
    border-radius: ${RADIUS_1}px;
    font-size: 14px;
    background-color: $SURFACE_1;
    color: $FG;
}
QLineEdit:focus {
    border-color: $ACCENT;
}
QPushButton {
    border: none;
    border-radius: ${RADIUS_1}px;
    font-weight: bold;
}
QPushButton#refreshBtn {
    padding: 8px;
    background-color: $SURFACE_2;
    border: 1px solid $BORDER;
    color: $FG_MUTED;
}
QPushButton#refreshBtn:hover {
    background-color: $SURFACE_HOVER;
    color: $FG;
}
QPushButton#startBtn {
    padding: 12px 24px;
    background-color: $SUCCESS;
    color: $ACCENT_FG;
    font-size: 14px;
}
QPushButton#startBtn:hover {
    background-color: $SUCCESS_HOVER;
}
QPushButton#stopBtn {
    padding: 12px 24px;
    background-color: $DANGER;
    color: $ACCENT_FG;
    font-size: 14px;
}
QPushButton#stopBtn:hover {
    background-color: $DANGER_HOVER;
}
QPushButton#avatar {
    width: 32px;
    height: 32px;
    border-radius: 16px;
    background-color: $ACCENT;
    color: $ACCENT_FG;
    font-weight: bold;
    font-size: 12px;
}
QListView {
    border: none;
    background-color: $SURFACE_1;
    outline: none;
    color: $FG;
}
QListView::item {
    padding: 0px;
    border-bottom: 1px solid $BORDER;
    color: $FG;
    background-color: $SURFACE_1;
}
QListView::item:hover {
    background-color: $SURFACE_HOVER;
    color: $FG;
}
QListView::item:selected {
    background-color: $ACCENT_SUBTLE;
    color: $FG;
}
QFrame#bottomPanel {
    background-color: $SUCCESS;
    border-top: 1px solid $BORDER;
    padding: 16px;
}
QFrame#bottomPanel QLabel {
    color: $ACCENT_FG;
    background-color: transparent;
}
QFrame#bottomPanelSelected {
    background-color: $SURFACE_1;
    border-top: 1px solid $BORDER;
    padding: 16px;
}
QFrame#bottomPanelSelected QLabel {
    color: $FG;
    background-color: transparent;
}
)");
}

}  // namespace zm
