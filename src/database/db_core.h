// Internal state of DatabaseManager shared with its worker thread. Kept in a shared_ptr so a
// worker that could not be joined in time never touches a destroyed store.
#pragma once

#include "database/db_manager.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace zm {

struct QueuedItem {
    enum class State { Pending, Running, Done, Abandoned };

    explicit QueuedItem(DatabaseManager::Operation op) : operation(std::move(op)) {}

    DatabaseManager::Operation operation;
    std::mutex mutex;
    std::condition_variable done_cv;
    State state = State::Pending;
    QVariant result;
    std::exception_ptr failure;

    // The worker claims the item; false when its caller has already given up on it.
    bool claim();
    void deliver(QVariant value, std::exception_ptr error);
};

// One worker thread and its own queue: a worker abandoned at close only ever touches its own.
struct WorkerState {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    std::thread thread;

    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<std::shared_ptr<QueuedItem>> queue;  // guarded by queue_mutex
    bool closed = false;  // the loop has ended: nothing more is accepted (guarded by queue_mutex)

    // Queues the item; false when the worker has already ended.
    bool submit(std::shared_ptr<QueuedItem> item);
};

struct DatabaseManager::Core {
    std::recursive_mutex connection_lock;  // connection install/close, worker start/stop
    std::recursive_mutex db_lock;          // one user of the connection at a time
    QString db_path;                       // guarded by connection_lock
    std::shared_ptr<sqlite::Database> connection;
    std::weak_ptr<sqlite::Database> last_connection;  // tells whether anyone still holds it
    bool worker_started = false;
    std::shared_ptr<WorkerState> worker;

    QString path() {
        std::lock_guard<std::recursive_mutex> lock(connection_lock);
        return db_path;
    }
    // The installed connection, opening one if there is none.
    std::shared_ptr<sqlite::Database> get_connection();
};

// Opens a connection with the store's settings and pragmas.
std::shared_ptr<sqlite::Database> create_store_connection(const QString& path);

// Takes group and other permissions away from a file or folder of this user (no-op otherwise).
void keep_owner_only(const QString& path);
// Creates an empty file readable and writable by its owner only, unless something is there.
void create_owner_only_file(const QString& path);

}  // namespace zm
