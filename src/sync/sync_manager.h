// Offline-first interval storage and upload: every interval is saved to the local store first,
// uploaded at once when signed in, otherwise by background passes.
//
// The passes run on detached threads that share the manager's state by shared_ptr (see
// sync_core.h): a pass still running when the manager is destroyed stops before its next step,
// emits nothing more and never touches the manager. The code is split by concern:
// sync_manager.cpp (timer, connection state, entry points), sync_upload.cpp (immediate upload and
// sending one interval), sync_pass.cpp (the pass), sync_housekeeping.cpp (housekeeping, storage
// entry points, log blocks).
#pragma once

#include "utils/clock.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QTimer;

namespace zmtest {
struct SyncManagerTestAccess;
}

namespace zm {

class APIClient;
class DatabaseManager;
struct SyncCore;

class SyncManager : public QObject {
    Q_OBJECT
public:
    SyncManager(DatabaseManager* db_manager, APIClient* api_client, QObject* parent = nullptr);
    // Stops the timer and waits at most quit_wait_s for a running pass to reach its next step.
    ~SyncManager() override;

    // Saves the interval, then uploads it at once when the client is signed in. Runs on the
    // caller's thread and blocks for the upload. The result map carries success, interval_id,
    // synced and, on failure, error.
    virtual QVariantMap create_interval(const QVariantMap& interval_data,
                                        const std::optional<QByteArray>& screenshot_data = std::nullopt,
                                        const std::optional<QByteArray>& snapshot_data = std::nullopt);
    // The same without waiting on the network: saves the interval on the caller's thread and, when
    // the client is signed in, uploads it on a background thread (one upload after the other),
    // which then calls `done` with the result create_interval would have answered. The map
    // returned at once tells whether the interval was stored (success, interval_id) and whether an
    // upload follows (uploading); without one, `done` is never called.
    using UploadDone = std::function<void(const QVariantMap& result)>;
    virtual QVariantMap store_interval(const QVariantMap& interval_data,
                                       const std::optional<QByteArray>& screenshot_data,
                                       const std::optional<QByteArray>& snapshot_data, UploadDone done);

    // The app is quitting: no pass starts any more (one started now would only be cut off by the
    // exit). The final interval is still stored and its upload tried within the quit's bound.
    void begin_shutdown();
    // A last attempt to store the intervals kept in memory because the store refused them; each
    // one that still cannot be written is logged with its task, start and end. Answers how many
    // are left.
    int save_kept_intervals();
    // Intervals kept in memory because the store refused them, and why it refuses them (empty
    // while it takes them).
    int kept_intervals() const;
    QString storage_problem() const;
    virtual void start_sync();
    virtual void stop_sync();
    virtual void force_sync();
    virtual QVariantMap get_sync_status();
    virtual void cleanup_on_stop();

    // ---- set by the tracking engine ----
    // Whether a session is tracking: the store is optimised (VACUUM) only while none is.
    void set_tracking_active(bool active);
    bool tracking_active() const;
    // The signed-in user's id (the profile's "id"); no value at logout. Passes upload the rows of
    // the account whose token the client holds, and none while this names another account.
    void set_current_user(const QVariant& user_id);

    // ---- housekeeping and storage (sync_housekeeping.cpp) ----
    void enable_old_record_cleanup(bool enabled = true);
    QVariantMap get_storage_stats();
    QVariantMap optimize_database();
    void cleanup();

    // ---- seams and settings ----
    void set_clock(std::shared_ptr<const Clock> clock);
    int sync_interval = 60;    // seconds between periodic passes
    int batch_size = 10;       // intervals between two progress signals
    double quit_wait_s = 2.0;  // how long the destructor waits for a running pass

    bool is_online() const;
    bool is_syncing() const;
    // Pass threads started and not yet ended (a started pass counts before it begins syncing).
    int passes_running() const;
    bool timer_active() const;

signals:
    void sync_status_changed(const QString& status);
    void sync_progress(int done, int total);
    void sync_completed(bool success, const QString& message);
    // The store refuses intervals (message says why; they are kept in memory and saving is
    // retried), or, with an empty message, accepts them again.
    void storage_problem_changed(const QString& message);
    void api_error(const QString& message);
    void api_error_with_actions(const QString& message, bool should_logout, bool should_close_app);
    // The same two, telling whether the refused interval belongs to the session tracking now (one
    // of an earlier session must not stop a newer one).
    void api_error_for_session(const QString& message, bool current_session);
    void api_error_with_actions_for_session(const QString& message, bool should_logout, bool should_close_app,
                                            bool current_session);

protected slots:
    void _on_connection_status_changed(const QString& status);
    void _trigger_sync();
    void _periodic_sync();

protected:
    void _start_pass(bool forced = false);
    void _start_timer();
    // True while the service's Retry-After holds passes back; a pass is then set for when it ends.
    bool _pass_delayed();

    DatabaseManager* _db_manager;
    APIClient* _api_client;
    QTimer* _sync_timer;
    QTimer* _delayed_pass_timer;  // single shot: the pass held back by a Retry-After
    std::shared_ptr<SyncCore> _core;

private:
    // The upload payload of an interval (a stored row or an in-memory record); the passes and
    // the upload thread build theirs with it.
    static QVariantMap _prepare_interval_for_api(const QVariantMap& interval);

    friend struct SyncCore;
    friend struct zmtest::SyncManagerTestAccess;
};

}  // namespace zm
