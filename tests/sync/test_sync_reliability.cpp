// Exactly once, measured on the substitute service: the service going away and coming back,
// injected failures, cut-off replies and unreadable bodies, and the process killed in a pass.
#include "dev_server.h"
#include "support/child_process.h"
#include "sync/sync_fixture.h"

#include <QSet>

#include <csignal>

using namespace zm;
using namespace zmtest;

namespace {

// Bytes the service takes for a JPEG picture.
QByteArray jpeg(int size, char fill) {
    QByteArray bytes(size, fill);
    bytes[0] = '\xff';
    bytes[1] = '\xd8';
    bytes[2] = '\xff';
    return bytes;
}

// Time logs the service holds (one per user, task, start and end) and the uploads it answered
// with one it already held.
struct Tally {
    qint64 logs = 0, repeats = 0;
};

Tally tally(devserver::DevServer& service) {
    const devserver::DevStore::Counts c = service.store().counts();
    return {c.timelogs, c.repeats};
}

class ReliabilityTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    void TearDown() override {
        manager.reset();
        seen.reset();
    }

    // (Re)starts the service on the same data file and port, with these faults.
    void start_service(double fail = 0, double drop = 0, double garbage = 0, int delay_ms = 0,
                       const QStringList& deleted_tasks = {}, const QStringList& inactive_tasks = {}) {
        if (service) service->stop();
        devserver::Settings s;
        s.port = port;
        s.data_file = dir.filePath("service.db");
        s.fail_rate = fail;
        s.drop_rate = drop;
        s.garbage_rate = garbage;
        s.delay_ms = delay_ms;
        s.deleted_tasks = deleted_tasks;
        s.inactive_tasks = inactive_tasks;
        service = std::make_unique<devserver::DevServer>(s);
        port = service->start();
    }
    void connect_app() {
        url = std::make_unique<ScopedEnv>("ZELTMORIVA_API_URL", service->base_url());
        store = std::make_unique<DatabaseManager>(dir.filePath("zeltmoriva.db"));
        client = std::make_unique<APIClient>();
        client->set_credential_store(std::make_shared<RecordingCredentialStore>());
        client->set_ca_bundle_source({QStringLiteral(ZELTMORIVA_PROJECT_ROOT "/resources/cacert.pem")});
        client->timeout = 3;
        const devserver::Settings defaults;
        const QVariantMap signin = client->authenticate(defaults.demo_email, defaults.demo_password);
        ASSERT_TRUE(signin.value("success").toBool());
        user = signin.value("user").toMap().value("id");
        manager = std::make_unique<TestSyncManager>(store.get(), client.get());
        manager->set_current_user(user);
        seen = std::make_unique<SignalLog>(*manager);
    }
    QVariantMap create_on_worker(int minute) {
        QVariantMap result;
        std::thread worker(
            [&] { result = manager->create_interval(minute_interval(minute, user, 1), jpeg(20000, 'j')); });
        worker.join();
        QCoreApplication::processEvents();
        return result;
    }
    // Passes until nothing waits (each pass stops at a network failure).
    void drain(int max_passes = 60) {
        for (int i = 0; i < max_passes && store->count_unsynced_intervals() > 0; ++i) {
            const int before = seen->completed.size();
            manager->_start_pass();
            ASSERT_TRUE(wait_until([&] { return seen->completed.size() > before && !manager->is_syncing(); }, 30000));
        }
        ASSERT_EQ(store->count_unsynced_intervals(), 0);
    }

    QTemporaryDir dir;
    int port = 0;
    std::unique_ptr<devserver::DevServer> service;
    std::unique_ptr<ScopedEnv> url;
    std::unique_ptr<DatabaseManager> store;
    std::unique_ptr<APIClient> client;
    std::unique_ptr<TestSyncManager> manager;
    std::unique_ptr<SignalLog> seen;
    QVariant user;
    ConsoleCapture console;
};

}  // namespace

TEST_F(ReliabilityTest, ServiceDownDuringARunAndBackEveryIntervalArrivesOnce) {
    start_service();
    connect_app();
    for (int m = 0; m < 4; ++m) EXPECT_TRUE(create_on_worker(m).value("synced").toBool());
    service->stop();
    for (int m = 4; m < 8; ++m) {
        const QVariantMap result = create_on_worker(m);
        EXPECT_TRUE(result.value("success").toBool());
        EXPECT_FALSE(result.value("synced").toBool());
    }
    EXPECT_TRUE(seen->action_errors.isEmpty());
    EXPECT_FALSE(manager->is_online());
    start_service();
    for (int m = 8; m < 10; ++m) EXPECT_TRUE(create_on_worker(m).value("synced").toBool());
    // "online" came back with the first upload: that alone starts a pass for the four stored.
    ASSERT_TRUE(wait_until([&] { return store->count_unsynced_intervals() == 0 && !manager->is_syncing(); }, 20000));
    EXPECT_TRUE(manager->timer_active());
    const Tally t = tally(*service);
    EXPECT_EQ(t.logs, 10);
    EXPECT_EQ(t.repeats, 0);
}

