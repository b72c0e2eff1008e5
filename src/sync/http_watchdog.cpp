#include "sync/http_watchdog.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

namespace zm {
namespace {

// The list of calls under watch and the thread that ends those past their deadline. Created on
// first use and never destroyed: the thread is detached and may still run while the process
// exits, so nothing it touches is ever freed.
class Watchdog {
public:
    void add(const std::shared_ptr<HttpWatch::State>& state) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_started) {
            std::thread([this] { _run(); }).detach();
            _started = true;
        }
        _watched.push_back(state);
        _wake.notify_one();
    }

    void remove(const std::shared_ptr<HttpWatch::State>& state) {
        std::lock_guard<std::mutex> lock(_mutex);
        _watched.erase(std::remove(_watched.begin(), _watched.end(), state), _watched.end());
    }

private:
    void _run() {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            if (_watched.empty()) {
                _wake.wait(lock);
                continue;
            }
            const auto earliest =
                std::min_element(_watched.begin(), _watched.end(),
                                 [](const auto& a, const auto& b) { return a->deadline < b->deadline; })
                    ->get()
                    ->deadline;
            if (std::chrono::steady_clock::now() < earliest) {
                _wake.wait_until(lock, earliest);
                continue;
            }
            std::vector<std::shared_ptr<HttpWatch::State>> due;
            const auto now = std::chrono::steady_clock::now();
            for (auto it = _watched.begin(); it != _watched.end();) {
                if ((*it)->deadline <= now) {
                    due.push_back(*it);
                    it = _watched.erase(it);
                } else {
                    ++it;
                }
            }
            // Stopping a call waits for its client while the client sets up a connection (that
            // holds the client's socket, within the set-up's own bound): each stop runs on a
            // helper of its own, so this thread never waits and other calls meet their deadlines.
            lock.unlock();
            for (auto& state : due) {
                try {
                    std::thread([state] { _stop(*state); }).detach();
                } catch (...) {
                    _stop(*state);  // no thread to be had: stop it here
                }
            }
            due.clear();
            lock.lock();
        }
    }

    static void _stop(HttpWatch::State& state) {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (!state.active) return;  // the call already returned: its client is not ours
        state.fired = true;
        try {
            state.stop();
        } catch (...) {}
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::vector<std::shared_ptr<HttpWatch::State>> _watched;
    bool _started = false;
};

Watchdog& watchdog() {
    static auto* instance = new Watchdog;
    return *instance;
}

}  // namespace

HttpWatch::HttpWatch(std::chrono::steady_clock::time_point deadline, std::function<void()> stop)
    : _state(std::make_shared<State>()) {
    _state->deadline = deadline;
    _state->stop = std::move(stop);
    watchdog().add(_state);
}

HttpWatch::~HttpWatch() { finish(); }

void HttpWatch::finish() {
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        if (!_state->active) return;
        _state->active = false;
        _state->stop = nullptr;
    }
    watchdog().remove(_state);
}

}  // namespace zm
