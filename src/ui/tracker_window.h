// The main window once the user is signed in: navbar (date, connection dot, avatar with the
// user menu), search bar with refresh, the task list with today's time per task, and the bottom
// panel that starts and stops tracking. The window tracks nothing itself: it emits what the user
// asks for and is told by the controller when tracking really started or stopped. It owns the
// session clock that the tracking engine reads from its worker thread.
//
// Split by concern: tracker_window.cpp (layout, list, panel, clock), tracker_window_user.cpp
// (avatar, user menu, password change, connection state), tracker_window_avatar.cpp (download).
#pragma once

#include "core/session_clock.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

#include <memory>
#include <optional>

class QFrame;
class QImage;
class QLabel;
class QLineEdit;
class QListView;
class QModelIndex;
class QMenu;
class QPushButton;
class QTimer;

namespace zm {

class APIClient;
class AvatarDownload;
class TaskListModel;
class TaskRowDelegate;

// Display name of a profile: full_name, else name, else "User".
QString display_name_of(const QVariantMap& user_data);
// First letters of the first two words of the name, upper-cased; "" for an empty name.
QString initials_of(const QString& display_name);

class TrackerWindow : public QWidget {
    Q_OBJECT
public:
    explicit TrackerWindow(const QVariantMap& user_data, APIClient* api_client = nullptr, QWidget* parent = nullptr);
    ~TrackerWindow() override;

    // Whole seconds as HH:MM:SS (hours as wide as they need); a fraction is dropped toward zero.
    static QString format_time(double seconds);

    // Seconds of the current tracking session, counted by the one-second timer; 0 when idle.
    int current_time() const;
    // The same counter for the tracking engine, which reads it from its own thread and may keep
    // it after this window is gone.
    SessionClockRef session_clock() const { return _session_clock; }

    // How a clock tick redraws while tracking. Cheap updates the tracked rows' clocks and the
    // stop button and rebuilds the list only when it changed since it was drawn; FullRebuild
    // redraws the panel and rebuilds every row. Both give the same picture.
    enum class TickMode { Cheap, FullRebuild };
    void set_tick_mode(TickMode mode) { _tick_mode = mode; }

    // A new user menu for the current state (the caller owns it).
    QMenu* create_user_menu();

    // What the window shows: the list as last given, the task chosen in it and the task being
    // tracked (none while idle), and the state of the connection to the service.
    const QVariantList& tasks() const { return _tasks; }
    const std::optional<QVariantMap>& selected_task() const { return _selected_task; }
    const std::optional<QVariantMap>& active_task() const { return _active_task; }
    const QString& connection_status() const { return _connection_status; }

    // An interval of `seconds` tracked on the task of this id: they are added to its time today
    // and in total, in the list and in the chosen and the tracked task of that id, and the window
    // is redrawn. Empty when the list does not hold the task (redrawn all the same).
    struct TimeAdded {
        QVariantMap task;  // the list's record with the time added
        qint64 today_before = 0;
        std::optional<qint64> selected_before;  // the chosen task's time today before, if it is this one
        std::optional<qint64> active_before;    // the same for the tracked task
    };
    std::optional<TimeAdded> add_task_time(const QVariant& task_id, qint64 seconds);

public slots:
    void set_tasks(const QVariantList& new_tasks);
    void on_tracking_started(const QVariantMap& task);
    void on_tracking_stopped();
    void update_task_list();
    void update_bottom_panel();
    void update_connection_status(const QString& status);
    void on_sync_status_changed(const QString& status);
    // The store refuses intervals (why), or, with an empty text, takes them again.
    void show_storage_problem(const QString& why);
    // What the session just started cannot record on this desktop; an empty text hides it.
    void show_session_notice(const QString& notice);
    void on_sync_completed(bool success, const QString& message);
    // One period of the session timer (the timer calls it).
    void tick();
    // Opens the user menu below the avatar button and runs the chosen entry.
    void show_user_menu();
    // "🔄 Retry Connection": the client announces "connecting" to every listener.
    void retry_connection();
    // The change-password dialog, modal; the success box follows a changed password.
    void open_change_password();

signals:
    void start_tracking(int task_id, const QVariantMap& task);
    void stop_tracking();
    void logout_requested();
    void refresh_tasks();
    // The avatar download ended: true when the picture replaced the initials.
    void avatar_download_finished(bool shown);

private:
    friend struct TrackerWindowTestAccess;  // tests reach the private parts through it

    void _build_ui();
    QWidget* _build_navbar();
    QWidget* _build_search_bar();
    QWidget* _build_bottom_panel();
    void _apply_filter();
    void _select_chosen_row();
    void _on_row_clicked(const QModelIndex& index);
    void _on_action_clicked();
    void _tick_cheaply();
    bool _list_is_current() const;
    QVariant _tracked_id() const;
    void _check_tracked_height();

    void _connect_api_client();
    void _start_avatar();
    void _on_avatar(const QImage& image);
    void _show_initials();
    void _draw_status_indicator();
    void _ask_password_change();

    QVariantMap _user_data;
    APIClient* _api_client;
    QVariantList _tasks;
    std::optional<QVariantMap> _selected_task;
    std::optional<QVariantMap> _active_task;
    QString _connection_status;
    QTimer* _timer = nullptr;  // the session clock's one-second timer, object name "sessionTimer"

    // Widgets, found by tests through their object names.
    QLineEdit* _search_input = nullptr;  // "searchInput"
    QListView* _task_list = nullptr;     // "taskList": rows painted by the row delegate from _task_model
    TaskListModel* _task_model = nullptr;
    QFrame* _bottom_panel = nullptr;         // "bottomPanel" while tracking, else "bottomPanelSelected"
    QLabel* _task_name_label = nullptr;      // "taskNameLabel"
    QLabel* _task_project_label = nullptr;   // "taskProjectLabel"
    QPushButton* _action_button = nullptr;   // "stopBtn" while tracking, else "startBtn"
    QLabel* _status_indicator = nullptr;     // "statusIndicator"
    QLabel* _storage_warning = nullptr;      // "storageWarning": shown while the local store refuses intervals
    QLabel* _session_notice = nullptr;       // "sessionNotice": what this session cannot record
    QLabel* _date_label = nullptr;           // "dateLabel"
    QPushButton* _avatar_button = nullptr;   // "avatar"
    QPushButton* _refresh_button = nullptr;  // "refreshBtn"

    std::shared_ptr<SessionClock> _session_clock = std::make_shared<SessionClock>();
    TickMode _tick_mode = TickMode::Cheap;
    std::shared_ptr<AvatarDownload> _avatar_download;
    TaskRowDelegate* _row_delegate = nullptr;
};

}  // namespace zm
