// The arithmetic of the idle rules. Their counts come from the user profile as the service sends
// them, of any size or sign: sums and products are taken in 64 bits, so none wraps around.
#pragma once

#include <QtGlobal>

#include <limits>

namespace zm {

// The seconds of `intervals` intervals of `interval_seconds` each, held to what an int carries.
inline int idle_seconds(int intervals, int interval_seconds) {
    const qint64 seconds = qint64(intervals) * interval_seconds;
    return int(qBound<qint64>(std::numeric_limits<int>::min(), seconds, std::numeric_limits<int>::max()));
}

}  // namespace zm
