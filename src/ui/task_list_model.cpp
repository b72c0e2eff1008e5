#include "ui/task_list_model.h"

#include "ui/service_text.h"
#include "utils/task_seconds.h"

namespace zm {

QString clock_text(double seconds) {
    // Toward zero; a negative or non-finite count has no clock text of its own and shows as 0, a
    // count beyond any task's time as the largest one.
    const qint64 whole = whole_task_seconds(seconds);
    const qint64 hours = whole / 3600, minutes = whole % 3600 / 60, secs = whole % 60;
    return QString("%1:%2:%3")
        .arg(hours, 2, 10, QChar('0'))
        .arg(minutes, 2, 10, QChar('0'))
        .arg(secs, 2, 10, QChar('0'));
}

QString project_text(const QVariantMap& task) {
    const QString name = task.value("project_name").toString();
    const QVariant id = task.value("project_id");
    const bool without_id = !id.isValid() || id.isNull();
    if (without_id && (name.isEmpty() || name == "Project None")) return "No project";
    return name;
}

QString shown_name(const QVariantMap& task) { return isolated(task.value("name").toString()); }
QString shown_project(const QVariantMap& task) { return isolated(project_text(task)); }
QString today_clock_text(const QVariantMap& task) {
    return "▶ " + clock_text(task.value("today_total_time", 0).toDouble());
}

TaskListModel::Entry TaskListModel::entry_of(const QVariantMap& task) {
    Entry entry;
    entry.record = task;
    entry.id = task.value("id");
    entry.name_key = task.value("name").toString().toLower();
    entry.project_key = project_text(task).toLower();
    return entry;
}

int TaskListModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid()) return 0;
    if (_entries.isEmpty()) return _empty_text.isEmpty() ? 0 : 1;  // nothing before the first list
    return _shown.size();
}

bool TaskListModel::_tracked(const Entry& entry) const { return entry.tracked; }

const TaskListModel::Entry& TaskListModel::with_texts(const Entry& entry) {
    if (!entry.shown_texts) {
        entry.name = shown_name(entry.record);
        entry.project = shown_project(entry.record);
        entry.time = today_clock_text(entry.record);
        entry.shown_texts = true;
    }
    return entry;
}

void TaskListModel::_mark_tracked() {
    for (Entry& entry : _entries) entry.tracked = _tracked_id.isValid() && entry.id == _tracked_id;
    _find_tracked_rows();
}

void TaskListModel::_find_tracked_rows() {
    _tracked_first = _tracked_last = -1;
    for (int row = 0; row < _shown.size(); ++row) {
        if (!_entries[_shown[row]].tracked) continue;
        if (_tracked_first < 0) _tracked_first = row;
        _tracked_last = row;
    }
}

QVariant TaskListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    if (_entries.isEmpty()) return role == EmptyRole ? QVariant(_empty_text) : QVariant();
    const Entry& entry = with_texts(_entries[_shown[index.row()]]);
    switch (role) {
        case RecordRole: return entry.record;
        case NameRole: return entry.name;
        case ProjectRole: return entry.project;
        case TimeRole: return _tracked(entry) ? _clock : entry.time;
        case TrackedRole: return _tracked(entry);
        default: return {};
    }
}

Qt::ItemFlags TaskListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    if (_entries.isEmpty()) return Qt::ItemIsEnabled;  // the empty state carries no task
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

bool TaskListModel::_matches(const Entry& entry) const {
    return _search.isEmpty() || entry.name_key.contains(_search) || entry.project_key.contains(_search);
}

QVector<int> TaskListModel::_matching_rows() const {
    QVector<int> rows;
    rows.reserve(_entries.size());
    for (int i = 0; i < _entries.size(); ++i)
        if (_matches(_entries[i])) rows.append(i);
    return rows;
}

namespace {

QString empty_text_of(const QString& query) {
    return query.isEmpty() ? QString("There are no tasks at all")
                           : QString("There are no tasks for query \"%1\"").arg(query);
}

}  // namespace

bool TaskListModel::is_current(const QVariantList& tasks, const QVariant& tracked_id,
                               const QString& empty_query) const {
    // Shared data compares at once; a changed list compares deeply.
    return tasks == _tasks && tracked_id == _tracked_id &&
           (!tasks.isEmpty() || empty_text_of(empty_query) == _empty_text);
}

