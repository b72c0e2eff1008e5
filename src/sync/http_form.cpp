#include "sync/http_form.h"

#include <openssl/rand.h>

#include <random>

namespace zm {
namespace {

// A boundary no part is expected to contain: 16 random bytes in hex after dashes.
std::string fresh_boundary() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::random_device device;
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
    }
    static const char HEX[] = "0123456789abcdef";
    std::string boundary = "------------------------";
    for (unsigned char b : bytes) {
        boundary += HEX[b >> 4];
        boundary += HEX[b & 15];
    }
    return boundary;
}

// A field or file name inside the quotes of a Content-Disposition line: a quote or a line end
// would end the line's meaning early, so they go as %22, %0D and %0A (as browsers send them).
std::string quoted(const QString& text) {
    std::string out;
    for (const char c : text.toUtf8().toStdString()) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

std::string one_line(const QString& text) {
    std::string out = text.toUtf8().toStdString();
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

}  // namespace

const char* const MultipartBody::EMPTY_CONTENT_TYPE = "multipart/form-data; boundary=zeltmoriva-empty-form";
const char* const MultipartBody::EMPTY_BODY = "--zeltmoriva-empty-form--\r\n";

MultipartBody::MultipartBody(const QList<MultipartPart>& parts) {
    const std::string boundary = fresh_boundary();
    _content_type = "multipart/form-data; boundary=" + boundary;
    // Heads first, all of them: the pieces point into the strings, which must not move after.
    _heads.reserve(static_cast<size_t>(parts.size()) + 1);
    for (const MultipartPart& part : parts) {
        std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted(part.name) + "\"";
        if (!part.file_name.isEmpty()) {
            head += "; filename=\"" + quoted(part.file_name) + "\"\r\nContent-Type: ";
            head += part.content_type.isEmpty() ? std::string("application/octet-stream") : one_line(part.content_type);
        }
        head += "\r\n\r\n";
        _heads.push_back(std::move(head));
    }
    _heads.push_back("--" + boundary + "--\r\n");
    static const char CRLF[] = "\r\n";
    for (int i = 0; i < parts.size(); ++i) {
        _pieces.push_back({_heads[static_cast<size_t>(i)].data(), _heads[static_cast<size_t>(i)].size()});
        _pieces.push_back({parts[i].data.constData(), static_cast<size_t>(parts[i].data.size())});
        _pieces.push_back({CRLF, 2});
    }
    _pieces.push_back({_heads.back().data(), _heads.back().size()});
    for (const Piece& piece : _pieces) _size += piece.size;
}

}  // namespace zm
