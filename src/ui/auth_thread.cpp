#include "ui/auth_thread.h"

#include "sync/api_client.h"
#include "utils/gui_thread.h"

#include <QCoreApplication>

#include <atomic>
#include <exception>
#include <mutex>

namespace zm {

struct AuthThread::Run {
    APIClient* api_client;
    QString email;
    QString password;
    std::mutex mutex;
    AuthThread* owner = nullptr;  // null once the object is gone
    QVariantMap result;           // handed from the run to the GUI thread under the mutex
    bool finished = false;
};

namespace {

std::atomic<int> running{0};

// A copy that shares no data with the caller's string.
QString own_copy(const QString& text) { return QString(text.constData(), text.size()); }

// On the GUI thread: the result leaves the run and is emitted there.
void deliver(const std::shared_ptr<AuthThread::Run>& run) {
    AuthThread* owner;
    QVariantMap result;
    {
        std::lock_guard<std::mutex> lock(run->mutex);
        owner = run->owner;
        result.swap(run->result);
    }
    if (owner) emit owner->auth_completed(result);
}

void run_attempt(const std::shared_ptr<AuthThread::Run>& run) {
    QVariantMap result;
    try {
        result = run->api_client->authenticate(run->email, run->password);
    } catch (const std::exception& e) {
        result = {{"success", false}, {"error", QString("Authentication error: %1").arg(e.what())}};
    } catch (...) {
        result = {{"success", false}, {"error", QString("Authentication error: unknown failure")}};
    }
    run->password.fill(QChar('\0'));
    std::lock_guard<std::mutex> lock(run->mutex);
    // The map crosses to the GUI thread under this lock, never shared with the run; the event
    // loop then delivers it (nothing waits here).
    run->result.swap(result);
    if (QCoreApplication* app = QCoreApplication::instance()) post_to(app, [run] { deliver(run); });
    run->finished = true;
    --running;
}

}  // namespace

AuthThread::AuthThread(APIClient* api_client, const QString& email, const QString& password, QObject* parent)
    : QObject(parent), _run(std::make_shared<Run>()) {
    _run->api_client = api_client;
    _run->email = own_copy(email);
    _run->password = own_copy(password);
    _run->owner = this;
}

AuthThread::~AuthThread() {
    bool finished;
    {
        std::lock_guard<std::mutex> lock(_run->mutex);
        _run->owner = nullptr;
        finished = _run->finished;
    }
    if (!_thread.joinable()) return;
    if (finished) _thread.join();  // it has nothing left to do but return
    else _thread.detach();         // it ends alone, holding only the shared run
}

void AuthThread::start() {
    if (_thread.joinable()) return;
    ++running;
    _thread = std::thread(run_attempt, _run);
}

int AuthThread::running_attempts() { return running.load(); }

bool AuthThread::is_finished() const {
    std::lock_guard<std::mutex> lock(_run->mutex);
    return _run->finished;
}

}  // namespace zm
