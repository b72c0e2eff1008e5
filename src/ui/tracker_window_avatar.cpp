#include "ui/tracker_window_avatar.h"

#include "sync/http_transport.h"
#include "utils/gui_thread.h"
#include "version_config.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zm {

struct AvatarDownload::State {
    std::mutex mutex;  // guards abandoned against the worker's final post
    bool abandoned = false;
    std::atomic<bool> cancel{false};
    QObject* context = nullptr;
    std::function<void(const QImage&)> done;
};

namespace {

constexpr int MAX_REDIRECTS = 5;

// The body of a 200 answer, or nothing. Redirects are followed (http and https only, up to
// five); the whole download, redirects included, stays within the time limit.
QByteArray fetch(const QString& address, const QString& ca_file, const AvatarDownload::Limits& limits,
                 const std::atomic<bool>* cancel) {
    const auto started = std::chrono::steady_clock::now();
    QUrl url(address);
    for (int hop = 0; hop <= MAX_REDIRECTS && !cancel->load(); ++hop) {
        const qint64 left =
            limits.timeout_ms -
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (left <= 0 || !is_fetchable_avatar_address(url.toString())) return {};
        HttpRequest request;
        request.url = url.toString(QUrl::FullyEncoded);
        request.headers.add("User-Agent", USER_AGENT);
        request.timeout_s = std::max(1, int((left + 999) / 1000));
        request.deadline_ms = int(left);
        request.max_reply_bytes = limits.max_bytes;
        request.ca_bundle = ca_file;
        const HttpResponse response = perform(request);
        const int status = response.status;
        if (status == 200) return response.body;
        if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return {};
        const QString location = response.headers.value("Location");
        if (location.isEmpty()) return {};
        url = url.resolved(QUrl(location));
    }
    return {};
}

QImage decode(const QByteArray& data, const AvatarDownload::Limits& limits) {
    if (data.isEmpty()) return {};
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > limits.max_side || size.height() > limits.max_side)) return {};
    const QImage image = reader.read();
    if (image.isNull()) return {};
    return image.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

bool is_fetchable_avatar_address(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

std::shared_ptr<AvatarDownload> AvatarDownload::start(const QString& address, QObject* context,
                                                      std::function<void(const QImage&)> done, Limits limits) {
    if (!is_fetchable_avatar_address(address)) return nullptr;
    auto state = std::make_shared<State>();
    state->context = context;
    state->done = std::move(done);
    // Read on this thread: the environment is not read from a worker. Packaged builds name the
    // bundle in force here.
    const QString ca_file = QFile::decodeName(qgetenv("SSL_CERT_FILE"));
    // Only the transfer runs on the helper thread, which creates no Qt object (Qt would adopt the
    // thread); the bounded body is decoded on the context's thread.
    std::thread([state, address, ca_file, limits] {
        QByteArray body;
        try {
            body = fetch(address, ca_file, limits, &state->cancel);
        } catch (...) {
            body.clear();
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->abandoned) return;
        // Posting never waits for the GUI thread; a post to a context destroyed later is dropped
        // with it, and the context cannot go while the lock is held (abandon waits for it).
        auto done = state->done;
        post_to(state->context, [done, body, limits] { done(decode(body, limits)); });
    }).detach();
    return std::shared_ptr<AvatarDownload>(new AvatarDownload(state));
}

void AvatarDownload::abandon() {
    if (!_state) return;
    {
        // Abandoned first, then cancelled: a transfer cut short by the cancel must find the
        // download abandoned when it reaches the lock, or it would still post its (empty) result.
        std::lock_guard<std::mutex> lock(_state->mutex);
        _state->abandoned = true;
    }
    _state->cancel = true;
}

QPixmap round_avatar(const QImage& image, int diameter) {
    QPixmap canvas(diameter, diameter);
    canvas.fill(Qt::transparent);
    if (image.isNull()) return canvas;
    const QPixmap scaled =
        QPixmap::fromImage(image).scaled(diameter, diameter, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QBrush(scaled));
    painter.drawEllipse(0, 0, diameter, diameter);
    return canvas;
}

}  // namespace zm
