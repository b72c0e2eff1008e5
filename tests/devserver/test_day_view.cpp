// The day view of the substitute service's page, read as HTML over loopback: which time logs it
// places, where, in which colour, and the totals it gives each task.
#include "dev_server.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <httplib.h>

using devserver::DevServer;
using devserver::Settings;

namespace {

const QDate DAY(2026, 3, 2);

// A local time of DAY (or of the day `days` after it) as the app writes it: with its offset.
std::string at(int hour, int minute, int days = 0) {
    const QDateTime local(DAY.addDays(days), QTime(hour, minute));
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate).toStdString();
}

// The block elements of a page, by time log id: their whole opening tag and what they hold.
QMap<QString, QString> blocks(const std::string& html) {
    static const QRegularExpression block(R"re(<span class="block"[^>]* data-log="(\d+)"[^>]*>.*?</span></span>)re");
    QMap<QString, QString> out;
    for (auto it = block.globalMatch(QString::fromStdString(html)); it.hasNext();) {
        const auto m = it.next();
        out.insert(m.captured(1), m.captured(0));
    }
    return out;
}

// The seconds a task's total says, or -1 when the page gives the task no total.
qint64 total(const std::string& html, qint64 task) {
    const QRegularExpression cell(QString(R"re(<div class="total" data-task="%1" data-seconds="(\d+)">)re").arg(task));
    const auto m = cell.match(QString::fromStdString(html));
    return m.hasMatch() ? m.captured(1).toLongLong() : -1;
}

class DayView : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        Settings s;
        s.port = 0;
        s.seed_demo = false;
        s.data_file = dir.filePath("service.db");
        server = std::make_unique<DevServer>(s);
        server->start();
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        client->set_read_timeout(10, 0);
    }

    // A user with a bearer token for uploads and a cookie for the page, both from real sign-ins.
    struct Account {
        qint64 id = 0;
        std::string token, cookie;
    };
    Account account(const QString& email) {
        Account a;
        a.id = server->store().add_user(email, "day-view-password");
        auto signin = client->Post("/api/auth/signin/desktop",
                                   R"({"email":")" + email.toStdString() + R"(","password":"day-view-password"})",
                                   "application/json");
        const auto token = QRegularExpression(R"re("token":"([^"]+)")re").match(QString::fromStdString(signin->body));
        a.token = token.captured(1).toStdString();
        auto page =
            client->Post("/signin", {{"Origin", server->origin().toStdString()}},
                         "email=" + QUrl::toPercentEncoding(email).toStdString() + "&password=day-view-password",
                         "application/x-www-form-urlencoded");
        const std::string set = page->get_header_value("Set-Cookie");
        a.cookie = set.substr(0, set.find(';'));
        EXPECT_FALSE(a.token.empty());
        EXPECT_FALSE(a.cookie.empty());
        return a;
    }
    // Uploads a time log; its id. An empty activity sends no activity field.
    QString upload(const Account& a, qint64 task, const std::string& start, const std::string& end,
                   const std::string& activity, bool screenshot = false) {
        httplib::MultipartFormDataItems form{
            {"taskId", std::to_string(task), "", ""}, {"start", start, "", ""}, {"end", end, "", ""}};
        if (!activity.empty()) form.push_back({"systemActivity", activity, "", ""});
        if (screenshot)
            form.push_back({"screenshotFile", std::string("\xff\xd8\xff\xe0 jpeg", 9), "s.jpg", "image/jpeg"});
        auto r = client->Post("/api/timelogs/desktop", {{"Authorization", "Bearer " + a.token}}, form);
        EXPECT_EQ(r->status, 200) << r->body;
        return QRegularExpression(R"("id":(\d+))").match(QString::fromStdString(r->body)).captured(1);
    }
    httplib::Result page(const Account& a, const std::string& path) {
        return client->Get(path.c_str(), {{"Cookie", a.cookie}});
    }

    QTemporaryDir dir;
    std::unique_ptr<DevServer> server;
    std::unique_ptr<httplib::Client> client;
};

}  // namespace

