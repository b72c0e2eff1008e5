#include "monitoring/activity_monitor.h"

#include "monitoring/activity_monitor_macos.h"
#include "monitoring/activity_monitor_windows.h"

namespace zm {

std::unique_ptr<ActivityMonitor> create_activity_monitor(const QString& platform) {
    if (platform == "Darwin") return std::make_unique<MacActivityMonitor>();
    return std::make_unique<WindowsActivityMonitor>();
}

}  // namespace zm
