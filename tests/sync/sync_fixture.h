// A sync manager on a real store file and a real client, against an in-test service whose
// answers to time-log uploads a test scripts, and that counts what it keeps and what was repeated.
#pragma once

#include "support/console_capture.h"
#include "support/store_fixture.h"
#include "support/temp_dir.h"
#include "sync/api_client.h"
#include "sync/api_fixture.h"
#include "sync/sync_manager.h"
#include "utils/log_sink.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <condition_variable>
#include <httplib.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace zmtest {

// The client waits 2 s for data; a stall must outlast that bound with room to spare to be one
// whatever the load of the machine.
constexpr int STALL_PAST_TIMEOUT_MS = 4000;

// One upload as the service saw it.
struct Upload {
    std::string task, start, end, user;
    std::string authorization;  // the bearer header it came with
    size_t screenshot = 0, snapshot = 0;
    bool has_screenshot = false, has_snapshot = false;
    std::string screenshot_name;
};

// How the service answers one upload.
struct Answer {
    enum Kind { Accept, AcceptWithoutId, Garbage, CutShort, Reject };
    Answer(Kind kind = Accept, int status = 200, QString error = {}, int stall_ms = 0, bool keep = true,
           std::string retry_after = {})
        : kind(kind),
          status(status),
          error(std::move(error)),
          stall_ms(stall_ms),
          keep(keep),
          retry_after(std::move(retry_after)) {}
    Kind kind = Accept;
    int status = 200;         // for Reject
    QString error;            // for Reject
    int stall_ms = 0;         // wait before answering (past the client's time-out: a time-out)
    bool keep = true;         // whether the service keeps the time log (Accept*, Garbage, CutShort)
    std::string retry_after;  // a Retry-After header for Reject, when not empty
};

// A door a request can be held at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(_m);
        _arrived = true;
        _cv.notify_all();
        _cv.wait(lock, [&] { return _open; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(_m);
        _open = true;
        _cv.notify_all();
    }
    bool arrived() {
        std::lock_guard<std::mutex> lock(_m);
        return _arrived;
    }

private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _arrived = false, _open = false;
};

class SyncService {
public:
    using Script = std::function<Answer(const Upload&, int index)>;

