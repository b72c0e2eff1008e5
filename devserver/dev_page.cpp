// The page at "/": the signed-in account's time logs and idle notices, newest first, a page of
// rows at a time. Rows are read from the store first; the HTML is built without holding it.
#include "dev_server.h"

namespace devserver {
namespace {

// Every value is escaped and joined by concatenation: a value holding "%1" stays as sent.
QString esc(const QVariant& v) { return v.toString().toHtmlEscaped(); }

QString cell(const QString& html) { return "<td>" + html + "</td>"; }

QString duration_text(qint64 seconds) {
    return QString("%1:%2:%3")
        .arg(seconds / 3600, 2, 10, QChar('0'))
        .arg(seconds / 60 % 60, 2, 10, QChar('0'))
        .arg(seconds % 60, 2, 10, QChar('0'));
}

const char* const STYLE = R"(<style>
body { font-family: sans-serif; margin: 24px; color: #101828; background: #f6f7f9; }
table { border-collapse: collapse; background: #fff; width: 100%; }
th, td { border-bottom: 1px solid #e4e7ec; padding: 6px 10px; text-align: left; font-size: 13px; vertical-align: top; }
th { background: #f2f4f7; }
img.thumb { width: 160px; border: 1px solid #d0d5dd; }
code { font-size: 12px; }
form.signin { background: #fff; padding: 16px; width: 320px; border: 1px solid #e4e7ec; }
form.signin input { display: block; width: 100%; margin: 4px 0 12px; }
</style>)";

QString head(const char* title) {
    return QString("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>") + title + "</title>\n" + STYLE +
           "</head><body>\n";
}

}  // namespace

QString render_signin_form(const QString& notice) {
    QString html = head("ZeltMoriva substitute service: sign in");
    html += "<h1>Sign in to see your time logs</h1>\n";
    if (!notice.isEmpty()) html += "<p><strong>" + notice.toHtmlEscaped() + "</strong></p>\n";
    html += R"(<form class="signin" method="post" action="/signin">
<label>E-mail <input name="email" type="email" autocomplete="username" required></label>
<label>Password <input name="password" type="password" autocomplete="current-password" required></label>
<button type="submit">Sign in</button>
</form></body></html>
)";
    return html;
}

QString render_page(DevStore& store, qint64 user, const QDate& day, int page, int rows) {
    const DevStore::Counts counts = store.counts(user);
    const QList<QVariantMap> logs = store.timelogs(user, rows, page * rows);
    const QList<QVariantMap> notices = store.idle_notices(user, rows, page * rows);
    const QString email = store.user_email(user);

    QString html = head("ZeltMoriva substitute service");
    html +=
        "<p>Signed in as " + email.toHtmlEscaped() +
        R"( <form method="post" action="/signout" style="display:inline"><button type="submit">Sign out</button></form></p>)" +
        "\n";
    html += render_day(store, user, day);
    html += "<h1>Time logs</h1>\n<p>" + QString::number(counts.timelogs) + " time logs; " +
            QString::number(counts.repeats) + " repeated uploads answered with the time log stored first. Page " +
            QString::number(page + 1) + ".</p>\n";
    html +=
        "<table><tr><th>#</th><th>Task</th><th>Start</th><th>End</th><th>Duration</th><th>System / Keyboard / "
        "Mouse</th>"
        "<th>Day</th><th>Desktop token</th><th>Screenshot</th></tr>\n";
    for (const QVariantMap& log : logs) {
        const QVariantMap f = log.value("fields").toMap();
        const QString id = QString::number(log.value("id").toLongLong());
        const qint64 repeats = log.value("repeats").toLongLong();
        const QString picture = log.value("has_screenshot").toBool()
                                    ? "<a href=\"/screenshots/" + id + "\"><img class=\"thumb\" src=\"/screenshots/" +
                                          id + "\" alt=\"screenshot " + id + "\"></a>"
                                    : QString("none");
        html += "<tr>" + cell(repeats > 0 ? id + " <small>(+" + QString::number(repeats) + " repeats)</small>" : id) +
                cell(esc(log.value("task_name").isNull() ? f.value("taskName") : log.value("task_name")) + " <small>(" +
                     esc(log.value("task_id")) + ")</small>") +
                cell(esc(log.value("start"))) + cell(esc(log.value("end"))) +
                cell(duration_text(log.value("duration").toLongLong())) +
                cell(esc(f.value("systemActivity")) + "% / " + esc(f.value("keyboardActivity")) + "% / " +
                     esc(f.value("mouseActivity")) + "%") +
                cell(esc(f.value("day"))) + cell("<code>" + esc(f.value("desktopToken")) + "</code>") + cell(picture) +
                "</tr>\n";
    }
    if (logs.isEmpty()) html += "<tr><td colspan=\"9\">No time logs on this page.</td></tr>\n";
    html +=
        "</table>\n<h1>Idle notices</h1>\n<table><tr><th>#</th><th>User</th><th>Task</th><th>Project</th>"
        "<th>Slack id</th><th>Idle seconds</th><th>Received (UTC)</th></tr>\n";
    for (const QVariantMap& n : notices) {
        const QVariantMap b = n.value("body").toMap();
        html += "<tr>" + cell(esc(n.value("id"))) + cell(esc(b.value("user_name"))) + cell(esc(b.value("task_name"))) +
                cell(esc(b.value("project_name"))) + cell(esc(b.value("slack_id"))) +
                cell(esc(b.value("idle_duration"))) + cell(esc(n.value("received_at"))) + "</tr>\n";
    }
    if (notices.isEmpty()) html += "<tr><td colspan=\"7\">No idle notices on this page.</td></tr>\n";
    html += "</table>\n<p>";
    if (page > 0) html += "<a href=\"/?page=" + QString::number(page - 1) + "\">newer</a> ";
    if (page * rows + rows < std::max(counts.timelogs, counts.idle_notices))
        html += "<a href=\"/?page=" + QString::number(page + 1) + "\">older</a>";
    html += "</p></body></html>\n";
    return html;
}

}  // namespace devserver
