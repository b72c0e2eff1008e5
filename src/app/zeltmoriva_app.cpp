#include "app/zeltmoriva_app.h"

#include "app/process_end.h"
#include "app/startup.h"
#include "core/idle_rules.h"
#include "database/db_manager.h"
#include "sync/api_client.h"
#include "sync/sync_manager.h"
#include "ui/background_call.h"
#include "ui/idle_warning_dialog.h"
#include "ui/loading_screen.h"
#include "ui/login_window.h"
#include "ui/message_box.h"
#include "ui/prompts.h"
#include "ui/tracker_window.h"
#include "utils/console.h"
#include "utils/paths.h"
#include "utils/remembered_credentials.h"
#include "utils/text_form.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QThread>

#include <cmath>
#include <exception>

namespace zm {

namespace {

bool has_value(const QVariant& value) { return value.isValid() && !value.isNull(); }

QString error_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return "unknown error";
    }
}

// Runs fn; a failure is printed with the prefix and swallowed. Slots never let one escape.
template <typename Fn>
void quietly(const QString& prefix, Fn&& fn) {
    try {
        fn();
    } catch (...) {
        if (!prefix.isEmpty()) print_line(prefix + error_text(std::current_exception()));
    }
}

const char* const LAST_ACCOUNT_KEY = "last_signed_in_user";
constexpr int QUIT_WAIT_MS = 3000;

}  // namespace

ZeltMorivaApp::ZeltMorivaApp(QApplication& application, SignalRelay* relay, ControllerParts parts)
    : QObject(nullptr), app(application), _relay(relay) {
    if (relay) relay->set_cleanup([this] { cleanup(); });
    try {
        _build(std::move(parts));
    } catch (...) {
        // This object ends with the exception: a signal arriving later (while start-up shows
        // why) must not reach it.
        if (relay) relay->set_cleanup({});
        throw;
    }
}

void ZeltMorivaApp::_build(ControllerParts parts) {
    const QString icon = app_icon_path();
    if (!icon.isEmpty()) {
        print_line("Setting app icon from: " + icon);
        QApplication::setWindowIcon(QIcon(icon));
    }

    api_client = new APIClient(this);
    api_client->set_prompts(app_client_prompts());

    try {
        db_manager = new DatabaseManager(parts.db_path, {}, this);
    } catch (const std::exception& e) {
        throw StoreUnavailable(e.what());
    }
    api_client->set_db_manager(db_manager);

    if (!parts.permissions.popup) parts.permissions.popup = show_permission_popup;
    _permissions = std::make_unique<PermissionManager>(std::move(parts.permissions));
    const QVariantMap status = _permissions->get_permissions_status();
    const QString platform = status.value("platform").toString();
    print_line("Platform: " + platform);
    if (platform == "Darwin") {
        print_line("macOS detected - checking permissions with version tracking...");
        const PermissionResult result = _permissions->manage_permissions_safely(metadata_of(*db_manager));
        if (result.success) {
            print_line("✅ Permission check completed: " + result.message);
            if (result.message.toLower().contains("permissions need to be granted")) {
                print_line("ℹ️ Please follow the instructions in the popup to grant permissions.");
                print_line("ℹ️ After granting permissions, restart the application for full functionality.");
            }
        } else {
            print_line("❌ Permission check failed: " + result.message);
            print_line("⚠️ The app will work in limited mode without proper permissions.");
        }
    } else {
        print_line(
            QString("Accessibility permission: %1").arg(status.value("accessibility").toBool() ? "OK" : "FAILED"));
        print_line(QString("Screen recording permission: %1")
                       .arg(status.value("screen_recording").toBool() ? "OK" : "FAILED"));
    }

    time_tracker = new TimeTracker(api_client, db_manager, std::move(parts.tracker), this);
    time_tracker->initialize(
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).absoluteFilePath("screenshots"));

    connect(time_tracker, &TimeTracker::started, this, &ZeltMorivaApp::on_tracking_started);
    connect(time_tracker, &TimeTracker::stopped, this, &ZeltMorivaApp::on_tracking_stopped);
    connect(time_tracker, &TimeTracker::interval_captured, this, &ZeltMorivaApp::on_interval_captured);
    connect(time_tracker, &TimeTracker::idle_warning_triggered, this, &ZeltMorivaApp::on_idle_warning_triggered);
    // Once for the whole run, so that every emission reaches each handler exactly once however
    // many tracker windows have been shown.
    SyncManager* sync = time_tracker->sync_manager();
    connect(sync, &SyncManager::api_error_for_session, this, &ZeltMorivaApp::_on_timelog_api_error);
    connect(sync, &SyncManager::api_error_with_actions_for_session, this,
            &ZeltMorivaApp::_on_timelog_api_error_actions);
    connect(&app, &QCoreApplication::aboutToQuit, this, &ZeltMorivaApp::_close_app_safely);

    _show_login();
}

