// The store's reading for the day view of the page.
#include "dev_store.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>

namespace devserver {

QList<QVariantMap> DevStore::timelogs_between(qint64 user, double from, double to) {
    std::lock_guard<std::mutex> lock(_mutex);
    // The stored duration is rounded to the second: the rows a second beyond are read and the end
    // itself decides.
    SQLite::Statement q(*_db, R"(SELECT l.id, l.task_id, COALESCE(t.task_name, json_extract(l.fields, '$.taskName')),
        l.start, l.end, l.start_epoch, json_extract(l.fields, '$.systemActivity'), l.screenshot IS NOT NULL
        FROM timelogs l LEFT JOIN tasks t ON t.id = l.task_id
        WHERE l.user_id = ?1 AND l.start_epoch < ?3 AND l.start_epoch + l.duration + 1 >= ?2
        ORDER BY l.start_epoch, l.id)");
    q.bind(1, static_cast<int64_t>(user));
    q.bind(2, from);
    q.bind(3, to);
    QList<QVariantMap> out;
    while (q.executeStep()) {
        const double start = q.getColumn(5).getDouble();
        const double end = parse_iso_epoch(QString::fromStdString(q.getColumn(4).getString())).value_or(start);
        // Overlapping the window; a time log of no length counts where it starts.
        if (!(end > from || (end <= start && start >= from))) continue;
        const SQLite::Column name = q.getColumn(2), activity = q.getColumn(6);
        out << QVariantMap{
            {"id", static_cast<qint64>(q.getColumn(0).getInt64())},
            {"task_id", static_cast<qint64>(q.getColumn(1).getInt64())},
            {"task_name", name.isNull() ? QVariant() : QVariant(QString::fromStdString(name.getString()))},
            {"start", QString::fromStdString(q.getColumn(3).getString())},
            {"end", QString::fromStdString(q.getColumn(4).getString())},
            {"start_epoch", start},
            {"end_epoch", std::max(start, end)},
            {"activity", activity.isNull() ? QVariant() : QVariant(QString::fromStdString(activity.getString()))},
            {"has_screenshot", q.getColumn(7).getInt() == 1}};
    }
    return out;
}

}  // namespace devserver
