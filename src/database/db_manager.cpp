#include "database/db_core.h"
#include "database/sqlite_connection.h"
#include "utils/console.h"
#include "utils/paths.h"
#include "utils/platform.h"
#include "utils/text_form.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStandardPaths>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace zm {
namespace {

void sleep_seconds(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

QString seconds_text(double seconds) { return text_form(QVariant(seconds)); }

}  // namespace

void keep_owner_only(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 || (st.st_mode & 077) == 0) return;
    ::chmod(native.constData(), st.st_mode & 07700);  // a file of another owner stays as it is
}

void create_owner_only_file(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
}

namespace {

// How long the idle worker sleeps between looks at its queue when nothing wakes it: a stop and
// every new item wake it at once, so this only spares an idle app needless wake-ups.
constexpr std::chrono::seconds WORKER_IDLE_WAIT{5};

void worker_loop(std::shared_ptr<DatabaseManager::Core> core, std::shared_ptr<WorkerState> self) {
    print_line("Database: Worker thread loop started");
    while (!self->stop.load()) {
        try {
            std::shared_ptr<QueuedItem> item;
            {
                std::unique_lock<std::mutex> lock(self->queue_mutex);
                // Woken by a new item or the stop; the bound only keeps the wait finite.
                self->queue_cv.wait_for(lock, WORKER_IDLE_WAIT,
                                        [&] { return !self->queue.empty() || self->stop.load(); });
                if (self->stop.load() || self->queue.empty()) continue;
                item = self->queue.front();
                self->queue.pop_front();
            }
            // The item counts as running only once this thread holds the connection: until then
            // its caller's time-out still applies (a long direct operation may hold the lock).
            std::lock_guard<std::recursive_mutex> db_guard(core->db_lock);
            if (!item->claim()) continue;  // its caller gave up waiting: never run it late

            std::shared_ptr<sqlite::Database> connection;
            std::exception_ptr no_connection;
            try {
                connection = core->get_connection();
                if (!connection) throw StoreStateError("No database connection available");
            } catch (...) {
                no_connection = std::current_exception();
            }
            if (no_connection) {
                item->deliver(QVariant(), std::move(no_connection));
                continue;
            }
            Cursor cursor(*connection);
            QVariant result;
            std::exception_ptr failure;
            try {
                result = item->operation(cursor);
                cursor.commit();
            } catch (...) {
                try {
                    cursor.rollback();
                } catch (...) {}
                failure = std::current_exception();
            }
            item->deliver(std::move(result), std::move(failure));
        } catch (const std::exception& e) {
            print_line(QString("Database: Worker thread error: %1").arg(e.what()));
        }
    }
    // Items still waiting are not run; their callers hear so now instead of after their time-out.
    std::deque<std::shared_ptr<QueuedItem>> left;
    {
        std::lock_guard<std::mutex> lock(self->queue_mutex);
        self->closed = true;
        left.swap(self->queue);
    }
    for (const auto& item : left) {
        if (!item->claim()) continue;
        // Thrown, not copied from a temporary: each caller gets an exception of its own.
        // The handler's own reference ends with the catch block, before the hand-over: the
        // caller is then the only owner of the exception.
        std::exception_ptr failure;
        try {
            throw StoreStateError("Database worker stopped before the operation ran");
        } catch (...) {
            failure = std::current_exception();
        }
        item->deliver(QVariant(), std::move(failure));
    }
    print_line("Database: Worker thread loop ended");
    std::lock_guard<std::mutex> lock(self->mutex);
    self->finished = true;
    self->finished_cv.notify_all();
}

}  // namespace

bool WorkerState::submit(std::shared_ptr<QueuedItem> item) {
    {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (closed) return false;
        queue.push_back(std::move(item));
    }
    queue_cv.notify_one();
    return true;
}

bool QueuedItem::claim() {
    std::lock_guard<std::mutex> lock(mutex);
    if (state != State::Pending) return false;
    state = State::Running;
    return true;
}

void QueuedItem::deliver(QVariant value, std::exception_ptr error) {
    // Nothing shared with the caller may outlive the hand-over: the caller takes the result and
    // failure out, and the operation (with the data it captured) is released here, first.
    operation = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    result = std::move(value);
    failure = std::move(error);
    state = State::Done;
    done_cv.notify_all();
}

