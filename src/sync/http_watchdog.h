// Ends HTTP calls that outlive their whole-call bound. One small thread for the process keeps
// the deadlines of the calls under way and, when one passes, stops that call's client (its socket
// is shut down, so the waiting read or write on the caller's thread fails at once). A call whose
// deadline passes while its connection is still being set up ends when the set-up's own bound
// (the request's time-out for each wait) lets go of the client.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace zm {

// One call under watch. The caller keeps it while the call runs and calls finish() once the call
// returned; the stop action is never run after finish() has returned.
class HttpWatch {
public:
    HttpWatch(std::chrono::steady_clock::time_point deadline, std::function<void()> stop);
    ~HttpWatch();
    HttpWatch(const HttpWatch&) = delete;
    HttpWatch& operator=(const HttpWatch&) = delete;

    // Whether the deadline passed while the call ran (and the call was stopped).
    bool expired() const { return _state->fired.load(); }
    // The call has returned: its client is the caller's again.
    void finish();

    struct State {
        std::chrono::steady_clock::time_point deadline;
        std::mutex mutex;  // held while the stop action runs; finish() waits for it
        bool active = true;
        std::function<void()> stop;
        std::atomic<bool> fired{false};
    };

private:
    std::shared_ptr<State> _state;
};

}  // namespace zm
