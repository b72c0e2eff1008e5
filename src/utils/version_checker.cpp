#include "utils/version_checker.h"

#include "ui/theme.h"
#include "utils/console.h"
#include "utils/gui_thread.h"
#include "utils/logger.h"
#include "version_config.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zm {
namespace {

std::atomic<bool> g_optional_update_shown{false};

QString header(const ResponseHeaders& headers, const QString& name, const QString& fallback = QString()) {
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value();
    return fallback;
}

QVariantMap version_result(const QString& action, const QString& current, const QVariant& server, bool force) {
    return {{"action", action}, {"current_version", current}, {"server_version", server}, {"force_update", force}};
}

struct DialogText {
    const char* title;
    const char* colour;
    const char* line;
    const char* box_background;
    const char* box_border;
    const char* note;
    const char* right_button;
};

const DialogText FORCED{"Critical Update Required", "#dc3545",
                        "A critical update is available for ZeltMoriva Tracker.", "#fff3cd", "#ffeaa7",
                        "This update contains important security fixes and new features.<br>"
                        "The application must be updated to continue.",
                        "Close App"};
const DialogText OPTIONAL{"Update Available", "#17a2b8", "A new version of ZeltMoriva Tracker is available.",
                          "#d1ecf1", "#bee5eb",
                          "This update includes new features and improvements.<br>"
                          "You can continue using the current version or download the update now.",
                          "Continue"};

const char BUTTON_STYLE[] = R"(QPushButton {
    background-color: %1;
    color: white;
    border: none;
    padding: 10px 20px;
    border-radius: 4px;
    font-weight: bold;
    font-size: 14px;
    min-width: 120px;
}
QPushButton:hover, QPushButton:pressed {
    background-color: %2;
})";

// Opens the download page in the browser, or shows its address when none opens it.
void open_download_page(const QString& url) {
    app_logger().info("Opening download page: " + url);
    call_on_gui_thread<bool>([url] {
        if (QDesktopServices::openUrl(QUrl(url))) return true;
        app_logger().error("Error opening download page: no web browser could open " + url);
        QMessageBox::information(nullptr, "Download Page",
                                 "Please visit the following URL to download the update:\n\n" + url);
        return false;
    });
}

}  // namespace

VersionChecker::VersionChecker() : _current_version(FULL_VERSION), _download_url(DOWNLOAD_URL) {
    app_logger().info("Version checker initialized with version: " + _current_version);
}

QVariantMap VersionChecker::check_version(const ResponseHeaders& headers) const {
    try {
        const QString server = header(headers, "X-App-Version");
        const QString force_text = header(headers, "X-Force-Update", "false");
        if (server.isEmpty()) {
            app_logger().debug("No version header found in response");
            return version_result("none", _current_version, QVariant(), false);
        }
        const bool force = force_text.toLower() == "true";
        app_logger().info(QString("Version check: Current=%1, Server=%2, Force=%3")
                              .arg(_current_version, server, force ? "True" : "False"));
        if (server == _current_version) {
            app_logger().debug("Versions match - no update needed");
            return version_result("none", _current_version, server, force);
        }
        app_logger().info(QString("Version mismatch detected: %1 vs %2").arg(_current_version, server));
        return version_result(force ? "force_update" : "optional_update", _current_version, server, force);
    } catch (const std::exception& e) {
        app_logger().error(QString("Error checking version: %1").arg(e.what()));
        QVariantMap result = version_result("none", _current_version, QVariant(), false);
        result["error"] = QString(e.what());
        return result;
    }
}

bool VersionChecker::show_update_dialog(const QVariantMap& result) {
    try {
        const QString action = result.value("action", "none").toString();
        print_line("Version checker: Action: " + action);
        if (action == "force_update") return _show_force_update_dialog(result);
        if (action == "optional_update") return _show_optional_update_dialog(result);
        return true;
    } catch (const std::exception& e) {
        app_logger().error(QString("Error showing update dialog: %1").arg(e.what()));
        return true;
    }
}

