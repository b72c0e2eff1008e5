#include "ui/background_call.h"

#include "utils/gui_thread.h"

#include <QCoreApplication>
#include <QPointer>

#include <atomic>
#include <exception>
#include <thread>

namespace zm {
namespace {

std::atomic<int> g_running{0};

}  // namespace

struct BackgroundCall::State {
    Work work;                // the thread's alone
    Done done;                // the GUI thread's alone
    QPointer<QObject> owner;  // read on the GUI thread only
    std::atomic<bool> abandoned{false};
};

std::shared_ptr<BackgroundCall> BackgroundCall::start(Work work, QObject* owner, Done done) {
    auto state = std::make_shared<State>();
    state->work = std::move(work);
    state->done = std::move(done);
    state->owner = owner;
    ++g_running;
    std::thread([state] {
        QVariantMap result;
        try {
            result = state->work();
        } catch (const std::exception& e) {
            result = {{"success", false}, {"exception", QString::fromUtf8(e.what())}};
        } catch (...) {
            result = {{"success", false}, {"exception", QString("unknown error")}};
        }
        state->work = nullptr;  // what it held (a password, say) goes now, on this thread
        QCoreApplication* app = QCoreApplication::instance();
        if (app && !state->abandoned)
            post_to(app, [state, result] {
                if (state->abandoned || !state->owner || !state->done) return;
                const Done done = std::move(state->done);
                done(result);
            });
        --g_running;  // last: once no call runs, every answer is in the event queue
    }).detach();
    return std::shared_ptr<BackgroundCall>(new BackgroundCall(state));
}

void BackgroundCall::abandon() { _state->abandoned = true; }

int BackgroundCall::running() { return g_running.load(); }

}  // namespace zm
