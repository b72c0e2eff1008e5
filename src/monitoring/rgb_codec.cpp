#include "monitoring/rgb_codec.h"

#include "monitoring/picture_memory.h"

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

struct LanczosShrinker::State {
    State(int in_width, int in_height, int width, int height)
        : in_width(in_width), in_height(in_height), width(width), height(height) {}
    const int in_width, in_height, width, height;
    int fed = 0;      // rows of the picture fed so far
    int written = 0;  // rows of the shrunk picture the scaler has written
    PixelOrder order = PixelOrder::Rgb;
    std::unique_ptr<SwsContext, ScaleContextFree> context;
    PictureMemory planes;
    std::string failure;

    std::string fail(std::string why) {
        failure = std::move(why);
        context.reset();
        planes.release();
        return failure;
    }
};

LanczosShrinker::LanczosShrinker(int in_width, int in_height, int width, int height)
    : _state(std::make_unique<State>(in_width, in_height, width, height)) {
    if (in_width <= 0 || in_height <= 0 || width <= 0 || height <= 0) _state->fail("no picture to resize");
}

LanczosShrinker::~LanczosShrinker() = default;

std::string LanczosShrinker::feed(const RgbView& rows) {
    State& s = *_state;
    if (!s.failure.empty()) return s.failure;
    const int bytes = rows.order == PixelOrder::Bgrx ? 4 : 3;
    if (rows.width != s.in_width || rows.height <= 0 || !rows.data || rows.stride < rows.width * bytes)
        return s.fail("no picture to resize");
    if (rows.height > s.in_height - s.fed) return s.fail("more rows than the picture has");
    if (!s.context) {
        // The scaler reports through its own log on standard error; its failures are answered here.
        static std::once_flag quiet;
        std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
        // Planar RGB out: the scaler resamples each colour as it is, at full resolution and about
        // three times faster than into packed RGB (which goes through its colour-difference path);
        // the planes are packed by finish().
        const int flags = SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP;
        const AVPixelFormat format = rows.order == PixelOrder::Bgrx ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_RGB24;
        s.context.reset(sws_getContext(s.in_width, s.in_height, format, s.width, s.height, AV_PIX_FMT_GBRP, flags,
                                       nullptr, nullptr, nullptr));
        if (!s.context) return s.fail("the scaler does not take these sizes");
        s.order = rows.order;
        s.planes = PictureMemory(static_cast<size_t>(s.width) * s.height * 3);
    } else if (rows.order != s.order) {
        return s.fail("the pixel order changed within the picture");
    }
    const size_t plane = static_cast<size_t>(s.width) * s.height;
    unsigned char* const green = s.planes.data();
    const uint8_t* const source[4] = {rows.data, nullptr, nullptr, nullptr};
    const int source_stride[4] = {rows.stride, 0, 0, 0};
    uint8_t* const target[4] = {green, green + plane, green + 2 * plane, nullptr};
    const int target_stride[4] = {s.width, s.width, s.width, 0};
    const int written = sws_scale(s.context.get(), source, source_stride, s.fed, rows.height, target, target_stride);
    if (written < 0) return s.fail("the scaler failed");
    s.fed += rows.height;
    s.written += written;
    return {};
}

std::string LanczosShrinker::finish(unsigned char* out) {
    State& s = *_state;
    if (!s.failure.empty()) return s.failure;
    if (!out) return s.fail("no picture to resize");
    if (s.fed != s.in_height) return s.fail("the picture was not fed whole");
    if (s.written != s.height) return s.fail("the scaler failed");
    const size_t plane = static_cast<size_t>(s.width) * s.height;
    const unsigned char* const green = s.planes.data();
    const unsigned char* const blue = green + plane;
    const unsigned char* const red = blue + plane;
    for (size_t i = 0; i < plane; ++i, out += 3) {
        out[0] = red[i];
        out[1] = green[i];
        out[2] = blue[i];
    }
    s.fail("the picture was shrunk already");  // the planes go back to the system now
    return {};
}

std::string lanczos_resize_rgb(const RgbView& in, unsigned char* out, int width, int height) {
    if (in.width <= 0 || in.height <= 0 || !in.data || in.stride < in.width * 3 || width <= 0 || height <= 0 || !out)
        return "no picture to resize";
    LanczosShrinker shrinker(in.width, in.height, width, height);
    std::string failure = shrinker.feed(in);
    return failure.empty() ? shrinker.finish(out) : failure;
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
