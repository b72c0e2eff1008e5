// The encoder on pixels made by the test, with shrinks that fail: at once, or only while the
// shrunk picture is computed (libvips computes lazily, during the JPEG save).
#include "monitoring/screenshot_encoder.h"

#include <QImage>

#include <gtest/gtest.h>

#include <vector>

#pragma push_macro("signals")
#undef signals
#include <vips/vips.h>
#pragma pop_macro("signals")

using namespace zm;

namespace {

int fail_to_compute(VipsRegion*, void*, void*, void*, gboolean*) {
    vips_error("test", "%s", "out of memory");
    return -1;
}

int shrink_failing_at_once(VipsImage*, VipsImage**, int, int) {
    vips_error("test", "%s", "out of memory");
    return -1;
}

// Hands back a picture of the asked size whose every pixel fails to compute.
int shrink_failing_while_computed(VipsImage* in, VipsImage** out, int width, int height) {
    VipsImage* image = vips_image_new();
    if (vips_image_pipelinev(image, VIPS_DEMAND_STYLE_ANY, in, nullptr) ||
        vips_image_generate(image, nullptr, fail_to_compute, nullptr, nullptr, nullptr)) {
        g_object_unref(image);
        return -1;
    }
    image->Xsize = width;
    image->Ysize = height;
    *out = image;
    return 0;
}

TEST(ScreenshotEncoder, AShrinkThatFailsGivesThePictureAtItsOwnSize) {
    // 2000 x 1200: red on the left half, blue on the right.
    const int width = 2000, height = 1200;
    std::vector<unsigned char> rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &rgb[(size_t(y) * width + x) * 3];
            p[0] = x < width / 2 ? 255 : 0;
            p[2] = x < width / 2 ? 0 : 255;
        }
    const GrabbedPixels pixels{width, height, width * 3, rgb.data()};

    const struct {
        const char* name;
        ShrinkFunction shrink;
        QSize size;
        QString error;
    } cases[] = {
        {"Lanczos", lanczos_shrink, QSize(1800, 1080), ""},
        {"fails at once", shrink_failing_at_once, QSize(width, height),
         "cannot shrink the picture: test: out of memory"},
        {"fails while computed", shrink_failing_while_computed, QSize(width, height),
         "cannot shrink the picture: test: out of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        QByteArray jpeg;
        ASSERT_NO_THROW(jpeg = encode_screenshot(pixels, &error, c.shrink));
        EXPECT_EQ(error.toStdString(), c.error.toStdString());
        const QImage image = QImage::fromData(jpeg, "JPEG");
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), c.size);
        const QColor left = image.pixelColor(image.width() / 4, image.height() / 2);
        const QColor right = image.pixelColor(image.width() * 3 / 4, image.height() / 2);
        EXPECT_GT(left.red(), 200);
        EXPECT_LT(left.blue(), 60);
        EXPECT_GT(right.blue(), 200);
        EXPECT_LT(right.red(), 60);
    }
}

}  // namespace
