// The encoder on pixels made by the test: rows with and without padding, and shrinks that fail
// (with a reason, or by throwing as an allocation does).
#include "monitoring/rgb_codec.h"
#include "monitoring/screenshot_encoder.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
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

// Whether a shared library whose file name contains `name` is mapped into this process.
bool mapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find(name) != std::string::npos) return true;
    return false;
}

// 0 when the scaler was not mapped before the first shrink, the shrink worked, and it is mapped after.
int first_shrink_loads_the_scaler() {
    const bool before = mapped("libswscale") || mapped("libavutil");
    const int width = 2000, height = 1200;
    const std::vector<unsigned char> rgb = two_halves(width, height, width * 3);
    QString error;
    const QByteArray jpeg = encode_screenshot(GrabbedPixels{width, height, width * 3, rgb.data()}, &error);
    const bool shrunk = QImage::fromData(jpeg, "JPEG").size() == QSize(1800, 1080) && error.isEmpty();
    return !before && shrunk && mapped("libswscale") && mapped("libavutil") ? 0 : 1;
}

TEST(ScreenshotEncoder, TheScalerIsLoadedWithTheFirstPictureToShrink) {
    // In a process of its own, where nothing has shrunk a picture yet.
    EXPECT_EXIT(std::exit(first_shrink_loads_the_scaler()), testing::ExitedWithCode(0), "");
}

TEST(ScreenshotEncoder, AScalerThatCannotBeLoadedGivesThePictureAtItsOwnSize) {
    const struct {
        const char* file;
        std::string error;  // how the reason begins
    } cases[] = {
        {"libzm-no-such-scaler.so.0", "cannot shrink the picture: cannot load libzm-no-such-scaler.so.0: "},
        {"libturbojpeg.so.0", "cannot shrink the picture: cannot load libturbojpeg.so.0: it has no sws_getContext"},
    };
    const int width = 2000, height = 1200;
    const std::vector<unsigned char> rgb = two_halves(width, height, width * 3);
    const GrabbedPixels pixels{width, height, width * 3, rgb.data()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        use_scaling_library(c.file);
        QString error;
        QByteArray jpeg;
        EXPECT_NO_THROW(jpeg = encode_screenshot(pixels, &error));
        EXPECT_EQ(error.toStdString().substr(0, c.error.size()), c.error);
        EXPECT_EQ(QImage::fromData(jpeg, "JPEG").size(), QSize(width, height));
        EXPECT_EQ(scaling_library_version().rfind("libswscale: cannot load " + std::string(c.file), 0), 0u);
    }
    // Back to the real one, which loads now.
    use_scaling_library(DEFAULT_SCALING_LIBRARY);
    QString error;
    EXPECT_EQ(QImage::fromData(encode_screenshot(pixels, &error), "JPEG").size(), QSize(1800, 1080));
    EXPECT_EQ(error.toStdString(), "");
    EXPECT_EQ(scaling_library_version().rfind("libswscale ", 0), 0u);
}

}  // namespace