std::shared_ptr<sqlite::Database> create_store_connection(const QString& path) {
    try {
        auto db = std::make_shared<sqlite::Database>(QFile::encodeName(path).toStdString(),
                                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 30000);
        Cursor cursor(*db);
        // secure_delete=FAST: deleted rows are zeroed inside the pages a delete writes anyway, but the
        // pages it frees are not written again. Where SQLite is built with secure delete on (Debian),
        // zeroing the 30-odd overflow pages of an uploaded interval's picture was 85 % of removing its
        // row (0.8 of 0.96 ms), a quarter of a backlog pass. Freed pages are reused by the next saved
        // interval, and dropped by the store's optimisation (VACUUM) when no session is tracking.
        for (const char* pragma :
             {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA cache_size=1000",
              "PRAGMA temp_store=MEMORY", "PRAGMA busy_timeout=30000", "PRAGMA secure_delete=FAST"})
            cursor.query(pragma);
        print_line("Database: Created singleton connection");
        return db;
    } catch (const sqlite::Error& e) {
        print_line(QString("Database: Error creating connection: %1").arg(e.what()));
        rethrow_sqlite(e);
    } catch (const std::exception& e) {
        print_line(QString("Database: Error creating connection: %1").arg(e.what()));
        throw;
    }
}

std::shared_ptr<sqlite::Database> DatabaseManager::Core::get_connection() {
    std::lock_guard<std::recursive_mutex> lock(connection_lock);
    if (!connection) {
        connection = create_store_connection(db_path);
        last_connection = connection;
    }
    return connection;
}

QString DatabaseManager::default_db_path() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // The application's own folder: the database in it holds screenshots and the user's e-mail.
    make_private_folder(folder);
    keep_owner_only(folder);
    return QDir(folder).absoluteFilePath(DB_FILE_NAME);
}

DatabaseManager::DatabaseManager(const QString& db_path, StoreEnvironment env, QObject* parent)
    : QObject(parent), _core(std::make_shared<Core>()), _env(std::move(env)) {
    _core->db_path = db_path;
    try {
        init_database();
    } catch (...) {
        close();
        throw;
    }
}

DatabaseManager::~DatabaseManager() {
    try {
        close();
    } catch (...) {}
}

QString DatabaseManager::db_path() const { return _core->path(); }

bool DatabaseManager::has_connection() const { return connection() != nullptr; }

std::shared_ptr<sqlite::Database> DatabaseManager::connection() const {
    std::lock_guard<std::recursive_mutex> lock(_core->connection_lock);
    return _core->connection;
}

void DatabaseManager::_start_worker_thread() {
    std::lock_guard<std::recursive_mutex> lock(_core->connection_lock);
    if (_core->worker_started) return;
    // A store being reset starts no worker: its first item would reopen the file being replaced.
    // (The flag changes under this lock, so a worker either exists before the reset's close, which
    // stops it, or is never started.)
    if (!_initialized) throw StoreStateError("Database not initialized. Call initialize() first.");
    auto state = std::make_shared<WorkerState>();
    state->thread = std::thread(worker_loop, _core, state);
    _core->worker = state;
    sleep_seconds(0.1);
    _core->worker_started = true;
    print_line("Database: Worker thread started");
}

bool DatabaseManager::_stop_worker_thread() {
    std::shared_ptr<WorkerState> state;
    {
        std::lock_guard<std::recursive_mutex> lock(_core->connection_lock);
        if (!_core->worker_started) return true;
        state = _core->worker;
    }
    bool finished = true;
    if (state) {
        {
            // Under the queue's lock, so that the worker cannot miss it between its look at the
            // flag and its wait.
            std::lock_guard<std::mutex> lock(state->queue_mutex);
            state->stop = true;
        }
        state->queue_cv.notify_all();
        {
            std::unique_lock<std::mutex> lock(state->mutex);
            finished = state->finished_cv.wait_for(lock, std::chrono::duration<double>(_timing.worker_join_s),
                                                   [&] { return state->finished; });
        }
        if (finished) {
            state->thread.join();
            print_line("Database: Worker thread stopped");
        } else {
            // It only holds shared state, so it may finish on its own later.
            state->thread.detach();
            print_line("Database: Warning - Worker thread did not stop gracefully");
        }
    }
    std::lock_guard<std::recursive_mutex> lock(_core->connection_lock);
    if (_core->worker == state) _core->worker.reset();
    _core->worker_started = false;
    return finished;
}

