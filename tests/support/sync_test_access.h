// Reaches the sync manager's own steps: its answer to a change of the connection state, the
// timer's pass, and the upload payload it builds from an interval.
#pragma once

#include "sync/sync_manager.h"

namespace zmtest {

struct SyncManagerTestAccess {
    static void on_connection_status_changed(zm::SyncManager& manager, const QString& status) {
        manager._on_connection_status_changed(status);
    }
    static void periodic_sync(zm::SyncManager& manager) { manager._periodic_sync(); }
    static QVariantMap prepare_interval_for_api(const QVariantMap& interval) {
        return zm::SyncManager::_prepare_interval_for_api(interval);
    }
};

}  // namespace zmtest
