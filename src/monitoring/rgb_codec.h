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

// The file of the scaler library, loaded (dlopen) when the first picture is resized: the one the
// program was built against ("libswscale.so.6").
extern const char* const DEFAULT_SCALING_LIBRARY;

// Lanczos (a = 3) resampling of the picture to width x height into out (rows packed, width * 3
// bytes each). Empty on success, otherwise the reason ("cannot load libswscale.so.6: ..." when
// the scaler library cannot be loaded); throws std::bad_alloc without memory.
std::string lanczos_resize_rgb(const RgbView& in, unsigned char* out, int width, int height);

// The picture as a baseline JPEG (4:2:0, no metadata) of the given quality. Empty on success,
// otherwise the reason.
std::string encode_rgb_jpeg(const RgbView& in, int quality, std::vector<unsigned char>* jpeg);

// Loads the scaler from this file from now on (a name the dynamic linker searches for, or a path);
// one already loaded stays mapped.
void use_scaling_library(const std::string& file);

// "libswscale 6.7.100" (loading the scaler; "libswscale: cannot load ..." when it cannot be) and
// "libjpeg-turbo 2.1.5".
std::string scaling_library_version();
std::string jpeg_library_version();

}  // namespace zm
