#include "support/temp_dir.h"
#include "utils/console.h"
#include "utils/log_sink.h"
#include "utils/logger.h"

#include <QDate>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace zm;

namespace {

const QString RULE = QString(80, QChar(0x2500));
QString em(char32_t c) { return QString::fromUcs4(&c, 1); }

// Each test gets its own logs folder and app.log; the root sink is removed afterwards.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        app_log = dir.filePath("app.log");
        install_root_sink(app_log);
    }
    void TearDown() override { remove_root_sink(); }

    AppLogger make_logger() { return AppLogger("zeltmoriva", dir.filePath("logs")); }
    QString dated_text(const AppLogger& logger) { return zmtest::read_text(logger.log_file()); }
    // The message part of every record in the dated file, records split at their prefixes.
    QStringList records(const AppLogger& logger) {
        static const QRegularExpression prefix(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - zeltmoriva - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - )",
            QRegularExpression::MultilineOption);
        QStringList out;
        const QString text = dated_text(logger);
        auto it = prefix.globalMatch(text);
        QList<QRegularExpressionMatch> matches;
        while (it.hasNext()) matches << it.next();
        for (int i = 0; i < matches.size(); ++i) {
            const int start = matches[i].capturedEnd();
            const int end = i + 1 < matches.size() ? matches[i + 1].capturedStart() : text.size();
            out << text.mid(start, end - start).chopped(1);  // drop the record's line break
        }
        return out;
    }

    QTemporaryDir dir;
    QString app_log;
};

}  // namespace

TEST_F(LoggerTest, DatedFileAndAppLogLineLayouts) {
    AppLogger logger = make_logger();
    EXPECT_EQ(logger.log_file(),
              QDir(dir.filePath("logs"))
                  .absoluteFilePath("zeltmoriva_" + QDate::currentDate().toString("yyyyMMdd") + ".log"));
    logger.warning("first line\nsecond line");
    logger.debug("a debug record");

    const QString dated = dated_text(logger);
    EXPECT_TRUE(
        QRegularExpression(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - zeltmoriva - INFO - Logger initialized - Log file: )" +
                           QRegularExpression::escape(logger.log_file()) + "\n")
            .match(dated)
            .hasMatch())
        << dated.toStdString();
    EXPECT_TRUE(
        QRegularExpression(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - zeltmoriva - WARNING - first line\nsecond line\n)")
            .match(dated)
            .hasMatch())
        << dated.toStdString();

    // app.log: milliseconds after a comma, level in brackets, logger name and colon; DEBUG of
    // the application logger passes through the root sink.
    const QString root = zmtest::read_text(app_log);
    EXPECT_TRUE(QRegularExpression(
                    R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[WARNING\] zeltmoriva: first line\nsecond line\n)")
                    .match(root)
                    .hasMatch())
        << root.toStdString();
    EXPECT_TRUE(root.contains("[DEBUG] zeltmoriva: a debug record\n"));
}

TEST_F(LoggerTest, LoggerWithoutLevelOfItsOwnIsFilteredAtInfoByTheRootSink) {
    Logger& sync_logger = get_logger("sync_manager_test");
    sync_logger.log(LogLevel::Debug, "hidden debug");
    sync_logger.log(LogLevel::Info, "visible info");
    const QString root = zmtest::read_text(app_log);
    EXPECT_FALSE(root.contains("hidden debug"));
    EXPECT_TRUE(root.contains("[INFO] sync_manager_test: visible info\n"));
}

TEST_F(LoggerTest, SecondStartOnTheSameDayAppendsToTheSameFile) {
    QString path;
    {
        AppLogger first = make_logger();
        first.info("from the first run");
        path = first.log_file();
    }
    AppLogger second = make_logger();
    EXPECT_EQ(second.log_file(), path);
    const QStringList recs = records(second);
    ASSERT_EQ(recs.size(), 3);
    EXPECT_EQ(recs[0], "Logger initialized - Log file: " + path);
    EXPECT_EQ(recs[1], "from the first run");
    EXPECT_EQ(recs[2], "Logger initialized - Log file: " + path);
}

TEST_F(LoggerTest, MissingApplicationRootFailsConstruction) {
    EXPECT_THROW(AppLogger("zeltmoriva", dir.filePath("no/such/root/logs")), std::runtime_error);
}

