// The listener-based monitor against a real X server: Xvfb started by the test, input injected
// through XTest with xdotool, read back through XInput2 raw events.
#include "monitoring/activity_monitor_macos.h"
#include "monitoring/activity_monitor_windows.h"
#include "monitoring/monitor_log.h"
#include "monitoring/xinput_listener.h"
#include "monitoring/xvfb_display.h"
#include "support/manual_clock.h"

#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

// X11 last: its macros (None, Bool, Status) would rename what the headers above declare.
#include <X11/extensions/XInput2.h>

using namespace zm;
using namespace zmtest;

namespace {

// What a test sees of one listener: the raw events it delivered, whether its run returned, and
// a way to make it ignore stop requests (a listener thread that does not end in time).
struct ListenerProbe {
    std::atomic<int> delivered{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> deaf_to_stop{false};
    std::atomic<bool> stop_asked{false};
    std::mutex mutex;
    InputListener* inner = nullptr;  // while the listener lives

    void release() {
        deaf_to_stop = false;
        std::lock_guard<std::mutex> lock(mutex);
        if (inner) inner->stop();
    }
};

// The real XInput2 listener, observed.
class ObservedListener : public InputListener {
public:
    explicit ObservedListener(std::shared_ptr<ListenerProbe> probe) : _probe(std::move(probe)) {
        _probe->inner = &_real;
    }
    ~ObservedListener() override {
        std::lock_guard<std::mutex> lock(_probe->mutex);
        _probe->inner = nullptr;
    }
    QString open() override { return _real.open(); }
    QString run(const Sink& sink) override {
        const QString result = _real.run([this, &sink](const InputEvent& event) {
            sink(event);
            ++_probe->delivered;
        });
        _probe->returned = true;
        return result;
    }
    void stop() override {
        _probe->stop_asked = true;
        if (!_probe->deaf_to_stop) _real.stop();
    }

private:
    std::shared_ptr<ListenerProbe> _probe;
    XInputListener _real;
};

class ListenerMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(x.ok()) << "Xvfb did not start";
        monitor = std::make_unique<WindowsActivityMonitor>(clock, [this] {
            probes.push_back(std::make_shared<ListenerProbe>());
            if (deaf_next) probes.back()->deaf_to_stop = true;
            deaf_next = false;
            return std::unique_ptr<InputListener>(new ObservedListener(probes.back()));
        });
        log = std::make_unique<MonitorLog>(monitor.get());
    }
    void TearDown() override {
        monitor.reset();
        for (auto& probe : probes) {
            probe->release();
            EXPECT_TRUE(wait_until([&] { return probe->returned.load(); }, 5000));
        }
    }

    // Injects input and waits until the listener delivered the raw events it causes.
    void inject(const QStringList& args, int raw_events, int listener = -1) {
        auto& probe = listener < 0 ? probes.back() : probes[listener];
        const int target = probe->delivered + raw_events;
        ASSERT_TRUE(x.xdotool(args)) << args.join(' ').toStdString();
        ASSERT_TRUE(wait_until([&] { return probe->delivered >= target; }, 5000)) << args.join(' ').toStdString();
    }
    int value(const char* key) { return monitor->get_activity_data().value(key).toInt(); }

    ScopedEnv no_wayland{"WAYLAND_DISPLAY", QString()};
    ScopedEnv no_session_type{"XDG_SESSION_TYPE", QString()};
    XvfbDisplay x;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<std::shared_ptr<ListenerProbe>> probes;
    bool deaf_next = false;
    std::unique_ptr<WindowsActivityMonitor> monitor;
    std::unique_ptr<MonitorLog> log;
};

TEST_F(ListenerMonitorTest, AHeldButtonCountsOnceAndWheelStepsNotAtAll) {
    ASSERT_TRUE(monitor->start_monitoring());
    inject({"mousedown", "1"}, 1);
    QThread::msleep(300);
    inject({"mouseup", "1"}, 1);
    inject({"click", "4"}, 2);  // wheel up: press and release of button 4
    inject({"click", "5"}, 2);
    inject({"click", "3"}, 2);
    EXPECT_EQ(value("mouse_percentage"), 2);
    EXPECT_EQ(log->count_activity("mouse_click"), 2);
    EXPECT_EQ(value("keyboard_percentage"), 0);
}

