// The store's start-up (integrity check, move-aside, schema creation and migration, carrying the
// waiting intervals) on a damaged file. A valid file made by the store itself (tasks, a user,
// metadata, intervals with pictures) is damaged page by page as the input says, then opened:
//
//   input: records of [page: 1 byte][offset in the page: 2 bytes, little-endian][n: 1 byte][n bytes]
//          n bytes overwrite the file there; n = 0 cuts the file off there
//
// Every time the outcome is the one the README gives: the store starts and takes a new interval,
// and a file it replaced is kept, byte for byte, as zeltmoriva.db.corrupted.<stamp>.
#include "database/db_manager.h"
#include "fuzz_support.h"

#include <QDir>

#include <memory>

namespace {

QByteArray g_valid;
int g_page_size = 4096;

QVariantMap interval(int task, int minute, const QByteArray& picture) {
    const QString start = QString("2026-03-02T10:%1:00+00:00").arg(minute, 2, 10, QChar('0'));
    const QString end = QString("2026-03-02T10:%1:30+00:00").arg(minute, 2, 10, QChar('0'));
    return {{"task_id", task},
            {"user_id", 7},
            {"user_email", "ana@example.com"},
            {"start_at", start},
            {"end_at", end},
            {"duration", 30},
            {"system_activity", 12},
            {"keyboard_activity", 3},
            {"mouse_activity", 7},
            {"desktop_token", "0123456789abcdef0123456789abcdef"},
            {"day", "2026-03-02"},
            {"screenshot_data", picture}};
}

QByteArray make_valid_file() {
    const QString folder = zmfuzz::fresh_folder("template");
    const QString path = folder + "/zeltmoriva.db";
    {
        zm::DatabaseManager store(path);
        QVariantList tasks;
        for (int id = 1; id <= 20; ++id)
            tasks.append(QVariantMap{{"id", id},
                                     {"name", QString("Task %1").arg(id)},
                                     {"project_id", id % 3},
                                     {"project_name", QString("Project %1").arg(id % 3)},
                                     {"description", "about it"}});
        store.sync_tasks_from_api(tasks);
        store.save_user({{"id", 7}, {"email", "ana@example.com"}, {"full_name", "Ana"}});
        store.set_metadata("app_version", "3.3.0");
        for (int i = 0; i < 6; ++i)
            store.save_interval(interval(1 + i % 4, i, QByteArray(3000 + 500 * i, char('a' + i))));
        const QVariantList waiting = store.get_unsynced_intervals();
        if (waiting.size() != 6) zmfuzz::fail("the valid file's intervals");
        store.mark_interval_synced(waiting.first().toMap().value("id"), 900);
        if (!store.close()) zmfuzz::fail("closing the valid file");
    }
    if (QFileInfo::exists(path + "-wal") && QFileInfo(path + "-wal").size() > 0)
        zmfuzz::fail("the valid file's journal left");
    return zmfuzz::read_file(path);
}

QByteArray damaged(const uint8_t* data, size_t size) {
    QByteArray file = g_valid;
    const int pages = std::max(1, file.size() / g_page_size);
    size_t at = 0;
    while (at + 4 <= size && !file.isEmpty()) {
        const int page = data[at] % pages;
        const int offset = (data[at + 1] | data[at + 2] << 8) % g_page_size;
        const size_t n = std::min<size_t>(data[at + 3], size - at - 4);
        at += 4;
        const int position = std::min(page * g_page_size + offset, file.size());
        if (n == 0) {
            file.truncate(position);
            continue;
        }
        for (size_t i = 0; i < n && position + static_cast<int>(i) < file.size(); ++i)
            file[position + static_cast<int>(i)] = static_cast<char>(data[at + i]);
        at += n;
    }
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zmfuzz::set_up_process();
    g_valid = make_valid_file();
    const int size_field = static_cast<unsigned char>(g_valid[16]) << 8 | static_cast<unsigned char>(g_valid[17]);
    g_page_size = size_field == 1 ? 65536 : size_field;
    if (g_page_size < 512) zmfuzz::fail("the valid file's page size");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray file = damaged(data, size);
    const QString folder = zmfuzz::fresh_folder("store");
    const QString path = folder + "/zeltmoriva.db";
    zmfuzz::write_file(path, file);
    // Replaying an input: ZMFUZZ_DAMAGED_COPY=<file> keeps a copy of the damaged file to look at.
    if (qEnvironmentVariableIsSet("ZMFUZZ_DAMAGED_COPY"))
        zmfuzz::write_file(qEnvironmentVariable("ZMFUZZ_DAMAGED_COPY"), file);

    std::unique_ptr<zm::DatabaseManager> store;
    try {
        store = std::make_unique<zm::DatabaseManager>(path);
    } catch (const std::exception& e) {
        zmfuzz::fail("start-up on a damaged file", QString::fromUtf8(e.what()));
    }
    const QVariant id = store->save_interval(interval(2, 40, "picture"));
    ZMFUZZ_CHECK(id.isValid() && !id.isNull(), store->last_save_error());
    bool listed = false;
    for (const QVariant& row : store->get_unsynced_intervals()) listed = listed || row.toMap().value("id") == id;
    ZMFUZZ_CHECK(listed, "the new interval is not listed");
    store.reset();

    const QStringList kept = QDir(folder).entryList({"zeltmoriva.db.corrupted.*"}, QDir::Files);
    for (const QString& name : kept)
        if (!name.endsWith("-wal") && !name.endsWith("-shm") && !name.endsWith("-journal"))
            ZMFUZZ_CHECK(zmfuzz::read_file(folder + "/" + name) == file, name);
    return 0;
}
