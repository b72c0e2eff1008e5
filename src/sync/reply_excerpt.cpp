#include "sync/reply_excerpt.h"

namespace zm {

QString reply_excerpt(const QByteArray& body, int limit) {
    const QString size = QString(" (%1 bytes)").arg(body.size());
    if (body.size() <= limit) return QString::fromUtf8(body) + size;
    int cut = limit;
    // Not inside a multi-byte character: step back over continuation bytes (10xxxxxx).
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    return QString::fromUtf8(body.constData(), cut) + "..." + size;
}

}  // namespace zm
