// The immediate upload of a new interval and sending one stored interval. How an upload ended
// is sorted by upload_verdict.cpp, the same for both.
#include "database/db_manager.h"
#include "sync/api_client.h"
#include "sync/http_transport.h"
#include "sync/sync_core.h"
#include "utils/console.h"
#include "utils/logger.h"
#include "utils/text_form.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <thread>
#include <utility>

namespace zm {
namespace {

bool has_value(const QVariant& v) { return v.isValid() && !v.isNull(); }

QString interval_label(const QVariant& id) { return text_form(id); }

}  // namespace

QVariantMap SyncManager::_prepare_interval_for_api(const QVariantMap& interval) {
    const auto value_or = [&](const char* key, const QVariant& fallback) {
        const auto it = interval.constFind(key);
        return it == interval.constEnd() ? fallback : it.value();
    };
    const auto required = [&](const char* key) {
        const auto it = interval.constFind(key);
        if (it == interval.constEnd()) throw std::runtime_error(QString("'%1'").arg(key).toStdString());
        return it.value();
    };
    QVariant system, keyboard, mouse;
    bool from_json = false;
    const QVariant activity = interval.value("activity_data");
    if (has_value(activity) && !activity.toString().isEmpty()) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(activity.toString().toUtf8(), &error);
        if (error.error == QJsonParseError::NoError && doc.isObject()) {
            const QJsonObject o = doc.object();
            const auto read = [&](const char* key) { return o.contains(key) ? o.value(key).toVariant() : QVariant(0); };
            system = read("system_percentage");
            keyboard = read("keyboard_percentage");
            mouse = read("mouse_percentage");
            from_json = true;
        }
    }
    if (!from_json) {
        const auto read = [&](const char* key) {
            const QVariant v = interval.value(key);
            return has_value(v) ? v : QVariant(0);
        };
        system = read("system_activity");
        keyboard = read("keyboard_activity");
        mouse = read("mouse_activity");
    }
    return {{"task_id", required("task_id")},
            {"start_at", required("start_at")},
            {"end_at", required("end_at")},
            {"system_activity", system},
            {"keyboard_activity", keyboard},
            {"mouse_activity", mouse},
            {"is_manual", 0},
            {"desktop_token", value_or("desktop_token", QString(""))},
            {"day", value_or("day", QString(""))},
            {"user_id", value_or("user_id", QString(""))},
            {"user_email", value_or("user_email", QString("N/A"))},
            {"user_full_name", value_or("user_full_name", QString("N/A"))},
            {"user_timezone", value_or("user_timezone", QString("N/A"))},
            {"project_id", value_or("project_id", QString(""))},
            {"project_name", value_or("project_name", QString("N/A"))},
            {"task_name", value_or("task_name", QString("N/A"))}};
}

void SyncCore::set_storage_problem(const QString& why) {
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (storage_problem == why) return;
        storage_problem = why;
    }
    if (why.isEmpty()) report(LogLevel::Info, "SyncManager: The local store accepts intervals again");
    emit_signal([why](SyncManager& m) { emit m.storage_problem_changed(why); });
}

bool SyncCore::save_unsaved() {
    // Those an upload holds stay where they are: saving one too could send it twice.
    QList<KeptInterval> waiting;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        for (auto it = unsaved.begin(); it != unsaved.end();) {
            if (it->uploading) {
                ++it;
            } else {
                waiting.append(*it);
                it = unsaved.erase(it);
            }
        }
    }
    QList<KeptInterval> still;
    QString why;
    for (const KeptInterval& kept : waiting) {
        if (still.isEmpty()) {
            try {
                if (has_value(db->save_interval(kept.record))) continue;  // keep their order
            } catch (const std::exception& e) {
                why = QString::fromUtf8(e.what());
            }
        }
        still.append(kept);
    }
    bool empty;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        if (!still.isEmpty()) {
            still.append(unsaved);
            unsaved = still;
        }
        empty = unsaved.isEmpty();
        if (!still.isEmpty() && why.isEmpty()) why = storage_problem;
    }
    if (empty) set_storage_problem(QString());
    else if (!still.isEmpty()) set_storage_problem(why);
    return empty;
}

