// HTTP/1.1 and HTTPS (cpp-httplib over OpenSSL): one persistent client per thread and per
// scheme://host:port (connections are reused across calls on that thread, never shared between
// threads). Time-outs bound the connection set-up, every wait for data and the whole call, and
// are told apart from connection failures. A proxy is taken from the environment (http_proxy,
// https_proxy, no_proxy; see http_proxy.h).
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <stdexcept>

namespace zm {

// Header names compared without regard to letter case.
class HttpHeaders {
public:
    void add(const QString& name, const QString& value) { _items.append({name, value}); }
    QString value(const QString& name, const QString& fallback = QString()) const;
    bool contains(const QString& name) const;
    const QList<QPair<QString, QString>>& items() const { return _items; }
    QMap<QString, QString> to_map() const;

private:
    QList<QPair<QString, QString>> _items;
};

struct MultipartPart {
    QString name;
    QByteArray data;
    QString file_name;     // empty: a text part
    QString content_type;  // for file parts
};

struct HttpRequest {
    QString method = "GET";
    QString url;
    HttpHeaders headers;
    QByteArray body;             // sent when parts is empty and method is POST
    QString content_type;        // of body
    QList<MultipartPart> parts;  // non-empty: multipart/form-data
    bool multipart = false;      // multipart even with no parts
    int timeout_s = 20;          // bounds the connection set-up and every wait for reply data
    // Bounds the whole call, however steadily a slow peer trickles its bytes; 0: three times
    // timeout_s, at least a minute.
    int deadline_s = 0;
    int deadline_ms = 0;                        // when set, the whole-call bound in milliseconds instead of deadline_s
    qint64 max_reply_bytes = 32 * 1024 * 1024;  // a longer reply body fails with HttpReplyTooLarge
    // CA file to verify the peer against; empty: the system's default paths (SSL_CERT_FILE and
    // SSL_CERT_DIR when set). The certificate and the host name it is for are both verified.
    QString ca_bundle;
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
};

// A call that ran out of time while connecting, waiting for data or as a whole.
class HttpTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// Name resolution, refused or reset connection, failed TLS handshake or certificate check.
class HttpConnectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// Anything else (a bad URL, a reply cut short).
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A reply body longer than the request's max_reply_bytes; the rest is not read.
class HttpReplyTooLarge : public HttpError {
public:
    using HttpError::HttpError;
};

// The header block of a reply as the transport reads it off the wire: the lines after the
// status line, each ending in CR LF, up to the empty line. Fills headers as perform() fills a
// reply's; false when the block is not a valid one (perform() then fails the call).
bool read_reply_headers(const QByteArray& raw, HttpHeaders& headers);

// Performs the request on this thread's client for its host; throws one of the errors above.
HttpResponse perform(const HttpRequest& request);
// The whole-call bound perform() applies to the request, in seconds (rounded up when the
// request gives it in milliseconds).
int deadline_of(const HttpRequest& request);

// The HTTP library and the TLS library under it, as the version text names them
// ("cpp-httplib 0.11.4 (OpenSSL/3.0.15)").
QString transport_version();

// Connections opened by this process so far (for benchmarks and tests of reuse).
long connections_opened();

}  // namespace zm
