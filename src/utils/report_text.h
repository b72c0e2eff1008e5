// Pieces of the framed reports that the application logger and the sync log write alike.
#pragma once

#include "utils/text_form.h"

#include <QChar>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace zm::report_text {

// The rule line above and below a report.
inline QString rule() { return QString(80, QChar(0x2500)); }

inline QString emoji(char32_t code) { return QString::fromUcs4(&code, 1); }

// A value that is present and not empty (lists and maps with entries, non-empty texts).
inline bool has_text(const QVariant& value) {
    if (!value.isValid() || value.isNull()) return false;
    if (value.type() == QVariant::List || value.type() == QVariant::StringList) return !value.toList().isEmpty();
    if (value.type() == QVariant::Map) return !value.toMap().isEmpty();
    return !value.toString().isEmpty();
}

// The text form of map[key], or the fallback when the key is absent.
inline QString value_or(const QVariantMap& map, const QString& key, const QString& fallback) {
    const auto it = map.constFind(key);
    return it == map.constEnd() ? fallback : text_form(it.value());
}

}  // namespace zm::report_text