namespace {
// Why the store refused the last interval, in the store's own words where it gave some.
QString refusal_text(DatabaseManager* db) {
    const QString why = db ? db->last_save_error() : QString();
    return why.isEmpty() ? QString("the local database refused it") : why;
}
}  // namespace

QVariantMap SyncCore::store(const QVariantMap& interval_data, const std::optional<QByteArray>& screenshot,
                            const std::optional<QByteArray>& snapshot, UploadJob& job, bool& upload) {
    upload = false;
    QVariantMap local = interval_data;
    local["screenshot_data"] = screenshot ? QVariant(*screenshot) : QVariant();
    local["snapshot_data"] = snapshot ? QVariant(*snapshot) : QVariant();
    local["synced"] = false;
    // Intervals the store refused before go first, so ids keep the order of capture.
    {
        std::unique_lock<std::mutex> lock(state_mutex);
        const bool any = !unsaved.isEmpty();
        lock.unlock();
        if (any) save_unsaved();
    }
    const QVariant interval_id = db->save_interval(local);
    const bool saved = has_value(interval_id);

    bool signed_in = false;
    try {
        signed_in = api && api->is_authenticated();
    } catch (...) {}
    job.local = local;
    job.interval_id = interval_id;
    job.screenshot = screenshot;
    job.snapshot = snapshot;
    if (!saved) {
        // Kept until a later save succeeds, unless the service takes it first.
        const QString why = refusal_text(db);
        {
            std::lock_guard<std::mutex> lock(state_mutex);
            job.kept_serial = next_serial++;
            unsaved.append({local, job.kept_serial, signed_in});
        }
        set_storage_problem(why);
        const QString error = "Interval could not be saved locally; kept in memory until the store accepts it: " + why;
        report(LogLevel::Error, "SyncManager: " + error);
        if (!signed_in) log_sync_operation("offline_storage", interval_id, {{"success", true}, {"synced", false}});
        upload = signed_in;
        return {{"success", false}, {"interval_id", QVariant()}, {"synced", false}, {"error", error}};
    }
    // Saved: a refusal before is over once nothing is kept in memory.
    {
        std::unique_lock<std::mutex> lock(state_mutex);
        const bool clear = unsaved.isEmpty() && !storage_problem.isEmpty();
        lock.unlock();
        if (clear) set_storage_problem(QString());
    }
    upload = signed_in && claim(interval_id.toLongLong());
    if (!upload) log_sync_operation("offline_storage", interval_id, {{"success", true}, {"synced", false}});
    return {{"success", true}, {"interval_id", interval_id}, {"synced", false}};
}

void SyncCore::abandon(const UploadJob& job) {
    if (has_value(job.interval_id)) {
        release(job.interval_id.toLongLong());
        return;
    }
    std::lock_guard<std::mutex> lock(state_mutex);
    for (KeptInterval& kept : unsaved)
        if (kept.serial == job.kept_serial) kept.uploading = false;
}

