#include "database/sqlite_connection.h"

namespace zm::sqlite {

namespace {

[[noreturn]] void fail(sqlite3* db, int code) { throw Error(db ? sqlite3_errmsg(db) : sqlite3_errstr(code), code); }

}  // namespace

Database::Database(const std::string& path, int flags, int busy_timeout_ms) {
    const int code = sqlite3_open_v2(path.c_str(), &_db, flags, nullptr);
    if (code != SQLITE_OK) {
        const Error error(_db ? sqlite3_errmsg(_db) : sqlite3_errstr(code), code);
        sqlite3_close_v2(_db);
        throw error;
    }
    if (busy_timeout_ms > 0) sqlite3_busy_timeout(_db, busy_timeout_ms);
}

Database::~Database() { sqlite3_close_v2(_db); }

void Database::exec(const char* sql) {
    const int code = sqlite3_exec(_db, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) fail(_db, code);
}

Statement::Statement(Database& db, const std::string& sql) : _db(db.handle()) {
    const int code = sqlite3_prepare_v2(_db, sql.c_str(), static_cast<int>(sql.size() + 1), &_statement, nullptr);
    if (code != SQLITE_OK) fail(_db, code);
    if (!_statement) throw Error("not an SQL statement: \"" + sql + "\"", SQLITE_MISUSE);
}

Statement::~Statement() { sqlite3_finalize(_statement); }

void Statement::check(int code) const {
    if (code != SQLITE_OK) fail(_db, code);
}

void Statement::bind_null(int index) { check(sqlite3_bind_null(_statement, index)); }

void Statement::bind(int index, qint64 value) { check(sqlite3_bind_int64(_statement, index, value)); }

void Statement::bind(int index, double value) { check(sqlite3_bind_double(_statement, index, value)); }

void Statement::bind_text(int index, const std::string& text) {
    check(sqlite3_bind_text(_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
}

void Statement::bind_blob(int index, const void* data, int size) {
    check(sqlite3_bind_blob(_statement, index, data, size, SQLITE_TRANSIENT));
}

bool Statement::step() {
    const int code = sqlite3_step(_statement);
    if (code == SQLITE_ROW) return true;
    if (code == SQLITE_DONE) return false;
    fail(_db, code);
}

}  // namespace zm::sqlite
