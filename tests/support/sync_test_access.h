// Reaches the sync manager's own steps: its answer to a change of the connection state, and the
// timer's pass.
#pragma once

#include "sync/sync_manager.h"

namespace zmtest {

struct SyncManagerTestAccess {
    static void on_connection_status_changed(zm::SyncManager& manager, const QString& status) {
        manager._on_connection_status_changed(status);
    }
    static void periodic_sync(zm::SyncManager& manager) { manager._periodic_sync(); }
};

}  // namespace zmtest
