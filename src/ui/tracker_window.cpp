#include "ui/tracker_window.h"

#include "ui/service_text.h"
#include "ui/styles.h"
#include "ui/theme.h"
#include "ui/tracker_window_avatar.h"
#include "utils/console.h"
#include "utils/paths.h"
#include "utils/task_seconds.h"
#include "version_config.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace zm {

namespace {

constexpr int RECORD_ROLE = Qt::UserRole;

QString window_title() { return QString("%1 v%2").arg(APP_DISPLAY_NAME, FULL_VERSION); }

// A label that shows its text as typed: service texts are never read as markup.
QLabel* plain_label(const QString& text, const QString& style_template, QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    if (!style_template.isEmpty()) label->setStyleSheet(qss(style_template));
    return label;
}

QString record_text(const QVariantMap& record, const char* key) { return record.value(key).toString(); }

// The project line of a task. The client names a missing project after its id ("Project
// None" when there is none); a task without a project says so.
QString project_text(const QVariantMap& task) {
    const QString name = record_text(task, "project_name");
    const QVariant id = task.value("project_id");
    const bool without_id = !id.isValid() || id.isNull();
    if (without_id && (name.isEmpty() || name == "Project None")) return "No project";
    return name;
}

// What a row and the panel show of a task: the service's texts, each kept to itself.
QString shown_name(const QVariantMap& task) { return isolated(record_text(task, "name")); }
QString shown_project(const QVariantMap& task) { return isolated(project_text(task)); }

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

QString TrackerWindow::format_time(double seconds) {
    // Toward zero; a negative or non-finite count has no clock text of its own and shows as 0, a
    // count beyond any task's time as the largest one.
    const qint64 whole = whole_task_seconds(seconds);
    const qint64 hours = whole / 3600, minutes = whole % 3600 / 60, secs = whole % 60;
    return QString("%1:%2:%3")
        .arg(hours, 2, 10, QChar('0'))
        .arg(minutes, 2, 10, QChar('0'))
        .arg(secs, 2, 10, QChar('0'));
}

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

    storage_warning = plain_label("", "color: $DANGER; background-color: $DANGER_SUBTLE; padding: 8px 16px; font-size: 12px;",
                                  this);
    storage_warning->setObjectName("storageWarning");
    storage_warning->setWordWrap(true);
    storage_warning->hide();
    layout->addWidget(storage_warning);
    session_notice = plain_label("", "color: $WARNING; background-color: $WARNING_SUBTLE; padding: 8px 16px; font-size: 12px;",
                                 this);
    session_notice->setObjectName("sessionNotice");
    session_notice->setWordWrap(true);
    session_notice->hide();
    layout->addWidget(session_notice);

