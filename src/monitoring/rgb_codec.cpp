#include "monitoring/rgb_codec.h"

#include <jconfig.h>
#include <turbojpeg.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <memory>
#include <mutex>

namespace zm {

namespace {

struct ScaleContextFree {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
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
    // The scaler reports through its own log on standard error; its failures are answered here.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    // Planar RGB out: the scaler resamples each colour as it is, at full resolution and about three
    // times faster than into packed RGB (which goes through its colour-difference path); the
    // planes are packed below.
    const int flags = SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP;
    std::unique_ptr<SwsContext, ScaleContextFree> context(sws_getContext(
        in.width, in.height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_GBRP, flags, nullptr, nullptr, nullptr));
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
    if (sws_scale(context.get(), source, source_stride, 0, in.height, target, target_stride) != height)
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

std::string scaling_library_version() {
    const unsigned version = swscale_version();
    return "libswscale " + std::to_string(version >> 16) + "." + std::to_string((version >> 8) & 0xff) + "." +
           std::to_string(version & 0xff);
}

std::string jpeg_library_version() {
#define ZM_STRINGIFY2(x) #x
#define ZM_STRINGIFY(x) ZM_STRINGIFY2(x)
    return "libjpeg-turbo " ZM_STRINGIFY(LIBJPEG_TURBO_VERSION);
}

}  // namespace zm
