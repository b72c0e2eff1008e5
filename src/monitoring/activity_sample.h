// The Activity sample both monitors answer: counts since the last reset turned into the three
// activity values of an interval.
#pragma once

#include <QVariantMap>

namespace zm {

struct ActivityCounts {
    int mouse_clicks = 0;
    int key_presses = 0;
    int mouse_moves = 0;
    int total() const { return mouse_clicks + key_presses + mouse_moves; }
};

// system_percentage: ten times the events per second, capped at 100, fractions dropped (an
// elapsed time under one second counts as one second); keyboard_percentage: key presses;
// mouse_percentage: clicks plus moves; total_events; elapsed_time in seconds.
QVariantMap activity_sample(const ActivityCounts& counts, double elapsed_seconds);

}  // namespace zm
