// The screenshot's resize + JPEG step on a 3840 x 2160 desktop-like frame, libvips (the way the
// encoder used to work) beside libswscale (SWS_LANCZOS) + libjpeg-turbo (the encoder now). Each
// variant runs in a process of its own (encoder_variant_*), the two taking turns, <rounds> rounds
// of 10 runs each:
//   bench_encoder [rounds]
// Prints per variant the median wall and processor time of one resize + encode, the PSNR of the
// resized picture and of the decoded JPEG against a reference Lanczos3 (a = 3, separable,
// computed here in double precision), the JPEG's size, the process's resident memory after the
// runs and at its peak (the 24 MB frame included), and the shared libraries it maps.
#include "desktop_frame.h"
#include "monitoring/screenshot_encoder.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int WIDTH = 3840;
constexpr int HEIGHT = 2160;
constexpr int RUNS_PER_ROUND = 10;

double lanczos3(double x) {
    if (x == 0) return 1;
    if (std::abs(x) >= 3) return 0;
    const double px = M_PI * x;
    return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// Weights of the input samples for each output sample of one axis: pixel centres aligned
// ((out + 0.5) * in / size - 0.5), the kernel stretched by the shrink factor, edges clamped.
struct Taps {
    std::vector<int> first;
    std::vector<std::vector<double>> weights;
};

Taps taps(int in, int size) {
    Taps result;
    const double factor = double(in) / size, support = 3 * std::max(1.0, factor);
    const double stretch = std::max(1.0, factor);
    for (int o = 0; o < size; ++o) {
        const double centre = (o + 0.5) * factor - 0.5;
        const int first = int(std::ceil(centre - support)), last = int(std::floor(centre + support));
        std::vector<double> weights;
        double sum = 0;
        for (int i = first; i <= last; ++i) {
            weights.push_back(lanczos3((i - centre) / stretch));
            sum += weights.back();
        }
        for (double& w : weights) w /= sum;
        result.first.push_back(first);
        result.weights.push_back(std::move(weights));
    }
    return result;
}

// The reference: separable Lanczos3 in double precision, horizontal pass first.
std::vector<double> reference(const std::vector<unsigned char>& rgb, int width, int height, int tw, int th) {
    const Taps h = taps(width, tw), v = taps(height, th);
    std::vector<double> across(size_t(tw) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < tw; ++x)
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (size_t k = 0; k < h.weights[x].size(); ++k) {
                    const int sx = std::clamp(h.first[x] + int(k), 0, width - 1);
                    sum += h.weights[x][k] * rgb[(size_t(y) * width + sx) * 3 + c];
                }
                across[(size_t(y) * tw + x) * 3 + c] = sum;
            }
    std::vector<double> out(size_t(tw) * th * 3);
    for (int y = 0; y < th; ++y)
        for (int x = 0; x < tw; ++x)
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (size_t k = 0; k < v.weights[y].size(); ++k) {
                    const int sy = std::clamp(v.first[y] + int(k), 0, height - 1);
                    sum += v.weights[y][k] * across[(size_t(sy) * tw + x) * 3 + c];
                }
                out[(size_t(y) * tw + x) * 3 + c] = std::clamp(sum, 0.0, 255.0);
            }
    return out;
}

double psnr(const std::vector<double>& reference, const unsigned char* picture, size_t size) {
    if (size != reference.size()) return -1;
    double sum = 0;
    for (size_t i = 0; i < size; ++i) {
        const double d = reference[i] - picture[i];
        sum += d * d;
    }
    return sum == 0 ? INFINITY : 10 * std::log10(255.0 * 255.0 / (sum / size));
}

struct Variant {
    const char* program;
    QString name;
    std::vector<double> wall, cpu;
    QMap<QString, QString> last;
    double psnr_resized = 0, psnr_jpeg = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const QSize target = zm::screenshot_size(QSize(WIDTH, HEIGHT));
    std::fprintf(stderr, "computing the reference Lanczos3 %dx%d -> %dx%d...\n", WIDTH, HEIGHT, target.width(),
                 target.height());
    const std::vector<double> ref =
        reference(zm_bench::desktop_frame(WIDTH, HEIGHT), WIDTH, HEIGHT, target.width(), target.height());

    std::vector<Variant> variants{{ZM_ENCODER_VARIANT_VIPS, "libvips", {}, {}, {}, 0, 0},
                                  {ZM_ENCODER_VARIANT_SWSCALE, "libswscale+libjpeg-turbo", {}, {}, {}, 0, 0}};
    QTemporaryDir dir;
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < variants.size(); ++k) {
            // Taking turns, the first one alternating, so that a busy spell hits both alike.
            Variant& variant = variants[(k + round) % variants.size()];
            QProcess process;
            process.start(variant.program,
                          {dir.path(), QString::number(WIDTH), QString::number(HEIGHT), QString::number(target.width()),
                           QString::number(target.height()), QString::number(RUNS_PER_ROUND)});
            if (!process.waitForFinished(300000) || process.exitCode() != 0) {
                std::fprintf(stderr, "%s failed: %s\n", variant.program, process.readAllStandardError().constData());
                return 1;
            }
            variant.last.clear();
            for (const QByteArray& field : process.readAllStandardOutput().trimmed().split(' ')) {
                const int eq = field.indexOf('=');
                variant.last[QString::fromLatin1(field.left(eq))] = QString::fromLatin1(field.mid(eq + 1));
            }
            variant.wall.push_back(variant.last["wall_ms"].toDouble());
            variant.cpu.push_back(variant.last["cpu_ms"].toDouble());
            QFile resized(dir.filePath("resized.rgb"));
            resized.open(QIODevice::ReadOnly);
            const QByteArray pixels = resized.readAll();
            variant.psnr_resized =
                psnr(ref, reinterpret_cast<const unsigned char*>(pixels.constData()), size_t(pixels.size()));
            const QImage decoded = QImage(dir.filePath("picture.jpg"), "JPEG").convertToFormat(QImage::Format_RGB888);
            std::vector<unsigned char> jpeg_pixels;
            for (int y = 0; y < decoded.height(); ++y)
                jpeg_pixels.insert(jpeg_pixels.end(), decoded.constScanLine(y),
                                   decoded.constScanLine(y) + decoded.width() * 3);
            variant.psnr_jpeg = psnr(ref, jpeg_pixels.data(), jpeg_pixels.size());
        }
    }

    std::printf("resize %dx%d -> %dx%d + JPEG Q75, median of %d rounds x %d runs, each variant in its own process\n",
                WIDTH, HEIGHT, target.width(), target.height(), rounds, RUNS_PER_ROUND);
    std::printf("%-26s %8s %8s %13s %10s %9s %9s %10s %5s\n", "variant", "wall ms", "cpu ms", "PSNR resized",
                "PSNR jpeg", "jpeg KB", "RSS MB", "peak MB", "libs");
    for (const Variant& v : variants)
        std::printf("%-26s %8.1f %8.1f %10.2f dB %7.2f dB %9.1f %9.1f %10.1f %5d\n", qPrintable(v.name), median(v.wall),
                    median(v.cpu), v.psnr_resized, v.psnr_jpeg, v.last["jpeg_bytes"].toDouble() / 1024,
                    v.last["rss_kb"].toDouble() / 1024, v.last["peak_rss_kb"].toDouble() / 1024,
                    v.last["libraries"].toInt());
    std::printf("ratio swscale/vips: wall %.2f, cpu %.2f\n", median(variants[1].wall) / median(variants[0].wall),
                median(variants[1].cpu) / median(variants[0].cpu));
    return 0;
}
