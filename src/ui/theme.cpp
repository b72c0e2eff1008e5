#include "ui/theme.h"

#include <QHash>

namespace zm {
namespace {

const QHash<QString, QString>& tokens() {
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> t;
#define TOKEN(name) t.insert(QStringLiteral(#name), QString(name))
#define INT_TOKEN(name) t.insert(QStringLiteral(#name), QString::number(name))
        TOKEN(ACCENT);
        TOKEN(ACCENT_HOVER);
        TOKEN(ACCENT_ACTIVE);
        TOKEN(ACCENT_SUBTLE);
        TOKEN(ACCENT_RING);
        TOKEN(ACCENT_FG);
        TOKEN(FG);
        TOKEN(FG_MUTED);
        TOKEN(FG_SUBTLE);
        TOKEN(FG_ON_ACCENT);
        TOKEN(CANVAS);
        TOKEN(SURFACE_1);
        TOKEN(SURFACE_2);
        TOKEN(SURFACE_HOVER);
        TOKEN(BORDER);
        TOKEN(BORDER_STRONG);
        TOKEN(SUCCESS);
        TOKEN(SUCCESS_HOVER);
        TOKEN(SUCCESS_SUBTLE);
        TOKEN(WARNING);
        TOKEN(WARNING_SUBTLE);
        TOKEN(DANGER);
        TOKEN(DANGER_HOVER);
        TOKEN(DANGER_SUBTLE);
        TOKEN(NEUTRAL);
        TOKEN(NEUTRAL_HOVER);
        INT_TOKEN(RADIUS_1);
        INT_TOKEN(RADIUS_2);
        INT_TOKEN(RADIUS_3);
        TOKEN(FONT_STACK);
        TOKEN(FONT_UI);
#undef TOKEN
#undef INT_TOKEN
        return t;
    }();
    return table;
}

bool is_name_start(QChar c) { return c == '_' || (c.unicode() < 128 && c.isLetter()); }
bool is_name_char(QChar c) { return is_name_start(c) || (c.unicode() < 128 && c.isDigit()); }

}  // namespace

QString qss(const QString& style_template) {
    const auto& table = tokens();
    const int n = style_template.size();
    QString out;
    out.reserve(n + 32);
    int i = 0;
    while (i < n) {
        const QChar c = style_template[i];
        if (c != '$') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 < n && style_template[i + 1] == '$') {  // "$$" -> "$"
            out += '$';
            i += 2;
            continue;
        }
        const bool braced = i + 1 < n && style_template[i + 1] == '{';
        int start = i + (braced ? 2 : 1);
        int end = start;
        if (end < n && is_name_start(style_template[end])) {
            ++end;
            while (end < n && is_name_char(style_template[end])) ++end;
        }
        const bool has_name = end > start && (!braced || (end < n && style_template[end] == '}'));
        if (has_name) {
            const QString name = style_template.mid(start, end - start);
            const int after = braced ? end + 1 : end;
            const auto it = table.constFind(name);
            out += it != table.constEnd() ? it.value() : style_template.mid(i, after - i);
            i = after;
        } else {
            out += '$';  // begins no placeholder: copied as it is
            ++i;
        }
    }
    return out;
}

QString connection_color(const QString& status) {
    if (status == "online") return SUCCESS;
    if (status == "connecting") return WARNING;
    if (status == "offline") return FG_SUBTLE;
    return DANGER;
}

}  // namespace zm
