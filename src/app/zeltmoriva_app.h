// The application controller: owns the API client, the local store and the tracking engine,
// moves the user from the login window to the tracker window and back, turns what the user asks
// for into engine calls, feeds the engine's results back into the window, handles the errors
// the sync manager reports, and shuts down in order. Everything here runs on the GUI thread but
// the task list's fetch and its storing for offline use, which run on threads of their own; their
// results and the signals from workers arrive as queued calls.
#pragma once

#include "core/time_tracker.h"
#include "platform/permissions.h"

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <optional>

class QApplication;

namespace zm {

class APIClient;
class DatabaseManager;
class LoginWindow;
class SignalRelay;
class TrackerWindow;

// What the controller is built on; the defaults are the real ones. Tests choose the store file,
// the permission environment and the engine's parts.
struct ControllerParts {
    QString db_path;  // empty: the default file in the application data folder
    PermissionEnvironment permissions;
    TrackerParts tracker;
};

// The store could not be opened: start-up shows the reason and ends with status 1.
class StoreUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ZeltMorivaApp : public QObject {
    Q_OBJECT
public:
    // Adopts the application object and the signal hand-over that start-up made. Throws
    // StoreUnavailable when the local store cannot be opened.
    ZeltMorivaApp(QApplication& app, SignalRelay* relay, ControllerParts parts = {});
    ~ZeltMorivaApp() override;

    int run();
    // For the termination signals: stops the engine and closes the store.
    void cleanup();
    // Shows the window the user is at (tracker, loading screen or login) in front of others;
    // another start of the app asks for it.
    void bring_to_front();

    QApplication& app;
    APIClient* api_client = nullptr;
    DatabaseManager* db_manager = nullptr;
    TimeTracker* time_tracker = nullptr;
    QPointer<LoginWindow> login_window;
    QPointer<TrackerWindow> tracker_window;
    std::optional<QVariantMap> current_user;

    // The interval length of a session, in seconds, from the profile's screenshots_interval
    // (minutes, fractions allowed); 60 when absent or unusable.
    static int capture_interval_for(const std::optional<QVariantMap>& user);
    // One task record per cached task row of the signed-in account, carrying service ids.
    static QVariantList task_records_from_rows(const QVariantList& rows);

public slots:
    void on_login_successful(const QVariantMap& user);
    void start_tracking(int task_id, const QVariantMap& task);
    void stop_tracking();
    void logout();
    void refresh_tasks();
    void on_tracking_started(int task_id, const QVariantMap& task);
    void on_tracking_stopped(int task_id);
    void on_interval_captured(const QVariantMap& interval);
    void on_idle_warning_triggered(int idle_seconds, const QVariantMap& task);

private:
    friend struct ControllerTestAccess;  // tests reach the private parts through it

    // current_session: the refused interval belongs to the session tracking now; an error about
    // one of an earlier session is shown but does not stop the newer session.
    void _on_timelog_api_error(const QString& message, bool current_session = true);
    void _on_timelog_api_error_actions(const QString& message, bool should_logout, bool should_close_app,
                                       bool current_session = true);
    void _close_app_safely();
    void _build(ControllerParts parts);
    void _show_login();
    void _show_tracker();
    void _load_local_tasks();
    void _fetch_tasks(quint64 serial);
    void _on_tasks_fetched(quint64 serial, const QVariantMap& result);
    void _store_tasks(quint64 serial, const QVariantList& tasks);
    bool _refresh_current(quint64 serial) const;
    void _forget_other_account(const QVariantMap& user);
    void _release_tracker_window();
    void _release_login_window();
    void _stop_engine_quietly();
    void _close_store_once();
    void _begin_shutdown();
    void _save_kept_intervals();
    // Sync errors: each message shown once, one box at a time; the actions gathered while a box
    // is open are carried out after the last box closed.
    void _queue_sync_error(const QString& message, bool stop_session, bool close_store, bool should_logout,
                           bool should_close_app);
    void _drain_sync_errors();

    std::unique_ptr<PermissionManager> _permissions;
    QPointer<SignalRelay> _relay;
    bool _store_closed = false;
    bool _cleanup_done = false;
    // False while the local task cache may still hold another account's tasks (the account
    // check at sign-in failed): the offline list then stays empty.
    bool _cached_tasks_trusted = true;
    // Counts task refreshes; a logout, a new window and the quit count too. A task list fetched
    // or stored under an older count is for no one. Shared with the threads that fetch and store.
    std::shared_ptr<std::atomic<quint64>> _refresh_serial = std::make_shared<std::atomic<quint64>>(0);

    struct PendingErrors {
        QStringList messages;
        bool stop_session = false;
        bool close_store = false;
        bool logout = false;
        bool close_app = false;
    } _pending;
    bool _error_box_open = false;
};

}  // namespace zm
