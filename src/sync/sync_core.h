// The sync engine's state, shared by the manager (GUI thread), the tracking engine's thread
// (immediate uploads) and pass threads. Held by shared_ptr, so a pass thread that outlives the
// manager still has it; the manager itself is reached only through `emit_signal`, which finds
// no owner once the manager is gone.
#pragma once

#include "sync/sync_manager.h"
#include "sync/upload_verdict.h"
#include "utils/clock.h"
#include "utils/log_sink.h"

#include <QDateTime>
#include <QList>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <deque>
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
    // An interval the store refused, kept until a later save succeeds or the service has it.
    struct KeptInterval {
        QVariantMap record;
        quint64 serial = 0;
        bool uploading = false;  // an upload has it: not saved meanwhile (it could be sent twice)
    };
    std::mutex state_mutex;
    QVariant current_user;        // set by the engine, cleared at logout
    QList<KeptInterval> unsaved;  // in the order of capture
    quint64 next_serial = 1;
    QString storage_problem;  // why the store refuses intervals; empty while it takes them
    void set_storage_problem(const QString& why);
    // The account a pass works for: the one whose token the client holds, unless the manager
    // knows another (between a logout and the next account's sign-in). No value: none.
    QVariant account_for_pass();

    // ---- a service that asked to wait ----
    std::atomic<double> pass_not_before{0};  // steady seconds before which no pass starts
    // Seconds until a pass may start (0: now).
    double pass_delay_left() const;
    // A reply that said the service is unavailable: the wait it asked for delays the next pass.
    void note_unavailable(const UploadVerdict& verdict);
    // The service took an upload: whatever wait it asked for is over.
    void note_sent() { pass_not_before = 0; }

    // ---- immediate uploads: one at a time, in the order of capture, off the caller's thread ----
    struct UploadJob {
        QVariantMap local;     // the interval as it was stored
        QVariant interval_id;  // no value: kept in memory under kept_serial
        quint64 kept_serial = 0;
        std::optional<QByteArray> screenshot, snapshot;
        SyncManager::UploadDone done;
    };
    std::mutex upload_mutex;
    std::deque<UploadJob> upload_queue;
    bool uploader_running = false;
    std::atomic<bool> shutting_down{false};  // quitting: no pass starts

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
    // Saves the interval (or keeps it in memory); true in `upload` when the job is to be uploaded,
    // which then holds its claim. Answers the result of the save.
    QVariantMap store(const QVariantMap& interval_data, const std::optional<QByteArray>& screenshot,
                      const std::optional<QByteArray>& snapshot, UploadJob& job, bool& upload);
    // The immediate upload of a stored job; releases its claim. Answers create_interval's result.
    QVariantMap upload(const UploadJob& job);
    // Hands a job to the upload thread, starting it when none runs.
    static void enqueue_upload(const std::shared_ptr<SyncCore>& core, UploadJob job);
    void run_uploads();
    // Lets go of a job that will not be uploaded: the interval waits in the store (or memory).
    void abandon(const UploadJob& job);
    // Stores intervals kept in memory; true when none is left.
    bool save_unsaved();
    QVariantMap send_interval(const QVariantMap& payload, const QVariantMap& row);
    // What an upload's verdict does: to the store and the caller (an immediate upload's result)
    // or to the pass (the send result, its "outcome" named), and which signals it raises.
    QVariantMap settle_immediate_upload(const QVariant& interval_id, const UploadVerdict& verdict,
                                        const QVariantMap& reply, const QVariant& end_at);
    QVariantMap settle_sent_interval(const QString& id, const UploadVerdict& verdict, const QVariantMap& reply,
                                     const QVariant& end_at);
    // One pass, on the calling (background) thread; then once more while a force_sync asked.
    void run_passes();
    // False when another pass held the lock (nothing was done).
    bool run_pass();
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
