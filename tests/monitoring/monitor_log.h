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
        // Direct calls on the announcing thread, cut off when the log goes away.
        QObject::connect(
            monitor, &zm::ActivityMonitor::status_changed, &_context,
            [this](const QString& text) {
                std::lock_guard<std::mutex> lock(_mutex);
                _statuses << text;
            },
            Qt::DirectConnection);
        QObject::connect(
            monitor, &zm::ActivityMonitor::activity_detected, &_context,
            [this](const QVariantMap& event) {
                std::lock_guard<std::mutex> lock(_mutex);
                _events << event;
            },
            Qt::DirectConnection);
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
    QObject _context;  // last: gone (and disconnected) before the fields above
};

}  // namespace zmtest