ZeltMorivaApp::~ZeltMorivaApp() {
    if (_relay) _relay->set_cleanup({});
    delete tracker_window.data();
    delete login_window.data();
    // Threads that may still use the engine, the store or the client (a pass, a cut finishing an
    // upload, a sign-in) get a short, bounded wait; one still busy after it keeps them: the
    // process is ending, and a thread must never touch a destroyed object.
    SyncManager* sync = time_tracker->sync_manager();
    sync->stop_sync();
    // Producers first: a cut still running may start an upload (a pass thread) on its way out,
    // so the workers are read before the threads they can start.
    const auto busy = [&] {
        return time_tracker->workers_running() > 0 || BackgroundCall::running() > 0 || sync->passes_running() > 0 ||
               api_client->calls_in_flight() > 0;
    };
    QElapsedTimer waited;
    waited.start();
    while (busy() && waited.elapsed() < QUIT_WAIT_MS) QThread::msleep(20);
    if (busy()) {
        print_line("Main: Background work still running at exit; it ends with the process");
        time_tracker->setParent(nullptr);
        db_manager->setParent(nullptr);
        api_client->setParent(nullptr);
        return;
    }
    // The engine first, then what it worked on.
    delete time_tracker;
    delete db_manager;
    delete api_client;
}

int ZeltMorivaApp::run() { return app.exec(); }

// ---- sign-in and the windows ----------------------------------------------------------------

void ZeltMorivaApp::_show_login() {
    auto* window = new LoginWindow();
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    login_window = window;
    connect(window, &LoginWindow::login_successful, this, &ZeltMorivaApp::on_login_successful);
    window->set_update_required_handler([] { end_process_for_update(); });
    window->set_api_client(api_client);
}

void ZeltMorivaApp::on_login_successful(const QVariantMap& user) {
    quietly("Error after sign-in: ", [&] {
        current_user = user;
        if (has_value(user.value("id")) && !user.value("id").toString().isEmpty()) {
            // A store that fails here does not keep the user from the window: the failure is
            // reported, and until the cache is known to be this account's it is not shown.
            try {
                _forget_other_account(user);
                _cached_tasks_trusted = true;
            } catch (...) {
                _cached_tasks_trusted = false;
                report(LogLevel::Error, "Main: Could not check whose tasks the local database holds: " +
                                            error_text(std::current_exception()));
            }
            time_tracker->set_user_data(user);
        }
        _show_tracker();
    });
}

void ZeltMorivaApp::_forget_other_account(const QVariantMap& user) {
    // The task cache holds the signed-in account's tasks only; waiting intervals stay (each
    // account uploads its own).
    const QString id = text_form(user.value("id"));
    const QVariant previous = db_manager->get_metadata(LAST_ACCOUNT_KEY);
    if (has_value(previous) && previous.toString() != id) {
        print_line("Main: Another account signed in - clearing the cached tasks of the previous one");
        db_manager->sync_tasks_from_api({});
    }
    db_manager->set_metadata(LAST_ACCOUNT_KEY, id);
}

