// Offline-first interval storage and upload: every interval is saved to the local store first,
// uploaded at once when signed in, otherwise by background passes.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <optional>

namespace zm {

class APIClient;
class DatabaseManager;

class SyncManager : public QObject {
    Q_OBJECT
public:
    SyncManager(DatabaseManager* db_manager, APIClient* api_client, QObject* parent = nullptr);
    ~SyncManager() override;

    // Saves the interval, then uploads it at once when the client is signed in. Runs on the
    // caller's thread and blocks for the upload. The result map carries success, interval_id,
    // synced and, on failure, error.
    virtual QVariantMap create_interval(const QVariantMap& interval_data,
                                        const std::optional<QByteArray>& screenshot_data = std::nullopt,
                                        const std::optional<QByteArray>& snapshot_data = std::nullopt);
    virtual void start_sync();
    virtual void stop_sync();
    virtual void force_sync();
    virtual QVariantMap get_sync_status();
    virtual void cleanup_on_stop();

signals:
    void sync_status_changed(const QString& status);
    void sync_progress(int done, int total);
    void sync_completed(bool success, const QString& message);
    void api_error(const QString& message);
    void api_error_with_actions(const QString& message, bool should_logout, bool should_close_app);

protected:
    DatabaseManager* _db_manager;
    APIClient* _api_client;
};

}  // namespace zm
