// Idle rules: warnings, forced stops by time-out and by limit, the platforms' activity rules,
// and the idle notice, which never holds the loop for a person.
#include "core/idle_rules.h"
#include "support/case_name.h"
#include "support/modal.h"
#include "sync/api_fixture.h"
#include "tracker_fixture.h"
#include "ui/update_dialog.h"
#include "utils/version_checker.h"

#include <QJsonDocument>
#include <QTimer>

#include <climits>
#include <vector>

using namespace zmtest;

namespace {
struct IdleCase {
    const char* name;
    QVariantMap profile;
    const char* platform;
    int interval;
    const char* sequence;  // per interval: i idle, a active, k key presses only
    QStringList outcomes;  // per interval: "" nothing, "W<n>:<seconds>" warning, "L"/"T" forced stop
};

QVariantMap idle_profile(QVariantMap extra = {}) {
    QVariantMap profile{{"id", 7}, {"full_name", "Ana Lima"}, {"idle_detection", true}};
    for (auto it = extra.begin(); it != extra.end(); ++it) profile.insert(it.key(), it.value());
    return profile;
}

std::vector<IdleCase> idle_cases() {
    return {
        {"defaults: warning, then time-out", idle_profile(), "Linux", 60, "ii", {"W1:60", "T"}},
        {"defaults: an active interval between gives warning #2",
         idle_profile(),
         "Linux",
         60,
         "iaiai",
         {"W1:60", "", "W2:60", "", "L"}},
        {"limit 1 stops at once", idle_profile({{"idle_limit", 1}}), "Linux", 60, "i", {"L"}},
        {"limit 0 never applies",
         idle_profile({{"idle_limit", 0}}),
         "Linux",
         60,
         "iaiaiaii",
         {"W1:60", "", "W2:60", "", "W3:60", "", "W4:60", "T"}},
        {"limit 2 is tried before the time-out", idle_profile({{"idle_limit", 2}}), "Linux", 60, "ii", {"W1:60", "L"}},
        {"duration 2", idle_profile({{"idle_detection_duration", 2}}), "Linux", 60, "iii", {"", "W1:120", "T"}},
        {"idle detection off", idle_profile({{"idle_detection", false}}), "Linux", 60, "iii", {"", "", ""}},
        {"macOS: key presses alone are idle", idle_profile(), "Darwin", 60, "k", {"W1:60"}},
        {"macOS: the mouse is active", idle_profile(), "Darwin", 60, "aa", {"", ""}},
        {"Linux: key presses are active", idle_profile(), "Linux", 60, "kk", {"", ""}},
        {"five-minute intervals: the idle seconds follow", idle_profile(), "Linux", 300, "i", {"W1:300"}},
        {"counts at the ends of their range never wrap around",
         idle_profile(
             {{"idle_detection_duration", INT_MIN}, {"idle_force_stop_timeout", INT_MIN + 2}, {"idle_limit", INT_MIN}}),
         "Linux",
         60,
         "ii",
         {"", ""}},
    };
}
}  // namespace

class IdleRuleOrder : public TrackerTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleRuleOrder, WarnAndStopInTheirOrder) {
    const IdleCase& c = GetParam();
    build(QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC), 0, false, c.platform);
    tracker->set_user_data(c.profile);
    start(c.interval);
    QStringList outcomes;
    const int n = int(strlen(c.sequence));
    for (int k = 0; k < n; ++k) {
        const char kind = c.sequence[k];
        if (kind == 'i') monitor->set_sample(0, 0, 0);
        if (kind == 'a') monitor->set_sample(1, 0, 3);
        if (kind == 'k') monitor->set_sample(3, 200, 0);
        const int warnings = emitted->warnings.size();
        const int limit_stops = console.starting_with("TimeTracker: Idle limit reached").size();
        const int stops = emitted->stopped.size();
        reach(c.interval * (k + 1));
        ASSERT_TRUE(wait_intervals(k + 1)) << k;
        QString outcome;
        if (emitted->warnings.size() > warnings)
            outcome = QString("W%1:%2").arg(tracker->idle_warning_count()).arg(emitted->warnings.last());
        if (emitted->stopped.size() > stops)
            outcome += console.starting_with("TimeTracker: Idle limit reached").size() > limit_stops ? "L" : "T";
        outcomes << outcome;
    }
    EXPECT_EQ(outcomes, c.outcomes);
    if (c.outcomes.last() == "L" || c.outcomes.last() == "T") {
        // Auto-stopped: the monitor is stopped, the interval was still handed on, no final cut.
        EXPECT_FALSE(tracker->is_tracking_active());
        EXPECT_FALSE(tracker->sync_manager()->tracking_active());
        EXPECT_EQ(monitor->stops.load(), 1);
        EXPECT_EQ(tracker->idle_timelog_count(), 0);
        reach(c.interval * n + 45);
        tracker->stop_tracking();
        EXPECT_TRUE(console.has("TimeTracker: Not currently tracking, nothing to stop"));
        EXPECT_EQ(emitted->intervals.size(), n);
        EXPECT_EQ(console.count("TimeTracker: _capture_interval(FINAL) called"), 0);
    } else {
        EXPECT_TRUE(tracker->is_tracking_active());
    }
}

INSTANTIATE_TEST_SUITE_P(TrackerTest, IdleRuleOrder, ::testing::ValuesIn(idle_cases()), CaseName());