    SyncService() {
        _server.set_tcp_nodelay(true);
        _server.new_task_queue = [] { return new httplib::ThreadPool(8); };
        _server.set_keep_alive_timeout(1);
        _server.Post("/api/auth/signin/desktop", [this](const httplib::Request& req, httplib::Response& res) {
            // Two accounts: Bo (8) and everyone else as Ana (7).
            const QJsonObject sent = QJsonDocument::fromJson(QByteArray::fromStdString(req.body)).object();
            QJsonObject body = signin_body();
            if (sent.value("email").toString() == "bo@example.com") {
                body = signin_body("access-8", "refresh-8");
                body["user"] = QJsonObject{{"id", 8}, {"email", "bo@example.com"}, {"full_name", "Bo Berg"}};
            }
            reply_json(res, 200, body);
            std::lock_guard<std::mutex> lock(_mutex);
            ++_signins;
        });
        _server.Post("/api/timelogs/desktop", [this](const httplib::Request& req, httplib::Response& res) {
            Upload up;
            const auto text = [&](const char* name) {
                return req.has_file(name) ? req.get_file_value(name).content : "";
            };
            up.task = text("taskId");
            up.start = text("start");
            up.end = text("end");
            up.user = text("userId");
            up.authorization = req.get_header_value("Authorization");
            if (req.has_file("screenshotFile")) {
                up.has_screenshot = true;
                up.screenshot = req.get_file_value("screenshotFile").content.size();
                up.screenshot_name = req.get_file_value("screenshotFile").filename;
            }
            if (req.has_file("snapshotFile")) {
                up.has_snapshot = true;
                up.snapshot = req.get_file_value("snapshotFile").content.size();
            }
            Script script;
            int index;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                index = _requests++;
                script = _script;
                _uploads.push_back(up);
            }
            const Answer answer = script ? script(up, index) : Answer{};
            if (answer.stall_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.stall_ms));
            qint64 id = 0;
            if (answer.kind != Answer::Reject && answer.keep) id = _keep(up);
            switch (answer.kind) {
                case Answer::Accept:
                    reply_json(res, 200,
                               {{"success", true},
                                {"data", QJsonObject{{"id", id}}},
                                {"message", "Timelog created successfully"}});
                    break;
                case Answer::AcceptWithoutId:
                    reply_json(
                        res, 200,
                        {{"success", true}, {"data", QJsonObject{}}, {"message", "Timelog created successfully"}});
                    break;
                case Answer::Garbage:
                    res.status = 200;
                    res.set_content("<html>this is not JSON", "application/json");
                    break;
                case Answer::CutShort:
                    res.status = 200;
                    res.set_content_provider(64, "application/json",
                                             [](size_t, size_t, httplib::DataSink&) { return false; });
                    break;
                case Answer::Reject:
                    reply_json(res, answer.status,
                               {{"success", false}, {"error", answer.error}, {"message", answer.error}});
                    if (!answer.retry_after.empty()) res.set_header("Retry-After", answer.retry_after);
                    break;
            }
        });
    }
    ~SyncService() { stop(); }

    void start(int port = 0) {
        _port = port ? (_server.bind_to_port("127.0.0.1", port) ? port : -1) : _server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(_port, 0);
        _thread = std::thread([this] { _server.listen_after_bind(); });
    }
    void stop() {
        _server.stop();
        if (_thread.joinable()) _thread.join();
    }
    QString base_url() const { return QString("http://127.0.0.1:%1/api").arg(_port); }
    void script(Script s) {
        std::lock_guard<std::mutex> lock(_mutex);
        _script = std::move(s);
    }

    // Time logs kept (one per task, start and end), repeats of a kept one, and requests seen.
    int kept() {
        std::lock_guard<std::mutex> lock(_mutex);
        return static_cast<int>(_kept.size());
    }
    int repeats() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _repeats;
    }
    int requests() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _requests;
    }
    std::vector<Upload> uploads() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _uploads;
    }

private:
    qint64 _keep(const Upload& up) {
        std::lock_guard<std::mutex> lock(_mutex);
        const std::string key = up.user + "|" + up.task + "|" + up.start + "|" + up.end;
        const auto it = _kept.find(key);
        if (it != _kept.end()) {
            ++_repeats;
            return it->second;
        }
        const qint64 id = static_cast<qint64>(_kept.size()) + 1000;
        _kept.emplace(key, id);
        return id;
    }

    httplib::Server _server;
    std::thread _thread;
    int _port = 0;
    std::mutex _mutex;
    Script _script;
    std::map<std::string, qint64> _kept;
    std::vector<Upload> _uploads;
    int _repeats = 0, _requests = 0, _signins = 0;
};

// What the manager signalled, recorded on the GUI thread.
class SignalLog : public QObject {
public:
    explicit SignalLog(zm::SyncManager& m) {
        connect(&m, &zm::SyncManager::sync_status_changed, this, [this](const QString& s) { statuses << s; });
        connect(&m, &zm::SyncManager::sync_progress, this, [this](int d, int t) { progress << qMakePair(d, t); });
        connect(&m, &zm::SyncManager::sync_completed, this,
                [this](bool ok, const QString& msg) { completed << qMakePair(ok, msg); });
        connect(&m, &zm::SyncManager::api_error, this, [this](const QString& msg) { api_errors << msg; });
        connect(&m, &zm::SyncManager::api_error_with_actions, this,
                [this](const QString& msg, bool, bool) { action_errors << msg; });
    }
    QStringList statuses, api_errors, action_errors;
    QList<QPair<int, int>> progress;
    QList<QPair<bool, QString>> completed;
};

