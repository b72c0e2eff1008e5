#include "sync/http_transport.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace zm {
namespace {

std::atomic<long> g_connections{0};

// DNS and TLS sessions shared by every thread's handle; the connection cache is not shared
// (libcurl does not support that between concurrently running threads).
struct Shared {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Shared() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(
            share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
                static_cast<Shared*>(self)->locks[data].lock();
            });
        curl_share_setopt(
            share, CURLSHOPT_UNLOCKFUNC,
            +[](CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->locks[data].unlock(); });
    }
};

Shared& shared() {
    static auto* instance = new Shared;  // lives as long as any thread may still call
    return *instance;
}

struct Handle {
    CURL* curl = nullptr;
    Handle() : curl(curl_easy_init()) {}
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

CURL* thread_handle() {
    thread_local Handle handle;
    return handle.curl;
}

// Ends a call that has waited longer than its time-out for the next byte of the reply. The wait
// starts once the connection is set up (libcurl's connect time-out bounds the set-up itself) and
// restarts at every byte sent or received, headers included. libcurl's own low-speed check
// averages over several seconds and misses a server that stops answering after the body.
struct Transfer {
    HttpResponse* response = nullptr;
    std::chrono::steady_clock::duration limit = std::chrono::seconds(20);
    qint64 max_body = 0;
    bool connected = false;
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    curl_off_t down = 0, up = 0;
    bool stalled = false;
    bool too_large = false;

