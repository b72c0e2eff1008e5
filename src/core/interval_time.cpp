#include "core/interval_time.h"

namespace zm {
namespace {
constexpr Micros MICROS = 1000000;

Micros floor_div(Micros a, Micros b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
}  // namespace

Micros to_micros(const QDateTime& instant) { return instant.toMSecsSinceEpoch() * 1000; }

QString iso_utc(Micros instant) {
    const Micros seconds = floor_div(instant, MICROS);
    const Micros fraction = instant - seconds * MICROS;
    const QDateTime whole = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    QString text = whole.toString("yyyy-MM-ddTHH:mm:ss");
    if (fraction != 0) text += QString(".%1").arg(fraction, 6, 10, QChar('0'));
    return text + "+00:00";
}

std::int64_t rounded_seconds(Micros start, Micros end) {
    const Micros span = end - start;
    const Micros whole = floor_div(span, MICROS);
    const Micros rest = span - whole * MICROS;  // 0 <= rest < MICROS
    if (rest * 2 > MICROS) return whole + 1;
    if (rest * 2 < MICROS) return whole;
    return whole % 2 == 0 ? whole : whole + 1;
}

QString hex_token(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

}  // namespace zm
