// One blocking call (a request to the service, say) on a thread of its own, so that the window
// that asked for it keeps answering. Its result comes back to the GUI thread through the event
// loop, as a queued call.
//
// The asker may go away at any time: a call still running then ends alone, touching nothing but
// what its work holds, and its result reaches no one. What the work uses must outlive it (the
// application's API client does: the controller waits for running() at exit).
#pragma once

#include <QObject>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace zm {

class BackgroundCall {
public:
    using Work = std::function<QVariantMap()>;
    using Done = std::function<void(const QVariantMap&)>;

    // Starts `work` now. `done` gets its result on the GUI thread, unless `owner` (an object of
    // the GUI thread) is gone by then or the call was abandoned. Work that throws gives
    // {"success": false, "exception": <its message>}.
    static std::shared_ptr<BackgroundCall> start(Work work, QObject* owner, Done done);

    // The result will reach no one; the work still runs to its end.
    void abandon();
    // Calls in this process whose work has not returned yet.
    static int running();

    struct State;

private:
    explicit BackgroundCall(std::shared_ptr<State> state) : _state(std::move(state)) {}
    std::shared_ptr<State> _state;
};

}  // namespace zm
