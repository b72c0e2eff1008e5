#include "ui/tracker_window.h"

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
    : QWidget(parent), user_data(profile), api_client(client) {
    const QString icon = app_icon_path();
    if (!icon.isEmpty()) setWindowIcon(QIcon(icon));
    connection_status = "unknown";
    _build_ui();
    timer = new QTimer(this);
    timer->setInterval(1000);
    connect(timer, &QTimer::timeout, this, &TrackerWindow::tick);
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

    storage_warning =
        plain_label("", "color: $DANGER; background-color: $DANGER_SUBTLE; padding: 8px 16px; font-size: 12px;", this);
    storage_warning->setObjectName("storageWarning");
    storage_warning->setWordWrap(true);
    storage_warning->hide();
    layout->addWidget(storage_warning);
    session_notice = plain_label(
        "", "color: $WARNING; background-color: $WARNING_SUBTLE; padding: 8px 16px; font-size: 12px;", this);
    session_notice->setObjectName("sessionNotice");
    session_notice->setWordWrap(true);
    session_notice->hide();
    layout->addWidget(session_notice);

    task_list = new QListView(this);
    task_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    task_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    task_list->setSelectionMode(QAbstractItemView::SingleSelection);
    task_list->setMouseTracking(true);  // rows light up under the pointer
    task_model = new TaskListModel(task_list);
    task_list->setModel(task_model);
    _row_delegate = new TaskRowDelegate(task_list, task_model);
    task_list->setItemDelegate(_row_delegate);
    connect(task_list, &QListView::clicked, this, &TrackerWindow::_on_row_clicked);
    connect(task_model, &TaskListModel::heights_changed, task_list, &QListView::doItemsLayout);
    // A long list is laid out in batches between events, so that the window keeps answering.
    task_list->setLayoutMode(QListView::Batched);
    task_list->setBatchSize(200);
    layout->addWidget(task_list, 1);

    layout->addWidget(_build_bottom_panel());
    bottom_panel->hide();
}

QWidget* TrackerWindow::_build_search_bar() {
    auto* bar = new QFrame(this);
    bar->setObjectName("searchBar");
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 12, 16, 12);
    search_input = new QLineEdit(bar);
    search_input->setPlaceholderText("🔍 Search...");
    connect(search_input, &QLineEdit::textChanged, this, [this] { _apply_filter(); });
    row->addWidget(search_input);
    refresh_button = new QPushButton("🔄", bar);
    refresh_button->setObjectName("refreshBtn");
    refresh_button->setCursor(Qt::PointingHandCursor);
    connect(refresh_button, &QPushButton::clicked, this, [this] { emit refresh_tasks(); });
    row->addWidget(refresh_button);
    return bar;
}

QWidget* TrackerWindow::_build_bottom_panel() {
    bottom_panel = new QFrame(this);
    bottom_panel->setObjectName("bottomPanelSelected");
    auto* row = new QHBoxLayout(bottom_panel);
    row->setContentsMargins(16, 16, 16, 16);
    auto* labels = new QVBoxLayout;
    task_name_label =
        plain_label("", "font-weight: bold; font-size: 14px; background-color: transparent;", bottom_panel);
    task_name_label->setWordWrap(true);
    task_project_label = plain_label("", "font-size: 12px; background-color: transparent;", bottom_panel);
    task_project_label->setWordWrap(true);
    labels->addWidget(task_name_label);
    labels->addWidget(task_project_label);
    row->addLayout(labels, 1);
    row->addStretch();
    action_button = new QPushButton(bottom_panel);
    action_button->setObjectName("startBtn");
    action_button->setCursor(Qt::PointingHandCursor);
    connect(action_button, &QPushButton::clicked, this, &TrackerWindow::_on_action_clicked);
    row->addWidget(action_button);
    return bottom_panel;
}

// ---- the list -----------------------------------------------------------------------------

QVariant TrackerWindow::_tracked_id() const { return active_task ? active_task->value("id") : QVariant(); }

void TrackerWindow::update_task_list() {
    QScrollBar* bar = task_list->verticalScrollBar();
    const int scroll = bar->value();
    const QString search = search_input->text();
    task_model->set_clock("🔴 " + format_time(current_time()));
    if (task_model->show(tasks, _tracked_id(), search, search.trimmed())) {
        // New rows: the first ones laid out at once, the others in batches between events.
        task_list->doItemsLayout();
        bar->setValue(scroll);
    }
    _select_chosen_row();
    _check_tracked_height();
}

// The chosen task keeps its highlight through new lists and searches; nothing is highlighted
// while a task is tracked.
void TrackerWindow::_select_chosen_row() {
    if (active_task || !selected_task) {
        task_list->clearSelection();
        return;
    }
    const int row = task_model->row_of(selected_task->value("id"));
    if (row >= 0) task_list->selectionModel()->select(task_model->index(row), QItemSelectionModel::ClearAndSelect);
}

void TrackerWindow::_check_tracked_height() {
    const int row = task_model->tracked_row();
    if (row >= 0) _row_delegate->check_tracked_height(task_model->index(row));
}

