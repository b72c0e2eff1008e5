// A multipart/form-data body laid out over the request's own bytes: nothing is assembled ahead;
// the sender copies out one step at a time (the small part heads are the only bytes kept here).
#pragma once

#include "sync/http_transport.h"

#include <QByteArray>
#include <QList>

#include <string>
#include <vector>

namespace zm {

class MultipartBody {
public:
    // parts must outlive the body.
    explicit MultipartBody(const QList<MultipartPart>& parts);

    const std::string& content_type() const { return _content_type; }
    size_t size() const { return _size; }
    // Copies up to length bytes from offset on to out (which takes (data, size) and answers
    // whether it took them); false when out refused.
    template <class Out>
    bool write(size_t offset, size_t length, Out&& out) const {
        for (const Piece& piece : _pieces) {
            if (length == 0) break;
            if (offset >= piece.size) {
                offset -= piece.size;
                continue;
            }
            const size_t n = std::min(piece.size - offset, length);
            if (!out(piece.data + offset, n)) return false;
            length -= n;
            offset = 0;
        }
        return true;
    }

    // The form with no parts: no body would otherwise be sent, yet it is still a form.
    static const char* const EMPTY_CONTENT_TYPE;
    static const char* const EMPTY_BODY;

private:
    struct Piece {
        const char* data;
        size_t size;
    };
    std::vector<std::string> _heads;
    std::vector<Piece> _pieces;
    std::string _content_type;
    size_t _size = 0;
};

}  // namespace zm