TEST_F(ListenerMonitorTest, ContinuousMovementCountsOneMoveInEveryTwoSeconds) {
    ASSERT_TRUE(monitor->start_monitoring());
    // Ten seconds of movement, one step every half second, with a click in between.
    for (int step = 0; step <= 20; ++step) {
        if (step == 7) inject({"click", "1"}, 2);
        inject({"mousemove_relative", "--", step % 2 ? "-3" : "3", "2"}, 1);
        clock->advance(0.5);
    }
    EXPECT_EQ(log->count_activity("mouse_move"), 5);  // at 0, 2.5, 5, 7.5 and 10 seconds
    EXPECT_EQ(value("mouse_percentage"), 6);
    for (const QVariantMap& event : log->events()) {
        EXPECT_EQ(event.value("type"), "activity");
        if (event.value("activity_type") == "mouse_move") {
            EXPECT_EQ(event.value("details").toMap(), (QVariantMap{{"x", 0}, {"y", 0}}));
        }
    }
}

TEST_F(ListenerMonitorTest, TwelveKeyPressesAreTwelveAndSurviveTheStop) {
    ASSERT_TRUE(monitor->start_monitoring());
    QStringList keys{"key", "--delay", "20"};
    for (int i = 0; i < 12; ++i) keys << "a";
    inject(keys, 12);
    clock->advance(60);
    monitor->stop_monitoring();
    EXPECT_FALSE(monitor->is_monitoring());
    const QVariantMap sample = monitor->get_activity_data();
    EXPECT_EQ(sample.value("keyboard_percentage"), 12);
    EXPECT_EQ(sample.value("total_events"), 12);
    EXPECT_EQ(sample.value("system_percentage"), 2);  // 12 events in 60 s: 2.0
    EXPECT_EQ(log->statuses(), (QStringList{"Starting simple activity monitoring...", "Activity monitoring started",
                                            "Activity monitoring stopped"}));
}

TEST_F(ListenerMonitorTest, ARestartAfterAStopThatTimedOutCountsOnce) {
    deaf_next = true;
    ASSERT_TRUE(monitor->start_monitoring());
    inject({"key", "a"}, 1);
    QElapsedTimer timer;
    timer.start();
    std::atomic<bool> stop_returned{false};
    // Gives up after five seconds; the first thread still listens.
    std::thread stopper([&] {
        monitor->stop_monitoring();
        stop_returned = true;
    });
    // Meanwhile the monitor answers on other threads: the stop waits holding no lock of theirs.
    ASSERT_TRUE(wait_until([&] { return probes[0]->stop_asked.load(); }, 5000));
    EXPECT_FALSE(monitor->is_monitoring());
    EXPECT_EQ(value("keyboard_percentage"), 1);
    monitor->reset_counters();
    EXPECT_EQ(value("keyboard_percentage"), 0);
    EXPECT_FALSE(stop_returned);
    stopper.join();
    EXPECT_GE(timer.elapsed(), 4900);
    EXPECT_LT(timer.elapsed(), 30000);
    EXPECT_FALSE(probes[0]->returned);
    EXPECT_FALSE(monitor->is_monitoring());
    EXPECT_EQ(log->count_activity("key_press"), 1);  // the press before the stop
    ASSERT_TRUE(monitor->start_monitoring());
    ASSERT_EQ(probes.size(), 2u);
    inject({"key", "a"}, 1, 1);
    ASSERT_TRUE(wait_until([&] { return probes[0]->delivered >= 2; }, 5000));  // the old thread saw it too
    QThread::msleep(100);
    EXPECT_EQ(value("keyboard_percentage"), 1);
    EXPECT_EQ(log->count_activity("key_press"), 2);
}

TEST_F(ListenerMonitorTest, AStartWhileMonitoringKeepsTheCounts) {
    ASSERT_TRUE(monitor->start_monitoring());
    inject({"key", "a"}, 1);
    EXPECT_TRUE(monitor->start_monitoring());
    EXPECT_EQ(probes.size(), 1u);
    EXPECT_EQ(value("keyboard_percentage"), 1);
    monitor->reset_counters();
    EXPECT_EQ(value("keyboard_percentage"), 0);
}