void TrackerWindow::_apply_filter() {
    task_model->set_search(search_input->text());
    _select_chosen_row();
}

void TrackerWindow::set_tasks(const QVariantList& new_tasks) {
    tasks = new_tasks;
    if (selected_task && !tasks.isEmpty()) {
        for (const QVariant& value : tasks) {
            const QVariantMap task = value.toMap();
            if (task.value("id") == selected_task->value("id")) {
                selected_task = task;
                break;
            }
        }
    }
    update_task_list();
    update_bottom_panel();
}

void TrackerWindow::_on_row_clicked(const QModelIndex& index) {
    if (active_task || !index.isValid()) return;
    const QVariant record = index.data(TaskListModel::RecordRole);
    if (!record.isValid()) return;
    selected_task = record.toMap();
    update_bottom_panel();
    bottom_panel->show();
}

// ---- the bottom panel ---------------------------------------------------------------------

void TrackerWindow::update_bottom_panel() {
    const QVariantMap* task = nullptr;
    QString button_text, button_name, panel_name;
    if (active_task) {
        task = &*active_task;
        button_text = "⏹ " + format_time(current_time());
        button_name = "stopBtn";
        panel_name = "bottomPanel";
    } else if (selected_task) {
        task = &*selected_task;
        button_text = "▶ " + format_time(today_time(*selected_task));
        button_name = "startBtn";
        panel_name = "bottomPanelSelected";
    } else {
        bottom_panel->hide();
        return;
    }
    task_name_label->setText(shown_name(*task));
    task_project_label->setText(shown_project(*task));
    action_button->setText(button_text);
    action_button->setObjectName(button_name);
    bottom_panel->setObjectName(panel_name);
    restyle(bottom_panel);
}

void TrackerWindow::_on_action_clicked() {
    if (active_task) {
        emit stop_tracking();
    } else if (selected_task) {
        const QVariantMap task = *selected_task;
        emit start_tracking(task.value("id").toInt(), task);
    }
}

// ---- the session clock --------------------------------------------------------------------

void TrackerWindow::on_tracking_started(const QVariantMap& task) {
    active_task = task;
    selected_task.reset();
    _session_clock->current_time.store(0);
    timer->start(1000);
    print_line("TrackerWindow: UI timer started");
    // Clicks change nothing while tracking, so rows do not light up either.
    task_list->setSelectionMode(QAbstractItemView::NoSelection);
    update_bottom_panel();
    bottom_panel->show();
    update_task_list();
}

void TrackerWindow::on_tracking_stopped() {
    if (active_task) {
        std::optional<QVariantMap> same;
        for (const QVariant& value : tasks) {
            const QVariantMap task = value.toMap();
            if (task.value("id") == active_task->value("id")) {
                same = task;
                break;
            }
        }
        selected_task = same ? *same : *active_task;
        active_task.reset();
        _session_clock->current_time.store(0);
        update_bottom_panel();
        bottom_panel->show();
    } else {
        active_task.reset();
        _session_clock->current_time.store(0);
        bottom_panel->hide();
    }
    timer->stop();
    print_line("TrackerWindow: UI timer stopped");
    show_session_notice(QString());
    task_list->setSelectionMode(QAbstractItemView::SingleSelection);
    update_task_list();
}

void TrackerWindow::tick() {
    if (!active_task) return;
    _session_clock->current_time.store(current_time() + 1);
    if (_tick_mode == TickMode::FullRebuild) {
        update_bottom_panel();
        update_task_list();
    } else {
        _tick_cheaply();
    }
}

bool TrackerWindow::_list_is_current() const {
    return task_model->is_current(tasks, _tracked_id(), search_input->text().trimmed());
}

// What the full rebuild would draw, by touching only what a second changes: the stop button's
// clock and the tracked rows' clocks. Anything else that changed since the last rebuild (the
// list, the tracked task, the text of the empty state) takes the full way.
void TrackerWindow::_tick_cheaply() {
    const bool panel_current = bottom_panel->objectName() == "bottomPanel" &&
                               action_button->objectName() == "stopBtn" &&
                               task_name_label->text() == shown_name(*active_task) &&
                               task_project_label->text() == shown_project(*active_task);
    if (panel_current) action_button->setText("⏹ " + format_time(current_time()));
    else update_bottom_panel();

    if (!_list_is_current()) {
        update_task_list();
        return;
    }
    task_model->set_clock("🔴 " + format_time(current_time()));
    _check_tracked_height();
}

void TrackerWindow::on_sync_status_changed(const QString&) {}

void TrackerWindow::show_storage_problem(const QString& why) {
    if (why.isEmpty()) {
        storage_warning->hide();
        storage_warning->clear();
        return;
    }
    storage_warning->setText(QString("Tracked time cannot be saved on this computer (%1). It is kept in memory and "
                                     "saved as soon as the disk takes it again; quitting now would lose it.")
                                 .arg(why));
    storage_warning->show();
}

void TrackerWindow::show_session_notice(const QString& notice) {
    session_notice->setText(notice);
    session_notice->setVisible(!notice.isEmpty());
}

void TrackerWindow::on_sync_completed(bool, const QString&) {}

}  // namespace zm
