#include "monitoring/mac_event_tap.h"

#include <chrono>

namespace zm {

bool QueuedEventTap::create(Callback callback) {
    if (!_permitted) return false;
    std::lock_guard<std::mutex> lock(_mutex);
    _callback = std::move(callback);
    _enabled = true;
    return true;
}

void QueuedEventTap::run_for(double seconds) {
    std::unique_lock<std::mutex> lock(_mutex);
    _cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !_queue.empty(); });
    while (!_queue.empty()) {
        const TapEventKind kind = _queue.front();
        _queue.pop_front();
        if (!_enabled || !_callback) continue;
        Callback callback = _callback;
        lock.unlock();
        callback(kind);
        lock.lock();
    }
}

void QueuedEventTap::disable() {
    std::lock_guard<std::mutex> lock(_mutex);
    _enabled = false;
}

void QueuedEventTap::post(TapEventKind kind) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _queue.push_back(kind);
    }
    _cv.notify_all();
}

bool QueuedEventTap::enabled() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _enabled;
}

EventTapFactory default_event_tap_factory() {
    return [] { return std::unique_ptr<EventTap>(new QueuedEventTap(false)); };
}

}  // namespace zm
