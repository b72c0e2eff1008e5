// Records what a monitor announces, from whichever thread it announces it.
#pragma once

#include "monitoring/activity_monitor.h"

#include <QStringList>
#include <QVariantMap>
#include <mutex>

namespace zmtest {

class MonitorLog {
public:
    explicit MonitorLog(zm::ActivityMonitor* monitor) {
        QObject::connect(monitor, &zm::ActivityMonitor::status_changed, [this](const QString& text) {
            std::lock_guard<std::mutex> lock(_mutex);
            _statuses << text;
        });
        QObject::connect(monitor, &zm::ActivityMonitor::activity_detected, [this](const QVariantMap& event) {
            std::lock_guard<std::mutex> lock(_mutex);
            _events << event;
        });
    }
    QStringList statuses() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _statuses;
    }
    QList<QVariantMap> events() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events;
    }
    int count_activity(const QString& activity_type) const {
        int n = 0;
        for (const QVariantMap& event : events()) n += event.value("activity_type") == activity_type;
        return n;
    }

private:
    mutable std::mutex _mutex;
    QStringList _statuses;
    QList<QVariantMap> _events;
};

}  // namespace zmtest