QVariantMap SyncCore::upload(const UploadJob& job) {
    const QVariant& interval_id = job.interval_id;
    const bool saved = has_value(interval_id);
    const QVariantMap& local = job.local;
    const std::optional<QByteArray>& screenshot = job.screenshot;
    const std::optional<QByteArray>& snapshot = job.snapshot;
    QVariantMap result;
    try {
        // A pass may have listed, sent and removed the row between its save and this upload's
        // claim: then it is on the service already.
        if (saved && !db->get_waiting_interval(interval_id).isValid()) {
            sync_log(LogLevel::Info,
                     QString("Sync manager: Interval %1 was already sent by a pass").arg(interval_label(interval_id)));
            release(interval_id.toLongLong());
            return {{"success", true}, {"interval_id", interval_id}, {"synced", true}, {"remote_id", QVariant()}};
        }
        QVariantMap reply;
        UploadVerdict verdict;
        try {
            const QVariantMap payload = SyncManager::_prepare_interval_for_api(local);
            if (screenshot) {
                const Attachment shot{*screenshot, "screenshot_" + interval_label(interval_id) + ".jpg"};
                std::optional<Attachment> snap;
                if (snapshot) {
                    if (snapshot->size() >= 10000)
                        snap = Attachment{*snapshot, "snapshot_" + interval_label(interval_id) + ".jpg"};
                    else
                        print_line(
                            QString("SyncManager: Snapshot size (%1 bytes) is less than 10000 bytes, skipping upload")
                                .arg(snapshot->size()));
                } else {
                    print_line("SyncManager: No snapshot data provided");
                }
                reply = api->create_interval(payload, shot, snap);
            } else {
                reply = api->create_interval(payload);
            }
            verdict = judge_upload_reply(reply, is_online);
        } catch (const std::exception& e) {
            verdict = judge_upload_failure(e, is_online);
        }
        result = settle_immediate_upload(interval_id, verdict, reply, local.value("end_at"));
    } catch (...) {
        abandon(job);
        throw;
    }
    if (saved) {
        release(interval_id.toLongLong());
        return result;
    }
    // Kept in memory: the service has it now, or it waits there for the store.
    bool taken = result.value("synced").toBool();
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        for (auto it = unsaved.begin(); it != unsaved.end(); ++it) {
            if (it->serial != job.kept_serial) continue;
            if (taken) unsaved.erase(it);
            else it->uploading = false;
            break;
        }
    }
    if (taken) return result;
    const QString error =
        "Interval could not be saved locally; kept in memory until the store accepts it" +
        (result.value("error").toString().isEmpty() ? QString() : ": " + result.value("error").toString());
    return {{"success", false}, {"interval_id", QVariant()}, {"synced", false}, {"error", error}};
}

void SyncCore::enqueue_upload(const std::shared_ptr<SyncCore>& core, UploadJob job) {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(core->upload_mutex);
        core->upload_queue.push_back(std::move(job));
        start = !std::exchange(core->uploader_running, true);
    }
    if (!start) return;
    {
        std::lock_guard<std::mutex> lock(core->pass_mutex);
        ++core->pass_threads;  // waited for like a pass: it uses the store and the client
    }
    const auto thread_ended = [core] {
        std::lock_guard<std::mutex> lock(core->pass_mutex);
        --core->pass_threads;
        core->pass_cv.notify_all();
    };
    try {
        // Detached: it never keeps the process alive; it shares only the core.
        std::thread([core, thread_ended] {
            try {
                core->run_uploads();
            } catch (...) {}
            thread_ended();
        }).detach();
    } catch (const std::exception& e) {
        // No thread: the queued intervals wait where they are for the next pass.
        sync_log_both(LogLevel::Error, QString("Sync manager: Cannot start the upload thread: %1").arg(e.what()));
        std::deque<UploadJob> left;
        {
            std::lock_guard<std::mutex> lock(core->upload_mutex);
            left.swap(core->upload_queue);
            core->uploader_running = false;
        }
        for (const UploadJob& waiting : left) core->abandon(waiting);
        thread_ended();
    }
}