TEST_F(DayView, OneBlockPerTimeLogOfTheDayPlacedAndColouredWithEachTasksTotal) {
    const Account me = account("me@example.com"), other = account("other@example.com");
    devserver::DevStore& store = server->store();
    const qint64 report = store.add_task(me.id, std::nullopt, "Write the report");
    const qint64 marked = store.add_task(me.id, std::nullopt, R"(<b>bold</b> & "quoted" <script>x()</script>)");
    const qint64 theirs = store.add_task(other.id, std::nullopt, "Their secret task");

    // Across midnight: only its ten minutes of DAY count.
    const QString overnight = upload(me, report, at(23, 50, -1), at(0, 10), "50");
    const QString idle = upload(me, report, at(9, 0), at(9, 10), "0");
    const QString busy = upload(me, report, at(10, 0), at(10, 30), "100", true);
    const QString unknown = upload(me, marked, at(9, 30), at(9, 45), "");
    const QString tomorrow = upload(me, report, at(8, 0, 1), at(8, 5, 1), "50");
    const QString their = upload(other, theirs, at(9, 0), at(9, 20), "70", true);

    auto r = page(me, "/?day=2026-03-02");
    ASSERT_EQ(r->status, 200);
    const std::string html = r->body;
    const auto shown = blocks(html);
    EXPECT_EQ(QSet<QString>(shown.keyBegin(), shown.keyEnd()), (QSet<QString>{overnight, idle, busy, unknown}));
    EXPECT_EQ(total(html, report), 600 + 600 + 1800);
    EXPECT_EQ(total(html, marked), 900);
    EXPECT_EQ(total(html, theirs), -1);
    EXPECT_NE(html.find("data-seconds=\"3900\"><strong>1:05:00</strong>"), std::string::npos) << "the day's total";
    EXPECT_EQ(html.find("Their secret task"), std::string::npos);
    EXPECT_EQ(html.find("/screenshots/" + their.toStdString() + "\""), std::string::npos);

    // The window runs from midnight to 11:00 in hours: 09:00 lies at 9/11 of it, ten minutes
    // are 1/66 of it.
    EXPECT_TRUE(shown[idle].contains("left:81.818%;width:1.515%")) << shown[idle].toStdString();
    EXPECT_TRUE(shown[overnight].contains("left:0.000%;width:1.515%")) << shown[overnight].toStdString();
    // Red for no activity, green for full, grey when none was sent.
    EXPECT_TRUE(shown[idle].contains("background-color:hsl(0, 70%, 42%)"));
    EXPECT_TRUE(shown[busy].contains("background-color:hsl(120, 70%, 42%)"));
    EXPECT_TRUE(shown[unknown].contains("background-color:#98a2b3"));
    // The thumbnail of the one with a screenshot, opened on hover or click (its own anchor).
    EXPECT_TRUE(shown[busy].contains("<img src=\"/screenshots/" + busy + "\""));
    EXPECT_TRUE(shown[busy].contains("href=\"#log-" + busy + "\""));
    EXPECT_FALSE(shown[idle].contains("<img"));

    // A task name with markup is text.
    EXPECT_NE(html.find("&lt;b&gt;bold&lt;/b&gt; &amp; &quot;quoted&quot; &lt;script&gt;x()&lt;/script&gt;"),
              std::string::npos);
    EXPECT_EQ(html.find("<b>bold</b>"), std::string::npos);
    EXPECT_EQ(html.find("<script>"), std::string::npos);

    // The other account's day holds only its own time log, and the next day only that one.
    EXPECT_EQ(blocks(page(other, "/?day=2026-03-02")->body).keys(), QList<QString>{their});
    EXPECT_EQ(blocks(page(me, "/?day=2026-03-03")->body).keys(), QList<QString>{tomorrow});
}

TEST_F(DayView, TheDayIsTodayUnlessAValidDateIsAskedFor) {
    const Account me = account("me@example.com");
    const std::string today = QDate::currentDate().toString("yyyy-MM-dd").toStdString();
    auto r = page(me, "/");
    ASSERT_EQ(r->status, 200);
    EXPECT_NE(r->body.find("<div class=\"day\" data-day=\"" + today + "\">"), std::string::npos);
    EXPECT_NE(r->body.find("No time logs on " + today), std::string::npos);
    EXPECT_NE(page(me, "/?day=2026-03-02")->body.find("data-day=\"2026-03-02\""), std::string::npos);

    for (const char* bad : {"2026-02-30", "2026-3-2", "02.03.2026", "2026-03-02T00:00", "%3Cb%3E", ""}) {
        auto refused = page(me, std::string("/?day=") + bad);
        EXPECT_EQ(refused->status, 400) << bad;
        EXPECT_NE(refused->body.find("YYYY-MM-DD"), std::string::npos) << bad;
        EXPECT_EQ(refused->body.find("<b>"), std::string::npos) << bad;
    }
    // Signed out, the page is the sign-in form, whatever the day.
    EXPECT_NE(client->Get("/?day=2026-03-02")->body.find("<form class=\"signin\""), std::string::npos);
}
