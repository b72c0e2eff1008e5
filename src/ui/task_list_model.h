// The rows of the tracker window's task list: the tasks that match the search, in the order the
// service gave them, or one empty-state row when there are no tasks at all. The model holds what
// a row shows; the row delegate paints it. A list of 50,000 tasks costs one record and two
// lower-cased search texts a task, and a search or a tick touches no widget.
#pragma once

#include <QAbstractListModel>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QVector>

namespace zm {

// Whole seconds as HH:MM:SS (hours as wide as they need); a fraction is dropped toward zero.
QString clock_text(double seconds);
// The project line of a task. The client names a missing project after its id ("Project None"
// when there is none); a task without a project says so.
QString project_text(const QVariantMap& task);
// What a row and the panel show of a task: the service's texts, each kept to itself.
QString shown_name(const QVariantMap& task);
QString shown_project(const QVariantMap& task);
// "▶ HH:MM:SS" of the task's time today.
QString today_clock_text(const QVariantMap& task);

class TaskListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        RecordRole = Qt::UserRole,  // the task's record; invalid on the empty-state row
        NameRole,                   // the texts the row shows
        ProjectRole,
        TimeRole,
        TrackedRole,  // bool: the row of the task being tracked
        EmptyRole,    // QString: the empty-state text; invalid on a task row
    };

    explicit TaskListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The list, the tracked task's id (invalid when none), the search text as typed and the
    // empty state's query (trimmed) in one step. Rows that stay in place change in place; a list
    // of other rows replaces the old one.
    // True when the rows were replaced (the view lays them out again), false when they changed in
    // place or not at all.
    bool show(const QVariantList& tasks, const QVariant& tracked_id, const QString& search, const QString& empty_query);
    // The search only: the rows that match it, in list order.
    void set_search(const QString& search);
    // The tracked row's clock text ("🔴 00:01:30").
    void set_clock(const QString& text);

    // The row that shows the task of this id, or -1.
    int row_of(const QVariant& id) const;
    // The first row of the tracked task, or -1.
    int tracked_row() const;
    // The height the row delegate measured for a row's untracked look, or -1; kept while the
    // row's texts stay.
    int cached_height(int row) const;
    void cache_height(int row, int height) const;
    // Whether show() with these would change nothing.
    bool is_current(const QVariantList& tasks, const QVariant& tracked_id, const QString& empty_query) const;

signals:
    // Rows changed in place in a way that may change their heights: the view lays out again.
    void heights_changed();

private:
    struct Entry {
        QVariantMap record;
        QVariant id;
        mutable QString name, project, time;  // as shown, made when first asked for
        mutable bool shown_texts = false;
        QString name_key, project_key;  // lower-cased, for the search
        mutable int height = -1;
        bool tracked = false;
    };

    static Entry entry_of(const QVariantMap& task);
    bool _matches(const Entry& entry) const;
    QVector<int> _matching_rows() const;
    bool _tracked(const Entry& entry) const;
    static const Entry& with_texts(const Entry& entry);
    // Marks the tracked task's entries and finds its rows among those shown.
    void _mark_tracked();
    void _find_tracked_rows();
    // dataChanged over the rows that show the tracked task.
    void _tracked_rows_changed(const QVector<int>& roles);

    QVariantList _tasks;  // as given, so that an unchanged list is told at once
    QVector<Entry> _entries;
    QVector<int> _shown;  // indexes into _entries
    QVariant _tracked_id;
    int _tracked_first = -1, _tracked_last = -1;  // the tracked task's first and last shown rows
    QString _search;                              // lower-cased
    QString _empty_text;
    QString _clock;
};

}  // namespace zm
