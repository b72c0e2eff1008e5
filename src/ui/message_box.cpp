#include "ui/message_box.h"

#include <QPointer>

namespace zm {

bool run_message_box(QMessageBox* box, const std::function<void(QMessageBox&)>& answered) {
    QPointer<QMessageBox> watched(box);
    box->exec();
    if (!watched) return false;
    if (answered) answered(*watched);
    delete watched.data();
    return true;
}

QMessageBox::StandardButton run_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button) {
    auto* box = new QMessageBox(icon, title, text, buttons, parent);
    box->setTextFormat(Qt::PlainText);
    if (default_button != QMessageBox::NoButton) box->setDefaultButton(default_button);
    QMessageBox::StandardButton chosen = QMessageBox::NoButton;
    run_message_box(box, [&chosen](QMessageBox& done) { chosen = QMessageBox::StandardButton(done.result()); });
    return chosen;
}

}  // namespace zm
