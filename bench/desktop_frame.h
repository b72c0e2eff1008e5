// A deterministic desktop-like picture (gradients, flat panels and fine "text" detail) as packed
// RGB, the same every run: the frame the encoder benchmarks work on.
#pragma once

#include <cstddef>
#include <vector>

namespace zm_bench {

inline std::vector<unsigned char> desktop_frame(int width, int height) {
    std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
    unsigned seed = 12345;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char r, g, b;
            if (y < height / 36 || (x > width * 5 / 8 && y > height * 25 / 36)) {  // flat panels
                r = 40;
                g = 44;
                b = 52;
            } else if ((x / 8 + y / 16) % 9 == 0 && (y % 16) < 12) {  // "text": fine dark detail
                seed = seed * 1103515245 + 12345;
                r = g = b = (seed >> 16) % 2 ? 20 : 230;
            } else {  // gradients
                r = static_cast<unsigned char>(x * 255 / width);
                g = static_cast<unsigned char>(y * 255 / height);
                b = static_cast<unsigned char>(((x + y) / 4) & 0xff);
            }
            unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = r;
            p[1] = g;
            p[2] = b;
        }
    }
    return rgb;
}

}  // namespace zm_bench