void SyncCore::run_uploads() {
    for (;;) {
        UploadJob job;
        {
            std::lock_guard<std::mutex> lock(upload_mutex);
            if (upload_queue.empty()) {
                uploader_running = false;
                return;
            }
            job = std::move(upload_queue.front());
            upload_queue.pop_front();
        }
        QVariantMap result;
        if (closing) {
            // The manager is going: the interval waits where it is for a later run.
            abandon(job);
            result =
                has_value(job.interval_id)
                    ? QVariantMap{{"success", true}, {"interval_id", job.interval_id}, {"synced", false}}
                    : QVariantMap{
                          {"success", false},
                          {"interval_id", QVariant()},
                          {"synced", false},
                          {"error", "Interval could not be saved locally; kept in memory until the store accepts it"}};
        } else {
            try {
                result = upload(job);
            } catch (const std::exception& e) {
                sync_log_both(LogLevel::Error, QString("Sync manager: Error uploading interval: %1").arg(e.what()));
                result = {{"success", false}, {"error", QString::fromUtf8(e.what())}};
            } catch (...) {
                sync_log_both(LogLevel::Error, "Sync manager: Error uploading interval: unknown failure");
                result = {{"success", false}, {"error", QString("unknown failure")}};
            }
            // A kept interval whose upload failed while the app quits gets its last save here:
            // the quit's own attempt had to leave it to this upload.
            if (shutting_down && !has_value(job.interval_id) && !result.value("synced").toBool()) save_unsaved();
        }
        if (job.done) {
            try {
                job.done(result);
            } catch (...) {}
        }
    }
}

QVariantMap SyncCore::create_interval(const QVariantMap& interval_data, const std::optional<QByteArray>& screenshot,
                                      const std::optional<QByteArray>& snapshot) {
    try {
        UploadJob job;
        bool upload_now = false;
        const QVariantMap stored = store(interval_data, screenshot, snapshot, job, upload_now);
        if (!upload_now) return stored;
        return upload(job);
    } catch (const std::exception& e) {
        sync_log_both(LogLevel::Error, QString("Sync manager: Error creating interval: %1").arg(e.what()));
        return {{"success", false}, {"error", QString::fromUtf8(e.what())}};
    }
}

QVariantMap SyncCore::send_interval(const QVariantMap& payload, const QVariantMap& row) {
    const QString id = interval_label(row.value("id"));
    try {
        std::optional<Attachment> shot, snap;
        const QVariant screenshot = row.value("screenshot_data");
        if (has_value(screenshot) && !screenshot.toByteArray().isEmpty()) {
            const QByteArray bytes = screenshot.toByteArray();
            const double mb = bytes.size() / 1048576.0;
            print_line(QString("SyncManager: Interval %1 has screenshot data: %2 MB").arg(id, fixed(mb, 2)));
            sync_log(LogLevel::Info, QString("Interval %1 - Screenshot size: %2 MB").arg(id, fixed(mb, 2)));
            if (mb > 2.0) sync_log(LogLevel::Warning, QString("Large screenshot detected: %1 MB").arg(fixed(mb, 2)));
            shot = Attachment{bytes, "screenshot_" + id + ".jpg"};
        }
        const QVariant snapshot = row.value("snapshot_data");
        if (has_value(snapshot) && !snapshot.toByteArray().isEmpty()) {
            const QByteArray bytes = snapshot.toByteArray();
            const double mb = bytes.size() / 1048576.0;
            print_line(QString("SyncManager: Interval %1 has snapshot data: %2 MB").arg(id, fixed(mb, 2)));
            sync_log(LogLevel::Info, QString("Interval %1 - Snapshot size: %2 MB").arg(id, fixed(mb, 2)));
            snap = Attachment{bytes, "snapshot_" + id + ".jpg"};
        }
        QVariantMap reply;
        UploadVerdict verdict;
        try {
            reply = api->create_interval(payload, shot, snap);
            verdict = judge_upload_reply(reply, is_online);
        } catch (const std::exception& e) {
            verdict = judge_upload_failure(e, is_online);
        }
        return settle_sent_interval(id, verdict, reply, payload.value("end_at"));
    } catch (const std::exception& e) {
        QVariantMap result{{"success", false}, {"error", QString::fromUtf8(e.what())}};
        result["outcome"] = outcome_name(judge_upload_failure(e, is_online).outcome);
        return result;
    }
}

