// Tests reach the sign-in form's widgets and the loading screen's labels by their object names.
#pragma once

#include "support/widget_child.h"
#include "ui/loading_screen.h"
#include "ui/login_window.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace zmtest {

inline QLineEdit* email_input(const zm::LoginWindow& w) { return child<QLineEdit>(w, "emailInput"); }
inline QLineEdit* password_input(const zm::LoginWindow& w) { return child<QLineEdit>(w, "passwordInput"); }
inline QCheckBox* remember_me_checkbox(const zm::LoginWindow& w) { return child<QCheckBox>(w, "rememberMe"); }
inline QPushButton* login_btn(const zm::LoginWindow& w) { return child<QPushButton>(w, "loginBtn"); }

inline QLabel* status_label(const zm::LoadingScreen& screen) { return child<QLabel>(screen, "statusLabel"); }
inline QLabel* spinner_label(const zm::LoadingScreen& screen) { return child<QLabel>(screen, "spinnerLabel"); }

}  // namespace zmtest
