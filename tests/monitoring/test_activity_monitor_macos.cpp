// The macOS monitor's rules over stand-ins for the event tap and the system probes, on a clock
// the test moves; and the Activity sample both monitors share.
#include "monitoring/activity_monitor_macos.h"
#include "monitoring/activity_sample.h"
#include "monitoring/monitor_log.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace zm;
using namespace zmtest;

namespace {

// ---- the Activity sample ---------------------------------------------------------------------

struct SampleCase {
    int clicks, keys, moves;
    double elapsed;
    int system, keyboard, mouse;
};

void PrintTo(const SampleCase& c, std::ostream* os) {
    *os << c.clicks << " clicks, " << c.keys << " keys, " << c.moves << " moves in " << c.elapsed << " s";
}

class ActivitySampleTest : public ::testing::TestWithParam<SampleCase> {};

TEST_P(ActivitySampleTest, CountsBecomeTheThreeValues) {
    const SampleCase& c = GetParam();
    const QVariantMap sample = activity_sample({c.clicks, c.keys, c.moves}, c.elapsed);
    EXPECT_EQ(sample.value("system_percentage").toInt(), c.system);
    EXPECT_EQ(sample.value("keyboard_percentage").toInt(), c.keyboard);
    EXPECT_EQ(sample.value("mouse_percentage").toInt(), c.mouse);
    EXPECT_EQ(sample.value("total_events").toInt(), c.clicks + c.keys + c.moves);
    EXPECT_DOUBLE_EQ(sample.value("elapsed_time").toDouble(), c.elapsed);
    EXPECT_EQ(sample.value("system_percentage").type(), QVariant::Int);
}

INSTANTIATE_TEST_SUITE_P(Cases, ActivitySampleTest,
                         ::testing::Values(SampleCase{3, 12, 20, 60, 5, 12, 23},       // 5.83 cut to 5
                                           SampleCase{50, 50, 50, 0.5, 100, 50, 100},  // under 1 s counts as 1 s
                                           SampleCase{0, 0, 0, 0, 0, 0, 0},
                                           SampleCase{0, 6, 0, 60, 1, 6, 0},            // exactly 1.0
                                           SampleCase{0, 0, 1, 10.01, 0, 0, 1},         // 0.999 cut to 0
                                           SampleCase{0, 5000, 0, 60, 100, 5000, 0}));  // keyboard not capped

// ---- stand-ins -------------------------------------------------------------------------------

class FakeProbes : public SystemProbes {
public:
    std::optional<QString> frontmost_application(double) override {
        std::lock_guard<std::mutex> lock(mutex);
        ++frontmost_calls;
        return frontmost;
    }
    std::optional<QString> hid_system_report(double) override {
        std::lock_guard<std::mutex> lock(mutex);
        return hid_report;
    }
    std::vector<ProcessInfo> processes() override {
        std::lock_guard<std::mutex> lock(mutex);
        return process_list;
    }
    std::optional<double> cpu_load_percent(double) override {
        std::lock_guard<std::mutex> lock(mutex);
        return cpu;
    }
    std::optional<QPointF> pointer_position() override {
        std::lock_guard<std::mutex> lock(mutex);
        return pointer;
    }

