// A desktop that lets the engine see less than everything: a monitor that refuses to start
// leaves the activity unknown, and unknown activity is never judged idle; the log and the
// session's notice say what is missing.
#include "monitoring/activity_monitor_windows.h"
#include "support/case_name.h"
#include "support/temp_dir.h"
#include "tracker_fixture.h"

#include <vector>

using namespace zmtest;

namespace {
QVariantMap idle_profile(bool screenshots) {
    return {{"id", 7}, {"full_name", "Ana Lima"}, {"idle_detection", true}, {"screenshots_active", screenshots}};
}

struct LimitCase {
    const char* name;
    const char* refusal;      // the monitor's reason for refusing; nullptr: it starts
    bool screenshots;         // the profile's screenshots_active
    const char* no_pictures;  // the capture's reason for giving no pictures; nullptr: it gives them
    QStringList outcomes;     // per idle interval: "" nothing, "W" warning, "S" forced stop
    QStringList notice;       // parts the notice holds; empty: no notice
};

std::vector<LimitCase> limit_cases() {
    return {
        {"monitor works: warning, then stop", nullptr, true, nullptr, {"W", "S"}, {}},
        {"monitor refused: no warning, no stop",
         "this is a Wayland session (WAYLAND_DISPLAY=wayland-1)",
         false,
         nullptr,
         {"", "", ""},
         {"mouse and keyboard activity cannot be measured (this is a Wayland session (WAYLAND_DISPLAY=wayland-1))",
          "no idle warnings or idle stops"}},
        {"monitor refused and no pictures",
         "no X display (DISPLAY is not set)",
         true,
         "no X11 grab on Wayland",
         {"", "", ""},
         {"screenshots cannot be taken (no X11 grab on Wayland)", "activity cannot be measured (no X display"}},
        {"monitor works, no pictures: the idle rules stay",
         nullptr,
         true,
         "no X11 grab on Wayland",
         {"W", "S"},
         {"screenshots cannot be taken (no X11 grab on Wayland)"}},
        {"no pictures but none wanted: nothing to say", nullptr, false, "no X11 grab on Wayland", {"W", "S"}, {}},
    };
}
}  // namespace

class DesktopLimits : public TrackerTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(DesktopLimits, ActivityThatCannotBeMeasuredIsNeverIdle) {
    const LimitCase& c = GetParam();
    capture_refusal = c.no_pictures ? QString(c.no_pictures) : QString();
    build();
    monitor->refusal = c.refusal ? QString(c.refusal) : QString();
    tracker->set_user_data(idle_profile(c.screenshots));
    monitor->set_sample(0, 0, 0);
    start(60);

    const QString notice = tracker->session_notice();
    if (c.notice.isEmpty()) {
        EXPECT_EQ(notice, "");
    }
    for (const QString& part : c.notice) EXPECT_TRUE(notice.contains(part)) << notice.toStdString();
    if (!c.notice.isEmpty()) {
        EXPECT_EQ(console.count("TimeTracker: " + notice), 1) << "the log says the same, once";
        EXPECT_TRUE(notice.endsWith("Your time is still tracked.")) << notice.toStdString();
    }
    if (c.refusal) {
        EXPECT_EQ(console.count("TimeTracker: Activity monitor did not start: " + QString(c.refusal)), 1);
        EXPECT_EQ(console.count("TimeTracker: Activity monitor started successfully"), 0);
    } else {
        EXPECT_EQ(console.count("TimeTracker: Activity monitor started successfully"), 1);
    }

    QStringList outcomes;
    for (int k = 0; k < c.outcomes.size(); ++k) {
        const int warnings = emitted->warnings.size();
        const int stops = emitted->stopped.size();
        reach(60 * (k + 1));
        ASSERT_TRUE(wait_intervals(k + 1)) << k;
        outcomes << QString(emitted->warnings.size() > warnings ? "W" : emitted->stopped.size() > stops ? "S" : "");
    }
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_EQ(tracker->is_tracking_active(), c.outcomes.last() != "S");
}

INSTANTIATE_TEST_SUITE_P(TrackerTest, DesktopLimits, ::testing::ValuesIn(limit_cases()), CaseName());

TEST_F(TrackerTest, TheListenerMonitorsRefusalOnWaylandIsLoggedWithItsReason) {
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-1");
    real_monitor = std::make_shared<zm::WindowsActivityMonitor>(zm::system_clock());
    build();
    tracker->set_user_data(idle_profile(false));
    start(60);
    EXPECT_TRUE(tracker->is_tracking_active()) << "time is still tracked";
    const QString reason = "this is a Wayland session (WAYLAND_DISPLAY=wayland-1), where X clients see no global input";
    EXPECT_EQ(console.count("TimeTracker: Activity monitor did not start: " + reason), 1)
        << console.lines().join("\n").toStdString();
    EXPECT_EQ(console.count("TimeTracker: Activity monitor started successfully"), 0);
    EXPECT_TRUE(tracker->session_notice().contains(reason)) << tracker->session_notice().toStdString();
}
