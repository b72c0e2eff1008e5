#include "sync/sync_manager.h"

#include "database/db_manager.h"
#include "sync/api_client.h"
#include "sync/sync_core.h"
#include "utils/console.h"
#include "utils/gui_thread.h"
#include "utils/logger.h"
#include "utils/text_form.h"

#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace zm {

void sync_log(LogLevel level, const QString& text) { get_logger("sync.sync_manager").log(level, text); }

void sync_log_both(LogLevel level, const QString& text) {
    sync_log(level, text);
    app_logger().log(level, text);
}

bool SyncCore::claim(qint64 id) {
    std::lock_guard<std::mutex> lock(claims_mutex);
    return syncing_intervals.insert(id).second;
}

void SyncCore::release(qint64 id) {
    std::lock_guard<std::mutex> lock(claims_mutex);
    syncing_intervals.erase(id);
}

QVariant SyncCore::account_for_pass() {
    QVariant account;
    try {
        if (api) account = api->signed_in_account();
    } catch (...) {}
    if (!account.isValid()) return QVariant();
    const QString key = account.toString();
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (current_user.isValid() && !current_user.isNull() && APIClient::account_key(current_user) != key)
            return QVariant();
    }
    // Rows keep their user id as a number.
    bool number = false;
    const qlonglong id = key.toLongLong(&number);
    return number ? QVariant(id) : QVariant(key);
}

double SyncCore::pass_delay_left() const {
    const double left = pass_not_before.load() - clock->steady_seconds();
    return left > 0 ? left : 0;
}

void SyncCore::note_unavailable(const UploadVerdict& verdict) {
    if (!verdict.retry_after_s) return;
    const int wait = std::min(*verdict.retry_after_s, MAX_RETRY_AFTER_S);
    pass_not_before = clock->steady_seconds() + wait;
    sync_log_both(LogLevel::Info,
                  QString("Sync manager: The service asked to wait %1 s before the next sync").arg(wait));
}

void SyncCore::emit_signal(const std::function<void(SyncManager&)>& fn) {
    std::shared_lock<std::shared_mutex> lock(owner_mutex);
    SyncManager* const manager = owner;
    if (!manager) return;
    // On the manager's own thread receivers run at once (and may open a dialog or even end the
    // manager): no lock is held for them. Elsewhere the lock keeps the manager alive while the
    // emission queues its calls.
    if (QThread::currentThread() == manager->thread()) lock.unlock();
    fn(*manager);
}

SyncManager::SyncManager(DatabaseManager* db_manager, APIClient* api_client, QObject* parent)
    : QObject(parent),
      _db_manager(db_manager),
      _api_client(api_client),
      _sync_timer(new QTimer(this)),
      _delayed_pass_timer(new QTimer(this)),
      _core(std::make_shared<SyncCore>(this, db_manager, api_client)) {
    connect(_sync_timer, &QTimer::timeout, this, &SyncManager::_periodic_sync);
    _delayed_pass_timer->setSingleShot(true);
    connect(_delayed_pass_timer, &QTimer::timeout, this, &SyncManager::_periodic_sync);
    if (_api_client) {
        // The client announces from whatever thread made the call. The text is read there, on its
        // own thread, and only the outcome crosses to this one as a queued call.
        std::weak_ptr<SyncCore> weak = _core;
        connect(
            _api_client, &APIClient::connection_status_changed, this,
            [weak](const QString& status) {
                static const char* const KNOWN[] = {"online", "offline", "unavailable"};
                const char* known = nullptr;
                for (const char* k : KNOWN)
                    if (status == k) known = k;
                const std::shared_ptr<SyncCore> core = weak.lock();
                if (!known || !core) return;
                core->emit_signal(
                    [known](SyncManager& m) { post_to(&m, [&m, known] { m._on_connection_status_changed(known); }); });
            },
            Qt::DirectConnection);
    }
}

SyncManager::~SyncManager() {
    _core->closing = true;
    {
        std::unique_lock<std::shared_mutex> lock(_core->owner_mutex);
        _core->owner = nullptr;
    }
    // A pass stops at its next step (before its next upload, after its housekeeping); one inside
    // a step (an upload may take the client's time-out) is left to end that step alone, and its
    // owner keeps the store and the client until passes_running() is 0.
    std::unique_lock<std::mutex> lock(_core->pass_mutex);
    _core->pass_cv.wait_for(lock, std::chrono::duration<double>(quit_wait_s),
                            [this] { return _core->pass_threads == 0; });
}

void SyncManager::set_clock(std::shared_ptr<const Clock> clock) { _core->clock = std::move(clock); }
void SyncManager::set_tracking_active(bool active) {
    if (active) _core->session_started_at = _core->clock->wall_seconds();
    _core->tracking_active = active;
}
bool SyncManager::tracking_active() const { return _core->tracking_active; }

