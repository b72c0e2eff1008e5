#include "ui/loading_screen.h"

#include "ui/brand_lockup.h"
#include "ui/theme.h"

#include <QFont>
#include <QLabel>
#include <QVBoxLayout>

namespace zm {
namespace {

QLabel* centred_label(const QString& text, int point_size, const char* style, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(QFont(FONT_UI, point_size));
    label->setStyleSheet(qss(style));
    return label;
}

}  // namespace

LoadingScreen::LoadingScreen(QWidget* parent) : QWidget(parent) {
    setFixedSize(400, 600);
    setStyleSheet(qss("QWidget { background-color: $SURFACE_2; color: $FG; }"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 80, 40, 40);
    layout->setSpacing(20);
    layout->addWidget(new BrandLockup(64, 24, this));
    layout->addWidget(centred_label("Signing you in...", 16, "color: $FG_MUTED; margin-bottom: 40px;", this));
    _spinner_label =
        centred_label(QString::fromUtf8("\u2022 \u2022 \u2022"), 24, "color: $ACCENT; margin-bottom: 40px;", this);
    _spinner_label->setObjectName("spinnerLabel");
    layout->addWidget(_spinner_label);
    _status_label = centred_label("Checking stored credentials...", 12, "color: $FG_SUBTLE;", this);
    _status_label->setObjectName("statusLabel");
    layout->addWidget(_status_label);
    layout->addStretch();
}

void LoadingScreen::update_status(const QString& text) { _status_label->setText(text); }

}  // namespace zm
