// The day view of the page: one local day of the signed-in account as a timeline, one row per
// task and one block per time log (placed by its start and end, coloured by its activity), a
// screenshot thumbnail on hover or click, and each task's total. Plain HTML and CSS: the page
// runs no script.
#include "dev_server.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace devserver {
namespace {

// The longest day has 25 hours; a few ticks across whatever part of it holds time logs.
const int TICK_STEPS_S[] = {60, 300, 600, 900, 1800, 3600, 7200, 10800, 21600};
const int MOST_TICKS = 12;

QString hms(qint64 seconds) {
    return QString("%1:%2:%3")
        .arg(seconds / 3600)
        .arg(seconds / 60 % 60, 2, 10, QChar('0'))
        .arg(seconds % 60, 2, 10, QChar('0'));
}

QString percent(double share) { return QString::number(std::clamp(share, 0.0, 1.0) * 100, 'f', 3) + "%"; }

// The activity value (0-100 as sent) as a colour from red (none) through yellow to green (full);
// grey when it is missing or not a number.
QString activity_colour(const QVariant& value, double* activity) {
    bool ok = false;
    const double a = value.toString().trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(a)) return "#98a2b3";
    *activity = std::clamp(a, 0.0, 100.0);
    return QString("hsl(%1, 70%, 42%)").arg(qRound(*activity * 1.2));
}

QString clock(double epoch) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(epoch * 1000))).toString("HH:mm:ss");
}

struct TaskRow {
    qint64 task_id = 0;
    QString name;
    qint64 seconds = 0;
    QString blocks;
};

