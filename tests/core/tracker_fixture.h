// A tracking engine on a manual clock, with stand-ins at the platform seams (input counts, screen
// grab) and what it emitted collected on the GUI thread.
#pragma once

#include "core/time_tracker.h"
#include "database/db_manager.h"
#include "monitoring/activity_monitor.h"
#include "monitoring/screenshot_capture.h"
#include "support/console_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "sync/sync_manager.h"
#include "utils/clock.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace zmtest {

// The input-count seam: the test decides what the next sample says.
class FakeMonitor : public zm::ActivityMonitor {
public:
    bool start_monitoring() override {
        if (fail_start) throw std::runtime_error("no input listener");
        if (!refusal.isEmpty()) {  // as a listener monitor refuses: a status and false
            emit status_changed("Failed to start monitoring: " + refusal);
            return false;
        }
        ++starts;
        return true;
    }
    void stop_monitoring() override { ++stops; }
    // With hold_stop, the wait for the listener (the second step) lasts until release_stop().
    std::function<void()> detach_run() override {
        return [this] {
            std::unique_lock<std::mutex> lock(mutex);
            if (hold_stop) {
                stopping = true;
                cv.notify_all();
                cv.wait_for(lock, std::chrono::seconds(20), [this] { return stop_released; });
                stopping = false;
            }
            ++stops;
        };
    }
    bool wait_stopping(int ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping; });
    }
    bool is_stopping() {
        std::lock_guard<std::mutex> lock(mutex);
        return stopping;
    }
    void release_stop() {
        std::lock_guard<std::mutex> lock(mutex);
        stop_released = true;
        cv.notify_all();
    }
    QVariantMap get_activity_data() override {
        std::lock_guard<std::mutex> lock(mutex);
        return sample;
    }
    void reset_counters() override { ++resets; }
    void set_sample(int system, int keyboard, int mouse) {
        std::lock_guard<std::mutex> lock(mutex);
        sample = {{"system_percentage", system},
                  {"keyboard_percentage", keyboard},
                  {"mouse_percentage", mouse},
                  {"total_events", keyboard + mouse},
                  {"elapsed_time", 60.0}};
    }
    std::mutex mutex;
    QVariantMap sample{{"system_percentage", 5}, {"keyboard_percentage", 12}, {"mouse_percentage", 23}};
    std::atomic<int> starts{0}, stops{0}, resets{0};
    bool fail_start = false;
    QString refusal;  // when set, a start is refused with this reason
    std::condition_variable cv;
    bool hold_stop = false, stopping = false, stop_released = false;
};

// The screen-grab seam: a fixed picture, or a hook that runs while "grabbing".
class FakeCapture : public zm::ScreenshotCapture {
public:
    std::optional<QVariantMap> capture_now() override {
        if (during) during();
        if (picture.isEmpty()) return std::nullopt;
        return QVariantMap{
            {"timestamp", "2026-03-02T10:00:00.000000+00:00"}, {"filepath", QVariant()}, {"data", picture}};
    }
    QString unavailable_reason() const override { return no_pictures; }
    QByteArray picture;
    std::function<void()> during;
    QString no_pictures;  // why this desktop gives no pictures; empty: it gives them
};

// A sync manager whose first save can be held until the test lets it go, or that throws.
class HeldSyncManager : public zm::SyncManager {
public:
    HeldSyncManager() : zm::SyncManager(nullptr, nullptr) {}
    QVariantMap store_interval(const QVariantMap& interval, const std::optional<QByteArray>& shot,
                               const std::optional<QByteArray>&, UploadDone) override {
        std::unique_lock<std::mutex> lock(mutex);
        records << interval;
        shots << shot;
        const bool hold_this = hold && records.size() == 1;
        if (hold_this) {
            holding = true;
            cv.notify_all();
            cv.wait(lock, [this] { return released; });
            holding = false;
        }
        if (!fail.isEmpty()) throw std::runtime_error(fail.toStdString());
        return {{"success", true}, {"interval_id", records.size()}, {"synced", false}, {"error", "Cannot connect"}};
    }
    void start_sync() override { ++sync_starts; }
    void stop_sync() override { ++sync_stops; }
    void force_sync() override { ++forced; }
    bool wait_holding(int ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return holding; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    }
    QList<QVariantMap> recorded() {
        std::lock_guard<std::mutex> lock(mutex);
        return records;
    }
    std::mutex mutex;
    std::condition_variable cv;
    QList<QVariantMap> records;
    QList<std::optional<QByteArray>> shots;
    bool hold = false, holding = false, released = false;
    QString fail;
    std::atomic<int> sync_starts{0}, sync_stops{0}, forced{0};
};

