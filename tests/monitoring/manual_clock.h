// A clock that moves only when the test moves it; safe to read from any thread.
#pragma once

#include "utils/clock.h"

#include <atomic>

namespace zmtest {

class ManualClock : public zm::Clock {
public:
    explicit ManualClock(double wall = 1'772'000'000.0, double steady = 1000.0)
        : _wall_start(wall), _steady_start(steady), _wall(wall), _steady(steady) {}

    double wall_seconds() const override { return _wall.load(); }
    QDateTime now_utc() const override { return QDateTime::fromMSecsSinceEpoch(qint64(_wall.load() * 1000), Qt::UTC); }
    QDateTime now_local() const override { return now_utc().toLocalTime(); }
    double steady_seconds() const override { return _steady.load(); }
    double suspended_seconds() const override { return 0.0; }

    // Moves both clocks forward.
    void advance(double seconds) {
        _wall = _wall.load() + seconds;
        _steady = _steady.load() + seconds;
    }

    // Sets both clocks to the given number of seconds after their start (exact, no drift).
    void set_elapsed(double seconds) {
        _wall = _wall_start + seconds;
        _steady = _steady_start + seconds;
    }

private:
    const double _wall_start;
    const double _steady_start;
    std::atomic<double> _wall;
    std::atomic<double> _steady;
};

}  // namespace zmtest
