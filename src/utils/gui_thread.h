// Running work on the GUI thread from any thread: dialogs are built and shown there, while a
// worker waits for the answer.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <functional>
#include <future>
#include <memory>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace zm {

namespace detail {

// A function on its way to another thread's event loop. Qt hands it over under its own
// futex-based lock, which ThreadSanitizer cannot see; in such builds the hand-over is declared
// here: all the posting thread wrote into the function happens before the receiving thread
// calls or destroys it. Elsewhere it is the bare function.
template <typename Fn>
class Posted {
public:
    explicit Posted(Fn fn) : _fn(std::move(fn)) { published(); }
    Posted(Posted&& other) : _fn(std::move(other._fn)) { published(); }
    Posted(const Posted&) = delete;
    Posted& operator=(const Posted&) = delete;
    ~Posted() { received(); }
    void operator()() {
        received();
        _fn();
    }

private:
#if defined(__SANITIZE_THREAD__)
    void published() { __tsan_release(this); }
    void received() { __tsan_acquire(this); }
#else
    void published() {}
    void received() {}
#endif
    Fn _fn;
};

}  // namespace detail

// Queues fn to run on context's thread, from any thread; it never waits. A post to a context
// destroyed before it runs is dropped with it.
template <typename Fn>
void post_to(QObject* context, Fn fn) {
    QMetaObject::invokeMethod(context, detail::Posted<Fn>(std::move(fn)), Qt::QueuedConnection);
}

inline bool on_gui_thread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Runs fn on the GUI thread and returns its result; on the GUI thread it runs at once. From a
// worker the call waits until the GUI thread's event loop has run it. Throws std::runtime_error
// when there is no application object to run it.
template <typename T>
T call_on_gui_thread(std::function<T()> fn) {
    if (on_gui_thread()) return fn();
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) throw std::runtime_error("no application object to show the dialog");
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> answer = promise->get_future();
    post_to(app, [promise, fn] {
        try {
            promise->set_value(fn());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return answer.get();
}

}  // namespace zm
