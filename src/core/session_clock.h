// The elapsed-seconds source of a tracking session: the tracker window counts current_time up
// once a second on the GUI thread; the engine reads it from its worker. Shared by shared_ptr so
// that a worker still finishing after the window is gone reads valid memory.
#pragma once

#include <atomic>
#include <memory>

namespace zm {

struct SessionClock {
    std::atomic<int> current_time{0};
};

using SessionClockRef = std::shared_ptr<const SessionClock>;

}  // namespace zm