const char* const DAY_STYLE = R"(<style>
.day { background: #fff; border: 1px solid #e4e7ec; padding: 12px 16px; }
.day .grid { display: grid; grid-template-columns: minmax(160px, 18%) 1fr 90px; align-items: center; row-gap: 6px; column-gap: 12px; }
.day .task { font-size: 13px; overflow-wrap: anywhere; }
.day .total { font-size: 13px; font-variant-numeric: tabular-nums; text-align: right; }
.day .track { position: relative; height: 26px; background-color: #f2f4f7; border-radius: 3px; }
.day .axis { position: relative; height: 18px; font-size: 11px; color: #475467; }
.day .axis span { position: absolute; transform: translateX(-50%); white-space: nowrap; }
.day .block { position: absolute; top: 3px; bottom: 3px; min-width: 3px; border-radius: 2px; scroll-margin: 50vh 0; }
.day .block > a { display: block; height: 100%; }
.day .block:hover, .day .block:target { outline: 2px solid #101828; z-index: 2; }
.day .shot { display: none; position: absolute; top: 24px; left: 0; z-index: 3; background: #fff; border: 1px solid #d0d5dd; padding: 4px; font-size: 11px; white-space: nowrap; box-shadow: 0 4px 12px rgba(16, 24, 40, .18); }
.day .shot img { display: block; width: 240px; margin-bottom: 2px; }
.day .block:hover .shot, .day .block:target .shot { display: block; }
.day .legend { font-size: 12px; color: #475467; margin-top: 10px; }
.day .legend i { display: inline-block; width: 160px; height: 10px; vertical-align: middle; margin: 0 6px; background: linear-gradient(to right, hsl(0, 70%, 42%), hsl(60, 70%, 42%), hsl(120, 70%, 42%)); }
.daynav a { margin-right: 12px; }
</style>
)";

}  // namespace

std::optional<QDate> parse_day(const QString& text) {
    static const QRegularExpression shape(R"(^\d{4}-\d\d-\d\d$)");
    if (!shape.match(text).hasMatch()) return std::nullopt;
    const QDate day = QDate::fromString(text, "yyyy-MM-dd");
    if (!day.isValid()) return std::nullopt;
    return day;
}

QString render_bad_day() {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>ZeltMoriva substitute service</title></head>"
           "<body><p>The day must be a date written YYYY-MM-DD. <a href=\"/\">Today</a></p></body></html>\n";
}

QString render_day(DevStore& store, qint64 user, const QDate& day) {
    // The server's local day, whatever its length (a change to or from summer time).
    const double day_start = static_cast<double>(QDateTime(day, QTime(0, 0)).toSecsSinceEpoch());
    const double day_end = static_cast<double>(QDateTime(day.addDays(1), QTime(0, 0)).toSecsSinceEpoch());
    const QList<QVariantMap> logs = store.timelogs_between(user, day_start, day_end);
    const QString iso = day.toString("yyyy-MM-dd");

    QString html = DAY_STYLE;
    html += "<h1>Day " + iso + "</h1>\n<p class=\"daynav\"><a href=\"/?day=" + day.addDays(-1).toString("yyyy-MM-dd") +
            "\">previous day</a><a href=\"/?day=" + day.addDays(1).toString("yyyy-MM-dd") +
            "\">next day</a><a href=\"/\">today</a></p>\n";
    if (logs.isEmpty())
        return html + "<div class=\"day\" data-day=\"" + iso + "\"><p>No time logs on " + iso + ".</p></div>\n";

    // The part of the day that holds time logs, widened to whole ticks.
    double first = day_end, last = day_start;
    for (const QVariantMap& log : logs) {
        first = std::min(first, std::max(day_start, log.value("start_epoch").toDouble()));
        last = std::max(last, std::min(day_end, log.value("end_epoch").toDouble()));
    }
    int step = TICK_STEPS_S[std::size(TICK_STEPS_S) - 1];
    double from = 0, to = 0;
    for (int s : TICK_STEPS_S) {
        from = std::floor((first - day_start) / s) * s;
        to = std::max(std::ceil((last - day_start) / s) * s, from + s);
        step = s;
        if ((to - from) / s <= MOST_TICKS) break;
    }
    to = std::min(to, day_end - day_start);
    const double span = std::max(1.0, to - from);

    QList<TaskRow> rows;  // in order of each task's first time log of the day
    for (const QVariantMap& log : logs) {
        const qint64 task = log.value("task_id").toLongLong();
        auto row = std::find_if(rows.begin(), rows.end(), [&](const TaskRow& r) { return r.task_id == task; });
        if (row == rows.end()) {
            rows.append(TaskRow{task, log.value("task_name").toString(), 0, {}});
            row = rows.end() - 1;
        }
        const double start = std::max(day_start, log.value("start_epoch").toDouble());
        const double end = std::min(day_end, log.value("end_epoch").toDouble());
        const qint64 seconds = std::max<qint64>(0, qRound64(end - start));
        row->seconds += seconds;
        double activity = -1;
        const QString colour = activity_colour(log.value("activity"), &activity);
        const QString id = QString::number(log.value("id").toLongLong());
        const QString when = clock(start) + "–" + clock(end);
        const QString about =
            when + ", " + (activity < 0 ? QString("activity unknown") : QString("activity %1%").arg(activity));
        QString shot = "<span class=\"shot\">";
        if (log.value("has_screenshot").toBool())
            shot += "<img src=\"/screenshots/" + id + "\" alt=\"screenshot " + id + "\" loading=\"lazy\">";
        shot += about.toHtmlEscaped() + "</span>";
        row->blocks += "<span class=\"block\" id=\"log-" + id + "\" data-log=\"" + id + "\" data-task=\"" +
                       QString::number(task) + "\" data-seconds=\"" + QString::number(seconds) +
                       "\" style=\"left:" + percent((start - day_start - from) / span) +
                       ";width:" + percent((end - start) / span) + ";background-color:" + colour +
                       "\"><a href=\"#log-" + id + "\" title=\"" + about.toHtmlEscaped() + "\"></a>" + shot + "</span>";
    }

    html += "<div class=\"day\" data-day=\"" + iso + "\"><div class=\"grid\">\n<div></div><div class=\"axis\">";
    for (double t = from; t <= to + 0.5; t += step)
        html += "<span style=\"left:" + percent((t - from) / span) + "\">" +
                QDateTime::fromSecsSinceEpoch(static_cast<qint64>(day_start + t)).toString("HH:mm") + "</span>";
    html += "</div><div class=\"total\"><strong>Total</strong></div>\n";
    // Grid lines at every tick.
    const QString lines = "background-image:repeating-linear-gradient(to right, #d0d5dd 0 1px, transparent 1px " +
                          percent(step / span) + ")";
    qint64 all = 0;
    for (const TaskRow& row : rows) {
        const QString task = QString::number(row.task_id);
        html += "<div class=\"task\">" + (row.name.isEmpty() ? QString("task") : row.name.toHtmlEscaped()) +
                " <small>(" + task + ")</small></div><div class=\"track\" style=\"" + lines + "\">" + row.blocks +
                "</div><div class=\"total\" data-task=\"" + task + "\" data-seconds=\"" + QString::number(row.seconds) +
                "\">" + hms(row.seconds) + "</div>\n";
        all += row.seconds;
    }
    html += "<div></div><div></div><div class=\"total\" data-seconds=\"" + QString::number(all) + "\"><strong>" +
            hms(all) + "</strong></div>\n</div>";
    html +=
        "<p class=\"legend\">Colour: activity<i></i>0% red, 100% green; grey: not sent. Hover over a block or "
        "click it for its screenshot.</p></div>\n";
    return html;
}

}  // namespace devserver
