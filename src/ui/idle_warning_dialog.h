// The notice shown while a task is tracked and the user has been idle. It only informs: no
// buttons of its own, no timer; the tracking engine's escalation goes on without it.
#pragma once

#include <QDialog>
#include <QVariantMap>

class QCloseEvent;

namespace zm {

struct IdleWarningDialogTestAccess;

class IdleWarningDialog : public QDialog {
    Q_OBJECT
public:
    // Builds the dialog at once, placement included. A parent is used for placement only: the
    // dialog stays a top-level window.
    IdleWarningDialog(int idle_duration, const QVariantMap& task_data, int force_stop_timeout = 300,
                      QWidget* parent = nullptr);

    // "You have been idle for {minutes} minute{plural} while tracking."
    static QString message_text(int idle_duration);
    // Clears a minimised state, sets the dialog, stay-on-top and close-button flags and makes
    // the dialog the active window; call before exec().
    void bring_to_front();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build();
    void _center();

    // Kept as given; only the idle time is shown.
    int _idle_duration;
    QVariantMap _task_data;
    int _force_stop_timeout;

    friend struct IdleWarningDialogTestAccess;  // tests reach the kept values through it
};

}  // namespace zm
