#include "utils/clock.h"

namespace zm {

double SystemClock::wall_seconds() const { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }
QDateTime SystemClock::now_utc() const { return QDateTime::currentDateTimeUtc(); }
QDateTime SystemClock::now_local() const { return QDateTime::currentDateTime(); }

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace zm
