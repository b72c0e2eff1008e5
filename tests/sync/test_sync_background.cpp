// Storing without waiting on the network, a store that refuses intervals (a full disk), and the
// quit that starts no network work.
#include "support/small_file_system.h"
#include "sync/sync_fixture.h"

#include <QFile>

using namespace zmtest;

namespace {

// Collects the results the upload thread hands back.
struct Results {
    std::mutex mutex;
    QList<QVariantMap> list;
    zm::SyncManager::UploadDone callback() {
        return [this](const QVariantMap& result) {
            std::lock_guard<std::mutex> lock(mutex);
            list << result;
        };
    }
    int size() {
        std::lock_guard<std::mutex> lock(mutex);
        return list.size();
    }
    QVariantMap at(int i) {
        std::lock_guard<std::mutex> lock(mutex);
        return list.value(i);
    }
};

}  // namespace

// The interval is stored and the call returns while its upload is still held by the service;
// the next one is stored at once too and uploaded after it, each exactly once, also with a pass
// running meanwhile.
TEST_F(SyncTest, StoringReturnsWhileTheUploadIsHeldAndEachIntervalArrivesOnce) {
    sign_in();
    Gate gate;
    service.script([&](const Upload&, int index) {
        if (index == 0) gate.wait();
        return Answer{};
    });
    Results results;
    const QVariantMap first =
        manager->store_interval(minute_interval(0), QByteArray(2000, 'j'), std::nullopt, results.callback());
    EXPECT_TRUE(first.value("success").toBool());
    EXPECT_TRUE(first.value("uploading").toBool());
    ASSERT_TRUE(wait_until([&] { return gate.arrived(); }, 5000));
    const QVariantMap second =
        manager->store_interval(minute_interval(1), std::nullopt, std::nullopt, results.callback());
    EXPECT_TRUE(second.value("success").toBool());
    EXPECT_EQ(waiting(), 2);  // both stored before anything came back
    EXPECT_EQ(results.size(), 0);

    ASSERT_TRUE(pass());  // both are claimed by the uploads: the pass sends neither
    EXPECT_EQ(service.requests(), 1);

    gate.open();
    ASSERT_TRUE(wait_until([&] { return results.size() == 2 && manager->passes_running() == 0; }, 10000));
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(results.at(i).value("synced").toBool()) << i;
        EXPECT_TRUE(results.at(i).value("remote_id").isValid()) << i;
    }
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(service.kept(), 2);
    EXPECT_EQ(service.repeats(), 0);
    const auto uploads = service.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].start, "2026-03-02T09:00:00+00:00");  // in the order of capture
    EXPECT_EQ(uploads[1].start, "2026-03-02T09:01:00+00:00");
}

// Not signed in: the interval is stored, nothing follows and the callback is never called.
TEST_F(SyncTest, StoringWhileSignedOutOnlyStores) {
    Results results;
    const QVariantMap stored =
        manager->store_interval(minute_interval(0), std::nullopt, std::nullopt, results.callback());
    EXPECT_TRUE(stored.value("success").toBool());
    EXPECT_FALSE(stored.value("uploading").toBool());
    EXPECT_EQ(waiting(), 1);
    EXPECT_EQ(manager->passes_running(), 0);
    EXPECT_EQ(results.size(), 0);
}

// A force_sync that meets a running pass is kept for that pass even when another pass thread,
// started meanwhile, found the pass running and ended without doing anything.
TEST_F(SyncTest, ForceSyncIsNotSwallowedByAPassThreadThatSkipped) {
    sign_in();
    store_waiting(1);
    Gate gate;
    service.script([&](const Upload&, int index) {
        if (index == 0) gate.wait();
        return Answer{};
    });
    manager->_start_pass();
    ASSERT_TRUE(wait_until([&] { return gate.arrived(); }, 5000));
    store_waiting(1, 1);  // the final interval, stored after the running pass listed its rows
    manager->force_sync();
    manager->_start_pass();  // a pass thread that finds the lock taken
    ASSERT_TRUE(wait_until([&] { return manager->passes_running() == 1; }, 5000));
    gate.open();
    ASSERT_TRUE(wait_until([&] { return manager->passes_running() == 0; }, 10000));
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(service.kept(), 2);
}

// Quitting: no pass starts any more, neither forced nor periodic; an interval is still stored
// and its own upload tried.
TEST_F(SyncTest, AfterTheShutdownBeginsNoPassStarts) {
    sign_in();
    store_waiting(1);
    manager->start_sync();
    manager->begin_shutdown();
    EXPECT_FALSE(manager->timer_active());
    manager->force_sync();
    manager->_start_pass();
    EXPECT_EQ(manager->passes_running(), 0);
    Results results;
    const QVariantMap stored =
        manager->store_interval(minute_interval(1), std::nullopt, std::nullopt, results.callback());
    EXPECT_TRUE(stored.value("uploading").toBool());
    ASSERT_TRUE(wait_until([&] { return results.size() == 1 && manager->passes_running() == 0; }, 10000));
    EXPECT_EQ(service.kept(), 1);
    EXPECT_EQ(waiting(), 1);  // the row stored earlier waits for the next run
}