TEST_F(ReliabilityTest, InjectedFailuresCutRepliesAndGarbageStillArriveExactlyOnce) {
    start_service();
    connect_app();
    start_service(0.1, 0.1, 0.1);  // the client is signed in; from now on about 30 % of replies fail
    const int count = 30;
    int stored = 0;  // immediate uploads that met a fault
    for (int m = 0; m < count; ++m) {
        const QVariantMap result = create_on_worker(m);
        EXPECT_TRUE(result.value("success").toBool());
        stored += !result.value("synced").toBool();
    }
    EXPECT_GT(stored, 0);
    drain();
    const Tally t = tally(*service);
    EXPECT_EQ(t.logs, count);
    EXPECT_EQ(t.repeats, 0);
}

// SIGKILL in the middle of a pass, then a new process: nothing lost. A kill between the service
// keeping a time log and the store removing its row makes that one interval go again on restart
// (the service answers it with the first time log): at most one repeat per kill.
TEST_F(ReliabilityTest, ProcessKilledDuringAPassLosesNothing) {
    start_service(0, 0, 0, 15);
    const devserver::Settings defaults;
    const int count = 40;
    {
        DatabaseManager seed(dir.filePath("zeltmoriva.db"));
        for (int m = 0; m < count; ++m) {
            QVariantMap row = minute_interval(m, 1, 1);
            row["screenshot_data"] = jpeg(20000, 'k');
            ASSERT_TRUE(seed.save_interval(row).isValid());
        }
        seed.close();
    }
    const QMap<QString, QString> env{{"ZELTMORIVA_API_URL", service->base_url()}};
    const QStringList args{dir.filePath("zeltmoriva.db"), defaults.demo_email, defaults.demo_password};
    ChildProcess first;
    first.start(ZELTMORIVA_SYNC_PROBE, args, env);
    // Its output is read as it comes, so a full pipe never holds it up.
    ASSERT_TRUE(wait_until(
        [&] {
            first.drain();
            return tally(*service).logs >= 12;
        },
        30000))
        << first.err().right(3000).toStdString();
    first.send_signal(SIGKILL);
    ASSERT_TRUE(first.wait(5000));
    EXPECT_EQ(first.term_signal(), SIGKILL);
    const int before_restart = static_cast<int>(tally(*service).logs);
    EXPECT_LT(before_restart, count);

    ChildProcess second;
    run_to_end(second, ZELTMORIVA_SYNC_PROBE, args, env, 60000);
    ASSERT_TRUE(second.out().contains("PROBE done")) << second.err().right(3000).toStdString();
    const Tally t = tally(*service);
    EXPECT_EQ(t.logs, count);
    EXPECT_LE(t.repeats, 1);
    std::printf("[ figures  ] kept %d of %d before the kill, %lld repeat(s) after the restart\n", before_restart, count,
                static_cast<long long>(t.repeats));
    DatabaseManager check(dir.filePath("zeltmoriva.db"));
    EXPECT_EQ(check.count_unsynced_intervals(), 0);
}

// The service's own refusals for a deleted and an inactive task drop those intervals; the others
// go on as usual.
TEST_F(ReliabilityTest, IntervalsOfDeletedAndInactiveTasksAreDroppedEndToEnd) {
    start_service(0, 0, 0, 0, {"2"}, {"3"});
    connect_app();
    for (int task = 1; task <= 3; ++task) {
        QVariantMap row = minute_interval(task, user, task);
        ASSERT_TRUE(store->save_interval(row).isValid());
    }
    const int before = seen->completed.size();
    manager->_start_pass();
    ASSERT_TRUE(wait_until([&] { return seen->completed.size() > before && !manager->is_syncing(); }, 20000));
    EXPECT_EQ(seen->completed.last(), qMakePair(true, QString("Synced 3/3 intervals")));
    EXPECT_EQ(store->count_unsynced_intervals(), 0);
    EXPECT_EQ(tally(*service).logs, 1);
    // Dropped ones show the success line without an API response.
    EXPECT_EQ(
        console.lines().join('\n').count("Status: ✅ API Success | Remote ID: None\n" + QString(80, QChar(0x2500))), 2);
}
