// Resampling and JPEG encoding of packed RGB pictures (libswscale, libjpeg-turbo), without Qt so
// that tools can measure this step alone.
#pragma once

#include <string>
#include <vector>

namespace zm {

// Rows of red, green, blue bytes, stride bytes apart.
struct RgbView {
    int width = 0;
    int height = 0;
    int stride = 0;
    const unsigned char* data = nullptr;
};

// Lanczos (a = 3) resampling of the picture to width x height into out (rows packed, width * 3
// bytes each). Empty on success, otherwise the reason; throws std::bad_alloc without memory.
std::string lanczos_resize_rgb(const RgbView& in, unsigned char* out, int width, int height);

// The picture as a baseline JPEG (4:2:0, no metadata) of the given quality. Empty on success,
// otherwise the reason.
std::string encode_rgb_jpeg(const RgbView& in, int quality, std::vector<unsigned char>* jpeg);

// "libswscale 6.7.100" and "libjpeg-turbo 2.1.5".
std::string scaling_library_version();
std::string jpeg_library_version();

}  // namespace zm
