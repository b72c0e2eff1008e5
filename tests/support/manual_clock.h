// The one test clock: it moves only when the test moves it, and is safe to read from any thread.
// Two ways to start it:
//   ManualClock(wall, steady)       wall_seconds() starts at `wall`, steady_seconds() at `steady`,
//                                   and both move together; local time is the machine's zone.
//   ManualClock(start_utc, offset)  the tracker's clock: now_utc() starts at start_utc, local time
//                                   is UTC + offset seconds, wall_seconds() counts from 1000000
//                                   (exact for whole milliseconds) and steady time is the
//                                   machine's, so the engine's own waits still pass.
// Time moves in whole microseconds.
#pragma once

#include "utils/clock.h"

#include <QDateTime>

#include <cmath>
#include <mutex>
#include <optional>

namespace zmtest {

class ManualClock : public zm::Clock {
public:
    explicit ManualClock(double wall = 1'772'000'000.0, double steady = 1000.0)
        : _wall_origin(wall), _utc_origin_ms(qint64(std::llround(wall * 1000))), _steady_origin(steady) {}
    explicit ManualClock(const QDateTime& start_utc, int offset = 0)
        : _wall_origin(1000000.0), _utc_origin_ms(start_utc.toMSecsSinceEpoch()), _offset(offset) {}

    double wall_seconds() const override {
        std::lock_guard<std::mutex> lock(_mutex);
        return _wall_origin + double(_elapsed_us) / 1e6;
    }
    QDateTime now_utc() const override {
        std::lock_guard<std::mutex> lock(_mutex);
        return QDateTime::fromMSecsSinceEpoch(_utc_ms(), Qt::UTC);
    }
    QDateTime now_local() const override {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_offset) return QDateTime::fromMSecsSinceEpoch(_utc_ms(), Qt::OffsetFromUTC, *_offset);
        return QDateTime::fromMSecsSinceEpoch(_utc_ms(), Qt::UTC).toLocalTime();
    }
    double steady_seconds() const override {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_steady_origin) return zm::Clock::steady_seconds();
        return *_steady_origin + double(_elapsed_us) / 1e6;
    }
    double suspended_seconds() const override {
        std::lock_guard<std::mutex> lock(_mutex);
        return _suspended;
    }

    // Moves the clock forward (and suspended time, when the machine slept through it).
    void advance(double seconds, double suspended = 0) {
        std::lock_guard<std::mutex> lock(_mutex);
        _elapsed_us += std::llround(seconds * 1e6);
        _suspended += suspended;
    }
    // Sets the clock to the given number of seconds after its start.
    void set_elapsed(double seconds) {
        std::lock_guard<std::mutex> lock(_mutex);
        _elapsed_us = std::llround(seconds * 1e6);
    }

private:
    qint64 _utc_ms() const { return _utc_origin_ms + qint64(std::llround(double(_elapsed_us) / 1000.0)); }

    mutable std::mutex _mutex;
    const double _wall_origin;
    const qint64 _utc_origin_ms;
    const std::optional<double> _steady_origin;
    const std::optional<int> _offset;
    long long _elapsed_us = 0;
    double _suspended = 0;
};

}  // namespace zmtest