// Counts what the engine emitted; lives on the GUI thread, so worker emissions arrive queued.
class Emitted : public QObject {
public:
    explicit Emitted(zm::TimeTracker& tracker) {
        connect(&tracker, &zm::TimeTracker::tick, this, [this](int s) { ticks << s; });
        connect(&tracker, &zm::TimeTracker::started, this, [this](int id, const QVariantMap&) { started << id; });
        connect(&tracker, &zm::TimeTracker::stopped, this, [this](int id) { stopped << id; });
        connect(&tracker, &zm::TimeTracker::interval_captured, this, [this](const QVariantMap& r) { intervals << r; });
        connect(&tracker, &zm::TimeTracker::idle_warning_triggered, this,
                [this](int s, const QVariantMap&) { warnings << s; });
    }
    QList<int> ticks, started, stopped, warnings;
    QList<QVariantMap> intervals;
};

inline QVariantMap task_record(int id = 42) {
    return {{"id", id}, {"name", "Write report"}, {"project_id", 5}, {"project_name", "Docs"}};
}

inline QByteArray counting_bytes(int n) {
    static std::atomic<int> next{1};
    QByteArray bytes(n, '\0');
    const int seed = next++;
    for (int i = 0; i < n; ++i) bytes[i] = char((seed * 31 + i * 7) & 0xff);
    return bytes;
}

class TrackerTest : public ::testing::Test {
protected:
    // Builds the engine; the sync manager is the real one unless a held one is asked for.
    void build(const QDateTime& start_utc = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC), int offset = 0,
               bool held_sync = false, QString platform = "Linux") {
        clock = std::make_shared<ManualClock>(start_utc, offset);
        monitor = std::make_shared<FakeMonitor>();
        capture = std::make_shared<FakeCapture>();
        if (!capture_refusal.isEmpty()) capture->no_pictures = capture_refusal;
        store = std::make_unique<zm::DatabaseManager>(dir.filePath("zeltmoriva.db"));
        zm::TrackerParts parts;
        parts.activity_monitor = real_monitor ? real_monitor : std::shared_ptr<zm::ActivityMonitor>(monitor);
        parts.screenshot_capture = real_capture ? real_capture : std::shared_ptr<zm::ScreenshotCapture>(capture);
        if (held_sync) {
            sync = std::make_shared<HeldSyncManager>();
            parts.sync_manager = sync;
        }
        parts.clock = clock;
        parts.random_bytes = counting_bytes;
        parts.platform = platform;
        parts.pass_period = std::chrono::milliseconds(5);
        tracker = std::make_unique<zm::TimeTracker>(api, store.get(), parts);
        emitted = std::make_unique<Emitted>(*tracker);
        tracker->initialize(dir.filePath("screenshots"));
    }
    void TearDown() override {
        if (sync) sync->release();
        if (tracker) tracker->stop_tracking();
        // Let a worker still finishing a cut end before the fixtures go.
        wait_until([this] { return loops_running() == 0; }, 10000);
        // And a sync pass (the one a stop forces, counted from its start), which uses the client
        // and the store.
        if (tracker) wait_until([this] { return tracker->sync_manager()->passes_running() == 0; }, 30000);
        emitted.reset();
        tracker.reset();
    }
    int loops_running() const {
        return console.starting_with("TimeTracker: Timer loop started").size() -
               console.count("TimeTracker: Timer loop ended");
    }
    void start(int capture_interval = 60, QVariantMap task = task_record()) {
        session = std::make_shared<zm::SessionClock>();
        tracker->start_tracking(task.value("id").toInt(), task, capture_interval, session);
    }
    // The window's counter and the wall clock move on together to `seconds` after the start, in
    // steps the loop sees one by one (a single jump of the wall clock would be sleep).
    void reach(int seconds) {
        while (session->current_time < seconds) {
            const int step = std::min(30, seconds - session->current_time.load());
            clock->advance(step);
            session->current_time += step;
            // The loop has read this step once it took the new count (its sleep check comes first).
            // The next step waits for that however slow the machine is: two steps seen as one are
            // a gap the loop rightly takes for sleep.
            const int now = session->current_time;
            if (!wait_until([&] { return !tracker->is_tracking_active() || tracker->total_seconds() >= now; }, 120000))
                ADD_FAILURE() << "the loop did not take the count " << now << " within two minutes";
        }
    }
    bool wait_intervals(int n, int ms = 10000) {
        return wait_until([&] { return emitted->intervals.size() >= n; }, ms);
    }
    bool wait_ticks(int n, int ms = 10000) {
        const int target = emitted->ticks.size() + n;
        return wait_until([&] { return emitted->ticks.size() >= target; }, ms);
    }

    QTemporaryDir dir;
    ConsoleCapture console;
    zm::APIClient* api = nullptr;
    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<FakeMonitor> monitor;
    std::shared_ptr<zm::ActivityMonitor> real_monitor;    // used instead of the fake when set before build()
    QString capture_refusal;                              // FakeCapture's no_pictures, set before build()
    std::shared_ptr<zm::ScreenshotCapture> real_capture;  // used instead of the fake when set before build()
    std::shared_ptr<FakeCapture> capture;
    std::shared_ptr<HeldSyncManager> sync;
    std::unique_ptr<zm::DatabaseManager> store;
    std::unique_ptr<zm::TimeTracker> tracker;
    std::unique_ptr<Emitted> emitted;
    std::shared_ptr<zm::SessionClock> session;
};

}  // namespace zmtest
