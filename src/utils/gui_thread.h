// Running work on the GUI thread from any thread: dialogs are built and shown there, while a
// worker waits for the answer.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <functional>
#include <future>
#include <memory>

namespace zm {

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
    QMetaObject::invokeMethod(
        app,
        [promise, fn] {
            try {
                promise->set_value(fn());
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        },
        Qt::QueuedConnection);
    return answer.get();
}

}  // namespace zm
