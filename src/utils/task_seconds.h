// A task's time in whole seconds, from a number of any size or kind (a service reply, a record):
// held to a range that later sums and clock texts carry without overflowing.
#pragma once

#include <QtGlobal>

#include <cmath>

namespace zm {

// No task shows more than a hundred years.
constexpr qint64 MAX_TASK_SECONDS = 100LL * 365 * 24 * 3600;

// Toward zero within 0 .. MAX_TASK_SECONDS: a negative count, infinity and NaN give 0, a larger
// finite one gives MAX_TASK_SECONDS. *out_of_range tells whether the value lay outside.
inline qint64 whole_task_seconds(double seconds, bool* out_of_range = nullptr) {
    const bool inside = seconds >= 0 && seconds <= static_cast<double>(MAX_TASK_SECONDS);  // false for NaN
    if (out_of_range) *out_of_range = !inside;
    if (!inside) return std::isfinite(seconds) && seconds > 0 ? MAX_TASK_SECONDS : 0;
    return static_cast<qint64>(seconds);
}

}  // namespace zm
