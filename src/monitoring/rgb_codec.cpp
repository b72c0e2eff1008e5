#include "monitoring/rgb_codec.h"

#include <jconfig.h>
#include <turbojpeg.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <dlfcn.h>
#include <memory>
#include <mutex>

#define ZM_STRINGIFY2(x) #x
#define ZM_STRINGIFY(x) ZM_STRINGIFY2(x)

namespace zm {

const char* const DEFAULT_SCALING_LIBRARY = "libswscale.so." ZM_STRINGIFY(LIBSWSCALE_VERSION_MAJOR);

namespace {

// The scaler is loaded when the first picture is shrunk (or its version asked for), not at start:
// with libavutil it maps a dozen libraries that tracking on a screen within the limits never uses.
struct ScalerLibrary {
    decltype(&sws_getContext) get_context = nullptr;
    decltype(&sws_scale) scale = nullptr;
    decltype(&sws_freeContext) free_context = nullptr;
    decltype(&swscale_version) version = nullptr;
    decltype(&av_log_set_level) set_log_level = nullptr;
    std::string error;  // why it cannot be used; empty when it can
};

std::mutex scaler_mutex;
std::string scaler_file = DEFAULT_SCALING_LIBRARY;
std::unique_ptr<ScalerLibrary> scaler;  // loaded for scaler_file; none before the first use

template <typename Function>
bool find_symbol(void* handle, const char* name, Function* function, std::string* error) {
    *function = reinterpret_cast<Function>(dlsym(handle, name));
    if (!*function && error->empty()) *error = std::string("it has no ") + name;
    return *function != nullptr;
}

// The scaler's functions, loaded on the first call; a handle once opened stays open.
const ScalerLibrary& scaler_library() {
    std::lock_guard<std::mutex> lock(scaler_mutex);
    if (scaler) return *scaler;
    auto library = std::make_unique<ScalerLibrary>();
    dlerror();
    if (void* handle = dlopen(scaler_file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        // av_log_set_level is libavutil's, found through the scaler's own dependencies.
        find_symbol(handle, "sws_getContext", &library->get_context, &library->error);
        find_symbol(handle, "sws_scale", &library->scale, &library->error);
        find_symbol(handle, "sws_freeContext", &library->free_context, &library->error);
        find_symbol(handle, "swscale_version", &library->version, &library->error);
        find_symbol(handle, "av_log_set_level", &library->set_log_level, &library->error);
        // The scaler reports through its own log on standard error; its failures are answered here.
        if (library->error.empty()) library->set_log_level(AV_LOG_QUIET);
    } else {
        const char* reason = dlerror();
        library->error = reason ? reason : "not found";
    }
    if (!library->error.empty()) library->error = "cannot load " + scaler_file + ": " + library->error;
    scaler = std::move(library);
    return *scaler;
}

struct ScaleContextFree {
    void (*free_context)(SwsContext*);
    void operator()(SwsContext* context) const { free_context(context); }
};

struct JpegHandleFree {
    void operator()(void* handle) const { tjDestroy(handle); }
};

struct JpegBufferFree {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

}  // namespace

std::string lanczos_resize_rgb(const RgbView& in, unsigned char* out, int width, int height) {
    if (in.width <= 0 || in.height <= 0 || !in.data || in.stride < in.width * 3 || width <= 0 || height <= 0 || !out)
        return "no picture to resize";
    const ScalerLibrary& library = scaler_library();
    if (!library.error.empty()) return library.error;
    // Planar RGB out: the scaler resamples each colour as it is, at full resolution and about three
    // times faster than into packed RGB (which goes through its colour-difference path); the
    // planes are packed below.
    const int flags = SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP;
    std::unique_ptr<SwsContext, ScaleContextFree> context(
        library.get_context(in.width, in.height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_GBRP, flags, nullptr,
                            nullptr, nullptr),
        ScaleContextFree{library.free_context});
    if (!context) return "the scaler does not take these sizes";
    const size_t plane = static_cast<size_t>(width) * height;
    std::unique_ptr<unsigned char[]> planes(new unsigned char[plane * 3]);
    unsigned char* const green = planes.get();
    unsigned char* const blue = green + plane;
    unsigned char* const red = blue + plane;
    const uint8_t* const source[4] = {in.data, nullptr, nullptr, nullptr};
    const int source_stride[4] = {in.stride, 0, 0, 0};
    uint8_t* const target[4] = {green, blue, red, nullptr};
    const int target_stride[4] = {width, width, width, 0};
    if (library.scale(context.get(), source, source_stride, 0, in.height, target, target_stride) != height)
        return "the scaler failed";
    for (size_t i = 0; i < plane; ++i, out += 3) {
        out[0] = red[i];
        out[1] = green[i];
        out[2] = blue[i];
    }
    return {};
}

std::string encode_rgb_jpeg(const RgbView& in, int quality, std::vector<unsigned char>* jpeg) {
    if (in.width <= 0 || in.height <= 0 || !in.data || in.stride < in.width * 3) return "no picture to encode";
    std::unique_ptr<void, JpegHandleFree> handle(tjInitCompress());
    if (!handle) return "the JPEG encoder cannot start";
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(handle.get(), in.data, in.width, in.stride, in.height, TJPF_RGB, &buffer, &size,
                                   TJSAMP_420, quality, 0);
    std::unique_ptr<unsigned char, JpegBufferFree> owned(buffer);
    if (failed) return tjGetErrorStr2(handle.get());
    jpeg->assign(buffer, buffer + size);
    return {};
}

void use_scaling_library(const std::string& file) {
    std::lock_guard<std::mutex> lock(scaler_mutex);
    if (file == scaler_file) return;
    scaler_file = file;
    scaler.reset();
}

std::string scaling_library_version() {
    const ScalerLibrary& library = scaler_library();
    if (!library.error.empty()) return "libswscale: " + library.error;
    const unsigned version = library.version();
    return "libswscale " + std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xff) + "." +
           std::to_string(version & 0xff);
}

std::string jpeg_library_version() { return "libjpeg-turbo " ZM_STRINGIFY(LIBJPEG_TURBO_VERSION); }

}  // namespace zm
