// HTTP(S) over libcurl: one persistent easy handle per thread (connections are reused across
// calls on that thread), DNS and TLS sessions shared between threads. Time-outs bound the
// connection set-up, every wait for reply data and the whole call, and are told apart from
// connection failures.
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
    qint64 max_reply_bytes = 32 * 1024 * 1024;  // a longer reply body fails with HttpReplyTooLarge
    QString ca_bundle;                          // CA file to verify against; empty: the library's default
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
// Name resolution, refused or reset connection, failed TLS handshake.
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

// One header line of a reply as the transport receives it (line end included): a status line
// starts the headers afresh (after 100 Continue or a redirect), "Name: value" adds a header,
// anything else is ignored.
void read_header_line(const QByteArray& raw, HttpHeaders& headers);

// Performs the request on this thread's handle; throws one of the errors above.
HttpResponse perform(const HttpRequest& request);
// The whole-call bound perform() applies to the request, in seconds.
int deadline_of(const HttpRequest& request);

// Connections opened by this process so far (for benchmarks and tests of reuse).
long connections_opened();

}  // namespace zm