// Lines the manager wrote to its own channel ("sync.sync_manager"), read from a file sink.
class ChannelCapture {
public:
    ChannelCapture() {
        _sink = std::make_shared<zm::FileSink>(_dir.filePath("channel.log"), zm::LineLayout::Dated);
        zm::get_logger("sync.sync_manager").add_sink(_sink);
    }
    ~ChannelCapture() { zm::get_logger("sync.sync_manager").clear_sinks(); }
    QString text() const { return read_text(_dir.filePath("channel.log")); }
    int count(const QString& fragment) const { return text().count(fragment); }

private:
    QTemporaryDir _dir;
    std::shared_ptr<zm::FileSink> _sink;
};

// An interval record as the engine builds it, its start moved by `minute` minutes.
inline QVariantMap minute_interval(int minute, const QVariant& user_id = 7, const QVariant& task_id = 5) {
    const QDateTime start = QDateTime(QDate(2026, 3, 2), QTime(9, 0), Qt::UTC).addSecs(60 * minute);
    const auto iso = [](const QDateTime& t) { return t.toString("yyyy-MM-ddTHH:mm:ss") + "+00:00"; };
    return {{"task_id", task_id},
            {"user_id", user_id},
            {"user_email", "ana@example.com"},
            {"start_at", iso(start)},
            {"end_at", iso(start.addSecs(60))},
            {"duration", 60},
            {"system_activity", 40},
            {"keyboard_activity", 10},
            {"mouse_activity", 30},
            {"desktop_token", "0123456789abcdef0123456789abcdef"},
            {"day", "2026-03-02"},
            {"project_id", 3},
            {"project_name", "Website"},
            {"task_name", "Layout"}};
}

// The manager with its protected pass start reachable from tests.
class TestSyncManager : public zm::SyncManager {
public:
    using zm::SyncManager::_start_pass;
    using zm::SyncManager::SyncManager;
};

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        service.start();
        url = std::make_unique<ScopedEnv>("ZELTMORIVA_API_URL", service.base_url());
        store = std::make_unique<zm::DatabaseManager>(dir.filePath("zeltmoriva.db"));
        store->set_timing({5.0, 0.01, 3, 2.0});
        client = std::make_unique<zm::APIClient>();
        client->set_credential_store(std::make_shared<RecordingCredentialStore>());
        client->set_ca_bundle_source({QStringLiteral(ZELTMORIVA_PROJECT_ROOT "/resources/cacert.pem")});
        client->timeout = 2;
        manager = std::make_unique<TestSyncManager>(store.get(), client.get());
        manager->set_current_user(7);
        seen = std::make_unique<SignalLog>(*manager);
    }
    void TearDown() override {
        manager.reset();
        seen.reset();
    }
    void sign_in() { ASSERT_TRUE(client->authenticate("ana@example.com", "pw-secret").value("success").toBool()); }
    // Runs create_interval on a thread of its own, as the tracking engine does.
    QVariantMap create_on_worker(const QVariantMap& interval, const std::optional<QByteArray>& shot = std::nullopt,
                                 const std::optional<QByteArray>& snap = std::nullopt) {
        QVariantMap result;
        std::thread worker([&] { result = manager->create_interval(interval, shot, snap); });
        worker.join();
        return result;
    }
    // Starts a pass and waits for its end.
    bool pass(int timeout_ms = 15000) {
        const int before = seen->completed.size();
        manager->_start_pass();
        return wait_until([&] { return seen->completed.size() > before && !manager->is_syncing(); }, timeout_ms);
    }
    qint64 waiting() { return store->count_unsynced_intervals(); }
    // Rows stored directly, as intervals whose immediate upload did not happen.
    void store_waiting(int count, int first_minute = 0, const QVariant& user = 7) {
        for (int i = 0; i < count; ++i) {
            QVariantMap row = minute_interval(first_minute + i, user);
            row["synced"] = false;
            ASSERT_TRUE(store->save_interval(row).isValid());
        }
    }

    QTemporaryDir dir;
    SyncService service;
    std::unique_ptr<ScopedEnv> url;
    std::unique_ptr<zm::DatabaseManager> store;
    std::unique_ptr<zm::APIClient> client;
    std::unique_ptr<TestSyncManager> manager;
    std::unique_ptr<SignalLog> seen;
    ConsoleCapture console;
};

}  // namespace zmtest