    task_list = new QListWidget(this);
    task_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    task_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    task_list->setSelectionMode(QAbstractItemView::SingleSelection);
    connect(task_list, &QListWidget::itemClicked, this, &TrackerWindow::_on_row_clicked);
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
    task_name_label = plain_label("", "font-weight: bold; font-size: 14px; background-color: transparent;", bottom_panel);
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

bool TrackerWindow::_is_tracked(const QVariantMap& task) const {
    return active_task && task.value("id") == active_task->value("id");
}

QWidget* TrackerWindow::_task_row(const QVariantMap& task, bool tracked, QLabel** time_label) const {
    auto* row = new QWidget;
    row->setObjectName("taskRow");
    row->setStyleSheet(tracked ? qss("QWidget#taskRow { background-color: $SUCCESS_SUBTLE; }")
                               : QString("QWidget#taskRow { background-color: transparent; }"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 12, 16, 12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* name = plain_label(shown_name(task),
                               "font-size: 14px; font-weight: bold; color: $FG; background-color: transparent;", row);
    name->setObjectName("taskName");
    name->setWordWrap(true);
    QLabel* project = plain_label(shown_project(task),
                                  "font-size: 12px; color: $FG_MUTED; background-color: transparent;", row);
    project->setObjectName("taskProject");
    texts->addWidget(name);
    texts->addWidget(project);
    // The texts take the room the clock leaves, so a name wraps only when it must.
    layout->addLayout(texts, 1);
    layout->addStretch();
    QLabel* time = tracked ? plain_label("🔴 " + format_time(current_time()),
                                         "font-size: 12px; color: $DANGER; font-weight: bold; "
                                         "background-color: transparent;",
                                         row)
                           : plain_label("▶ " + format_time(today_time(task)),
                                         "font-size: 12px; color: $FG_MUTED; background-color: transparent;", row);
    time->setObjectName("taskTime");
    layout->addWidget(time, 0, Qt::AlignRight | Qt::AlignVCenter);
    *time_label = time;
    return row;
}

QWidget* TrackerWindow::_empty_row(const QString& query) const {
    auto* row = new QWidget;
    row->setObjectName("emptyRow");
    row->setStyleSheet("QWidget#emptyRow { background-color: transparent; }");
    auto* layout = new QVBoxLayout(row);
    layout->setContentsMargins(32, 60, 32, 60);
    layout->setSpacing(16);
    QLabel* icon = plain_label("📋", "font-size: 48px; color: $BORDER; background-color: transparent;", row);
    icon->setAlignment(Qt::AlignCenter);
    const QString text = query.isEmpty() ? QString("There are no tasks at all")
                                         : QString("There are no tasks for query \"%1\"").arg(query);
    QLabel* message = plain_label(text,
                                  "background-color: $SURFACE_2; color: $ACCENT; font-size: 18px; font-weight: 500; "
                                  "border-radius: 14px; border: 1px solid $BORDER; padding: 24px; margin: 16px;",
                                  row);
    message->setObjectName("emptyText");
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    QLabel* hint = plain_label("Try refreshing or check your connection",
                               "font-size: 14px; color: $FG_SUBTLE; margin-top: 8px; background-color: transparent;",
                               row);
    hint->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    layout->addWidget(message);
    layout->addWidget(hint);
    return row;
}

// The row's height is what its widget needs at the width the list gives it (the window is of
// fixed width; the scroll bar's room is always left so that heights never depend on it).
void TrackerWindow::_set_row_height(QListWidgetItem* item, QWidget* row) const {
    const int room = width() - task_list->verticalScrollBar()->sizeHint().width();
    const int height = row->hasHeightForWidth() ? row->heightForWidth(room) : row->sizeHint().height();
    const QSize hint(room, height);
    if (item->sizeHint() != hint) item->setSizeHint(hint);
}

void TrackerWindow::update_task_list() {
    QScrollBar* bar = task_list->verticalScrollBar();
    const int scroll = bar->value();
    task_list->clear();
    _tracked_rows.clear();
    const QString query = search_input->text().trimmed();
    if (tasks.isEmpty()) {
        auto* item = new QListWidgetItem(task_list);
        item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
        QWidget* row = _empty_row(query);
        _set_row_height(item, row);
        task_list->setItemWidget(item, row);
    } else {
        for (const QVariant& value : tasks) {
            const QVariantMap task = value.toMap();
            const bool tracked = _is_tracked(task);
            auto* item = new QListWidgetItem(task_list);
            item->setData(RECORD_ROLE, task);
            QLabel* time = nullptr;
            QWidget* row = _task_row(task, tracked, &time);
            _set_row_height(item, row);
            task_list->setItemWidget(item, row);
            if (tracked) _tracked_rows.append({item, time});
        }
    }
    _drawn_tasks = tasks;
    _drawn_tracked_id = active_task ? active_task->value("id") : QVariant();
    _drawn_query = query;

    // The search stays in force across rebuilds, and the selected task keeps its highlight.
    _apply_filter();
    if (selected_task && !active_task) {
        for (int i = 0; i < task_list->count(); ++i) {
            QListWidgetItem* item = task_list->item(i);
            const QVariant record = item->data(RECORD_ROLE);
            if (record.isValid() && record.toMap().value("id") == selected_task->value("id")) {
                item->setSelected(true);
                break;
            }
        }
    }
    task_list->doItemsLayout();
    bar->setValue(scroll);
}

void TrackerWindow::_apply_filter() {
    const QString text = search_input->text().toLower();
    for (int i = 0; i < task_list->count(); ++i) {
        QListWidgetItem* item = task_list->item(i);
        const QVariant record = item->data(RECORD_ROLE);
        if (!record.isValid()) continue;  // the empty-state row keeps its visibility
        const QVariantMap task = record.toMap();
        const bool match = text.isEmpty() || record_text(task, "name").toLower().contains(text) ||
                           project_text(task).toLower().contains(text);
        item->setHidden(!match);
    }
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

void TrackerWindow::_on_row_clicked(QListWidgetItem* item) {
    if (active_task || !item) return;
    const QVariant record = item->data(RECORD_ROLE);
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
    if (tasks != _drawn_tasks) return false;  // shared data compares at once; a change compares deeply
    if ((active_task ? active_task->value("id") : QVariant()) != _drawn_tracked_id) return false;
    if (tasks.isEmpty() && search_input->text().trimmed() != _drawn_query) return false;
    return true;
}

// What the full rebuild would draw, by touching only what a second changes: the stop button's
// clock and the tracked rows' clocks. Anything else that changed since the last rebuild (the
// list, the tracked task, the text of the empty state) takes the full way.
void TrackerWindow::_tick_cheaply() {
    const bool panel_current = bottom_panel->objectName() == "bottomPanel" && action_button->objectName() == "stopBtn" &&
                               task_name_label->text() == shown_name(*active_task) &&
                               task_project_label->text() == shown_project(*active_task);
    if (panel_current)
        action_button->setText("⏹ " + format_time(current_time()));
    else
        update_bottom_panel();

    if (!_list_is_current()) {
        update_task_list();
        return;
    }
    const QString clock = "🔴 " + format_time(current_time());
    for (const auto& row : _tracked_rows) {
        if (!row.second) continue;
        row.second->setText(clock);
        _set_row_height(row.first, task_list->itemWidget(row.first));
    }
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
