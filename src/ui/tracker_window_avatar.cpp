#include "ui/tracker_window_avatar.h"

#include "utils/gui_thread.h"
#include "version_config.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QUrl>

#include <curl/curl.h>

#include <atomic>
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

struct Body {
    QByteArray data;
    qint64 max_bytes;
    bool too_long = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const size_t n = size * count;
    if (body->data.size() + qint64(n) > body->max_bytes) {
        body->too_long = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    body->data.append(data, int(n));
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// The body of a 200 answer, or nothing.
QByteArray fetch(const QByteArray& url, const QByteArray& ca_file, const AvatarDownload::Limits& limits,
                 std::atomic<bool>* cancel) {
    CURL* curl = curl_easy_init();
    if (!curl) return {};
    Body body{{}, limits.max_bytes};
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(limits.timeout_ms));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limits.max_bytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, cancel);
    if (!ca_file.isEmpty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.constData());
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK || status != 200 || body.too_long) return {};
    return body.data;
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

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
    init_curl_once();
    auto state = std::make_shared<State>();
    state->context = context;
    state->done = std::move(done);
    // Read on this thread: the environment is not read from a worker. Packaged builds name the
    // bundle in force here.
    const QByteArray ca_file = qgetenv("SSL_CERT_FILE");
    const QByteArray url = address.toUtf8();
    // Only the transfer runs on the helper thread, which creates no Qt object (Qt would adopt the
    // thread); the bounded body is decoded on the context's thread.
    std::thread([state, url, ca_file, limits] {
        QByteArray body;
        try {
            body = fetch(url, ca_file, limits, &state->cancel);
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
    _state->cancel = true;
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->abandoned = true;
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
