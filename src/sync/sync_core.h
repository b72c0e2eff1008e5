// The sync engine's state, shared by the manager (GUI thread), the tracking engine's thread
// (immediate uploads) and pass threads. Held by shared_ptr, so a pass thread that outlives the
// manager still has it; the manager itself is reached only through `emit_signal`, which finds
// no owner once the manager is gone.
#pragma once

#include "sync/sync_manager.h"
#include "utils/clock.h"
#include "utils/log_sink.h"

#include <QDateTime>
#include <QList>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

namespace zm {

class APIClient;
class DatabaseManager;

// Writes to the sync engine's own channel ("sync.sync_manager"), and to the application log too.
void sync_log(LogLevel level, const QString& text);
void sync_log_both(LogLevel level, const QString& text);

// Network failures: by type (time-out, connection failure, reply cut short) first, then by the
// words of a failure that arrives as text. `online` false makes every failure a network failure.
bool is_network_exception(const std::exception& e);
bool is_network_text(const QString& text, bool online);
// A rejection saying the interval's task is gone: such an interval is dropped, not retried.
bool says_task_gone(const QString& text);
// A 200 reply whose body said success but carried no readable time-log id: the service kept the
// time log, so it is final.
bool accepted_without_id(const QVariantMap& reply);

struct SyncCore {
    SyncCore(SyncManager* owner, DatabaseManager* db, APIClient* api) : owner(owner), db(db), api(api) {}

    // ---- what the manager set up ----
    std::shared_mutex owner_mutex;  // emit_signal holds it shared; the destructor exclusively
    SyncManager* owner;
    DatabaseManager* const db;
    APIClient* const api;
    std::shared_ptr<const Clock> clock = system_clock();
    std::atomic<int> batch_size{10};

    // ---- flags read across threads ----
    std::atomic<bool> is_online{true};
    std::atomic<bool> is_syncing{false};
    std::atomic<bool> sync_lock{false};        // taken without waiting: one pass at a time
    std::atomic<bool> rerun_requested{false};  // a force_sync met a running pass
    std::atomic<bool> closing{false};          // the manager is going: passes stop at their next step
    std::atomic<bool> tracking_active{false};
    std::atomic<double> session_started_at{0};  // wall-clock seconds of the latest tracking start
    // Whether an interval ending at end_at (ISO text) belongs to the session tracking now: one of
    // an earlier session ended before this one started.
    bool of_current_session(const QVariant& end_at) const;
    std::atomic<bool> cleanup_old_records_enabled{false};

    // ---- claims: intervals whose upload is in progress ----
    std::mutex claims_mutex;
    std::set<qint64> syncing_intervals;
    bool claim(qint64 id);
    void release(qint64 id);

    // ---- the signed-in account and intervals kept in memory ----
    std::mutex state_mutex;
    QVariant current_user;       // set by the engine
    QVariant last_interval_user; // stand-in until it is
    QList<QVariantMap> unsaved;  // intervals the store refused and the service did not take
    QVariant user_for_pass();

    // ---- pass threads ----
    std::mutex pass_mutex;
    std::condition_variable pass_cv;
    int pass_threads = 0;
    std::optional<QDateTime> last_optimization;  // written and read by the pass holding sync_lock

    // Emits a signal of the manager while it exists (nothing once it is gone).
    void emit_signal(const std::function<void(SyncManager&)>& fn);

    // ---- operations (sync_upload.cpp, sync_pass.cpp, sync_housekeeping.cpp) ----
    QVariantMap create_interval(const QVariantMap& interval_data, const std::optional<QByteArray>& screenshot,
                                const std::optional<QByteArray>& snapshot);
    // Stores intervals kept in memory; true when none is left.
    bool save_unsaved();
    QVariantMap send_interval(const QVariantMap& payload, const QVariantMap& row);
    // One pass, on the calling (background) thread; then once more while a force_sync asked.
    void run_passes();
    void run_pass();
    void housekeeping();
    QVariantMap storage_stats(const QVariantMap& sync_status);
    QVariantMap optimize();
    QVariantMap sync_status();

    void log_connection_status(const QString& status, const QVariant& details = QVariant());
    void log_sync_operation(const QString& type, const QVariant& interval_id, const QVariantMap& result,
                            const QVariant& api_response = QVariant());
    void log_sync_batch(const QString& type, int total, int success_count, int failed_count,
                        const QVariant& details = QVariant());
};

}  // namespace zm