QVariantMap SyncCore::settle_immediate_upload(const QVariant& interval_id, const UploadVerdict& verdict,
                                              const QVariantMap& reply, const QVariant& end_at) {
    const bool saved = has_value(interval_id);
    if (verdict.outcome == UploadOutcome::Sent) {
        note_sent();
        if (!verdict.error.isEmpty())
            sync_log_both(LogLevel::Warning, QString("Sync manager: Interval %1 was accepted by the service without a "
                                                     "time-log id (%2); marked uploaded")
                                                 .arg(interval_label(interval_id), verdict.error));
        if (saved) db->remove_uploaded_interval(interval_id);
        log_sync_operation("immediate_sync", interval_id,
                           {{"success", true}, {"synced", true}, {"remote_id", verdict.remote_id}}, reply);
        emit_signal([](SyncManager& m) { emit m.sync_status_changed("online"); });
        return {{"success", true}, {"interval_id", interval_id}, {"synced", true}, {"remote_id", verdict.remote_id}};
    }
    // A failure answered as a result map is written with the reply; a refusal also as the
    // failure it becomes, as a raised one is.
    QString error = verdict.error;
    if (!verdict.raised) {
        if (!reply.contains("error")) error = "Unknown error";
        log_sync_operation("immediate_sync", interval_id, {{"success", true}, {"synced", false}, {"error", error}},
                           reply);
    }
    if (verdict.raised || is_refusal(verdict.outcome))
        log_sync_operation("immediate_sync", interval_id, {{"success", true}, {"synced", false}, {"error", error}});
    try {
        if (verdict.outcome == UploadOutcome::Unavailable) note_unavailable(verdict);
        if (verdict.outcome == UploadOutcome::OtherAccount)
            sync_log_both(LogLevel::Info, QString("Sync manager: Interval %1 waits for its own account to sign in (%2)")
                                              .arg(interval_label(interval_id), error));
        if (is_refusal(verdict.outcome)) {
            const QString message = verdict.raised ? verdict.message : error;
            const bool logout = verdict.should_logout;
            const bool close_app = verdict.should_close_app;
            const bool current = of_current_session(end_at);
            emit_signal([&](SyncManager& m) {
                emit m.api_error_with_actions(message, logout, close_app);
                emit m.api_error_with_actions_for_session(message, logout, close_app, current);
            });
        }
    } catch (...) {}
    return {{"success", true}, {"interval_id", interval_id}, {"synced", false}, {"error", error}};
}

QVariantMap SyncCore::settle_sent_interval(const QString& id, const UploadVerdict& verdict, const QVariantMap& reply,
                                           const QVariant& end_at) {
    if (verdict.outcome == UploadOutcome::Sent) {
        note_sent();
        if (!verdict.error.isEmpty())
            sync_log_both(LogLevel::Warning, QString("Sync manager: Interval %1 was accepted by the service without a "
                                                     "time-log id (%2); marked uploaded")
                                                 .arg(id, verdict.error));
        QVariantMap result{
            {"success", true}, {"remote_id", verdict.remote_id}, {"outcome", outcome_name(verdict.outcome)}};
        if (verdict.error.isEmpty()) result["message"] = reply.value("message");
        return result;
    }
    if (verdict.outcome == UploadOutcome::Unavailable) note_unavailable(verdict);
    if (verdict.raised) {
        // Raised failures are only logged by the pass.
        return {{"success", false}, {"error", verdict.error}, {"outcome", outcome_name(verdict.outcome)}};
    }
    const QString error = verdict.error.isEmpty() ? QString("Unknown API error") : verdict.error;
    if (is_refusal(verdict.outcome)) {
        try {
            const bool current = of_current_session(end_at);
            emit_signal([&](SyncManager& m) {
                emit m.api_error(error);
                emit m.api_error_for_session(error, current);
            });
        } catch (...) {}
    }
    return {{"success", false},
            {"error", error},
            {"details", reply.contains("details") ? reply.value("details") : QVariant("Unknown API error")},
            {"outcome", outcome_name(verdict.outcome)}};
}

}  // namespace zm
