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

namespace {

// The same pixels as 32-bit blue, green, red, unused (the unused byte set, as some servers do).
std::vector<unsigned char> as_bgrx(const std::vector<unsigned char>& rgb, int width, int height, int rgb_stride) {
    std::vector<unsigned char> bgrx(size_t(width) * 4 * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned char* in = &rgb[size_t(y) * rgb_stride + size_t(x) * 3];
            unsigned char* out = &bgrx[(size_t(y) * width + x) * 4];
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = 0xff;
        }
    return bgrx;
}

TEST(LanczosShrinker, StripsOfEitherPixelOrderGiveExactlyTheWholePicturesResult) {
    const int width = 2000, height = 1200, out_width = 1800, out_height = 1080;
    // A picture with detail everywhere, so that any row fed twice, skipped or misplaced shows.
    std::vector<unsigned char> rgb(size_t(width) * 3 * height);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
    const std::vector<unsigned char> bgrx = as_bgrx(rgb, width, height, width * 3);
    std::vector<unsigned char> whole(size_t(out_width) * 3 * out_height);
    ASSERT_EQ(lanczos_resize_rgb({width, height, width * 3, rgb.data()}, whole.data(), out_width, out_height), "");

    for (const std::vector<int>& strips : std::vector<std::vector<int>>{{1200}, {136, 136, 136, 792}, {1, 7, 1192}}) {
        for (const PixelOrder order : {PixelOrder::Rgb, PixelOrder::Bgrx}) {
            SCOPED_TRACE(strips.size());
            const int bytes = order == PixelOrder::Rgb ? 3 : 4;
            const unsigned char* data = order == PixelOrder::Rgb ? rgb.data() : bgrx.data();
            LanczosShrinker shrinker(width, height, out_width, out_height);
            int top = 0;
            for (int rows : strips) {
                ASSERT_EQ(shrinker.feed({width, rows, width * bytes, data + size_t(top) * width * bytes, order}), "");
                top += rows;
            }
            std::vector<unsigned char> shrunk(whole.size());
            ASSERT_EQ(shrinker.finish(shrunk.data()), "");
            EXPECT_TRUE(shrunk == whole) << (order == PixelOrder::Rgb ? "RGB" : "BGRX");
        }
    }
}

TEST(LanczosShrinker, RowsThatDoNotMakeThePictureAreRefusedWithTheReason) {
    std::vector<unsigned char> rgb(size_t(400) * 4 * 300, 0x80);
    std::vector<unsigned char> out(size_t(200) * 3 * 150);
    const RgbView rows{400, 100, 400 * 3, rgb.data()};
    const struct {
        const char* name;
        std::vector<RgbView> feeds;
        std::string reason;  // of the last feed, or of finish when every feed was taken
    } cases[] = {
        {"too few rows", {rows, rows}, "the picture was not fed whole"},
        {"too many rows", {rows, rows, rows, rows}, "more rows than the picture has"},
        {"another width", {rows, {399, 100, 400 * 3, rgb.data()}}, "no picture to resize"},
        {"another pixel order",
         {rows, {400, 100, 400 * 4, rgb.data(), PixelOrder::Bgrx}},
         "the pixel order changed within the picture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LanczosShrinker shrinker(400, 300, 200, 150);
        std::string reason;
        for (const RgbView& feed : c.feeds) reason = shrinker.feed(feed);
        if (reason.empty()) reason = shrinker.finish(out.data());
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(shrinker.finish(out.data()), c.reason);  // and it stays refused
    }
}

}  // namespace
