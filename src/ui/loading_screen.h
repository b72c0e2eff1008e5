// The window shown instead of the login form while remembered credentials are tried: the brand,
// "Signing you in...", three static dots and a status line.
#pragma once

#include <QWidget>

class QLabel;

namespace zm {

class LoadingScreen : public QWidget {
    Q_OBJECT
public:
    explicit LoadingScreen(QWidget* parent = nullptr);

    // Replaces the status line (a text of our own, shown as plain text).
    void update_status(const QString& text);

private:
    // Object names "statusLabel" and "spinnerLabel".
    QLabel* _status_label = nullptr;
    QLabel* _spinner_label = nullptr;
};

}  // namespace zm