bool SyncCore::of_current_session(const QVariant& end_at) const {
    if (!tracking_active) return false;
    const QDateTime end = QDateTime::fromString(end_at.toString(), Qt::ISODateWithMs);
    // An end that cannot be read is taken for the current session (the safe side: stop it).
    return !end.isValid() || end.toMSecsSinceEpoch() / 1000.0 > session_started_at.load();
}
void SyncManager::set_current_user(const QVariant& user_id) {
    std::lock_guard<std::mutex> lock(_core->state_mutex);
    _core->current_user = user_id;
}
bool SyncManager::is_online() const { return _core->is_online; }
bool SyncManager::is_syncing() const { return _core->is_syncing; }
int SyncManager::passes_running() const {
    std::lock_guard<std::mutex> lock(_core->pass_mutex);
    return _core->pass_threads;
}
bool SyncManager::timer_active() const { return _sync_timer->isActive(); }

// The timer belongs to the manager's thread: calls from elsewhere are handed over to it.
void SyncManager::_start_timer() {
    if (QThread::currentThread() != thread()) {
        post_to(this, [this] { _start_timer(); });
        return;
    }
    _sync_timer->start(sync_interval * 1000);
}

void SyncManager::start_sync() {
    // Also while a pass runs: the pass ends on its own, the session needs its timer.
    _start_timer();
    sync_log_both(LogLevel::Info, "Sync manager: Started periodic sync");
}

void SyncManager::stop_sync() {
    if (QThread::currentThread() != thread()) post_to(this, [this] { _sync_timer->stop(); });
    else _sync_timer->stop();
    sync_log_both(LogLevel::Info, "Sync manager: Stopped periodic sync");
}

void SyncManager::_start_pass(bool forced) {
    if (_core->closing || _core->shutting_down) return;
    std::shared_ptr<SyncCore> core = _core;
    core->batch_size = batch_size;
    {
        std::lock_guard<std::mutex> lock(core->pass_mutex);
        ++core->pass_threads;
    }
    // Detached: a pass never keeps the process alive.
    std::thread([core] {
        try {
            core->run_passes();
        } catch (...) {
            // run_pass reports its own failures; nothing may leave the thread
        }
        std::lock_guard<std::mutex> lock(core->pass_mutex);
        --core->pass_threads;
        core->pass_cv.notify_all();
    }).detach();
}

bool SyncManager::_pass_delayed() {
    const double left = _core->pass_delay_left();
    if (left <= 0) return false;
    const int ms = static_cast<int>(std::ceil(left * 1000));
    const auto arm = [this, ms] {
        if (!_delayed_pass_timer->isActive() || _delayed_pass_timer->remainingTime() < ms)
            _delayed_pass_timer->start(ms);
    };
    if (QThread::currentThread() == thread()) arm();
    else post_to(this, arm);
    sync_log_both(
        LogLevel::Info,
        QString("Sync manager: The service asked to wait; next sync in %1 s").arg(std::ceil(left), 0, 'f', 0));
    return true;
}

void SyncManager::_trigger_sync() {
    if (!_core->is_syncing && _core->is_online && !_pass_delayed()) _start_pass();
}

void SyncManager::_periodic_sync() {
    if (!_core->is_syncing && !_pass_delayed()) _start_pass();
}

void SyncManager::force_sync() {
    if (_core->shutting_down) return;  // quitting: a pass now would only be cut off
    if (_pass_delayed()) return;
    if (_core->is_syncing || _core->sync_lock) {
        // The running pass may have read the waiting rows before the last one was stored: it runs
        // once more when it ends. Should it have ended meanwhile, start that pass here.
        _core->rerun_requested = true;
        sync_log_both(LogLevel::Info, "Sync manager: Sync already in progress, force sync will follow it");
        if (!_core->sync_lock && _core->rerun_requested.exchange(false)) _start_pass(true);
        return;
    }
    sync_log_both(LogLevel::Info, "Sync manager: Force sync requested");
    _core->log_sync_batch("force_sync", 0, 0, 0, "Force sync initiated");
    _start_pass(true);
}

void SyncManager::_on_connection_status_changed(const QString& status) {
    if (status == "online") {
        if (_core->is_online) return;
        _core->is_online = true;
        _core->log_connection_status("online", "Connection restored");
        _trigger_sync();
        start_sync();
    } else if (status == "offline" || status == "unavailable") {
        // The service answering that it cannot now is handled as a lost connection: uploads
        // wait, and the next reply that works brings the app back online.
        if (!_core->is_online) return;
        _core->is_online = false;
        _core->log_connection_status("offline", status == "offline" ? "Connection lost" : "Service unavailable");
    }
}