    std::mutex mutex;
    std::optional<QString> frontmost;
    std::optional<QString> hid_report;
    std::vector<ProcessInfo> process_list;
    std::optional<double> cpu;
    std::optional<QPointF> pointer;
    int frontmost_calls = 0;
};

// Hands the monitor a tap the test keeps hold of.
class SharedTap : public EventTap {
public:
    explicit SharedTap(std::shared_ptr<QueuedEventTap> tap) : _tap(std::move(tap)) {}
    bool create(Callback callback) override { return _tap->create(std::move(callback)); }
    void attach() override { _tap->attach(); }
    void run_for(double seconds) override { _tap->run_for(seconds); }
    void disable() override { _tap->disable(); }

private:
    std::shared_ptr<QueuedEventTap> _tap;
};

class MacMonitorTest : public ::testing::Test {
protected:
    MacMonitorTest() { monitor.reset_counters(); }
    ActivityCounts counts() const { return monitor.activity_counts(); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeProbes> probes = std::make_shared<FakeProbes>();
    std::shared_ptr<QueuedEventTap> tap;
    bool tap_permitted = false;
    MacActivityMonitor monitor{clock,
                               [this] {
                                   tap = std::make_shared<QueuedEventTap>(tap_permitted);
                                   return std::unique_ptr<EventTap>(new SharedTap(tap));
                               },
                               probes};
    MonitorLog log{&monitor};
};

// ---- the tap callback ------------------------------------------------------------------------

struct TapStep {
    double at;  // seconds after the reset
    TapEventKind kind;
};
struct TapCase {
    const char* name;
    std::vector<TapStep> steps;
    int clicks, keys, moves;
};
void PrintTo(const TapCase& c, std::ostream* os) { *os << c.name; }

class MacTapTest : public MacMonitorTest, public ::testing::WithParamInterface<TapCase> {};

TEST_P(MacTapTest, CountsAsTheTapReportsThem) {
    for (const TapStep& step : GetParam().steps) {
        clock->set_elapsed(step.at);
        monitor._on_tap_event(step.kind);
    }
    EXPECT_EQ(counts().mouse_clicks, GetParam().clicks);
    EXPECT_EQ(counts().key_presses, GetParam().keys);
    EXPECT_EQ(counts().mouse_moves, GetParam().moves);
}

std::vector<TapStep> moves_every(double step, double until) {
    std::vector<TapStep> steps;
    for (int k = 1; k * step <= until; ++k) steps.push_back({k * step, TapEventKind::MouseMoved});
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MacTapTest,
    ::testing::Values(
        // more than a second after the last counted one each time: at 1.25, 2.5, ... 10 s
        TapCase{"TenSecondsOfMovementAtMostTenMoves", moves_every(0.25, 10.0), 0, 0, 8},
        TapCase{"AMoveWithinASecondOfAKeyIsNotCounted",
                {{5.0, TapEventKind::KeyDown}, {5.5, TapEventKind::MouseMoved}, {5.9, TapEventKind::MouseMoved}},
                0,
                1,
                0},
        TapCase{"AMoveWithinASecondOfAClickIsNotCounted",
                {{3.0, TapEventKind::RightMouseDown}, {3.8, TapEventKind::MouseMoved}, {4.1, TapEventKind::MouseMoved}},
                1,
                0,
                1},
        TapCase{"LeftAndRightButtonsAndEveryKeyCount",
                {{0.1, TapEventKind::LeftMouseDown},
                 {0.2, TapEventKind::RightMouseDown},
                 {0.3, TapEventKind::KeyDown},
                 {0.4, TapEventKind::KeyDown}},
                2,
                2,
                0}),
    [](const ::testing::TestParamInfo<TapCase>& info) { return std::string(info.param.name); });

TEST_F(MacMonitorTest, TapAnnouncementsCarryTypeAndDetails) {
    monitor._on_tap_event(TapEventKind::RightMouseDown);
    monitor._on_tap_event(TapEventKind::KeyDown);
    clock->advance(1.5);
    monitor._on_tap_event(TapEventKind::MouseMoved);
    const QList<QVariantMap> events = log.events();
    ASSERT_EQ(events.size(), 3);
    EXPECT_EQ(events[0].value("activity_type"), "mouse_click");
    EXPECT_EQ(events[0].value("details").toMap(), (QVariantMap{{"button", "right"}}));
    EXPECT_EQ(events[1].value("details").toMap(), (QVariantMap{{"key", "detected"}}));
    EXPECT_EQ(events[2].value("details").toMap(), (QVariantMap{{"x", 0}, {"y", 0}}));
    for (const QVariantMap& event : events) EXPECT_EQ(event.value("type"), "activity");
    EXPECT_DOUBLE_EQ(events[2].value("timestamp").toDouble(), clock->wall_seconds());
}

// ---- the fallback user check -----------------------------------------------------------------

TEST_F(MacMonitorTest, QuietPeriodAddsAMoveOnEveryPassFromSecondThirtyToSecondThreeHundred) {
    const std::vector<std::pair<double, int>> passes = {{10, 0}, {29.9, 0},  {30.0, 0}, {30.5, 1}, {31, 2},
                                                        {40, 3}, {299.5, 4}, {300, 4},  {400, 4}};
    for (const auto& [at, moves] : passes) {
        clock->set_elapsed(at);
        monitor._user_check();
        EXPECT_EQ(counts().mouse_moves, moves) << "at " << at << " s";
    }
}

TEST_F(MacMonitorTest, ClickCheckNeedsThreeSecondsAMoveAndAFrontmostApplication) {
    struct Pass {
        double at;
        std::optional<QString> frontmost;
        std::optional<QPointF> pointer;
        int clicks;
    };
    const std::vector<Pass> passes = {
        {0.0, QString("Finder"), QPointF(0, 0), 0},   // first pass: only remembers the time
        {3.5, QString("Finder"), QPointF(0, 0), 0},   // no move counted yet
        {4.0, QString("Finder"), QPointF(10, 0), 0},  // the move is counted after the click check
        {7.0, QString("Finder"), QPointF(10, 0), 1},  // 7 s since the last check, one move: a click
        {9.0, QString("Finder"), QPointF(10, 0), 1},  // within 3 s of the last click
        {10.5, QString("   "), QPointF(10, 0), 1},    // blank answer
        {11.0, std::nullopt, QPointF(10, 0), 1},      // the question failed or timed out
        {11.5, QString("Mail"), QPointF(10, 0), 2},
    };
    for (const Pass& pass : passes) {
        clock->set_elapsed(pass.at);
        {
            std::lock_guard<std::mutex> lock(probes->mutex);
            probes->frontmost = pass.frontmost;
            probes->pointer = pass.pointer;
        }
        monitor._user_check();
        EXPECT_EQ(counts().mouse_clicks, pass.clicks) << "at " << pass.at << " s";
    }
    EXPECT_EQ(log.count_activity("mouse_click"), 2);
}

TEST_F(MacMonitorTest, PointerCheckCountsStepsOfMoreThanFivePoints) {
    const std::vector<std::pair<QPointF, int>> positions = {{{100, 100}, 0}, {{105, 95}, 0}, {{111, 95}, 1},
                                                            {{111, 89}, 2},  {{111, 89}, 2}, {{100, 100}, 3}};
    for (const auto& [position, moves] : positions) {
        clock->advance(0.5);
        {
            std::lock_guard<std::mutex> lock(probes->mutex);
            probes->pointer = position;
        }
        monitor._user_check();
        EXPECT_EQ(counts().mouse_moves, moves) << position.x() << "," << position.y();
    }
    const QList<QVariantMap> events = log.events();
    ASSERT_EQ(events.size(), 3);
    EXPECT_EQ(events.last(),
              (QVariantMap{{"type", "mouse_move"}, {"x", 100.0}, {"y", 100.0}, {"timestamp", clock->wall_seconds()}}));
    // The moves set the last activity time, so no quiet period follows 29 s later.
    clock->advance(29);
    monitor._user_check();
    EXPECT_EQ(counts().mouse_moves, 3);
}

// ---- the fallback keyboard check -------------------------------------------------------------

struct SignCase {
    const char* name;
    std::optional<QString> hid_report;
    std::vector<ProcessInfo> processes;
    std::optional<QString> frontmost;
    std::optional<double> cpu;
    bool seen;
};
void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

class MacKeyboardSignTest : public MacMonitorTest, public ::testing::WithParamInterface<SignCase> {};

TEST_P(MacKeyboardSignTest, AnyOneSignCountsAPress) {
    const SignCase& c = GetParam();
    probes->hid_report = c.hid_report;
    probes->process_list = c.processes;
    probes->frontmost = c.frontmost;
    probes->cpu = c.cpu;
    clock->advance(1.5);
    monitor._keyboard_check();
    EXPECT_EQ(counts().key_presses, c.seen ? 1 : 0);
    EXPECT_EQ(monitor.keyboard_activity_detected(), c.seen);
    if (c.seen) {
        EXPECT_EQ(log.events().value(0).value("detection_method"), "system_activity");
    }
}

const char* const IOREG_BUSY =
    "+-o IOHIDSystem  <class IOHIDSystem>\n"
    "    |   \"HIDIdleTime\" = 2500000000\n"
    "    |   \"HIDIdleTime\" = junk\n"
    "    |   \"HIDIdleTime\" = 999999999\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, MacKeyboardSignTest,
    ::testing::Values(
        SignCase{"Nothing", std::nullopt, {}, std::nullopt, std::nullopt, false},
        SignCase{"IdleUnderOneSecond", QString("  \"HIDIdleTime\" = 500000000"), {}, std::nullopt, std::nullopt, true},
        SignCase{"IdleOfOneSecond", QString("  \"HIDIdleTime\" = 1000000000"), {}, std::nullopt, std::nullopt, false},
        SignCase{"LaterLineQualifies", QString(IOREG_BUSY), {}, std::nullopt, std::nullopt, true},
        SignCase{"RunningEditor",
                 std::nullopt,
                 {{"launchd", true}, {"Google Chrome Helper", true}},
                 std::nullopt,
                 std::nullopt,
                 true},
        SignCase{"SleepingEditor", std::nullopt, {{"TextEdit", false}}, std::nullopt, std::nullopt, false},
        SignCase{"OtherRunningProcess", std::nullopt, {{"launchd", true}}, std::nullopt, std::nullopt, false},
        SignCase{"FrontmostApplication", std::nullopt, {}, QString("Preview"), std::nullopt, true},
        SignCase{"FrontmostUnknown", std::nullopt, {}, QString("Unknown"), std::nullopt, false},
        SignCase{"FrontmostEmpty", std::nullopt, {}, QString(""), std::nullopt, false},
        SignCase{"LoadAboveTenPercent", std::nullopt, {}, std::nullopt, 10.5, true},
        SignCase{"LoadOfTenPercent", std::nullopt, {}, std::nullopt, 10.0, false}),
    [](const ::testing::TestParamInfo<SignCase>& info) { return std::string(info.param.name); });

TEST_F(MacMonitorTest, KeyboardCheckRunsOnceASecondAndItsPressExpiresAfterTwoQuietSeconds) {
    probes->cpu = 50.0;  // a sign on every check
    const std::vector<std::pair<double, int>> checks = {
        {0.5, 0},  // under a second since construction: skipped
        {1.0, 1},  // counted; the flag is set
        {1.5, 1},  // skipped (rate)
        {2.0, 1},  // seen again, flag still set
        {3.1, 1},  // seen, flag set; then 2.1 s since the last activity: the flag expires
        {4.2, 2},  // counts again
    };
    for (const auto& [at, keys] : checks) {
        clock->set_elapsed(at);
        monitor._keyboard_check();
        EXPECT_EQ(counts().key_presses, keys) << "at " << at << " s";
    }
    monitor.reset_counters();
    EXPECT_FALSE(monitor.keyboard_activity_detected());
}

TEST(HidIdleTime, OnlyIntegersAfterTheEqualsSignOfHidIdleTimeLinesCount) {
    EXPECT_TRUE(hid_idle_under_one_second("\"HIDIdleTime\" = 0"));
    EXPECT_TRUE(hid_idle_under_one_second("x\n\"HIDIdleTime\" =   12345  \ny"));
    EXPECT_FALSE(hid_idle_under_one_second("\"HIDIdleTimeDelta\" ~ 5"));
    EXPECT_FALSE(hid_idle_under_one_second("\"OtherTime\" = 5"));
    EXPECT_FALSE(hid_idle_under_one_second("\"HIDIdleTime\" = 5.5"));
    EXPECT_FALSE(hid_idle_under_one_second("\"HIDIdleTime\" = 99999999999999999999999"));
    EXPECT_FALSE(hid_idle_under_one_second(""));
}

// ---- start and stop on the monitor thread ----------------------------------------------------

TEST_F(MacMonitorTest, WithoutTheTapTheFallbackLoopRuns) {
    tap_permitted = false;
    ASSERT_TRUE(monitor.start_monitoring());
    EXPECT_EQ(log.statuses(), (QStringList{"Using fallback monitoring", "Activity monitoring started"}));
    clock->advance(45);  // a quiet period: the loop's first pass counts a move
    EXPECT_TRUE(wait_until([&] { return counts().mouse_moves >= 1; }, 3000));
    monitor.stop_monitoring();
    EXPECT_EQ(log.statuses().last(), "Activity monitoring stopped");
    EXPECT_FALSE(monitor.is_monitoring());
}

TEST_F(MacMonitorTest, WithTheTapEventsAreCountedOnTheMonitorThread) {
    tap_permitted = true;
    ASSERT_TRUE(monitor.start_monitoring());
    EXPECT_EQ(log.statuses(), (QStringList{"Using real-time event detection", "Activity monitoring started"}));
    tap->post(TapEventKind::KeyDown);
    tap->post(TapEventKind::LeftMouseDown);
    ASSERT_TRUE(wait_until([&] { return counts().total() == 2; }, 3000));
    // A second start changes nothing and keeps the counts.
    EXPECT_TRUE(monitor.start_monitoring());
    EXPECT_EQ(counts().total(), 2);
    monitor.stop_monitoring();
    EXPECT_FALSE(tap->enabled());
    EXPECT_EQ(monitor.get_activity_data().value("keyboard_percentage"), 1);  // readable after the stop
    monitor.stop_monitoring();                                               // a stop while off does nothing
    EXPECT_EQ(log.statuses().count("Activity monitoring stopped"), 1);
}

}  // namespace
