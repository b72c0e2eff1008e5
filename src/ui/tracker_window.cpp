#include "ui/tracker_window.h"

#include "ui/clock_glyphs.h"
#include "ui/service_text.h"
#include "ui/styles.h"
#include "ui/task_list_model.h"
#include "ui/task_row.h"
#include "ui/theme.h"
#include "ui/tracker_window_avatar.h"
#include "utils/console.h"
#include "utils/paths.h"
#include "version_config.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace zm {

namespace {

QString window_title() { return QString("%1 v%2").arg(APP_DISPLAY_NAME, FULL_VERSION); }

double today_time(const QVariantMap& record) { return record.value("today_total_time", 0).toDouble(); }

// The look of a widget follows its object name: re-apply the window's rules to it and below.
void restyle(QWidget* widget) {
    QList<QWidget*> all{widget};
    all += widget->findChildren<QWidget*>();
    for (QWidget* w : all) {
        w->style()->unpolish(w);
        w->style()->polish(w);
        w->update();
    }
}

}  // namespace

QString TrackerWindow::format_time(double seconds) { return clock_text(seconds); }

TrackerWindow::TrackerWindow(const QVariantMap& profile, APIClient* client, QWidget* parent)
    : QWidget(parent), _user_data(profile), _api_client(client) {
    const QString icon = app_icon_path();
    if (!icon.isEmpty()) setWindowIcon(QIcon(icon));
    _connection_status = "unknown";
    _build_ui();
    _timer = new QTimer(this);
    _timer->setObjectName("sessionTimer");
    _timer->setInterval(1000);
    connect(_timer, &QTimer::timeout, this, &TrackerWindow::tick);
    _connect_api_client();
    _start_avatar();
    _ask_password_change();
}

TrackerWindow::~TrackerWindow() {
    if (_avatar_download) _avatar_download->abandon();
}

int TrackerWindow::current_time() const { return _session_clock->current_time.load(); }

// ---- layout -------------------------------------------------------------------------------

void TrackerWindow::_build_ui() {
    setWindowTitle(window_title());
    setFixedSize(400, 600);
    setStyleSheet(get_tracker_stylesheet());

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_build_navbar());
    layout->addWidget(_build_search_bar());

    _storage_warning =
        plain_label("", "color: $DANGER; background-color: $DANGER_SUBTLE; padding: 8px 16px; font-size: 12px;", this);
    _storage_warning->setObjectName("storageWarning");
    _storage_warning->setWordWrap(true);
    _storage_warning->hide();
    layout->addWidget(_storage_warning);
    _session_notice = plain_label(
        "", "color: $WARNING; background-color: $WARNING_SUBTLE; padding: 8px 16px; font-size: 12px;", this);
    _session_notice->setObjectName("sessionNotice");
    _session_notice->setWordWrap(true);
    _session_notice->hide();
    layout->addWidget(_session_notice);

    _task_list = new TaskListView(this);
    _task_list->setObjectName("taskList");
    _task_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _task_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _task_list->setSelectionMode(QAbstractItemView::SingleSelection);
    _task_list->setMouseTracking(true);  // rows light up under the pointer
    _task_model = new TaskListModel(_task_list);
    _task_list->setModel(_task_model);
    _row_delegate = new TaskRowDelegate(_task_list, _task_model);
    _task_list->setItemDelegate(_row_delegate);
    connect(_task_list, &QListView::clicked, this, &TrackerWindow::_on_row_clicked);
    connect(_task_model, &TaskListModel::heights_changed, _task_list, &QListView::doItemsLayout);
    // A long list is laid out in batches between events, so that the window keeps answering.
    _task_list->setLayoutMode(QListView::Batched);
    _task_list->setBatchSize(200);
    layout->addWidget(_task_list, 1);

    layout->addWidget(_build_bottom_panel());
    _bottom_panel->hide();
}

QWidget* TrackerWindow::_build_search_bar() {
    auto* bar = new QFrame(this);
    bar->setObjectName("searchBar");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 12, 16, 12);
    _search_input = new QLineEdit(bar);
    _search_input->setObjectName("searchInput");
    _search_input->setPlaceholderText("🔍 Search...");
    connect(_search_input, &QLineEdit::textChanged, this, [this] { _apply_filter(); });
    row->addWidget(_search_input);
    _refresh_button = new QPushButton("🔄", bar);
    _refresh_button->setObjectName("refreshBtn");
    _refresh_button->setCursor(Qt::PointingHandCursor);
    connect(_refresh_button, &QPushButton::clicked, this, [this] { emit refresh_tasks(); });
    row->addWidget(_refresh_button);
    return bar;
}