QVariant DatabaseManager::_execute_operation(const Operation& operation) {
    if (!_initialized) throw StoreStateError("Database not initialized. Call initialize() first.");
    _start_worker_thread();
    auto item = std::make_shared<QueuedItem>(operation);
    std::shared_ptr<WorkerState> worker;
    {
        std::lock_guard<std::recursive_mutex> lock(_core->connection_lock);
        worker = _core->worker;
    }
    if (!worker || !worker->submit(item)) throw StoreStateError("Database worker stopped before the operation ran");

    std::unique_lock<std::mutex> lock(item->mutex);
    const auto timeout = std::chrono::duration<double>(_timing.operation_timeout_s);
    if (!item->done_cv.wait_for(lock, timeout, [&] { return item->state == QueuedItem::State::Done; })) {
        if (item->state == QueuedItem::State::Pending) {
            // Give up on it for good, so a retry can never make it run twice.
            item->state = QueuedItem::State::Abandoned;
            item->operation = nullptr;
            throw StoreTimeoutError("Database operation timed out after " + seconds_text(_timing.operation_timeout_s) +
                                    " seconds");
        }
        // Already running: its result is near, and running it again would do the work twice.
        item->done_cv.wait(lock, [&] { return item->state == QueuedItem::State::Done; });
    }
    const std::exception_ptr failure = std::move(item->failure);
    QVariant result = std::move(item->result);
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
    return result;
}

QVariant DatabaseManager::_execute_with_retry(const Operation& operation) {
    double retry_delay = _timing.retry_delay_s;
    const int max_retries = _timing.max_retries;
    for (int attempt = 1;; ++attempt) {
        try {
            return _execute_operation(operation);
        } catch (const OperationalError& e) {
            const bool locked = e.message().toLower().contains("database is locked");
            if (!locked || attempt >= max_retries) throw;
            print_line(QString("Database: Operation locked, retrying in %1s (attempt %2/%3)")
                           .arg(seconds_text(retry_delay))
                           .arg(attempt)
                           .arg(max_retries));
        } catch (const std::exception& e) {
            if (attempt >= max_retries) throw;
            print_line(QString("Database: Operation failed, retrying in %1s (attempt %2/%3): %4")
                           .arg(seconds_text(retry_delay))
                           .arg(attempt)
                           .arg(max_retries)
                           .arg(e.what()));
        }
        sleep_seconds(retry_delay);
        retry_delay *= 2;
    }
}

void DatabaseManager::_ensure_initialized() {
    if (!_initialized) initialize();
}

bool DatabaseManager::_direct(const std::function<void(Cursor&)>& fn) {
    std::lock_guard<std::recursive_mutex> guard(_core->db_lock);
    const auto conn = connection();
    if (!conn) return false;
    Cursor cursor(*conn);
    try {
        fn(cursor);
    } catch (...) {
        // Nothing of a failed operation may stay pending for the next one to commit.
        try {
            cursor.rollback();
        } catch (...) {}
        throw;
    }
    return true;
}

void DatabaseManager::_direct_required(const std::function<void(Cursor&)>& fn) {
    if (!_direct(fn)) throw StoreStateError("No database connection available");
}

std::shared_ptr<sqlite::Database> DatabaseManager::_open_proven_connection() {
    auto conn = create_store_connection(db_path());
    Cursor cursor(*conn);
    cursor.execute("CREATE TABLE IF NOT EXISTS _test_write (id INTEGER)");
    cursor.execute("DROP TABLE _test_write");
    cursor.commit();
    return conn;
}

void DatabaseManager::_close_connection_quietly() {
    std::lock_guard<std::recursive_mutex> guard(_core->db_lock);
    std::lock_guard<std::recursive_mutex> lock(_core->connection_lock);
    _core->connection.reset();  // a close failure has nothing left to release
}

