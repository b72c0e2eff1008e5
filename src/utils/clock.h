// The wall clock, behind one small interface so that day changes, day windows and sleep gaps
// are tested without waiting.
#pragma once

#include <QDate>
#include <QDateTime>

#include <cstdint>
#include <memory>

namespace zm {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since the epoch, with fractions.
    virtual double wall_seconds() const = 0;
    virtual QDateTime now_utc() const = 0;
    // Microseconds since the epoch (UTC). QDateTime stops at milliseconds: a clock that knows
    // more says so here; the default is now_utc() in whole milliseconds.
    virtual std::int64_t now_utc_micros() const;
    virtual QDateTime now_local() const = 0;
    QDate local_date() const { return now_local().date(); }
    // Seconds on a clock that never jumps (for durations and throttles).
    virtual double steady_seconds() const;
    // Seconds the machine has spent suspended since boot: on Linux the growth of CLOCK_BOOTTIME
    // over CLOCK_MONOTONIC; 0 where the platform cannot tell.
    virtual double suspended_seconds() const;
};

class SystemClock : public Clock {
public:
    double wall_seconds() const override;
    QDateTime now_utc() const override;
    std::int64_t now_utc_micros() const override;
    QDateTime now_local() const override;
};

std::shared_ptr<const Clock> system_clock();

}  // namespace zm
