#include "ui/service_text.h"

#include <QVector>

#include <vector>

namespace zm {
namespace {

constexpr char16_t LRE = 0x202A, RLO = 0x202E, PDF = 0x202C;
constexpr char16_t LRI = 0x2066, FSI = 0x2068, PDI = 0x2069;

bool needs_isolation(const QString& text) {
    for (const uint c : text.toUcs4()) {
        switch (QChar::direction(c)) {
            case QChar::DirR:
            case QChar::DirAL:
            case QChar::DirAN:
            case QChar::DirLRE:
            case QChar::DirLRO:
            case QChar::DirRLE:
            case QChar::DirRLO:
            case QChar::DirPDF:
            case QChar::DirLRI:
            case QChar::DirRLI:
            case QChar::DirFSI:
            case QChar::DirPDI: return true;
            default: break;
        }
    }
    return false;
}

}  // namespace

QString isolated(const QString& text) {
    if (!needs_isolation(text)) return text;
    enum Opened { Embedding, Isolate };
    std::vector<Opened> open;
    QString body;
    body.reserve(text.size() + 8);
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == PDF) {
            // Closes an embedding or override of this text opened since its last isolate.
            if (open.empty() || open.back() != Embedding) continue;
            open.pop_back();
        } else if (u >= LRE && u <= RLO) {
            open.push_back(Embedding);
        } else if (u >= LRI && u <= FSI) {
            open.push_back(Isolate);
        } else if (u == PDI) {
            // Closes this text's last open isolate and whatever was opened inside it; one with
            // no isolate of the text to close would close the wrapper.
            std::vector<Opened>::iterator last = open.end();
            for (auto it = open.begin(); it != open.end(); ++it)
                if (*it == Isolate) last = it;
            if (last == open.end()) continue;
            open.erase(last, open.end());
        }
        body += c;
    }
    for (auto it = open.rbegin(); it != open.rend(); ++it) body += QChar(*it == Embedding ? PDF : PDI);
    return QChar(FSI) + body + QChar(PDI);
}

}  // namespace zm
