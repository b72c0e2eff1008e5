#include "ui/brand_lockup.h"

#include "ui/theme.h"
#include "utils/paths.h"
#include "version_config.h"

#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

namespace zm {

BrandLockup::BrandLockup(int image_size, int wordmark_size, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->setAlignment(Qt::AlignCenter);

    const QPixmap logo(resource_path("logo.png"));
    if (!logo.isNull()) {
        _image_label = new QLabel(this);
        _image_label->setPixmap(logo.scaled(image_size, image_size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        _image_label->setAlignment(Qt::AlignCenter);
        layout->addWidget(_image_label, 0, Qt::AlignCenter);
    }

    _wordmark_label = new QLabel(QString("%1<i>%2</i>").arg(BRAND_PREFIX, BRAND_SUFFIX), this);
    _wordmark_label->setTextFormat(Qt::RichText);
    _wordmark_label->setAlignment(Qt::AlignCenter);
    _wordmark_label->setFont(QFont(FONT_UI, wordmark_size, QFont::Bold));
    _wordmark_label->setStyleSheet(qss("color: $FG;"));
    layout->addWidget(_wordmark_label, 0, Qt::AlignCenter);
}

}  // namespace zm
