// The substitute service's page as a browser shows it: a page session from a real sign-in on its
// form, and the day view's blocks and totals read from the page's DOM.
#pragma once

#include "dev_server.h"

#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QUrl>

#include <httplib.h>
#include <utility>

namespace zmtest {

// Signs in through the page's form, sent as the page itself sends it; the session cookie's value,
// or empty when refused.
inline QString page_session(const devserver::DevServer& service, const QString& email, const QString& password) {
    httplib::Client client(service.settings().host.toStdString(), service.port());
    client.set_read_timeout(10, 0);
    auto r = client.Post("/signin", {{"Origin", service.origin().toStdString()}},
                         "email=" + QUrl::toPercentEncoding(email).toStdString() +
                             "&password=" + QUrl::toPercentEncoding(password).toStdString(),
                         "application/x-www-form-urlencoded");
    if (!r || r->status != 303) return {};
    return QString::fromStdString(r->get_header_value("Set-Cookie")).section(';', 0, 0).section('=', 1);
}

// The time log ids of the day view's blocks.
inline QSet<QString> day_blocks(const QString& dom) {
    static const QRegularExpression block(R"re(<span class="block"[^>]* data-log="(\d+)")re");
    QSet<QString> ids;
    for (auto it = block.globalMatch(dom); it.hasNext();) ids << it.next().captured(1);
    return ids;
}

// A task's total in the day view: its seconds and the text shown, or -1 when there is none.
inline std::pair<qint64, QString> day_total(const QString& dom, qint64 task) {
    const auto m =
        QRegularExpression(QString(R"re(<div class="total" data-task="%1" data-seconds="(\d+)">([^<]*)<)re").arg(task))
            .match(dom);
    return m.hasMatch() ? std::make_pair(m.captured(1).toLongLong(), m.captured(2))
                        : std::make_pair(qint64(-1), QString());
}

}  // namespace zmtest
