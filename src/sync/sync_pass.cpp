// One sync pass: housekeeping, then every waiting interval of the signed-in account in batches.
#include "database/db_manager.h"
#include "sync/api_client.h"
#include "sync/sync_core.h"
#include "utils/console.h"
#include "utils/logger.h"
#include "utils/text_form.h"

namespace zm {
namespace {

bool has_value(const QVariant& v) { return v.isValid() && !v.isNull(); }

// Ends a pass whose manager has gone.
struct PassAbandoned {};

// Outcomes after which the rest of a pass would fare no better.
bool stops_pass(const QString& outcome) {
    for (UploadOutcome o : {UploadOutcome::Network, UploadOutcome::Unavailable, UploadOutcome::OtherAccount})
        if (outcome == outcome_name(o)) return true;
    return false;
}

QString stop_words(const QString& outcome) {
    if (outcome == outcome_name(UploadOutcome::Unavailable)) return "the service said it is unavailable";
    if (outcome == outcome_name(UploadOutcome::OtherAccount)) return "the signed-in account changed";
    return "a network failure";
}

}  // namespace

void SyncCore::run_passes() {
    // A force_sync that met a pass asked for one more (see SyncManager::force_sync). Only a thread
    // that ran a pass takes that request: one that found another pass running leaves it to that one.
    while (run_pass() && !closing && !shutting_down && rerun_requested.exchange(false)) {}
}

bool SyncCore::run_pass() {
    bool expected = false;
    if (!sync_lock.compare_exchange_strong(expected, true)) {
        sync_log_both(LogLevel::Info, "Sync manager: Sync already in progress, skipping");
        return false;
    }
    is_syncing = true;
    std::set<qint64> claimed;  // claims of this pass still held
    try {
        emit_signal([](SyncManager& m) { emit m.sync_status_changed("syncing"); });
        if (!closing) housekeeping();
        // The manager may have gone while the housekeeping ran (an optimisation can outlast its
        // wait): from here on the store and the client may be gone too.
        if (closing) throw PassAbandoned();
        save_unsaved();

        // Only the rows of the account whose token the client holds: another account's wait for
        // it. Each send checks again that the token is still that account's.
        const QVariant user = account_for_pass();
        QVariantList ids;
        if (has_value(user)) ids = db->get_waiting_interval_ids(user);
        QList<qint64> work;
        for (const QVariant& id : ids) {
            if (claim(id.toLongLong())) {
                work.append(id.toLongLong());
                claimed.insert(id.toLongLong());
            }
        }

        if (work.isEmpty()) {
            sync_log_both(LogLevel::Info, "Sync manager: No new intervals to sync");
            emit_signal([](SyncManager& m) { emit m.sync_completed(true, "No new intervals to sync"); });
        } else {
            const int total = work.size();
            sync_log_both(LogLevel::Info, QString("Sync manager: Starting sync of %1 intervals").arg(total));
            int synced = 0, failed = 0;
            QVariantList failures;
            bool stopped = false;
            QString stop_reason;  // the outcome that stopped the pass
            const int batch = std::max(1, batch_size.load());
            for (int start = 0; start < total && !stopped; start += batch) {
                const int end = std::min(total, start + batch);
                for (int i = start; i < end; ++i) {
                    const qint64 id = work[i];
                    if (closing || shutting_down) {  // the manager or the app is going
                        stopped = true;
                        break;
                    }
                    try {
                        // Read after the claim: an immediate upload may have sent and removed it.
                        const QVariant stored = db->get_waiting_interval(id);
                        if (!stored.isValid()) {
                            sync_log(LogLevel::Info,
                                     QString("Sync manager: Interval %1 is no longer waiting, skipped").arg(id));
                            ++synced;
                        } else {
                            const QVariantMap row = stored.toMap();
                            const QVariantMap payload = SyncManager::_prepare_interval_for_api(row);
                            const QVariantMap sent = send_interval(payload, row);
                            const QString outcome = sent.value("outcome").toString();
                            if (sent.value("success").toBool()) {
                                db->remove_uploaded_interval(id);
                                ++synced;
                                log_sync_operation(
                                    "batch_sync", id,
                                    {{"success", true}, {"synced", true}, {"remote_id", sent.value("remote_id")}},
                                    sent);
                            } else if (outcome == outcome_name(UploadOutcome::TaskGone)) {
                                db->remove_uploaded_interval(id);
                                ++synced;
                                log_sync_operation("batch_sync", id,
                                                   {{"success", true},
                                                    {"synced", true},
                                                    {"remote_id", QVariant()},
                                                    {"note", "Task not active"}});
                            } else {
                                ++failed;
                                const QString error =
                                    sent.contains("error") ? sent.value("error").toString() : "Unknown error";
                                failures.append(QString("Interval %1: %2").arg(id).arg(error));
                                log_sync_operation(
                                    "batch_sync", id,
                                    {{"success", false},
                                     {"error", error},
                                     {"details", sent.contains("details") ? sent.value("details") : QString("")}});
                                // The network or the service is gone, or the account changed: the
                                // rest waits for the next pass instead of each interval waiting
                                // out its own time-out (or going out under another account).
                                if (stops_pass(outcome)) {
                                    stop_reason = outcome;
                                    stopped = true;
                                }
                            }
                        }
                    } catch (const std::exception& e) {
                        ++failed;
                        failures.append(QString("Interval %1: %2").arg(id).arg(e.what()));
                        log_sync_operation("batch_sync", id,
                                           {{"success", false}, {"error", QString::fromUtf8(e.what())}});
                    }
                    release(id);
                    claimed.erase(id);
                    if (stopped) break;
                }
                const int done = synced + failed;
                emit_signal([done, total](SyncManager& m) { emit m.sync_progress(done, total); });
            }
            if (stopped && !closing && !shutting_down) {
                const int waiting = total - synced - failed;
                failures.append(QString("Stopped after %1: %2 intervals wait for the next pass")
                                    .arg(stop_words(stop_reason))
                                    .arg(waiting));
            }
            log_sync_batch("periodic_sync", total, synced, failed,
                           failures.isEmpty() ? QVariant() : QVariant(failures));
            QString message = QString("Synced %1/%2 intervals").arg(synced).arg(total);
            if (failed > 0) message += QString(" (%1 failed)").arg(failed);
            const bool success = failed == 0 && !(stopped && synced < total);
            emit_signal([success, message](SyncManager& m) { emit m.sync_completed(success, message); });
            sync_log(LogLevel::Info, "Sync manager: " + message);
        }
    } catch (const PassAbandoned&) {
        sync_log(LogLevel::Info, "Sync manager: Sync pass ended early: the sync manager is closing");
    } catch (const std::exception& e) {
        sync_log(LogLevel::Error, QString("Sync manager: Error during sync: %1").arg(e.what()));
        const QString message = QString("Sync error: %1").arg(e.what());
        emit_signal([message](SyncManager& m) { emit m.sync_completed(false, message); });
    } catch (...) {
        sync_log(LogLevel::Error, "Sync manager: Error during sync: unknown failure");
        emit_signal([](SyncManager& m) { emit m.sync_completed(false, "Sync error: unknown failure"); });
    }
    for (qint64 id : claimed) release(id);
    is_syncing = false;
    sync_lock = false;
    return true;
}

}  // namespace zm