    void touch() { last_activity = std::chrono::steady_clock::now(); }
};

size_t write_body(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const size_t length = size * count;
    transfer->touch();
    if (transfer->response->body.size() + static_cast<qint64>(length) > transfer->max_body) {
        transfer->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    transfer->response->body.append(data, static_cast<int>(length));
    return length;
}

size_t write_header(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    transfer->touch();
    read_header_line(QByteArray(data, static_cast<int>(size * count)), transfer->response->headers);
    return size * count;
}

int on_socket_open(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_OK; }

// Called once the connection is set up (or reused), right before the request goes out.
int on_connected(void* self, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(self);
    transfer->connected = true;
    transfer->touch();
    return CURL_PREREQFUNC_OK;
}

int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* transfer = static_cast<Transfer*>(self);
    if (down != transfer->down || up != transfer->up) {
        transfer->down = down;
        transfer->up = up;
        transfer->touch();
        return 0;
    }
    if (transfer->connected && std::chrono::steady_clock::now() - transfer->last_activity > transfer->limit) {
        transfer->stalled = true;
        return 1;
    }
    return 0;
}

// A file part read straight from the request's bytes (no copy of a screenshot per upload). The
// cursor belongs to the part, which libcurl frees; the bytes outlive the transfer. Rewinding
// (a request resent on a reused connection that turned out closed) starts the part over.
struct PartReader {
    const QByteArray* bytes;
    size_t offset = 0;
};

size_t read_part(char* buffer, size_t size, size_t count, void* self) {
    auto* reader = static_cast<PartReader*>(self);
    const size_t left = static_cast<size_t>(reader->bytes->size()) - reader->offset;
    const size_t length = std::min(left, size * count);
    std::memcpy(buffer, reader->bytes->constData() + reader->offset, length);
    reader->offset += length;
    return length;
}

int seek_part(void* self, curl_off_t offset, int origin) {
    auto* reader = static_cast<PartReader*>(self);
    if (origin != SEEK_SET || offset < 0 || offset > reader->bytes->size()) return CURL_SEEKFUNC_FAIL;
    reader->offset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

void free_part(void* self) { delete static_cast<PartReader*>(self); }

curl_socket_t open_socket(void*, curlsocktype, struct curl_sockaddr* address) {
    ++g_connections;
    return ::socket(address->family, address->socktype, address->protocol);
}

}  // namespace

QString HttpHeaders::value(const QString& name, const QString& fallback) const {
    for (const auto& [key, v] : _items)
        if (key.compare(name, Qt::CaseInsensitive) == 0) return v;
    return fallback;
}

bool HttpHeaders::contains(const QString& name) const {
    for (const auto& item : _items)
        if (item.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

QMap<QString, QString> HttpHeaders::to_map() const {
    QMap<QString, QString> map;
    for (const auto& [key, v] : _items) map.insert(key, v);
    return map;
}

void read_header_line(const QByteArray& raw, HttpHeaders& headers) {
    const QByteArray line = raw.trimmed();
    if (line.startsWith("HTTP/")) {
        headers = HttpHeaders();  // a new reply (after 100 Continue or a redirect)
    } else {
        const int colon = line.indexOf(':');
        if (colon > 0)
            headers.add(QString::fromLatin1(line.left(colon)).trimmed(),
                        QString::fromUtf8(line.mid(colon + 1)).trimmed());
    }
}

HttpResponse perform(const HttpRequest& request) {
    CURL* curl = thread_handle();
    if (!curl) throw HttpError("cannot create an HTTP handle");
    curl_easy_reset(curl);  // keeps the handle's open connections

    HttpResponse response;
    const QByteArray url = request.url.toUtf8();
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_SHARE, shared().share);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The set-up (TCP and TLS) has its own bound; after it, every wait for the next byte.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.timeout_s));
    Transfer transfer;
    transfer.response = &response;
    transfer.limit = std::chrono::seconds(request.timeout_s);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(deadline_of(request)));
    transfer.max_body = request.max_reply_bytes;
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, write_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, on_socket_open);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "zeltmoriva-http/" LIBCURL_VERSION);
    const QByteArray ca = request.ca_bundle.toLocal8Bit();
    if (!ca.isEmpty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.constData());

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    const auto add_header = [&](const QString& line) {
        headers.reset(curl_slist_append(headers.release(), line.toUtf8().constData()));
    };
    for (const auto& [name, value] : request.headers.items()) add_header(name + ": " + value);
    add_header("Expect:");  // no 100-continue round trip for uploads

    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> mime(nullptr, curl_mime_free);
    if (request.multipart || !request.parts.isEmpty()) {
        mime.reset(curl_mime_init(curl));
        for (const MultipartPart& part : request.parts) {
            curl_mimepart* p = curl_mime_addpart(mime.get());
            curl_mime_name(p, part.name.toUtf8().constData());
            if (part.file_name.isEmpty()) {
                curl_mime_data(p, part.data.constData(), static_cast<size_t>(part.data.size()));
            } else {
                curl_mime_data_cb(p, static_cast<curl_off_t>(part.data.size()), read_part, seek_part, free_part,
                                  new PartReader{&part.data});
                curl_mime_filename(p, part.file_name.toUtf8().constData());
                if (!part.content_type.isEmpty()) curl_mime_type(p, part.content_type.toUtf8().constData());
            }
        }
        if (request.parts.isEmpty()) {
            // libcurl sends no body for an empty form; a form with no parts is still multipart.
            add_header("Content-Type: multipart/form-data; boundary=zeltmoriva-empty-form");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "--zeltmoriva-empty-form--\r\n");
        } else {
            curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
        }
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.constData());
        if (!request.content_type.isEmpty()) add_header("Content-Type: " + request.content_type);
    } else if (request.method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.toUtf8().constData());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(curl);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
    if (code != CURLE_OK) {
        const QString text = QString("%1 (%2)").arg(curl_easy_strerror(code), request.url.section('?', 0, 0));
        if (code == CURLE_ABORTED_BY_CALLBACK && transfer.stalled)
            throw HttpTimeout(QString("Request timed out: no data for %1 seconds (%2)")
                                  .arg(request.timeout_s)
                                  .arg(request.url.section('?', 0, 0))
                                  .toStdString());
        if (code == CURLE_WRITE_ERROR && transfer.too_large)
            throw HttpReplyTooLarge(QString("Reply too large: more than %1 bytes (%2)")
                                        .arg(request.max_reply_bytes)
                                        .arg(request.url.section('?', 0, 0))
                                        .toStdString());
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT:
                if (transfer.connected)
                    throw HttpTimeout(QString("Request timed out: no whole reply within %1 seconds (%2)")
                                          .arg(deadline_of(request))
                                          .arg(request.url.section('?', 0, 0))
                                          .toStdString());
                throw HttpTimeout(("Request timed out: " + text).toStdString());
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_SSL_CACERT_BADFILE: throw HttpConnectionError(("Connection failed: " + text).toStdString());
            default: throw HttpError(("Request failed: " + text).toStdString());
        }
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    return response;
}

int deadline_of(const HttpRequest& request) {
    if (request.deadline_s > 0) return request.deadline_s;
    return std::max(60, 3 * request.timeout_s);
}

long connections_opened() { return g_connections.load(); }

}  // namespace zm
