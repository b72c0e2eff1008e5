// The reset the service can order: a new file at the same path that keeps only the intervals
// still waiting for upload.
#include "support/store_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

using namespace zm;
using zmtest::StoreTest;

namespace {

DatabaseManager::ResetSteps deleting_steps() {
    DatabaseManager::ResetSteps steps;
    steps.delete_files = [](const QString& file) {
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) QFile::remove(file + suffix);
        return !QFileInfo::exists(file);
    };
    return steps;
}

unsigned mode_of(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

StoreResetError::Stage failed_stage(const std::function<void()>& reset) {
    try {
        reset();
    } catch (const StoreResetError& e) {
        return e.stage();
    }
    ADD_FAILURE() << "the reset did not fail";
    return StoreResetError::Stage::Release;
}

}  // namespace

TEST_F(StoreTest, ResetKeepsOnlyTheIntervalsWaitingForUpload) {
    const QString aside = DatabaseManager::waiting_aside_path(path());
    for (const bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "the store reset in place" : "a file reset without a store");
        auto store = open();
        store->set_metadata("permissions_version", "1.0");
        store->sync_tasks_from_api({QVariantMap{{"id", 5}, {"name", "Cached"}, {"project_id", 1}}});
        QVariantMap with_picture = zmtest::interval_record(5, 61);
        with_picture["screenshot_data"] = QByteArray("\xff\xd8\xff\xe0 picture", 12);
        store->save_interval(with_picture);
        store->save_interval(zmtest::interval_record(6, 62));
        const QVariant uploaded = store->save_interval(zmtest::interval_record(7, 63));
        store->update_interval_sync_status(uploaded, true, "r-7");  // uploaded, its row still there
        const QVariantList waiting = store->get_unsynced_intervals();
        ASSERT_EQ(waiting.size(), 2);

        console.clear();
        if (in_place) {
            store->reset_in_place(deleting_steps());
        } else {
            store.reset();
            store = DatabaseManager::reset_file(path(), deleting_steps());
        }
        // The waiting rows whole, ids and pictures included; nothing else of the old file.
        EXPECT_EQ(store->get_unsynced_intervals(), waiting);
        EXPECT_TRUE(console.has("Database: Carried 2 waiting intervals over from " + aside));
        EXPECT_FALSE(QFileInfo::exists(aside));
        EXPECT_EQ(store->get_sync_stats().value("synced_intervals").toInt(), 0);
        EXPECT_EQ(store->get_metadata("permissions_version"), QVariant());
        EXPECT_TRUE(store->get_tasks().isEmpty());
        EXPECT_EQ(store->get_table_schema("sync_queue").size(), 10);
        EXPECT_EQ(mode_of(path()), 0600u);
        // New intervals come after them.
        EXPECT_GT(store->save_interval(zmtest::interval_record(8)).toLongLong(),
                  waiting.last().toMap().value("id").toLongLong());
        store.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path() + suffix);
    }
}

// The file stays when it cannot be deleted: what was put aside goes again, nothing is doubled.
TEST_F(StoreTest, ResetThatCannotDeleteTheFileKeepsItAsItWas) {
    auto store = open();
    store->save_interval(zmtest::interval_record(1));
    store->save_interval(zmtest::interval_record(2));
    const QVariantList waiting = store->get_unsynced_intervals();
    DatabaseManager::ResetSteps refusing;
    refusing.delete_files = [](const QString&) { return false; };

    EXPECT_EQ(failed_stage([&] { store->reset_in_place(refusing); }), StoreResetError::Stage::Delete);
    EXPECT_FALSE(QFileInfo::exists(DatabaseManager::waiting_aside_path(path())));
    EXPECT_TRUE(store->is_initialized());  // open on its old file again
    EXPECT_EQ(store->get_unsynced_intervals(), waiting);
    store.reset();
    EXPECT_EQ(failed_stage([&] { DatabaseManager::reset_file(path(), refusing); }), StoreResetError::Stage::Delete);
    EXPECT_EQ(open()->get_unsynced_intervals(), waiting);
}

// Deleted, but the new file could not be made: the waiting intervals are kept beside it and the
// next start-up on that path carries them in.
TEST_F(StoreTest, WaitingIntervalsOfAFailedResetReachTheNextStartUp) {
    auto store = open();
    store->save_interval(zmtest::interval_record(1));
    store->save_interval(zmtest::interval_record(2));
    const QVariantList waiting = store->get_unsynced_intervals();
    auto steps = deleting_steps();
    steps.after_deletion = [&] { QDir().mkdir(path()); };  // a folder where the file should be

    EXPECT_EQ(failed_stage([&] { store->reset_in_place(steps); }), StoreResetError::Stage::Create);
    EXPECT_TRUE(QFileInfo::exists(DatabaseManager::waiting_aside_path(path())));
    store.reset();
    QDir().rmdir(path());
    store = open();
    EXPECT_EQ(store->get_unsynced_intervals(), waiting);
    EXPECT_FALSE(QFileInfo::exists(DatabaseManager::waiting_aside_path(path())));
}