QVariantMap SyncManager::store_interval(const QVariantMap& interval_data,
                                        const std::optional<QByteArray>& screenshot_data,
                                        const std::optional<QByteArray>& snapshot_data, UploadDone done) {
    const std::shared_ptr<SyncCore> core = _core;
    try {
        SyncCore::UploadJob job;
        bool upload = false;
        QVariantMap stored = core->store(interval_data, screenshot_data, snapshot_data, job, upload);
        if (upload) {
            job.done = std::move(done);
            SyncCore::enqueue_upload(core, std::move(job));
        }
        stored["uploading"] = upload;
        return stored;
    } catch (const std::exception& e) {
        sync_log_both(LogLevel::Error, QString("Sync manager: Error creating interval: %1").arg(e.what()));
        return {{"success", false}, {"error", QString::fromUtf8(e.what())}, {"uploading", false}};
    }
}

void SyncManager::begin_shutdown() {
    _core->shutting_down = true;
    _sync_timer->stop();
}

int SyncManager::kept_intervals() const {
    std::lock_guard<std::mutex> lock(_core->state_mutex);
    return _core->unsaved.size();
}

QString SyncManager::storage_problem() const {
    std::lock_guard<std::mutex> lock(_core->state_mutex);
    return _core->storage_problem;
}

int SyncManager::save_kept_intervals() {
    if (kept_intervals() == 0) return 0;
    // Kept intervals still queued for an upload that has not begun are saved here instead.
    std::deque<SyncCore::UploadJob> kept_jobs;
    {
        {
            std::lock_guard<std::mutex> lock(_core->upload_mutex);
            for (auto it = _core->upload_queue.begin(); it != _core->upload_queue.end();) {
                if (it->interval_id.isValid() && !it->interval_id.isNull()) {
                    ++it;
                } else {
                    kept_jobs.push_back(std::move(*it));
                    it = _core->upload_queue.erase(it);
                }
            }
        }
        for (const SyncCore::UploadJob& job : kept_jobs) _core->abandon(job);
    }
    _core->save_unsaved();
    QList<SyncCore::KeptInterval> left;
    QString why;
    {
        std::lock_guard<std::mutex> lock(_core->state_mutex);
        left = _core->unsaved;
        why = _core->storage_problem;
    }
    // Whoever handed those jobs over hears how they ended, as from the upload.
    for (const SyncCore::UploadJob& job : kept_jobs) {
        if (!job.done) continue;
        const bool still_kept = std::any_of(
            left.begin(), left.end(), [&](const SyncCore::KeptInterval& k) { return k.serial == job.kept_serial; });
        try {
            job.done(still_kept ? QVariantMap{{"success", false},
                                              {"interval_id", QVariant()},
                                              {"synced", false},
                                              {"error", "Interval could not be saved locally: " + why}}
                                : QVariantMap{{"success", true}, {"interval_id", QVariant()}, {"synced", false}});
        } catch (...) {}
    }
    for (const SyncCore::KeptInterval& kept : left) {
        const QString interval =
            QString("Interval of task %1 from %2 to %3")
                .arg(text_form(kept.record.value("task_id")), kept.record.value("start_at").toString(),
                     kept.record.value("end_at").toString());
        if (kept.uploading)  // its upload saves it once more should it fail
            report(LogLevel::Warning,
                   "SyncManager: " + interval +
                       " is being uploaded at quit; it is lost if that upload does not end before the exit");
        else
            report(LogLevel::Error, "SyncManager: " + interval + " could not be saved and is lost: " +
                                        (why.isEmpty() ? QString("the local database refused it") : why));
    }
    return left.size();
}

QVariantMap SyncManager::create_interval(const QVariantMap& interval_data,
                                         const std::optional<QByteArray>& screenshot_data,
                                         const std::optional<QByteArray>& snapshot_data) {
    // Held here too: a receiver of a signal emitted on this thread may end the manager meanwhile.
    const std::shared_ptr<SyncCore> core = _core;
    return core->create_interval(interval_data, screenshot_data, snapshot_data);
}

QVariantMap SyncCore::sync_status() {
    bool authenticated = false;
    try {
        authenticated = api && api->is_authenticated();
    } catch (...) {}
    return {{"is_online", is_online.load()},
            {"is_syncing", is_syncing.load()},
            {"unsynced_intervals", db ? db->count_unsynced_intervals() : 0},
            {"last_sync_attempt", QVariant()},
            {"api_client_exists", api != nullptr},
            {"api_client_authenticated", authenticated}};
}

QVariantMap SyncManager::get_sync_status() {
    const QVariantMap status = _core->sync_status();
    sync_log_both(LogLevel::Info, "Sync manager status: " + text_form(status));
    return status;
}

}  // namespace zm