void ZeltMorivaApp::_show_tracker() {
    // Signed in: the login window has done its part (the pair is remembered before it reports
    // the sign-in). It goes with its widgets and its window's buffer; a logout makes a new one.
    _release_login_window();
    _release_tracker_window();

    auto* window = new TrackerWindow(current_user.value_or(QVariantMap()), api_client);
    tracker_window = window;
    connect(window, &TrackerWindow::start_tracking, this, &ZeltMorivaApp::start_tracking);
    connect(window, &TrackerWindow::stop_tracking, this, &ZeltMorivaApp::stop_tracking);
    connect(window, &TrackerWindow::logout_requested, this, &ZeltMorivaApp::logout);
    connect(window, &TrackerWindow::refresh_tasks, this, &ZeltMorivaApp::refresh_tasks);
    SyncManager* sync = time_tracker->sync_manager();
    connect(sync, &SyncManager::sync_status_changed, window, &TrackerWindow::on_sync_status_changed);
    connect(sync, &SyncManager::sync_completed, window, &TrackerWindow::on_sync_completed);
    // The state is read when the call arrives: two changes made on two threads may arrive in
    // either order, the last word is the manager's current one.
    connect(sync, &SyncManager::storage_problem_changed, window,
            [window, sync] { window->show_storage_problem(sync->storage_problem()); });
    window->show_storage_problem(sync->storage_problem());

    refresh_tasks();
    window->show();
}

void ZeltMorivaApp::_release_tracker_window() {
    if (!tracker_window) return;
    TrackerWindow* window = tracker_window;
    tracker_window = nullptr;
    ++*_refresh_serial;  // a reply still on its way is for no one now
    window->disconnect(this);
    disconnect(window, nullptr, this, nullptr);
    window->hide();
    // Later, never under an open dialog's nested event loop that may still use it.
    window->deleteLater();
}

void ZeltMorivaApp::_release_login_window() {
    if (!login_window) return;
    LoginWindow* window = login_window;
    login_window = nullptr;
    disconnect(window, nullptr, this, nullptr);
    window->hide();
    window->deleteLater();
}

void ZeltMorivaApp::bring_to_front() {
    print_line("Main: Another start asked for this window");
    QWidget* window = nullptr;
    if (tracker_window) window = tracker_window;
    else if (login_window && login_window->loading_screen()) window = login_window->loading_screen();
    else if (login_window) window = login_window;
    for (QWidget* shown : {window, QApplication::activeModalWidget()}) {
        if (!shown) continue;
        if (shown->isMinimized()) shown->showNormal();
        else shown->show();
        shown->raise();
        shown->activateWindow();
    }
}

// ---- tracking ---------------------------------------------------------------------------------

int ZeltMorivaApp::capture_interval_for(const std::optional<QVariantMap>& user) {
    if (!user || !user->contains("screenshots_interval")) {
        print_line("No user screenshot interval found, using default: 1 minute");
        return 60;
    }
    const QVariant value = user->value("screenshots_interval");
    bool number = false;
    const double minutes = value.toDouble(&number);
    const bool numeric_type = value.userType() == QMetaType::Int || value.userType() == QMetaType::LongLong ||
                              value.userType() == QMetaType::Double || value.userType() == QMetaType::UInt ||
                              value.userType() == QMetaType::ULongLong;
    if (!has_value(value) || !numeric_type || !number || !std::isfinite(minutes) || minutes <= 0) {
        print_line(QString("Invalid user screenshot interval: %1, using default: 1 minute").arg(text_form(value)));
        return 60;
    }
    // A fraction of a minute is allowed; never below one second, never beyond a day.
    constexpr int MAX_SECONDS = 24 * 3600;
    const double exact = minutes * 60.0;  // infinite for the largest numbers
    if (!(exact <= MAX_SECONDS))
        report(LogLevel::Warning,
               QString("User screenshot interval of %1 minutes is longer than a day, using %2 minutes")
                   .arg(text_form(value))
                   .arg(MAX_SECONDS / 60));
    const int seconds = std::max(1, static_cast<int>(std::lround(std::min(exact, double(MAX_SECONDS)))));
    print_line(QString("Using user-configured screenshot interval: %1 minutes (%2 seconds)")
                   .arg(text_form(value))
                   .arg(seconds));
    return seconds;
}

