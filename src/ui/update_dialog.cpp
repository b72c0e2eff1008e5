#include "ui/update_dialog.h"

#include "ui/theme.h"
#include "utils/gui_thread.h"
#include "utils/logger.h"
#include "version_config.h"

#include <QDesktopServices>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>
#include <stdexcept>

namespace zm {
namespace {

struct DialogText {
    const char* title;
    const char* colour;
    const char* line;
    const char* box_background;
    const char* box_border;
    const char* note;
    const char* right_button;
};

const DialogText FORCED{"Critical Update Required",
                        "#dc3545",
                        "A critical update is available for ZeltMoriva Tracker.",
                        "#fff3cd",
                        "#ffeaa7",
                        "This update contains important security fixes and new features.<br>"
                        "The application must be updated to continue.",
                        "Close App"};
const DialogText OPTIONAL{"Update Available",
                          "#17a2b8",
                          "A new version of ZeltMoriva Tracker is available.",
                          "#d1ecf1",
                          "#bee5eb",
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

// Shows the dialog on the current (GUI) thread and acts on the answer.
void answer_update_dialog(const QVariantMap& result, bool forced) {
    std::unique_ptr<QDialog> dialog(build_update_dialog(result, forced));
    if (dialog->exec() == QDialog::Accepted) {
        app_logger().info("User clicked download update");
        open_download_page(DOWNLOAD_URL);
    } else {
        app_logger().info(forced ? "User clicked close app" : "User clicked continue");
    }
}

// Opens the download page in the browser, or shows its address when none opens it.
}  // namespace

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

QDialog* build_update_dialog(const QVariantMap& result, bool forced) {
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

void show_update_prompt(const QVariantMap& result, bool forced) {
    if (on_gui_thread()) {
        answer_update_dialog(result, forced);
        return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) throw std::runtime_error("no application object to show the dialog");
    if (forced) {
        // The caller waits for the answer: the application closes after it.
        call_on_gui_thread<bool>([&] {
            answer_update_dialog(result, true);
            return true;
        });
        return;
    }
    // A worker never waits for a person: the GUI thread shows the offer and acts on the answer.
    post_to(app, [result] { answer_update_dialog(result, false); });
}

}  // namespace zm
