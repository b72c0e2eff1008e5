#include "utils/text_form.h"

#include <QByteArray>
#include <QDateTime>
#include <QLocale>
#include <QVariantList>
#include <QVariantMap>

#include <cmath>

namespace zm {
namespace {

QString quote(const QString& text) {
    // Single quotes unless the text holds one and no double quote, as Python writes it.
    const bool use_double = text.contains('\'') && !text.contains('"');
    const QChar q = use_double ? QChar('"') : QChar('\'');
    QString out(q);
    for (const QChar c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == q) out += QString("\\") + q;
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    out += q;
    return out;
}

QString number_form(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    if (d == std::floor(d) && std::fabs(d) < 1e16) {
        return QString::number(static_cast<qint64>(d)) + ".0";
    }
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

}  // namespace

QString text_repr(const QVariant& value) {
    switch (static_cast<QMetaType::Type>(value.type())) {
        case QMetaType::QString: return quote(value.toString());
        case QMetaType::QByteArray: return "b" + quote(QString::fromLatin1(value.toByteArray()));
        default: return text_form(value);
    }
}

QString text_form(const QVariant& value) {
    if (!value.isValid() || value.isNull()) {
        // A null text is still text: only a missing value is None.
        if (value.type() == QVariant::String) return QString();
        return "None";
    }
    switch (static_cast<QMetaType::Type>(value.type())) {
        case QMetaType::Bool: return value.toBool() ? "True" : "False";
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
        case QMetaType::Long:
        case QMetaType::ULong: return value.toString();
        case QMetaType::Double:
        case QMetaType::Float: return number_form(value.toDouble());
        case QMetaType::QString: return value.toString();
        case QMetaType::QByteArray: return text_repr(value);
        case QMetaType::QVariantMap: {
            const QVariantMap map = value.toMap();
            QStringList parts;
            for (auto it = map.constBegin(); it != map.constEnd(); ++it)
                parts << quote(it.key()) + ": " + text_repr(it.value());
            return "{" + parts.join(", ") + "}";
        }
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            QStringList parts;
            for (const QVariant& item : value.toList()) parts << text_repr(item);
            return "[" + parts.join(", ") + "]";
        }
        case QMetaType::QDateTime: return value.toDateTime().toString(Qt::ISODateWithMs);
        default: return value.toString();
    }
}

QString text_set(const QStringList& names) {
    if (names.isEmpty()) return "set()";
    QStringList parts;
    for (const QString& name : names) parts << quote(name);
    return "{" + parts.join(", ") + "}";
}

QString fixed(double value, int decimals) { return QString::number(value, 'f', decimals); }

}  // namespace zm
