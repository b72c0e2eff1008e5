// The prompts of the lower layers as the windows show them: the certificate box and the
// permission popup.
#include "ui/prompts.h"

#include "utils/cert_handler.h"
#include "utils/console.h"
#include "utils/gui_thread.h"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <stdexcept>

namespace zm {
namespace {

const char* const PANEL_BUTTON_STYLE = R"(
QPushButton {
    background-color: #007AFF;
    color: white;
    font-weight: bold;
    border: none;
    padding: 8px 16px;
    border-radius: 6px;
}
QPushButton:hover {
    background-color: #0056CC;
}
QPushButton:pressed {
    background-color: #004499;
}
)";

const char* const CLOSE_BUTTON_STYLE = R"(
QPushButton {
    background-color: transparent;
    border: 1px solid #E8E8E8;
    border-radius: 6px;
    padding: 8px 16px;
}
)";

}  // namespace

void ensure_widget_application() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "zeltmoriva-tracker";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives as long as the process
}

void show_certificate_error_box() {
    try {
        QMessageBox::critical(nullptr, "Initialization Error", cert_error_msg());
    } catch (const std::exception& e) {
        print_line(QString("CertHandler: Error displaying modal: %1").arg(e.what()));
    }
}

bool show_permission_popup(const QString& title, const QString& message, const PanelOpener& open_panel) {
    try {
        ensure_widget_application();
        if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
            throw std::runtime_error("the application has no widgets");
        if (!on_gui_thread()) throw std::runtime_error("not called on the GUI thread");

        QDialog dialog;
        dialog.setObjectName("permission_popup");
        dialog.setWindowTitle(title);
        dialog.setModal(true);
        dialog.setFixedSize(500, 300);
        auto* layout = new QVBoxLayout(&dialog);
        auto* label = new QLabel(message, &dialog);
        label->setObjectName("permission_popup_message");
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);

        auto* row = new QHBoxLayout();
        auto panel_button = [&open_panel, &dialog, row](const QString& text, const QString& address,
                                                        const QString& what) {
            auto* button = new QPushButton(text, &dialog);
            button->setStyleSheet(PANEL_BUTTON_STYLE);
            button->setFixedWidth(120);
            QObject::connect(button, &QPushButton::clicked, &dialog, [&open_panel, address, what] {
                if (open_panel) open_panel(address, what);
            });
            row->addWidget(button);
            return button;
        };
        panel_button(QString::fromUtf8("🔧 Accessibility"), ACCESSIBILITY_PANEL_URL, "Accessibility")
            ->setObjectName("accessibility_button");
        panel_button(QString::fromUtf8("📸 Screen Recording"), SCREEN_RECORDING_PANEL_URL, "Screen Recording")
            ->setObjectName("screen_recording_button");
        auto* close = new QPushButton("Close", &dialog);
        close->setObjectName("close_button");
        close->setStyleSheet(CLOSE_BUTTON_STYLE);
        close->setFixedWidth(120);
        close->setAutoDefault(false);
        close->setDefault(false);
        QObject::connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
        row->addWidget(close);
        layout->addLayout(row);

        dialog.exec();
        return true;
    } catch (const std::exception& e) {
        print_line(QString::fromUtf8("❌ Could not show permission popup: %1").arg(e.what()));
        print_line(title);
        print_line(message);
        return false;
    }
}

}  // namespace zm
