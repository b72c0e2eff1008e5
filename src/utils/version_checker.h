// Compares the service's version headers with ours and shows the update dialogs: a forced
// update closes the application, an optional one is offered at most once per run.
#pragma once

#include <QMap>
#include <QString>
#include <QVariantMap>

class QDialog;

namespace zm {

// Reply headers; names are matched without regard to letter case.
using ResponseHeaders = QMap<QString, QString>;

class VersionChecker {
public:
    VersionChecker();

    const QString& current_version() const { return _current_version; }
    const QString& download_url() const { return _download_url; }

    QVariantMap check_version(const ResponseHeaders& headers) const;
    // True: the application may go on; false: it must close (callers end with status 0).
    // Safe to call from any thread: the dialog is shown by the GUI thread.
    bool show_update_dialog(const QVariantMap& result);
    bool _show_force_update_dialog(const QVariantMap& result);
    bool _show_optional_update_dialog(const QVariantMap& result);
    void _open_download_page();

    // The dialog of either kind, built but not shown (the tests look at it).
    static QDialog* build_update_dialog(const QVariantMap& result, bool forced);

    // Whether the optional dialog has been shown in this process.
    static bool optional_update_shown();
    static void reset_optional_update_shown_for_tests();

private:
    // Shows the dialog on the GUI thread and acts on the answer (download page, or the log line).
    void _answer_update_dialog(const QVariantMap& result, bool forced, const char* rejected_log);

    QString _current_version;
    QString _download_url;
};

// Ends the process with status 0 after a forced update (flushing what was written).
[[noreturn]] void end_process_for_update();

}  // namespace zm
