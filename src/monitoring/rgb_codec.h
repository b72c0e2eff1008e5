// Resampling and JPEG encoding of packed RGB pictures (libswscale, libjpeg-turbo), without Qt so
// that tools can measure this step alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zm {

// The bytes of one pixel: red, green, blue; or blue, green, red and one unused (X11's 32 bits).
enum class PixelOrder { Rgb, Bgrx };

// Rows of pixels, stride bytes apart.
struct RgbView {
    int width = 0;
    int height = 0;
    int stride = 0;
    const unsigned char* data = nullptr;
    PixelOrder order = PixelOrder::Rgb;
};

// Lanczos (a = 3) resampling of the picture to width x height into out (rows packed, width * 3
// bytes each). Empty on success, otherwise the reason; throws std::bad_alloc without memory.
std::string lanczos_resize_rgb(const RgbView& in, unsigned char* out, int width, int height);

// The same resampling fed a strip of rows at a time, top to bottom, so that a picture can be
// shrunk as it arrives without ever being held whole. Every strip has the picture's width and the
// first strip's pixel order. Each call answers empty on success, otherwise the reason (and every
// later call fails the same way); throws std::bad_alloc without memory.
class LanczosShrinker {
public:
    LanczosShrinker(int in_width, int in_height, int width, int height);
    ~LanczosShrinker();
    LanczosShrinker(const LanczosShrinker&) = delete;
    LanczosShrinker& operator=(const LanczosShrinker&) = delete;

    // The next rows of the picture.
    std::string feed(const RgbView& rows);
    // Once every row is fed: the shrunk picture into out, rows packed (width * 3 bytes each).
    std::string finish(unsigned char* out);

private:
    struct State;
    std::unique_ptr<State> _state;
};

// The picture as a baseline JPEG (4:2:0, no metadata) of the given quality. Empty on success,
// otherwise the reason.
std::string encode_rgb_jpeg(const RgbView& in, int quality, std::vector<unsigned char>* jpeg);

// "libswscale 6.7.100" and "libjpeg-turbo 2.1.5".
std::string scaling_library_version();
std::string jpeg_library_version();

}  // namespace zm
