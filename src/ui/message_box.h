// Message boxes that may lose their parent while they run. A box runs a nested event loop, and a
// queued call handled there (a log-out after a sync error, say) can release the window under
// it, children and all. So a box lives on the heap, is watched while it runs, and is read and
// released only if it is still there.
#pragma once

#include <QMessageBox>

#include <functional>

namespace zm {

// Runs `box` (made with new) modally and releases it. `answered` sees the box after the user
// answered and before it is released; it is not called when the box went away with its parent,
// and then the result is false.
bool run_message_box(QMessageBox* box, const std::function<void(QMessageBox&)>& answered = {});

// A box whose text is shown as plain text, never read as markup. Answers the standard button
// chosen, NoButton when the box went away with its parent.
QMessageBox::StandardButton run_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                    QMessageBox::StandardButton default_button = QMessageBox::NoButton);

}  // namespace zm
