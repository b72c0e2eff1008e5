// Screenshot capture of a 3840 x 2160 desktop on a private Xvfb (started here), median of 20:
//   BM_Grab/shm, BM_Grab/plain  the X grab of the whole screen (MIT-SHM, plain GetImage), with
//                               its conversion to RGB
//   BM_ResizeEncode             Lanczos to 1920 x 1080 (libswscale) and JPEG Q75 (libjpeg-turbo) of
//                               one grabbed frame
//   BM_Resize, BM_Jpeg          the two halves of that step
//   BM_ImageMagick              the same step by ImageMagick on the same frame:
//                               convert -filter Lanczos -resize 1920x1080 -quality 75
//   BM_GrabEncode               grab, resize and encode on one open connection
//   BM_CaptureNow               the whole capture: connect, list monitors, grab, resize, encode
// ImageMagick (Debian's imagemagick, called as convert-im6.q16) is installed when missing.
#include "bench_display.h"
#include "monitoring/screen_grabber.h"
#include "monitoring/screenshot_capture.h"
#include "monitoring/screenshot_encoder.h"

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

namespace {

// Processor time of this process (all threads) or of its finished children, in milliseconds: the
// work done, which a busy machine does not inflate the way it inflates the wall time.
double cpu_ms(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Adds the processor time per iteration as a counter.
class CpuCounter {
public:
    CpuCounter(benchmark::State& state, int who) : _state(state), _who(who), _start(cpu_ms(who)) {}
    ~CpuCounter() {
        _state.counters["cpu_ms"] =
            (cpu_ms(_who) - _start) / std::max<benchmark::IterationCount>(1, _state.iterations());
    }

private:
    benchmark::State& _state;
    int _who;
    double _start;
};

constexpr int WIDTH = 3840;
constexpr int HEIGHT = 2160;

// Xvfb with one 4K screen, covered by a window showing a desktop-like picture (gradients, flat
// panels and fine detail), so the encoder gets realistic work.
struct Desktop {
    zmbench::BenchXvfb server{std::to_string(WIDTH) + "x" + std::to_string(HEIGHT) + "x24"};
    Display* dpy = nullptr;

    Desktop() {
        if (server.name().empty()) return;
        setenv("DISPLAY", server.name().c_str(), 1);
        dpy = XOpenDisplay(server.name().c_str());
        if (dpy) paint();
    }
    ~Desktop() {
        if (dpy) XCloseDisplay(dpy);
    }

    void paint() {
        const int screen = DefaultScreen(dpy);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        const Window window = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, WIDTH, HEIGHT, 0, CopyFromParent,
                                            InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        XMapRaised(dpy, window);
        auto* pixels = static_cast<char*>(malloc(size_t(WIDTH) * HEIGHT * 4));
        unsigned seed = 12345;
        for (int y = 0; y < HEIGHT; ++y) {
            for (int x = 0; x < WIDTH; ++x) {
                unsigned char r, g, b;
                if (y < 60 || (x > 2400 && y > 1500)) {  // flat panels
                    r = 40;
                    g = 44;
                    b = 52;
                } else if ((x / 8 + y / 16) % 9 == 0 && (y % 16) < 12) {  // "text": fine dark detail
                    seed = seed * 1103515245 + 12345;
                    r = g = b = (seed >> 16) % 2 ? 20 : 230;
                } else {  // gradients
                    r = static_cast<unsigned char>(x * 255 / WIDTH);
                    g = static_cast<unsigned char>(y * 255 / HEIGHT);
                    b = static_cast<unsigned char>(((x + y) / 4) & 0xff);
                }
                char* p = pixels + (size_t(y) * WIDTH + x) * 4;
                p[0] = char(b);
                p[1] = char(g);
                p[2] = char(r);
                p[3] = 0;
            }
        }
        XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, pixels, WIDTH, HEIGHT, 32, 0);
        XPutImage(dpy, window, DefaultGC(dpy, screen), image, 0, 0, 0, 0, WIDTH, HEIGHT);
        XDestroyImage(image);  // frees pixels
        XSync(dpy, False);
    }
};

Desktop& desktop() {
    static Desktop instance;
    return instance;
}

// One grabbed frame (RGB, as the grab hands it to the encoder), kept for the resize and encode
// comparisons.
struct Frame {
    QByteArray rgb;
    QString ppm_path;
    QTemporaryDir dir;
    Frame() {
        zm::X11ScreenGrabber grabber;
        auto context = grabber.open();
        if (!context) return;
        const zm::GrabbedPixels pixels = context->grab(QRect(0, 0, WIDTH, HEIGHT));
        rgb.reserve(WIDTH * HEIGHT * 3);
        for (int y = 0; y < HEIGHT; ++y)
            rgb.append(reinterpret_cast<const char*>(pixels.data) + y * pixels.stride, WIDTH * 3);
        // The same frame as a PPM for ImageMagick.
        const QByteArray ppm = QString("P6\n%1 %2\n255\n").arg(WIDTH).arg(HEIGHT).toLatin1() + rgb;
        ppm_path = dir.filePath("frame.ppm");
        QFile file(ppm_path);
        if (file.open(QIODevice::WriteOnly)) file.write(ppm);
    }
};

Frame& frame() {
    static Frame instance;
    return instance;
}

QString convert_path() {
    QString path = QStandardPaths::findExecutable("convert-im6.q16");
    if (!path.isEmpty()) return path;
    std::fprintf(stderr, "installing imagemagick for the comparison...\n");
    const char* command =
        getuid() == 0 ? "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq imagemagick >/dev/null 2>&1"
                      : "sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq imagemagick >/dev/null 2>&1";
    if (std::system(command) != 0) {
        // The package lists may be missing on a fresh machine.
        std::system(getuid() == 0 ? "apt-get update -qq >/dev/null 2>&1" : "sudo apt-get update -qq >/dev/null 2>&1");
        std::system(command);
    }
    return QStandardPaths::findExecutable("convert-im6.q16");
}

void BM_Grab(benchmark::State& state) {
    if (!desktop().dpy) return state.SkipWithError("Xvfb did not start");
    zm::X11ScreenGrabber grabber;
    grabber.use_shared_memory = state.range(0) == 1;
    auto context = grabber.open();
    for (auto _ : state) {
        const zm::GrabbedPixels pixels = context->grab(QRect(0, 0, WIDTH, HEIGHT));
        benchmark::DoNotOptimize(pixels.data);
    }
    state.SetLabel(grabber.use_shared_memory ? "MIT-SHM" : "GetImage");
}

void BM_ResizeEncode(benchmark::State& state) {
    if (!desktop().dpy || frame().rgb.isEmpty()) return state.SkipWithError("no frame");
    const zm::GrabbedPixels pixels{WIDTH, HEIGHT, WIDTH * 3,
                                   reinterpret_cast<const unsigned char*>(frame().rgb.constData())};
    qint64 bytes = 0;
    CpuCounter cpu(state, RUSAGE_SELF);
    for (auto _ : state) bytes = zm::encode_screenshot(pixels).size();
    state.counters["jpeg_kb"] = bytes / 1024.0;
}

void BM_ImageMagick(benchmark::State& state) {
    if (!desktop().dpy || frame().ppm_path.isEmpty()) return state.SkipWithError("no frame");
    static const QString convert = convert_path();
    if (convert.isEmpty()) return state.SkipWithError("convert-im6.q16 could not be installed");
    const QString out = frame().dir.filePath("out.jpg");
    const QByteArray command = QString("'%1' '%2' -filter Lanczos -resize 1920x1080 -quality 75 '%3'")
                                   .arg(convert, frame().ppm_path, out)
                                   .toLocal8Bit();
    CpuCounter cpu(state, RUSAGE_CHILDREN);
    for (auto _ : state)
        if (std::system(command.constData()) != 0) return state.SkipWithError("convert failed");
    state.counters["jpeg_kb"] = QFile(out).size() / 1024.0;
}

// The two halves of the step above: the Lanczos shrink alone, then the JPEG of the shrunk picture.
void BM_Resize(benchmark::State& state) {
    if (!desktop().dpy || frame().rgb.isEmpty()) return state.SkipWithError("no frame");
    const zm::GrabbedPixels pixels{WIDTH, HEIGHT, WIDTH * 3,
                                   reinterpret_cast<const unsigned char*>(frame().rgb.constData())};
    const QSize size = zm::screenshot_size(QSize(WIDTH, HEIGHT));
    std::vector<unsigned char> out(size_t(size.width()) * size.height() * 3);
    CpuCounter cpu(state, RUSAGE_SELF);
    for (auto _ : state)
        if (!zm::lanczos_shrink(pixels, out.data(), size.width(), size.height()).isEmpty())
            return state.SkipWithError("shrink failed");
}

void BM_Jpeg(benchmark::State& state) {
    if (!desktop().dpy || frame().rgb.isEmpty()) return state.SkipWithError("no frame");
    const zm::GrabbedPixels pixels{WIDTH, HEIGHT, WIDTH * 3,
                                   reinterpret_cast<const unsigned char*>(frame().rgb.constData())};
    const QSize size = zm::screenshot_size(QSize(WIDTH, HEIGHT));
    std::vector<unsigned char> out(size_t(size.width()) * size.height() * 3);
    zm::lanczos_shrink(pixels, out.data(), size.width(), size.height());
    const zm::GrabbedPixels shrunk{size.width(), size.height(), size.width() * 3, out.data()};
    qint64 bytes = 0;
    CpuCounter cpu(state, RUSAGE_SELF);
    for (auto _ : state) bytes = zm::encode_screenshot(shrunk).size();
    state.counters["jpeg_kb"] = bytes / 1024.0;
}

// Grab and encode on one open connection: the capture without connecting and listing monitors.
void BM_GrabEncode(benchmark::State& state) {
    if (!desktop().dpy) return state.SkipWithError("Xvfb did not start");
    zm::X11ScreenGrabber grabber;
    auto context = grabber.open();
    qint64 bytes = 0;
    CpuCounter cpu(state, RUSAGE_SELF);
    for (auto _ : state) bytes = zm::encode_screenshot(context->grab(QRect(0, 0, WIDTH, HEIGHT))).size();
    state.counters["jpeg_kb"] = bytes / 1024.0;
}

void BM_CaptureNow(benchmark::State& state) {
    if (!desktop().dpy) return state.SkipWithError("Xvfb did not start");
    zm::ScreenshotCapture capture;
    qint64 bytes = 0;
    CpuCounter cpu(state, RUSAGE_SELF);
    for (auto _ : state) {
        const auto shot = capture.capture_now();
        if (!shot) return state.SkipWithError("capture failed");
        bytes = shot->value("data").toByteArray().size();
    }
    state.counters["jpeg_kb"] = bytes / 1024.0;
}

#define MEDIAN_OF_20 \
    Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_Grab)->Arg(1)->Arg(0)->MEDIAN_OF_20;
BENCHMARK(BM_ResizeEncode)->MEDIAN_OF_20;
BENCHMARK(BM_Resize)->MEDIAN_OF_20;
BENCHMARK(BM_Jpeg)->MEDIAN_OF_20;
BENCHMARK(BM_ImageMagick)->MEDIAN_OF_20;
BENCHMARK(BM_GrabEncode)->MEDIAN_OF_20;
BENCHMARK(BM_CaptureNow)->MEDIAN_OF_20;

}  // namespace

int main(int argc, char** argv) {
    XInitThreads();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    desktop();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