// A store on a full file system: the interval is kept in memory and the refusal is announced
// with SQLite's words; once there is room again the next save writes the kept one first and the
// announcement is withdrawn. At quit, what still cannot be written is logged with its times.
class FullDiskTest : public SyncTest {
protected:
    void SetUp() override {
        disk = std::make_unique<SmallFileSystem>(4 * 1024 * 1024);
        ASSERT_TRUE(disk->mounted()) << disk->error().toStdString();
        ASSERT_TRUE(dir.isValid());
        service.start();
        url = std::make_unique<ScopedEnv>("ZELTMORIVA_API_URL", service.base_url());
        store = std::make_unique<zm::DatabaseManager>(disk->path() + "/zeltmoriva.db");
        store->set_timing({5.0, 0.01, 3, 2.0});
        ASSERT_TRUE(store->save_interval(minute_interval(100)).isValid());  // the file and its journal exist
        store->remove_uploaded_interval(1);
        client = std::make_unique<zm::APIClient>();
        client->set_credential_store(std::make_shared<RecordingCredentialStore>());
        client->timeout = 2;
        manager = std::make_unique<TestSyncManager>(store.get(), client.get());
        manager->set_current_user(7);
        seen = std::make_unique<SignalLog>(*manager);
        QObject::connect(manager.get(), &zm::SyncManager::storage_problem_changed, seen.get(),
                         [this](const QString& why) { problems << why; });
    }
    void TearDown() override {
        SyncTest::TearDown();
        store.reset();
        disk.reset();
    }
    std::unique_ptr<SmallFileSystem> disk;
    QStringList problems;
};

TEST_F(FullDiskTest, RefusedIntervalsAreKeptAnnouncedRetriedAndReportedAtQuit) {
    const QByteArray picture(200 * 1024, 'p');
    disk->fill();
    const QVariantMap refused = create_on_worker(minute_interval(0), picture);
    EXPECT_FALSE(refused.value("success").toBool());
    EXPECT_EQ(manager->kept_intervals(), 1);
    ASSERT_TRUE(wait_until([&] { return !problems.isEmpty(); }, 2000));
    EXPECT_TRUE(problems.last().contains("full")) << problems.last().toStdString();
    EXPECT_EQ(manager->storage_problem(), problems.last());

    disk->release();
    EXPECT_TRUE(create_on_worker(minute_interval(1), picture).value("success").toBool());
    EXPECT_EQ(manager->kept_intervals(), 0);
    EXPECT_EQ(waiting(), 2);  // the kept one first, then the new one
    ASSERT_TRUE(wait_until([&] { return problems.size() == 2; }, 2000));
    EXPECT_EQ(problems.last(), QString());
    const QVariantList ids = store->get_waiting_interval_ids(7);
    ASSERT_EQ(ids.size(), 2);
    EXPECT_EQ(store->get_waiting_interval(ids[0]).toMap().value("start_at").toString(), "2026-03-02T09:00:00+00:00");

    disk->fill();
    EXPECT_FALSE(create_on_worker(minute_interval(2), picture).value("success").toBool());
    console.clear();
    EXPECT_EQ(manager->save_kept_intervals(), 1);  // the disk is still full at quit
    const QString out = console.lines().join('\n');
    EXPECT_TRUE(
        out.contains("SyncManager: Interval of task 5 from 2026-03-02T09:02:00+00:00 to "
                     "2026-03-02T09:03:00+00:00 could not be saved and is lost: "))
        << out.toStdString();
    disk->release();
    EXPECT_EQ(manager->save_kept_intervals(), 0);  // a last attempt that finds room writes it
    EXPECT_EQ(waiting(), 3);
}

// Quitting with kept intervals while uploads hold them: the one queued behind is saved by the
// quit's last attempt, the one being uploaded is reported as such and, when its upload fails,
// saved by the upload itself. Neither is lost.
TEST_F(FullDiskTest, KeptIntervalsHeldByUploadsAtQuitAreSavedAfterAll) {
    sign_in();
    Gate gate;
    service.script([&](const Upload&, int index) {
        if (index == 0) gate.wait();
        return Answer{Answer::Reject, 503, "Service Unavailable"};
    });
    disk->fill();
    Results results;
    manager->store_interval(minute_interval(0), std::nullopt, std::nullopt, results.callback());
    ASSERT_TRUE(wait_until([&] { return gate.arrived(); }, 5000));
    manager->store_interval(minute_interval(1), std::nullopt, std::nullopt, results.callback());
    EXPECT_EQ(manager->kept_intervals(), 2);

    manager->begin_shutdown();
    disk->release();
    console.clear();
    EXPECT_EQ(manager->save_kept_intervals(), 1);  // the queued one is written now
    const QString out = console.lines().join('\n');
    EXPECT_TRUE(
        out.contains("SyncManager: Interval of task 5 from 2026-03-02T09:00:00+00:00 to 2026-03-02T09:01:00+00:00 "
                     "is being uploaded at quit"))
        << out.toStdString();
    EXPECT_FALSE(out.contains("is lost:"));
    gate.open();  // the upload fails: it saves its interval itself
    ASSERT_TRUE(wait_until([&] { return results.size() == 2 && manager->passes_running() == 0; }, 10000));
    EXPECT_EQ(manager->kept_intervals(), 0);
    EXPECT_EQ(waiting(), 2);
    EXPECT_EQ(service.kept(), 0);
}