void DatabaseManager::initialize() {
    std::lock_guard<std::recursive_mutex> init_guard(_init_mutex);
    if (_initialized) return;
    {
        std::lock_guard<std::recursive_mutex> lock(_core->connection_lock);
        if (_core->db_path.isEmpty()) _core->db_path = default_db_path();
    }
    const QString path = db_path();

    // Only a file SQLite calls corrupt or not a database, or one whose tables lost a column that
    // migration cannot add back, is replaced, and then it is moved aside, never deleted; any other
    // failure to open it is left to surface below.
    QString backup;
    if (QFileInfo::exists(path)) {
        const QVariantMap integrity = check_database_integrity();
        if (integrity.value("corrupted").toBool()) {
            print_line("Database: Database corruption detected: " + text_form(integrity.value("error")));
            backup = _move_aside(path);
            if (!backup.isEmpty())
                print_line("Database: Database is corrupted, kept as " + backup + "; creating new one...");
        }
    }

    ensure_write_permissions();

    // Screenshots and the user's e-mail live in the file: it is its owner's alone, and so are the
    // -wal and -shm files, which SQLite creates with the database file's own mode.
    if (!QFileInfo::exists(path)) create_owner_only_file(path);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) keep_owner_only(path + suffix);

    std::shared_ptr<sqlite::Database> conn;
    try {
        conn = _open_proven_connection();
        print_line("Database: Write access verified during initialization");
    } catch (const OperationalError& e) {
        if (!e.message().toLower().contains("readonly")) throw;
        print_line("Database: Database is readonly, attempting to fix permissions...");
        if (!ensure_write_permissions()) throw StoreStateError("Could not fix database permissions");
        _close_connection_quietly();
        conn = _open_proven_connection();
        print_line("Database: Write access verified after fixing permissions");
    }
    {
        std::lock_guard<std::recursive_mutex> guard(_core->db_lock);
        std::lock_guard<std::recursive_mutex> lock(_core->connection_lock);
        _core->connection = conn;
        _core->last_connection = conn;
    }

    _initialized = true;
    _start_worker_thread();
    sleep_seconds(0.2);
    create_tables();
    migrate_database();
    if (!backup.isEmpty()) _carry_waiting_intervals(backup);
    _carry_intervals_put_aside();
    print_line("Database: Initialized at " + path);
}

QString DatabaseManager::_move_aside(const QString& path) {
    const QString stamp = _env.clock->now_local().toString("yyyyMMdd_HHmmss");
    QString backup = path + ".corrupted." + stamp;
    for (int n = 2; QFileInfo::exists(backup); ++n) backup = path + ".corrupted." + stamp + "_" + QString::number(n);
    if (!QFile::rename(path, backup)) {
        print_line("Database: Could not move the corrupted database aside; leaving it in place: " + path);
        return QString();
    }
    // Its journal files go with it: next to a new file they would be replayed into it.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        const QString companion = path + suffix;
        if (QFileInfo::exists(companion) && !QFile::rename(companion, backup + suffix)) QFile::remove(companion);
    }
    return backup;
}