bool TaskListModel::show(const QVariantList& tasks, const QVariant& tracked_id, const QString& search,
                         const QString& empty_query) {
    const QString empty_text = empty_text_of(empty_query);
    const QString key = search.toLower();
    const bool same_list = tasks == _tasks;
    if (same_list) _tasks = tasks;  // shared again, so that the next comparison is at once
    if (same_list && key == _search && empty_text == _empty_text) {
        if (tracked_id == _tracked_id) return false;
        _tracked_rows_changed({});
        _tracked_id = tracked_id;
        _mark_tracked();
        _tracked_rows_changed({});
        return false;
    }

    // A record that did not change keeps its entry (shared data compares at once).
    QVector<Entry> entries;
    entries.reserve(tasks.size());
    QVector<bool> changed(tasks.size(), true);
    for (int i = 0; i < tasks.size(); ++i) {
        const QVariantMap task = tasks[i].toMap();
        if (i < _entries.size() && task == _entries[i].record) {
            entries.append(_entries[i]);
            changed[i] = false;
        } else {
            entries.append(entry_of(task));
        }
    }

    // The same rows in the same places change in place (no reset, nothing scrolls); any other
    // list replaces the old one.
    bool in_place = entries.size() == _entries.size() && key == _search && !entries.isEmpty();
    for (int i = 0; in_place && i < entries.size(); ++i)
        in_place = !changed[i] || (entries[i].id == _entries[i].id && entries[i].name_key == _entries[i].name_key &&
                                   entries[i].project_key == _entries[i].project_key);
    if (in_place) {
        bool resized = false;
        for (int i = 0; i < entries.size(); ++i) {
            if (!changed[i]) continue;
            if (with_texts(entries[i]).time == with_texts(_entries[i]).time) entries[i].height = _entries[i].height;
            else resized = true;
        }
        _tracked_rows_changed({});  // the rows tracked before
        int first = -1, last = -1;
        for (int row = 0; row < _shown.size(); ++row) {
            if (!changed[_shown[row]]) continue;
            if (first < 0) first = row;
            last = row;
        }
        const bool same_tracked = tracked_id == _tracked_id;
        _tasks = tasks;
        _entries = std::move(entries);
        _tracked_id = tracked_id;
        _empty_text = empty_text;
        if (same_tracked) {
            for (int i = 0; i < _entries.size(); ++i)
                if (changed[i]) _entries[i].tracked = tracked_id.isValid() && _entries[i].id == tracked_id;
            _find_tracked_rows();
        } else {
            _mark_tracked();
        }
        _tracked_rows_changed({});
        if (first >= 0) emit dataChanged(index(first), index(last));
        if (resized) emit heights_changed();
        return false;
    }

    beginResetModel();
    _tasks = tasks;
    _entries = std::move(entries);
    _tracked_id = tracked_id;
    _search = key;
    _empty_text = empty_text;
    _shown = _matching_rows();
    _mark_tracked();
    endResetModel();
    return true;
}

void TaskListModel::set_search(const QString& search) {
    const QString key = search.toLower();
    if (key == _search) return;
    _search = key;
    if (_entries.isEmpty()) return;  // the empty state keeps its text until the next rebuild
    beginResetModel();
    _shown = _matching_rows();
    _find_tracked_rows();
    endResetModel();
}

void TaskListModel::set_clock(const QString& text) {
    if (text == _clock) return;
    _clock = text;
    _tracked_rows_changed({TimeRole});
}

void TaskListModel::_tracked_rows_changed(const QVector<int>& roles) {
    if (_tracked_first >= 0) emit dataChanged(index(_tracked_first), index(_tracked_last), roles);
}

int TaskListModel::tracked_row() const { return _tracked_first; }

int TaskListModel::cached_height(int row) const {
    if (_entries.isEmpty() || row < 0 || row >= _shown.size()) return -1;
    return _entries[_shown[row]].height;
}

void TaskListModel::cache_height(int row, int height) const {
    if (_entries.isEmpty() || row < 0 || row >= _shown.size()) return;
    _entries[_shown[row]].height = height;
}

int TaskListModel::row_of(const QVariant& id) const {
    if (!id.isValid()) return -1;
    for (int row = 0; row < _shown.size(); ++row)
        if (_entries[_shown[row]].id == id) return row;
    return -1;
}

}  // namespace zm