QWidget* TrackerWindow::_build_bottom_panel() {
    _bottom_panel = new QFrame(this);
    _bottom_panel->setObjectName("bottomPanelSelected");
    auto* row = new QHBoxLayout(_bottom_panel);
    row->setContentsMargins(16, 16, 16, 16);
    auto* labels = new QVBoxLayout;
    _task_name_label =
        plain_label("", "font-weight: bold; font-size: 14px; background-color: transparent;", _bottom_panel);
    _task_name_label->setWordWrap(true);
    _task_name_label->setObjectName("taskNameLabel");
    _task_project_label = plain_label("", "font-size: 12px; background-color: transparent;", _bottom_panel);
    _task_project_label->setObjectName("taskProjectLabel");
    _task_project_label->setWordWrap(true);
    labels->addWidget(_task_name_label);
    labels->addWidget(_task_project_label);
    row->addLayout(labels, 1);
    row->addStretch();
    _action_button = new ClockButton(_bottom_panel);
    _action_button->setObjectName("startBtn");
    _action_button->setCursor(Qt::PointingHandCursor);
    connect(_action_button, &QPushButton::clicked, this, &TrackerWindow::_on_action_clicked);
    row->addWidget(_action_button);
    return _bottom_panel;
}

// ---- the list -----------------------------------------------------------------------------

QVariant TrackerWindow::_tracked_id() const { return _active_task ? _active_task->value("id") : QVariant(); }

void TrackerWindow::update_task_list() {
    QScrollBar* bar = _task_list->verticalScrollBar();
    const int scroll = bar->value();
    const QString search = _search_input->text();
    _task_model->set_clock("🔴 " + format_time(current_time()));
    if (_task_model->show(_tasks, _tracked_id(), search, search.trimmed())) {
        // New rows: the first ones laid out at once, the others in batches between events.
        _task_list->doItemsLayout();
        bar->setValue(scroll);
    }
    _select_chosen_row();
    _check_tracked_height();
}

// The chosen task keeps its highlight through new lists and searches; nothing is highlighted
// while a task is tracked.
void TrackerWindow::_select_chosen_row() {
    if (_active_task || !_selected_task) {
        _task_list->clearSelection();
        return;
    }
    const int row = _task_model->row_of(_selected_task->value("id"));
    if (row >= 0) _task_list->selectionModel()->select(_task_model->index(row), QItemSelectionModel::ClearAndSelect);
}

void TrackerWindow::_check_tracked_height() {
    const int row = _task_model->tracked_row();
    if (row >= 0) _row_delegate->check_tracked_height(_task_model->index(row));
}

void TrackerWindow::_apply_filter() {
    _task_model->set_search(_search_input->text());
    _select_chosen_row();
}

void TrackerWindow::set_tasks(const QVariantList& new_tasks) {
    _tasks = new_tasks;
    if (_selected_task && !_tasks.isEmpty()) {
        for (const QVariant& value : _tasks) {
            const QVariantMap task = value.toMap();
            if (task.value("id") == _selected_task->value("id")) {
                _selected_task = task;
                break;
            }
        }
    }
    update_task_list();
    update_bottom_panel();
}

std::optional<TrackerWindow::TimeAdded> TrackerWindow::add_task_time(const QVariant& task_id, qint64 seconds) {
    std::optional<TimeAdded> added;
    for (QVariant& entry : _tasks) {
        QVariantMap task = entry.toMap();
        if (task.value("id").toString() != task_id.toString()) continue;
        added = TimeAdded{};
        added->today_before = task.value("today_total_time", 0).toLongLong();
        task["total_spent_time"] = task.value("total_spent_time", 0).toLongLong() + seconds;
        task["today_total_time"] = added->today_before + seconds;
        entry = task;
        added->task = task;
        break;
    }
    if (added) {
        const auto copy_times = [&](std::optional<QVariantMap>& target) -> std::optional<qint64> {
            if (!target || target->value("id").toString() != task_id.toString()) return std::nullopt;
            const qint64 before = target->value("today_total_time", 0).toLongLong();
            (*target)["today_total_time"] = added->task.value("today_total_time");
            (*target)["total_spent_time"] = added->task.value("total_spent_time");
            return before;
        };
        added->selected_before = copy_times(_selected_task);
        added->active_before = copy_times(_active_task);
    }
    update_task_list();
    update_bottom_panel();
    return added;
}

void TrackerWindow::_on_row_clicked(const QModelIndex& index) {
    if (_active_task || !index.isValid()) return;
    const QVariant record = index.data(TaskListModel::RecordRole);
    if (!record.isValid()) return;
    _selected_task = record.toMap();
    update_bottom_panel();
    _bottom_panel->show();
}