TEST_F(ListenerMonitorTest, ALostServerEndsTheListenerButNotTheProcess) {
    ASSERT_TRUE(monitor->start_monitoring());
    x.stop();
    ASSERT_TRUE(wait_until([&] { return probes[0]->returned.load(); }, 5000));
    EXPECT_TRUE(log->statuses().contains("Listener thread error: the connection to the X server was lost"))
        << log->statuses().join(" | ").toStdString();
    monitor->stop_monitoring();
    EXPECT_EQ(log->statuses().last(), "Activity monitoring stopped");
}

struct StartFailure {
    const char* name;
    const char* display;  // "xvfb": the test's server; nullptr: unset
    const char* wayland_display;
    const char* session_type;
    const char* reason;
};
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class ListenerStartFailureTest : public ::testing::TestWithParam<StartFailure> {};

TEST_P(ListenerStartFailureTest, StartSaysWhyAndReturnsFalse) {
    const StartFailure& c = GetParam();
    XvfbDisplay x;
    ASSERT_TRUE(x.ok());
    const QString display = !c.display ? QString() : QString(c.display) == "xvfb" ? x.name() : QString(c.display);
    ScopedEnv d("DISPLAY", display), w("WAYLAND_DISPLAY", c.wayland_display), s("XDG_SESSION_TYPE", c.session_type);
    WindowsActivityMonitor monitor(std::make_shared<ManualClock>());
    MonitorLog log(&monitor);
    EXPECT_FALSE(monitor.start_monitoring());
    EXPECT_FALSE(monitor.is_monitoring());
    EXPECT_EQ(log.statuses(), (QStringList{"Starting simple activity monitoring...",
                                           QString("Failed to start monitoring: ") + c.reason}));
    monitor.stop_monitoring();
    EXPECT_EQ(log.statuses().size(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerStartFailureTest,
    ::testing::Values(
        StartFailure{"NoDisplay", nullptr, nullptr, nullptr, "no X display (DISPLAY is not set)"},
        StartFailure{"NoServer", ":4093", nullptr, nullptr, "cannot open X display :4093"},
        StartFailure{"WaylandDisplay", "xvfb", "wayland-0", nullptr,
                     "this is a Wayland session (WAYLAND_DISPLAY=wayland-0), where X clients see no global input"},
        StartFailure{"WaylandSessionType", "xvfb", nullptr, "wayland",
                     "this is a Wayland session (XDG_SESSION_TYPE=wayland), where X clients see no global input"}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

TEST(RawMotion, OnlyTheXAndYValuatorsMoveThePointer) {
    const struct {
        const char* name;
        std::vector<int> valuators;  // set in the event's mask
        int mask_len;
        bool moves;
    } cases[] = {
        {"X and Y (what XTest sends)", {0, 1}, 1, true},
        {"X only", {0}, 1, true},
        {"Y only", {1}, 1, true},
        {"Y and vertical scroll", {1, 3}, 1, true},
        {"vertical scroll", {3}, 1, false},
        {"horizontal scroll", {2}, 1, false},
        {"both scroll axes", {2, 3}, 1, false},
        {"a ninth axis only, two bytes of mask", {8}, 2, false},
        {"X and a ninth axis", {0, 8}, 2, true},
        {"no valuators", {}, 1, false},
        {"an empty mask", {}, 0, false},
    };
    for (const auto& c : cases) {
        unsigned char mask[2] = {0, 0};
        for (int v : c.valuators) XISetMask(mask, v);
        EXPECT_EQ(raw_motion_moves_pointer(mask, c.mask_len), c.moves) << c.name;
    }
    EXPECT_FALSE(raw_motion_moves_pointer(nullptr, 0));
}

TEST(ActivityMonitorFactory, DarwinGetsTheMacMonitorEveryOtherPlatformTheListenerMonitor) {
    EXPECT_NE(dynamic_cast<MacActivityMonitor*>(create_activity_monitor("Darwin").get()), nullptr);
    EXPECT_NE(dynamic_cast<WindowsActivityMonitor*>(create_activity_monitor("Linux").get()), nullptr);
    EXPECT_NE(dynamic_cast<WindowsActivityMonitor*>(create_activity_monitor("Windows").get()), nullptr);
}

}  // namespace
