#include "utils/clock.h"

#include <chrono>
#include <ctime>

namespace zm {

double Clock::steady_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Clock::suspended_seconds() const {
#ifdef CLOCK_BOOTTIME
    timespec boot{}, mono{};
    if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || clock_gettime(CLOCK_MONOTONIC, &mono) != 0) return 0.0;
    const double gap = (boot.tv_sec - mono.tv_sec) + (boot.tv_nsec - mono.tv_nsec) / 1e9;
    return gap > 0 ? gap : 0.0;
#else
    return 0.0;
#endif
}

std::int64_t Clock::now_utc_micros() const { return now_utc().toMSecsSinceEpoch() * 1000; }

std::int64_t SystemClock::now_utc_micros() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double SystemClock::wall_seconds() const { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }
QDateTime SystemClock::now_utc() const { return QDateTime::currentDateTimeUtc(); }
QDateTime SystemClock::now_local() const { return QDateTime::currentDateTime(); }

std::shared_ptr<const Clock> system_clock() {
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace zm
