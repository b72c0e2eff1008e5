// Answers modal dialogs the way a user would: a timer waits for the next modal widget and acts
// on it (clicks a button, presses Escape, reads its text).
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace zmtest {

// Calls act(widget) on every new modal widget while the returned object lives.
class ModalAnswerer {
public:
    explicit ModalAnswerer(std::function<void(QWidget*)> act) : _act(std::move(act)) {
        _timer.setInterval(20);
        QObject::connect(&_timer, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal == _last) return;
            _last = modal;
            ++_seen;
            _act(modal);
        });
        _timer.start();
    }
    int seen() const { return _seen; }

private:
    std::function<void(QWidget*)> _act;
    QTimer _timer;
    QPointer<QWidget> _last;
    int _seen = 0;
};

inline void click_button(QWidget* dialog, const QString& text) {
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>())
        if (button->text() == text) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
}

inline void press_escape(QWidget* dialog) { QTest::keyClick(dialog, Qt::Key_Escape); }

// All text a dialog shows: its message-box text or its labels.
inline QString dialog_text(QWidget* dialog) {
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) return box->text();
    QString text;
    for (QLabel* label : dialog->findChildren<QLabel*>()) text += label->text();
    return text;
}

}  // namespace zmtest