TEST(IdleRules, IdleSecondsAreHeldToWhatAnIntCarries) {
    const struct {
        int intervals, interval_seconds, seconds;
    } cases[] = {{1, 60, 60},
                 {2, 300, 600},
                 {0, 86400, 0},
                 {24855, 86400, 2147472000},
                 {24856, 86400, INT_MAX},
                 {INT_MAX, 60, INT_MAX},
                 {INT_MAX, INT_MAX, INT_MAX},
                 {-3, 60, -180},
                 {INT_MIN, 60, INT_MIN},
                 {INT_MIN, -1, INT_MAX}};
    for (const auto& c : cases)
        EXPECT_EQ(zm::idle_seconds(c.intervals, c.interval_seconds), c.seconds)
            << c.intervals << " x " << c.interval_seconds;
}

class IdleNoticeTest : public TrackerTest {
protected:
    void SetUp() override {
        server.on("/api/auth/signin/desktop",
                  [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, signin_body()); });
        server.on("/api/slack/idle", [this](const httplib::Request&, httplib::Response& res) {
            if (optional_update) res.set_header("X-App-Version", "9.9");
            reply_json(res, 200, {{"success", true}, {"message", "sent"}});
        });
        server.start();
        url = std::make_unique<ScopedEnv>("ZELTMORIVA_API_URL", server.base_url());
        client = std::make_unique<zm::APIClient>();
        client->set_credential_store(std::make_shared<RecordingCredentialStore>());
        client->set_ca_bundle_source(zm::default_ca_bundle_source());
        client->set_prompts({zm::show_update_prompt, {}, {}});  // the app's update dialogs
        ASSERT_TRUE(client->authenticate("ana@example.com", "pw-secret").value("success").toBool());
        zm::VersionChecker::reset_optional_update_shown_for_tests();
        api = client.get();
        build();
        tracker->set_user_data(idle_profile({{"slack_id", "U123"}}));
        monitor->set_sample(0, 0, 0);
    }
    void TearDown() override {
        TrackerTest::TearDown();
        server.stop();
    }
    QJsonObject notice_body() {
        for (const SeenRequest& r : server.seen())
            if (r.path == "/api/slack/idle") return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
        return {};
    }

    TestServer server;
    std::unique_ptr<ScopedEnv> url;
    std::unique_ptr<zm::APIClient> client;
    std::atomic<bool> optional_update{false};
};

TEST_F(IdleNoticeTest, AWarningSendsTheIdleNoticeOnce) {
    start(60, task_record());
    reach(60);
    ASSERT_TRUE(wait_until([&] { return console.has("TimeTracker: Slack notification sent successfully"); }, 5000));
    EXPECT_TRUE(
        console.has("TimeTracker: Sending Slack notification - User: Ana Lima, Task: Write report, Slack ID: U123, "
                    "Idle Duration: 60s"));
    EXPECT_EQ(server.count("/api/slack/idle"), 1u);
    const QJsonObject body = notice_body();
    EXPECT_EQ(body.value("user_id").toInt(), 7);
    EXPECT_EQ(body.value("user_name").toString(), "Ana Lima");
    EXPECT_EQ(body.value("task_id").toInt(), 42);
    EXPECT_EQ(body.value("project_id").toInt(), 5);
    EXPECT_EQ(body.value("task_name").toString(), "Write report");
    EXPECT_EQ(body.value("project_name").toString(), "Docs");
    EXPECT_EQ(body.value("slack_id").toString(), "U123");
    EXPECT_EQ(body.value("idle_duration").toInt(), 60);
}

// The notice passes the optional version gate: its dialog waits on the GUI thread for a person,
// and the loop goes on cutting meanwhile.
TEST_F(IdleNoticeTest, AnOptionalUpdateOfferedByTheNoticeDoesNotHoldTheLoop) {
    optional_update = true;
    start(60, task_record());
    monitor->set_sample(0, 0, 0);
    bool progressed_while_open = false;
    int polls = 0;
    QTimer poll;
    ModalAnswerer answer([&](QWidget* dialog) {
        monitor->set_sample(2, 4, 4);
        reach(120);
        QObject::connect(&poll, &QTimer::timeout, dialog, [&, dialog] {
            if (emitted->intervals.size() >= 2) progressed_while_open = true;
            if (progressed_while_open || ++polls > 500) {
                poll.stop();
                click_button(dialog, "Continue");
            }
        });
        poll.start(20);
    });
    reach(60);
    ASSERT_TRUE(wait_until([&] { return answer.seen() == 1 && !poll.isActive(); }, 20000));
    EXPECT_TRUE(progressed_while_open);
    EXPECT_TRUE(wait_until([&] { return console.has("TimeTracker: Slack notification sent successfully"); }, 10000));
}

// A forced stop waits for the listener to end (up to 5 s) on the engine's thread; a start the
// user makes meanwhile does not wait behind it and gets its own running session.
TEST_F(TrackerTest, AStartDuringAForcedStopsListenerWaitIsNotHeldUp) {
    build();
    tracker->set_user_data(idle_profile({{"idle_limit", 1}}));
    monitor->set_sample(0, 0, 0);
    monitor->hold_stop = true;
    start(60);
    reach(60);  // an idle interval: the limit stops the session on the engine's thread
    ASSERT_TRUE(monitor->wait_stopping(10000));
    ASSERT_TRUE(wait_until([&] { return !tracker->is_tracking_active(); }, 5000));
    start(60);
    EXPECT_TRUE(monitor->is_stopping()) << "the start waited for the old listener to end";
    EXPECT_TRUE(tracker->is_tracking_active());
    EXPECT_EQ(monitor->starts.load(), 2);
    monitor->release_stop();
    ASSERT_TRUE(wait_until([&] { return emitted->stopped.size() == 1; }, 5000));
    EXPECT_TRUE(tracker->is_tracking_active()) << "the old session's stop left the new one alone";
    QCoreApplication::processEvents();
    EXPECT_TRUE(tracker->sync_manager()->tracking_active()) << "the new session counts as tracking";
}