TEST_F(LoggerTest, IntervalCreationReports) {
    struct Case {
        const char* name;
        QVariant screenshot;
        QVariantMap sync;
        QStringList tail;
    };
    const QVariantMap one_mb{{"size_mb", 1048576 / 1048576.0}, {"filepath", "Database storage only"}};
    const Case cases[] = {
        {"local only",
         QVariant(),
         {{"success", true}, {"synced", false}},
         {"Screenshot: None", "Sync: " + em(0x1F4BE) + " Local Only (offline)"}},
        {"synced, exactly 1 MB",
         one_mb,
         {{"success", true}, {"synced", true}, {"remote_id", 991}},
         {"Screenshot: 1.00MB | Database storage only", "Sync: " + em(0x2705) + " API Success | Remote ID: 991"}},
        {"synced without remote id",
         QVariant(),
         {{"success", true}, {"synced", true}},
         {"Screenshot: None", "Sync: " + em(0x2705) + " API Success | Remote ID: N/A"}},
        {"synced absent",
         QVariant(),
         {{"success", true}},
         {"Screenshot: None", "Sync: " + em(0x1F4BE) + " Local Only (offline)"}},
        {"failed",
         QVariant(),
         {{"success", false}, {"error", "disk full"}},
         {"Screenshot: None", "Sync: " + em(0x274C) + " Failed | Error: disk full"}},
        {"failed without error",
         QVariant(),
         {{"success", false}},
         {"Screenshot: None", "Sync: " + em(0x274C) + " Failed | Error: Unknown"}},
    };
    AppLogger logger = make_logger();
    const QVariantMap activity{{"system_percentage", 45.5}, {"keyboard_percentage", 30}, {"mouse_percentage", 61.0}};
    for (const Case& c : cases) {
        logger.log_interval_creation("regular", 17, 60, activity, c.screenshot, c.sync);
        const QStringList expected =
            QStringList{RULE, em(0x1F4CA) + " INTERVAL CREATION: REGULAR", RULE, "Task ID: 17 | Duration: 60s",
                        "Activity: System=45.5% | Keyboard=30% | Mouse=61.0%"} +
            c.tail + QStringList{RULE};
        EXPECT_EQ(records(logger).last(), expected.join('\n')) << c.name;
    }
}

TEST_F(LoggerTest, SyncOperationReports) {
    struct Case {
        const char* name;
        QVariantMap result;
        QVariant response;
        QStringList body;
    };
    const Case cases[] = {
        {"synced with response",
         {{"success", true}, {"synced", true}, {"remote_id", "r-5"}},
         QVariantMap{{"message", "Stored"}},
         {"Status: " + em(0x2705) + " API Success | Remote ID: r-5", "API Response: Stored"}},
        {"synced, response without message",
         {{"success", true}, {"synced", true}},
         QVariantMap{},
         {"Status: " + em(0x2705) + " API Success | Remote ID: N/A", "API Response: Success"}},
        {"synced, no response",
         {{"success", true}, {"synced", true}, {"remote_id", 3}},
         QVariant(),
         {"Status: " + em(0x2705) + " API Success | Remote ID: 3"}},
        {"local with error",
         {{"success", true}, {"synced", false}, {"error", "offline"}},
         QVariant(),
         {"Status: " + em(0x1F4BE) + " Local Only (offline)", "Error: offline"}},
        {"local, empty error",
         {{"success", true}, {"error", ""}},
         QVariant(),
         {"Status: " + em(0x1F4BE) + " Local Only (offline)"}},
        {"failed with details",
         {{"success", false}, {"error", "HTTP 500"}, {"details", "server down"}},
         QVariant(),
         {"Status: " + em(0x274C) + " Failed | Error: HTTP 500", "Details: server down"}},
        {"failed bare", {{"success", false}}, QVariant(), {"Status: " + em(0x274C) + " Failed | Error: Unknown"}},
    };
    AppLogger logger = make_logger();
    for (const Case& c : cases) {
        logger.log_sync_operation("upload", 12, c.result, c.response);
        const QStringList expected =
            QStringList{RULE, em(0x1F504) + " SYNC OPERATION: UPLOAD", RULE, "Interval ID: 12"} + c.body +
            QStringList{RULE};
        EXPECT_EQ(records(logger).last(), expected.join('\n')) << c.name;
    }
}

