// One variant of the screenshot's resize + JPEG step in a process of its own, so that its
// memory and the shared libraries it maps are its own: built once with libvips (the way the
// encoder used to work) and once with libswscale + libjpeg-turbo (the encoder's code itself).
//   encoder_variant_<name> <folder> <width> <height> <target width> <target height> <runs>
// Resizes and encodes the desktop frame <runs> times and prints one line of key=value figures:
// the median wall and processor time of a run, the JPEG's size, the process's resident memory
// now and at its peak, and the number of shared libraries mapped. Leaves the resized picture
// (packed RGB, before JPEG) as <folder>/resized.rgb and the JPEG as <folder>/picture.jpg.
#include "desktop_frame.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#ifdef ZM_VARIANT_VIPS
#include <vips/vips.h>
#else
#include "monitoring/rgb_codec.h"
#endif

namespace {

double cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

int mapped_libraries() {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> libraries;
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        if (path.find(".so") != std::string::npos) libraries.insert(path);
    }
    return static_cast<int>(libraries.size());
}

void write_file(const std::string& path, const unsigned char* data, size_t size) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

struct Result {
    std::vector<unsigned char> resized;
    std::vector<unsigned char> jpeg;
};

#ifdef ZM_VARIANT_VIPS
const char* const VARIANT = "libvips";

// The step as the encoder did it with libvips: Lanczos3 with separate scales, JPEG Q75 with
// optimised Huffman tables and no metadata.
bool run(const std::vector<unsigned char>& rgb, int width, int height, int target_width, int target_height,
         Result* result, bool keep_resized) {
    VipsImage* in = vips_image_new_from_memory(rgb.data(), rgb.size(), width, height, 3, VIPS_FORMAT_UCHAR);
    VipsImage* picture = nullptr;
    VipsImage* resized = nullptr;
    bool ok = in && !vips_copy(in, &picture, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr) &&
              !vips_resize(picture, &resized, double(target_width) / width, "vscale", double(target_height) / height,
                           "kernel", VIPS_KERNEL_LANCZOS3, nullptr);
    void* buffer = nullptr;
    size_t length = 0;
    ok = ok &&
         !vips_jpegsave_buffer(resized, &buffer, &length, "Q", 75, "optimize_coding", TRUE, "strip", TRUE, nullptr);
    if (ok) {
        result->jpeg.assign(static_cast<unsigned char*>(buffer), static_cast<unsigned char*>(buffer) + length);
        g_free(buffer);
    }
    if (ok && keep_resized) {
        size_t size = 0;
        void* memory = vips_image_write_to_memory(resized, &size);
        ok = memory != nullptr;
        if (ok) result->resized.assign(static_cast<unsigned char*>(memory), static_cast<unsigned char*>(memory) + size);
        g_free(memory);
    }
    for (VipsImage* image : {resized, picture, in})
        if (image) g_object_unref(image);
    return ok;
}
#else
const char* const VARIANT = "libswscale+libjpeg-turbo";

bool run(const std::vector<unsigned char>& rgb, int width, int height, int target_width, int target_height,
         Result* result, bool) {
    result->resized.resize(static_cast<size_t>(target_width) * target_height * 3);
    if (!zm::lanczos_resize_rgb({width, height, width * 3, rgb.data()}, result->resized.data(), target_width,
                                target_height)
             .empty())
        return false;
    return zm::encode_rgb_jpeg({target_width, target_height, target_width * 3, result->resized.data()}, 75,
                               &result->jpeg)
        .empty();
}
#endif

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s <folder> <width> <height> <target width> <target height> <runs>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    const int target_width = std::atoi(argv[4]), target_height = std::atoi(argv[5]), runs = std::atoi(argv[6]);
#ifdef ZM_VARIANT_VIPS
    if (VIPS_INIT(argv[0])) return 1;
    vips_cache_set_max(0);
#endif
    const std::vector<unsigned char> rgb = zm_bench::desktop_frame(width, height);
    std::vector<double> wall, cpu;
    Result result;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_ms();
        if (!run(rgb, width, height, target_width, target_height, &result, false)) return 1;
        cpu.push_back(cpu_ms() - cpu_start);
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    const long rss_kb = status_kb("VmRSS"), peak_kb = status_kb("VmHWM");
    const int libraries = mapped_libraries();
    if (!run(rgb, width, height, target_width, target_height, &result, true)) return 1;
    write_file(folder + "/resized.rgb", result.resized.data(), result.resized.size());
    write_file(folder + "/picture.jpg", result.jpeg.data(), result.jpeg.size());
    std::printf("variant=%s wall_ms=%.2f cpu_ms=%.2f jpeg_bytes=%zu rss_kb=%ld peak_rss_kb=%ld libraries=%d\n", VARIANT,
                median(wall), median(cpu), result.jpeg.size(), rss_kb, peak_kb, libraries);
    return 0;
}
