// The encoder on pixels made by the test: rows with and without padding, and shrinks that fail
// (with a reason, or by throwing as an allocation does).
#include "monitoring/screenshot_encoder.h"

#include <QImage>

#include <gtest/gtest.h>

#include <new>
#include <vector>

using namespace zm;

namespace {

QString shrink_failing(const GrabbedPixels&, unsigned char*, int, int) { return "out of memory"; }

QString shrink_throwing(const GrabbedPixels&, unsigned char*, int, int) { throw std::bad_alloc(); }

// 2000 x 1200: red on the left half, blue on the right; each row padded with green bytes.
std::vector<unsigned char> two_halves(int width, int height, int stride) {
    std::vector<unsigned char> rgb(size_t(stride) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < stride / 3; ++x) {
            unsigned char* p = &rgb[size_t(y) * stride + size_t(x) * 3];
            p[0] = x < width / 2 ? 255 : 0;
            p[1] = x < width ? 0 : 255;
            p[2] = x >= width / 2 && x < width ? 255 : 0;
        }
    return rgb;
}

TEST(ScreenshotEncoder, AShrinkThatFailsGivesThePictureAtItsOwnSize) {
    const int width = 2000, height = 1200;
    const struct {
        const char* name;
        int padding;  // pixels at the end of each row that are not part of the picture
        ShrinkFunction shrink;
        QSize size;
        QString error;
    } cases[] = {
        {"Lanczos", 0, lanczos_shrink, QSize(1800, 1080), ""},
        {"Lanczos, padded rows", 16, lanczos_shrink, QSize(1800, 1080), ""},
        {"fails", 0, shrink_failing, QSize(width, height), "cannot shrink the picture: out of memory"},
        {"throws", 16, shrink_throwing, QSize(width, height), "cannot shrink the picture: not enough memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int stride = (width + c.padding) * 3;
        const std::vector<unsigned char> rgb = two_halves(width, height, stride);
        const GrabbedPixels pixels{width, height, stride, rgb.data()};
        QString error;
        QByteArray jpeg;
        ASSERT_NO_THROW(jpeg = encode_screenshot(pixels, &error, c.shrink));
        EXPECT_EQ(error.toStdString(), c.error.toStdString());
        const QImage image = QImage::fromData(jpeg, "JPEG");
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), c.size);
        const QColor left = image.pixelColor(image.width() / 4, image.height() / 2);
        const QColor right = image.pixelColor(image.width() * 3 / 4, image.height() / 2);
        const QColor right_edge = image.pixelColor(image.width() - 1, image.height() / 2);
        EXPECT_GT(left.red(), 200);
        EXPECT_LT(left.blue(), 60);
        EXPECT_GT(right.blue(), 200);
        EXPECT_LT(right.red(), 60);
        EXPECT_LT(right_edge.green(), 60);  // no padding shows
    }
}

}  // namespace