void ZeltMorivaApp::start_tracking(int task_id, const QVariantMap& task) {
    // The gate never blocks tracking: whatever the answer, the start follows.
    PermissionResult gate = _permissions->manage_permissions_safely(metadata_of(*db_manager));
    if (!gate.success) {
        quietly("", [&] {
            auto* box = new QMessageBox(
                QMessageBox::Warning, "Permissions Required",
                "ZeltMoriva Tracker needs Accessibility and Screen Recording permissions to function fully.",
                QMessageBox::Ok | QMessageBox::Cancel, tracker_window);
            box->setTextFormat(Qt::PlainText);
            box->setInformativeText(_permissions->get_permission_instructions_text());
            box->setDefaultButton(QMessageBox::Ok);
            QPushButton* open = box->addButton("Open System Preferences", QMessageBox::ActionRole);
            bool wanted = false;
            run_message_box(box, [&](QMessageBox& answered) {
                wanted =
                    answered.clickedButton() == answered.button(QMessageBox::Ok) || answered.clickedButton() == open;
            });
            if (wanted) {
                const PermissionResult opened = _permissions->open_system_preferences_panels();
                if (!opened.success) print_line("Failed to open System Preferences: " + opened.message);
            }
        });
    }
    try {
        print_line(QString("Starting tracking for task ID: %1").arg(task_id));
        const int seconds = capture_interval_for(current_user);
        SessionClockRef clock = tracker_window ? tracker_window->session_clock() : nullptr;
        time_tracker->start_tracking(task_id, task, seconds, clock);
    } catch (...) {
        print_line("Error starting tracking: " + error_text(std::current_exception()));
        print_line("This may be due to missing system permissions.");
        print_line("Please check:");
        print_line("1. Accessibility permissions for input monitoring");
        print_line("2. Screen recording permissions for screenshots");
    }
}

void ZeltMorivaApp::stop_tracking() {
    quietly("Error stopping tracking: ", [&] { time_tracker->stop_tracking(); });
}

void ZeltMorivaApp::on_tracking_started(int, const QVariantMap& task) {
    if (tracker_window)
        quietly("Error showing the started state: ", [&] {
            tracker_window->on_tracking_started(task);
            tracker_window->show_session_notice(time_tracker->session_notice());
        });
}

void ZeltMorivaApp::on_tracking_stopped(int) {
    stop_tracking();
    if (tracker_window) quietly("Error showing the stopped state: ", [&] { tracker_window->on_tracking_stopped(); });
}

void ZeltMorivaApp::on_interval_captured(const QVariantMap& interval) {
    if (!tracker_window) {
        print_line("Main: WARNING - No tracker window available!");
        return;
    }
    quietly("Main: Error updating task times: ", [&] {
        const QVariant task_id = interval.value("task_id");
        const qint64 duration = has_value(interval.value("duration")) ? interval.value("duration").toLongLong() : 0;
        if (!has_value(task_id) || task_id.toString().isEmpty() || duration <= 0) {
            print_line(QString("Main: Invalid interval data - task_id: %1, duration: %2")
                           .arg(text_form(task_id), text_form(interval.value("duration", 0))));
            return;
        }
        const std::optional<TrackerWindow::TimeAdded> added = tracker_window->add_task_time(task_id, duration);
        if (!added) {
            QVariantList ids;
            for (const QVariant& entry : tracker_window->tasks()) ids.append(entry.toMap().value("id"));
            print_line(QString("Main: WARNING - Task %1 not found in tracker window tasks!").arg(text_form(task_id)));
            print_line("Main: Available task IDs: " + text_form(ids));
            return;
        }
        print_line(QString("Main: Updated task %1 time from %2s to %3s (+%4s)")
                       .arg(text_form(task_id))
                       .arg(added->today_before)
                       .arg(added->today_before + duration)
                       .arg(duration));
        const qint64 today = added->task.value("today_total_time").toLongLong();
        const auto report_copy = [&](const std::optional<qint64>& before, const char* name) {
            if (before) print_line(QString("Main: Updated %1 time from %2s to %3s").arg(name).arg(*before).arg(today));
        };
        report_copy(added->selected_before, "selected_task");
        report_copy(added->active_before, "active_task");
    });
}