QDialog* VersionChecker::build_update_dialog(const QVariantMap& result, bool forced) {
    const DialogText& text = forced ? FORCED : OPTIONAL;
    const QVariant server = result.value("server_version");
    const QString server_text = server.isNull() || server.toString().isEmpty() ? "Unknown" : server.toString();

    auto* dialog = new QDialog(nullptr);
    dialog->setWindowTitle(text.title);
    dialog->setModal(true);
    dialog->setFixedSize(500, 300);
    dialog->setStyleSheet(qss(R"(QDialog {
    background-color: $SURFACE_2;
    border-radius: 8px;
}
QLabel {
    color: $FG;
    font-size: 14px;
    padding: 10px;
})"));

    auto* layout = new QVBoxLayout(dialog);
    auto* label = new QLabel(dialog);
    label->setObjectName("updateMessage");
    label->setWordWrap(true);
    label->setTextFormat(Qt::RichText);
    label->setAlignment(Qt::AlignCenter);
    label->setText(QString(R"(<div style="text-align: center; padding: 20px;">
<h3 style="color: %1; margin-bottom: 15px;">%2</h3>
<p style="font-size: 16px; margin-bottom: 20px;">%3</p>
<div style="background-color: %4; border: 1px solid %5; border-radius: 6px; padding: 15px; margin: 15px 0;">
<p style="margin: 0 0 5px 0;"><b>Current Version:</b> %6</p>
<p style="margin: 0;"><b>Available Version:</b> %7</p>
</div>
<p style="color: #6c757d; font-size: 14px; margin-top: 20px;">%8</p>
</div>)")
                       .arg(text.colour, text.title, text.line, text.box_background, text.box_border,
                            result.value("current_version").toString().toHtmlEscaped(), server_text.toHtmlEscaped(),
                            text.note));
    layout->addWidget(label);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch();
    auto* download = new QPushButton("Download Update", dialog);
    download->setObjectName("downloadBtn");
    download->setStyleSheet(QString(BUTTON_STYLE).arg(SUCCESS, SUCCESS_HOVER));
    auto* other = new QPushButton(text.right_button, dialog);
    other->setObjectName(forced ? "closeAppBtn" : "continueBtn");
    other->setStyleSheet(QString(BUTTON_STYLE).arg(FG_MUTED, NEUTRAL_HOVER));
    buttons->addWidget(download);
    buttons->addWidget(other);
    buttons->addStretch();
    layout->addLayout(buttons);

    QObject::connect(download, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(other, &QPushButton::clicked, dialog, &QDialog::reject);
    download->setDefault(true);
    return dialog;
}

void VersionChecker::_answer_update_dialog(const QVariantMap& result, bool forced, const char* rejected_log) {
    const bool accepted = call_on_gui_thread<bool>([&] {
        std::unique_ptr<QDialog> dialog(build_update_dialog(result, forced));
        return dialog->exec() == QDialog::Accepted;
    });
    if (accepted) {
        app_logger().info("User clicked download update");
        _open_download_page();
    } else {
        app_logger().info(rejected_log);
    }
}

bool VersionChecker::_show_force_update_dialog(const QVariantMap& result) {
    try {
        _answer_update_dialog(result, true, "User clicked close app");
        // Ask the application to quit (queued to its thread); the caller ends the process.
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, "quit", Qt::QueuedConnection);
        return false;
    } catch (const std::exception& e) {
        app_logger().error(QString("Error showing force update dialog: %1").arg(e.what()));
        return false;
    }
}

bool VersionChecker::_show_optional_update_dialog(const QVariantMap& result) {
    // The test and the setting are one step: two threads never both show the dialog.
    if (g_optional_update_shown.exchange(true)) {
        app_logger().info("Optional update dialog already shown - skipping");
        return true;
    }
    app_logger().info("Setting optional update dialog as shown");
    try {
        if (!on_gui_thread()) {
            // A worker never waits for a person: the GUI thread shows the offer and acts on the
            // answer, while the worker goes on at once.
            QCoreApplication* app = QCoreApplication::instance();
            if (!app) throw std::runtime_error("no application object to show the dialog");
            const QString url = _download_url;
            post_to(app, [result, url] {
                std::unique_ptr<QDialog> dialog(build_update_dialog(result, false));
                if (dialog->exec() == QDialog::Accepted) {
                    app_logger().info("User clicked download update");
                    open_download_page(url);
                } else {
                    app_logger().info("User clicked continue");
                }
            });
            return true;
        }
        _answer_update_dialog(result, false, "User clicked continue");
        return true;
    } catch (const std::exception& e) {
        app_logger().error(QString("Error showing optional update dialog: %1").arg(e.what()));
        return true;
    }
}

void VersionChecker::_open_download_page() { open_download_page(_download_url); }

bool VersionChecker::optional_update_shown() { return g_optional_update_shown.load(); }
void VersionChecker::reset_optional_update_shown_for_tests() { g_optional_update_shown = false; }

void end_process_for_update() {
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace zm