// ---- the bottom panel ---------------------------------------------------------------------

void TrackerWindow::update_bottom_panel() {
    const QVariantMap* task = nullptr;
    QString button_text, button_name, panel_name;
    if (_active_task) {
        task = &*_active_task;
        button_text = "⏹ " + format_time(current_time());
        button_name = "stopBtn";
        panel_name = "bottomPanel";
    } else if (_selected_task) {
        task = &*_selected_task;
        button_text = "▶ " + format_time(today_time(*_selected_task));
        button_name = "startBtn";
        panel_name = "bottomPanelSelected";
    } else {
        _bottom_panel->hide();
        return;
    }
    _task_name_label->setText(shown_name(*task));
    _task_project_label->setText(shown_project(*task));
    _action_button->setText(button_text);
    _action_button->setObjectName(button_name);
    _bottom_panel->setObjectName(panel_name);
    restyle(_bottom_panel);
}

void TrackerWindow::_on_action_clicked() {
    if (_active_task) {
        emit stop_tracking();
    } else if (_selected_task) {
        const QVariantMap task = *_selected_task;
        emit start_tracking(task.value("id").toInt(), task);
    }
}

// ---- the session clock --------------------------------------------------------------------

void TrackerWindow::on_tracking_started(const QVariantMap& task) {
    _active_task = task;
    _selected_task.reset();
    _session_clock->current_time.store(0);
    _timer->start(1000);
    print_line("TrackerWindow: UI timer started");
    // Clicks change nothing while tracking, so rows do not light up either.
    _task_list->setSelectionMode(QAbstractItemView::NoSelection);
    update_bottom_panel();
    _bottom_panel->show();
    update_task_list();
}

void TrackerWindow::on_tracking_stopped() {
    if (_active_task) {
        std::optional<QVariantMap> same;
        for (const QVariant& value : _tasks) {
            const QVariantMap task = value.toMap();
            if (task.value("id") == _active_task->value("id")) {
                same = task;
                break;
            }
        }
        _selected_task = same ? *same : *_active_task;
        _active_task.reset();
        _session_clock->current_time.store(0);
        update_bottom_panel();
        _bottom_panel->show();
    } else {
        _active_task.reset();
        _session_clock->current_time.store(0);
        _bottom_panel->hide();
    }
    _timer->stop();
    print_line("TrackerWindow: UI timer stopped");
    show_session_notice(QString());
    _task_list->setSelectionMode(QAbstractItemView::SingleSelection);
    update_task_list();
}

void TrackerWindow::tick() {
    if (!_active_task) return;
    _session_clock->current_time.store(current_time() + 1);
    if (_tick_mode == TickMode::FullRebuild) {
        update_bottom_panel();
        update_task_list();
    } else {
        _tick_cheaply();
    }
}

bool TrackerWindow::_list_is_current() const {
    return _task_model->is_current(_tasks, _tracked_id(), _search_input->text().trimmed());
}

// What the full rebuild would draw, by touching only what a second changes: the stop button's
// clock and the tracked rows' clocks. Anything else that changed since the last rebuild (the
// list, the tracked task, the text of the empty state) takes the full way.
void TrackerWindow::_tick_cheaply() {
    const bool panel_current = _bottom_panel->objectName() == "bottomPanel" &&
                               _action_button->objectName() == "stopBtn" &&
                               _task_name_label->text() == shown_name(*_active_task) &&
                               _task_project_label->text() == shown_project(*_active_task);
    if (panel_current) _action_button->setText("⏹ " + format_time(current_time()));
    else update_bottom_panel();

    if (!_list_is_current()) {
        update_task_list();
        return;
    }
    _task_model->set_clock("🔴 " + format_time(current_time()));
    _check_tracked_height();
}

void TrackerWindow::on_sync_status_changed(const QString&) {}

void TrackerWindow::show_storage_problem(const QString& why) {
    if (why.isEmpty()) {
        _storage_warning->hide();
        _storage_warning->clear();
        return;
    }
    _storage_warning->setText(QString("Tracked time cannot be saved on this computer (%1). It is kept in memory and "
                                      "saved as soon as the disk takes it again; quitting now would lose it.")
                                  .arg(why));
    _storage_warning->show();
}

void TrackerWindow::show_session_notice(const QString& notice) {
    _session_notice->setText(notice);
    _session_notice->setVisible(!notice.isEmpty());
}

void TrackerWindow::on_sync_completed(bool, const QString&) {}

}  // namespace zm
