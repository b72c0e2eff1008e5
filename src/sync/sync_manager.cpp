#include "sync/sync_manager.h"

namespace zm {

// Placeholder until the sync engine lands: stores and sends nothing.
SyncManager::SyncManager(DatabaseManager* db_manager, APIClient* api_client, QObject* parent)
    : QObject(parent), _db_manager(db_manager), _api_client(api_client) {}
SyncManager::~SyncManager() = default;

QVariantMap SyncManager::create_interval(const QVariantMap&, const std::optional<QByteArray>&,
                                         const std::optional<QByteArray>&) {
    return {{"success", false}, {"error", "sync engine not built"}};
}
void SyncManager::start_sync() {}
void SyncManager::stop_sync() {}
void SyncManager::force_sync() {}
QVariantMap SyncManager::get_sync_status() { return {}; }
void SyncManager::cleanup_on_stop() {}

}  // namespace zm