void ZeltMorivaApp::on_idle_warning_triggered(int idle_seconds, const QVariantMap& task) {
    quietly("Error showing the idle warning: ", [&] {
        // The forced stop comes after that many further intervals: seconds follow the interval
        // length (identical to minutes at the default one-minute interval).
        const int timeout = zm::idle_seconds(time_tracker->idle_settings().value("idle_force_stop_timeout", 1).toInt(),
                                             time_tracker->capture_interval());
        QPointer<IdleWarningDialog> dialog = new IdleWarningDialog(idle_seconds, task, timeout, tracker_window);
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        dialog->bring_to_front();
        dialog->exec();
        // The window that placed it may have gone meanwhile (a logout from a queued call).
        if (dialog) dialog->deleteLater();
    });
}

// ---- tasks --------------------------------------------------------------------------------------

void ZeltMorivaApp::refresh_tasks() {
    if (!tracker_window) return;
    const quint64 serial = ++*_refresh_serial;  // a list still on its way is older than this one
    try {
        const bool authenticated = api_client->is_authenticated();
        print_line(QString("API client authenticated: %1").arg(authenticated ? "True" : "False"));
        if (!authenticated) {
            print_line("API client not authenticated, falling back to local database");
            _load_local_tasks();
            return;
        }
        print_line("Fetching tasks from API...");
        _fetch_tasks(serial);
    } catch (...) {
        print_line("Error refreshing tasks: " + error_text(std::current_exception()));
        _load_local_tasks();
    }
}

// The request and the reading of its reply (6.5 MB of JSON for 50,000 tasks) run on a thread of
// their own, so the window keeps answering; the reply is shown only by the window that asked and
// only while no newer refresh, logout or quit came since.
void ZeltMorivaApp::_fetch_tasks(quint64 serial) {
    const QVariant user_id = current_user ? current_user->value("id") : QVariant();
    APIClient* client = api_client;
    BackgroundCall::start([client, user_id] { return client->get_tasks_with_time(user_id); }, tracker_window,
                          [this, serial](const QVariantMap& result) { _on_tasks_fetched(serial, result); });
}

bool ZeltMorivaApp::_refresh_current(quint64 serial) const {
    return !_cleanup_done && tracker_window && serial == _refresh_serial->load();
}

void ZeltMorivaApp::_on_tasks_fetched(quint64 serial, const QVariantMap& result) {
    if (!_refresh_current(serial)) return;
    try {
        if (result.contains("exception")) throw std::runtime_error(result.value("exception").toString().toStdString());
        if (!result.value("success").toBool()) {
            print_line("Failed to fetch tasks from API: " + text_form(result.value("error")));
            _load_local_tasks();
            return;
        }
        const QVariantList tasks = result.value("tasks").toList();
        print_line(QString("Successfully loaded %1 tasks from API").arg(tasks.size()));
        tracker_window->set_tasks(tasks);
        _store_tasks(serial, tasks);
    } catch (...) {
        print_line("Error refreshing tasks: " + error_text(std::current_exception()));
        _load_local_tasks();
    }
}