int DatabaseManager::_carry_waiting_intervals(const QString& backup) {
    std::unique_ptr<sqlite::Database> old;
    try {
        old = std::make_unique<sqlite::Database>(QFile::encodeName(backup).toStdString(), SQLITE_OPEN_READWRITE, 5000);
        Cursor(*old).query("SELECT * FROM intervals LIMIT 0");  // the table is there and can be read
    } catch (const std::exception& e) {
        print_line(QString("Database: No waiting intervals could be read from %1: %2").arg(backup, e.what()));
        return -1;
    }
    QStringList columns;
    for (const auto& column : get_table_schema("intervals")) columns << column.first;
    // Each column's name in the old file. A table of the same shape whose stored definition lost a
    // name to damage still holds that column's values in the same place.
    QStringList old_columns;
    QSet<QString> names;
    try {
        for (const QVariant& row : Cursor(*old).query("SELECT name FROM pragma_table_info('intervals')"))
            old_columns << row.toMap().value("name").toString();
    } catch (const std::exception&) {}
    for (const QString& column : columns) names << column.toLower();
    QHash<QString, QString> source_of;
    for (int i = 0; i < columns.size(); ++i) {
        const QString& column = columns[i];
        const auto same = std::find_if(old_columns.begin(), old_columns.end(), [&](const QString& name) {
            return name.compare(column, Qt::CaseInsensitive) == 0;
        });
        if (same != old_columns.end()) source_of[column] = *same;
        else if (old_columns.size() == columns.size() && !names.contains(old_columns[i].toLower()))
            source_of[column] = old_columns[i];
    }
    Cursor source(*old);
    int carried = 0;
    try {
        _direct_required([&](Cursor& cursor) {
            // Row by row (by rowid, which every table has), so a damaged page further on costs only
            // the rows behind it and no more than one picture is held at a time.
            qint64 last_rowid = -1;
            for (;;) {
                QVariant entry;
                try {
                    entry = source.query_one(
                        "SELECT rowid AS carry_rowid, * FROM intervals WHERE synced = 0 AND rowid > ? "
                        "ORDER BY rowid LIMIT 1",
                        {last_rowid});
                } catch (const std::exception&) {
                    break;
                }
                if (!entry.isValid()) break;
                const QVariantMap row = entry.toMap();
                last_rowid = row.value("carry_rowid").toLongLong();
                // The same id where it is free, so a sync pass that read the row before still finds it.
                const bool id_free =
                    row.value("id").isValid() && !row.value("id").isNull() &&
                    !cursor.scalar("SELECT 1 FROM intervals WHERE id = ?", {row.value("id")}).isValid();
                QStringList targets, marks;
                QVariantList values;
                for (const QString& column : columns) {
                    const QString from = source_of.value(column);
                    if (from.isEmpty() || !row.contains(from) || (column == "id" && !id_free)) continue;
                    targets << quote_identifier(column);
                    marks << "?";
                    values << row.value(from);
                }
                cursor.execute("INSERT INTO intervals (" + targets.join(", ") + ") VALUES (" + marks.join(", ") + ")",
                               values);
                ++carried;
            }
            cursor.commit();
        });
    } catch (const std::exception& e) {
        print_line(QString("Database: Could not carry waiting intervals into the new file: %1").arg(e.what()));
        return -1;
    }
    if (carried > 0)
        print_line(QString("Database: Carried %1 waiting intervals over from %2").arg(carried).arg(backup));
    return carried;
}

bool DatabaseManager::close() {
    const bool worker_stopped = _stop_worker_thread();
    // A worker abandoned above may still hold the connection lock for as long as its operation
    // runs: wait for it only within the same bound, then let go of our reference regardless.
    std::unique_lock<std::recursive_mutex> guard(_core->db_lock, std::defer_lock);
    if (worker_stopped) {
        // Polled rather than a timed lock: sanitizers do not follow timed mutexes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(_timing.worker_join_s);
        while (!guard.try_lock() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::recursive_mutex> lock(_core->connection_lock);
    if (_core->connection) {
        try {
            // Releasing the last reference closes the handle; a checkpoint failure surfaces here.
            _core->connection.reset();
            print_line("Database: Connection closed for " + _core->db_path);
        } catch (const std::exception& e) {
            print_line(QString("Database: Error closing connection: %1").arg(e.what()));
        }
    }
    // Released: no thread of this store holds the connection any more.
    return worker_stopped && _core->last_connection.expired();
}

void DatabaseManager::reinitialize_in_place(const std::function<void()>& between) {
    std::lock_guard<std::recursive_mutex> init_guard(_init_mutex);
    // Not initialised from here on: a queued operation fails at once instead of starting a
    // worker that would reopen the old file.
    {
        std::lock_guard<std::recursive_mutex> lock(_core->connection_lock);
        _initialized = false;
    }
    if (!close()) {
        _initialized = true;  // still the old, intact store
        throw StoreStateError("The database is still in use by an operation that did not end; it was not reset");
    }
    {
        std::lock_guard<std::recursive_mutex> lock(_core->connection_lock);
        _core->worker.reset();
        _core->worker_started = false;
        _core->connection.reset();
    }
    if (between) between();
    initialize();
}

}  // namespace zm
