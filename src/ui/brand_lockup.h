// The brand mark: "logo.png" above the wordmark (an upright "Zelt" and an italic "Moriva"),
// centred. Without the image file the wordmark shows alone.
#pragma once

#include <QWidget>

class QLabel;

namespace zm {

class BrandLockup : public QWidget {
    Q_OBJECT
public:
    // image_size: the square (pixels) the image is scaled into; wordmark_size: points.
    explicit BrandLockup(int image_size = 56, int wordmark_size = 24, QWidget* parent = nullptr);

    // Null when "logo.png" could not be loaded.
    QLabel* image_label() const { return _image_label; }
    QLabel* wordmark_label() const { return _wordmark_label; }

private:
    QLabel* _image_label = nullptr;
    QLabel* _wordmark_label = nullptr;
};

}  // namespace zm