// The list is kept for offline use on a thread of its own as well. A refresh, logout or quit that
// came meanwhile makes it stale: it is then not stored (another account may be signed in by now).
void ZeltMorivaApp::_store_tasks(quint64 serial, const QVariantList& tasks) {
    DatabaseManager* store = db_manager;
    const std::shared_ptr<std::atomic<quint64>> current = _refresh_serial;
    BackgroundCall::start(
        [store, current, serial, tasks]() -> QVariantMap {
            if (current->load() != serial) return {{"success", false}};
            try {
                store->sync_tasks_from_api(tasks);
                print_line(QString("Stored %1 tasks in local database").arg(tasks.size()));
                return {{"success", true}};
            } catch (...) {
                print_line("Error storing tasks in database: " + error_text(std::current_exception()));
                return {{"success", false}};
            }
        },
        this,
        [this, serial](const QVariantMap& result) {
            // The cache now holds this account's tasks.
            if (result.value("success").toBool() && _refresh_current(serial)) _cached_tasks_trusted = true;
        });
}

QVariantList ZeltMorivaApp::task_records_from_rows(const QVariantList& rows) {
    QVariantList records;
    for (const QVariant& entry : rows) {
        const QVariantMap row = entry.toMap();
        // Intervals carry the service's task id: a row the service never named cannot be tracked.
        bool numeric = false;
        const qlonglong service_id = row.value("external_id").toString().toLongLong(&numeric);
        if (!numeric) continue;
        QVariantMap task;
        task["id"] = service_id;
        task["name"] = row.value("name");
        task["description"] = has_value(row.value("description")) ? row.value("description") : QVariant(QString(""));
        bool project_numeric = false;
        const qlonglong project_id = row.value("project_external_id").toString().toLongLong(&project_numeric);
        task["project_id"] = project_numeric ? QVariant(project_id) : QVariant();
        // Tasks the service gave no project share one cached stand-in project: no name of theirs.
        const QVariant project_name = row.value("project_name");
        task["project_name"] = project_numeric && has_value(project_name) && !project_name.toString().isEmpty()
                                   ? project_name
                                   : QVariant("Unknown Project");
        task["priority"] = "Normal";
        task["status"] = "Open";
        task["total_spent_time"] = has_value(row.value("total_time")) ? row.value("total_time") : QVariant(0);
        task["today_total_time"] =
            has_value(row.value("today_total_time")) ? row.value("today_total_time") : QVariant(0);
        task["is_active"] =
            has_value(row.value("is_active")) ? QVariant(row.value("is_active").toBool()) : QVariant(true);
        records.append(task);
    }
    return records;
}

void ZeltMorivaApp::_load_local_tasks() {
    if (!tracker_window) return;
    QVariantList records;
    try {
        print_line("Attempting to load tasks from local database...");
        if (!_cached_tasks_trusted) throw std::runtime_error("the cached tasks may belong to another account");
        // Counted after the rows that cannot be tracked are left out: the number shown.
        records = task_records_from_rows(db_manager->get_tasks());
        if (records.isEmpty()) print_line("No local tasks found, showing empty state");
        else print_line(QString("Loaded %1 tasks from local database").arg(records.size()));
    } catch (...) {
        print_line("Error loading local tasks: " + error_text(std::current_exception()));
        records.clear();
    }
    if (tracker_window) tracker_window->set_tasks(records);
}

// ---- logout, errors, quit -------------------------------------------------------------------

void ZeltMorivaApp::logout() {
    quietly("Error stopping tracking at logout: ", [&] {
        if (time_tracker->is_tracking_active()) time_tracker->stop_tracking();
    });
    // The old account's periodic passes end with it, and its account with its token: a pass
    // started before the next account is known uploads nobody's intervals.
    quietly("", [&] { time_tracker->sync_manager()->stop_sync(); });
    quietly("", [&] { time_tracker->sync_manager()->set_current_user(QVariant()); });
    quietly("", [&] { api_client->clear_session(); });
    quietly("Error forgetting the remembered credentials: ", [&] { SecureStorage().clear_credentials(); });
    _release_login_window();
    _release_tracker_window();
    current_user.reset();
    _show_login();
}