TEST_F(LoggerTest, SyncBatchAndConnectionReports) {
    AppLogger logger = make_logger();
    const QStringList head{RULE,       em(0x1F4E6) + " SYNC BATCH: PERIODIC", RULE, "Total Items: 3", "Successful: 2",
                           "Failed: 1"};

    logger.log_sync_batch("periodic", 3, 2, 1, QVariantList{"a", "b", "c"});
    EXPECT_EQ(records(logger).last(), (head + QStringList{"Details: a", "Details: b", "Details: c", RULE}).join('\n'));
    logger.log_sync_batch("periodic", 3, 2, 1, QVariantList{});
    EXPECT_EQ(records(logger).last(), (head + QStringList{RULE}).join('\n'));
    logger.log_sync_batch("periodic", 3, 2, 1, "one text");
    EXPECT_EQ(records(logger).last(), (head + QStringList{"Details: one text", RULE}).join('\n'));

    logger.log_connection_status("online", "back after 3 tries");
    EXPECT_EQ(records(logger).last(),
              QStringList({RULE, em(0x1F310) + " CONNECTION STATUS: ONLINE", RULE, "Details: back after 3 tries", RULE})
                  .join('\n'));
    logger.log_connection_status("offline");
    EXPECT_EQ(records(logger).last(),
              QStringList({RULE, em(0x1F310) + " CONNECTION STATUS: OFFLINE", RULE, RULE}).join('\n'));
}

TEST_F(LoggerTest, DatabaseAndApiOperationRecords) {
    AppLogger logger = make_logger();
    logger.log_database_operation("save_interval", QVariantMap{{"id", 4}}, "disk I/O error");
    EXPECT_TRUE(dated_text(logger).endsWith(" - ERROR - Database save_interval failed: disk I/O error\n"));
    EXPECT_EQ(records(logger).size(), 2);  // only the ERROR record besides the first

    logger.log_database_operation("save_interval", QVariantMap{{"id", 4}});
    EXPECT_EQ(records(logger).mid(2), QStringList({"Database save_interval successful", "Database data: {'id': 4}"}));

    logger.log_api_operation("create_interval", true, QVariantMap{{"id", 9}});
    logger.log_api_operation("create_interval", false, QVariant(), "HTTP 500");
    EXPECT_EQ(records(logger).mid(4), QStringList({"API create_interval successful", "API response: {'id': 9}",
                                                   "API create_interval failed: HTTP 500"}));
    EXPECT_TRUE(dated_text(logger).contains(" - DEBUG - API response: {'id': 9}\n"));
}

TEST_F(LoggerTest, ConcurrentReportsNeverInterleave) {
    AppLogger logger = make_logger();
    const int threads = 8, per_thread = 50;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                logger.log_sync_batch(
                    QString("thread%1").arg(t), i, i, 0,
                    QVariantList{QString("t%1-%2-a").arg(t).arg(i), QString("t%1-%2-b").arg(t).arg(i)});
                logger.debug(QString("plain t%1 %2").arg(t).arg(i));
            }
        });
    }
    for (auto& w : workers) w.join();

    int batches = 0;
    const QStringList recs = records(logger);
    for (const QString& rec : recs) {
        if (rec.startsWith("plain ") || rec.startsWith("Logger initialized")) {
            EXPECT_FALSE(rec.contains('\n'));
            continue;
        }
        const QStringList lines = rec.split('\n');
        ASSERT_EQ(lines.size(), 9) << rec.toStdString();
        const QString tag = lines[1].section(": ", 1).toLower();
        const QString n = lines[3].section(": ", 1);
        const QString t = tag.mid(QString("thread").size());
        EXPECT_EQ(lines[6], QString("Details: t%1-%2-a").arg(t, n));
        EXPECT_EQ(lines[7], QString("Details: t%1-%2-b").arg(t, n));
        EXPECT_EQ(lines[8], RULE);
        ++batches;
    }
    EXPECT_EQ(batches, threads * per_thread);
    EXPECT_EQ(recs.size(), 1 + 2 * threads * per_thread);
}
