// The page at "/": what the app has sent, newest first.
#include "dev_server.h"

namespace devserver {
namespace {

QString esc(const QVariant& v) { return v.toString().toHtmlEscaped(); }

QString duration_text(qint64 seconds) {
    return QString("%1:%2:%3").arg(seconds / 3600, 2, 10, QChar('0')).arg(seconds / 60 % 60, 2, 10, QChar('0'))
        .arg(seconds % 60, 2, 10, QChar('0'));
}

}  // namespace

QString render_page(DevStore& store) {
    QString html = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>ZeltMoriva substitute service</title>
<meta http-equiv="refresh" content="15">
<style>
body { font-family: sans-serif; margin: 24px; color: #101828; background: #f6f7f9; }
table { border-collapse: collapse; background: #fff; width: 100%; }
th, td { border-bottom: 1px solid #e4e7ec; padding: 6px 10px; text-align: left; font-size: 13px; vertical-align: top; }
th { background: #f2f4f7; }
img.thumb { width: 160px; border: 1px solid #d0d5dd; }
code { font-size: 12px; }
</style></head><body>
<h1>Time logs</h1>
%COUNTS%
<table><tr><th>#</th><th>Task</th><th>Start</th><th>End</th><th>Duration</th><th>System / Keyboard / Mouse</th>
<th>Day</th><th>Desktop token</th><th>Screenshot</th></tr>
)";
    const DevStore::Counts counts = store.counts();
    html.replace("%COUNTS%", QString("<p>%1 time logs; %2 repeated uploads answered with the time log stored first.</p>")
                                 .arg(counts.timelogs).arg(counts.repeats));
    const QList<QVariantMap> logs = store.timelogs();
    for (const QVariantMap& log : logs) {
        const QVariantMap f = log.value("fields").toMap();
        const QString id = log.value("id").toString();
        const qint64 repeats = log.value("repeats").toLongLong();
        const QString picture = log.value("has_screenshot").toBool()
                                    ? QString(R"(<a href="/screenshots/%1"><img class="thumb" src="/screenshots/%1" alt="screenshot %1"></a>)").arg(id)
                                    : QString("none");
        html += QString("<tr><td>%1</td><td>%2 <small>(%3)</small></td><td>%4</td><td>%5</td><td>%6</td>"
                        "<td>%7% / %8% / %9%</td><td>%10</td><td><code>%11</code></td><td>%12</td></tr>\n")
                    .arg(repeats > 0 ? QString("%1 <small>(+%2 repeats)</small>").arg(id).arg(repeats) : id,
                         esc(log.value("task_name").isNull() ? f.value("taskName") : log.value("task_name")),
                         esc(log.value("task_id")), esc(log.value("start")), esc(log.value("end")),
                         duration_text(log.value("duration").toLongLong()), esc(f.value("systemActivity")),
                         esc(f.value("keyboardActivity")), esc(f.value("mouseActivity")))
                    .arg(esc(f.value("day")), esc(f.value("desktopToken")), picture);
    }
    if (logs.isEmpty()) html += "<tr><td colspan=\"9\">No time logs yet.</td></tr>\n";
    html += "</table>\n<h1>Idle notices</h1>\n<table><tr><th>#</th><th>User</th><th>Task</th><th>Project</th>"
            "<th>Slack id</th><th>Idle seconds</th><th>Received (UTC)</th></tr>\n";
    const QList<QVariantMap> notices = store.idle_notices();
    for (const QVariantMap& n : notices) {
        const QVariantMap b = n.value("body").toMap();
        html += QString("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td><td>%7</td></tr>\n")
                    .arg(esc(n.value("id")), esc(b.value("user_name")), esc(b.value("task_name")), esc(b.value("project_name")),
                         esc(b.value("slack_id")), esc(b.value("idle_duration")), esc(n.value("received_at")));
    }
    if (notices.isEmpty()) html += "<tr><td colspan=\"7\">No idle notices yet.</td></tr>\n";
    html += "</table></body></html>\n";
    return html;
}

}  // namespace devserver