void ZeltMorivaApp::_stop_engine_quietly() {
    try {
        if (time_tracker->is_tracking_active()) time_tracker->stop_tracking();
    } catch (...) {}
}

void ZeltMorivaApp::_on_timelog_api_error(const QString& message, bool current_session) {
    _queue_sync_error(message, current_session, false, false, false);
}

void ZeltMorivaApp::_on_timelog_api_error_actions(const QString& message, bool should_logout, bool should_close_app,
                                                  bool current_session) {
    _queue_sync_error(message, current_session, true, should_logout, should_close_app);
}

void ZeltMorivaApp::_queue_sync_error(const QString& message, bool stop_session, bool close_store, bool should_logout,
                                      bool should_close_app) {
    if (_cleanup_done) return;
    _pending.messages.append(message.isEmpty() ? QString("Error occured. Please try again.") : message);
    _pending.stop_session |= stop_session;
    _pending.close_store |= close_store;
    _pending.logout |= should_logout;
    _pending.close_app |= should_close_app;
    // A box is open: its nested event loop brought us here; the actions are merged and carried
    // out after it closed.
    if (_error_box_open) return;
    _drain_sync_errors();
}

void ZeltMorivaApp::_drain_sync_errors() {
    _error_box_open = true;
    bool logout_wanted = false;
    bool close_wanted = false;
    while (!_pending.messages.isEmpty()) {
        const QString message = _pending.messages.takeFirst();
        const bool stop_session = std::exchange(_pending.stop_session, false);
        const bool close_store = std::exchange(_pending.close_store, false);
        logout_wanted |= std::exchange(_pending.logout, false);
        close_wanted |= std::exchange(_pending.close_app, false);
        // An interval of an earlier session refused now says nothing about the one tracking.
        if (stop_session) _stop_engine_quietly();
        if (close_store) quietly("", [&] { db_manager->close(); });
        quietly("", [&] { run_box(tracker_window, QMessageBox::Critical, "Sync Error", message); });
        if (_cleanup_done) break;
    }
    _pending = {};
    _error_box_open = false;
    if (_cleanup_done) return;
    if (logout_wanted && current_user) quietly("", [&] { logout(); });
    if (close_wanted) _close_app_safely();
}

// Quitting: no sync pass starts only to be cut off by the exit. The final interval is stored and
// its upload tried within the quit's bounded wait; what still waits is sent at the next start.
void ZeltMorivaApp::_begin_shutdown() {
    if (!time_tracker) return;
    quietly("", [&] { time_tracker->sync_manager()->begin_shutdown(); });
}

// Intervals the store refused get a last attempt before it closes; the sync manager logs each one
// that is still lost.
void ZeltMorivaApp::_save_kept_intervals() {
    if (!time_tracker) return;
    quietly("", [&] { time_tracker->sync_manager()->save_kept_intervals(); });
}

void ZeltMorivaApp::_close_store_once() {
    if (_store_closed || !db_manager) return;
    _store_closed = true;
    quietly("", [&] { db_manager->close(); });
}

void ZeltMorivaApp::_close_app_safely() {
    if (_cleanup_done) return;
    ++*_refresh_serial;
    _begin_shutdown();
    _stop_engine_quietly();
    _save_kept_intervals();
    _close_store_once();
    _cleanup_done = true;
    QCoreApplication::quit();
}

void ZeltMorivaApp::cleanup() {
    ++*_refresh_serial;
    try {
        print_line("Main: Cleaning up time tracker resources...");
        if (time_tracker) {
            _begin_shutdown();
            time_tracker->cleanup();
            _save_kept_intervals();
        }
        print_line("Main: Time tracker resources cleaned up");
        print_line("Main: Closing database connection...");
        _close_store_once();
        print_line("Main: Database connection closed");
    } catch (...) {
        print_line("Main: Error during cleanup: " + error_text(std::current_exception()));
    }
    _cleanup_done = true;
}

}  // namespace zm
