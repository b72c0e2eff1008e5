#include "monitoring/activity_monitor.h"

#include "monitoring/activity_monitor_macos.h"
#include "monitoring/activity_monitor_wayland.h"
#include "monitoring/activity_monitor_windows.h"
#include "monitoring/display_session.h"

namespace zm {

std::unique_ptr<ActivityMonitor> create_activity_monitor(const QString& platform) {
    if (platform == "Darwin") return std::make_unique<MacActivityMonitor>();
    if (platform == "Linux" && display_session().is_wayland()) return std::make_unique<WaylandActivityMonitor>();
    return std::make_unique<WindowsActivityMonitor>();
}

}  // namespace zm
