// Tests reach the tracker window's widgets by their object names, and its private state through
// the one friend the window names.
#pragma once

#include "support/widget_child.h"
#include "ui/task_list_model.h"
#include "ui/tracker_window.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTimer>

namespace zm {

struct TrackerWindowTestAccess {
    // The list itself, changed behind the window's back (as a careless caller would).
    static QVariantList& tasks(TrackerWindow& w) { return w._tasks; }
    static std::optional<QVariantMap>& selected_task(TrackerWindow& w) { return w._selected_task; }
    static std::optional<QVariantMap>& active_task(TrackerWindow& w) { return w._active_task; }
    // The session clock set as if that many seconds had been ticked.
    static void set_current_time(TrackerWindow& w, int seconds) { w._session_clock->current_time.store(seconds); }
};

}  // namespace zm

namespace zmtest {

inline QLineEdit* search_input(const zm::TrackerWindow& w) { return child<QLineEdit>(w, "searchInput"); }
inline QListView* task_list(const zm::TrackerWindow& w) { return child<QListView>(w, "taskList"); }
inline zm::TaskListModel* task_model(const zm::TrackerWindow& w) {
    return qobject_cast<zm::TaskListModel*>(task_list(w)->model());
}
inline QTimer* timer(const zm::TrackerWindow& w) { return child<QTimer>(w, "sessionTimer"); }
inline QFrame* bottom_panel(const zm::TrackerWindow& w) {
    return child<QFrame>(w, "bottomPanelSelected", "bottomPanel");
}
inline QLabel* task_name_label(const zm::TrackerWindow& w) { return child<QLabel>(w, "taskNameLabel"); }
inline QLabel* task_project_label(const zm::TrackerWindow& w) { return child<QLabel>(w, "taskProjectLabel"); }
inline QPushButton* action_button(const zm::TrackerWindow& w) { return child<QPushButton>(w, "startBtn", "stopBtn"); }
inline QLabel* status_indicator(const zm::TrackerWindow& w) { return child<QLabel>(w, "statusIndicator"); }
inline QLabel* storage_warning(const zm::TrackerWindow& w) { return child<QLabel>(w, "storageWarning"); }
inline QLabel* session_notice(const zm::TrackerWindow& w) { return child<QLabel>(w, "sessionNotice"); }
inline QLabel* date_label(const zm::TrackerWindow& w) { return child<QLabel>(w, "dateLabel"); }
inline QPushButton* avatar_button(const zm::TrackerWindow& w) { return child<QPushButton>(w, "avatar"); }
inline QPushButton* refresh_button(const zm::TrackerWindow& w) { return child<QPushButton>(w, "refreshBtn"); }

}  // namespace zmtest
