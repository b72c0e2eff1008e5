// Interval times: instants as microseconds since the epoch (UTC), their ISO 8601 text and the
// rounding of durations to whole seconds.
#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>

namespace zm {

using Micros = std::int64_t;

Micros to_micros(const QDateTime& instant);
// "2026-03-02T09:00:00.250000+00:00"; the fraction is left out when it is all zeros.
QString iso_utc(Micros instant);
// end - start in whole seconds, a half going to the even neighbour (30.5 -> 30, 31.5 -> 32).
std::int64_t rounded_seconds(Micros start, Micros end);
// 16 bytes as 32 lower-case hexadecimal digits.
QString hex_token(const QByteArray& bytes);

}  // namespace zm
