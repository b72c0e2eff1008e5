#include "monitoring/activity_monitor.h"

namespace zm {

namespace {
// Placeholder until the platform monitors land: counts nothing.
class IdleActivityMonitor : public ActivityMonitor {
public:
    bool start_monitoring() override { return true; }
    void stop_monitoring() override {}
    QVariantMap get_activity_data() override {
        return {{"system_percentage", 0}, {"keyboard_percentage", 0}, {"mouse_percentage", 0},
                {"total_events", 0}, {"elapsed_time", 1}};
    }
    void reset_counters() override {}
};
}  // namespace

std::unique_ptr<ActivityMonitor> create_activity_monitor(const QString&) {
    return std::make_unique<IdleActivityMonitor>();
}

}  // namespace zm
