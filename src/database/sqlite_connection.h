// One SQLite connection and its prepared statements, over SQLite's C interface: the little the
// store needs, each failure thrown as sqlite::Error with SQLite's own code and message.
#pragma once

#include <QtGlobal>

#include <sqlite3.h>
#include <stdexcept>
#include <string>

namespace zm::sqlite {

class Error : public std::runtime_error {
public:
    Error(const std::string& message, int code) : std::runtime_error(message), _code(code) {}
    // SQLite's result code (extended codes keep their primary code in the low byte)
    int code() const { return _code; }

private:
    int _code;
};

class Database {
public:
    // Opens the file with SQLite's open flags (SQLITE_OPEN_READWRITE, SQLITE_OPEN_CREATE, ...); a
    // positive busy_timeout_ms waits that long for another connection's lock.
    Database(const std::string& path, int flags, int busy_timeout_ms = 0);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements that return no rows.
    void exec(const char* sql);
    sqlite3* handle() const { return _db; }

private:
    sqlite3* _db = nullptr;
};

class Statement {
public:
    Statement(Database& db, const std::string& sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1. Text and blobs are copied by SQLite.
    void bind_null(int index);
    void bind(int index, qint64 value);
    void bind(int index, double value);
    void bind_text(int index, const std::string& text);
    void bind_blob(int index, const void* data, int size);

    // The next row: true while there is one.
    bool step();

    int column_count() const { return sqlite3_column_count(_statement); }
    const char* column_name(int column) const { return sqlite3_column_name(_statement, column); }
    sqlite3_stmt* handle() const { return _statement; }

private:
    void check(int code) const;

    sqlite3* _db;
    sqlite3_stmt* _statement = nullptr;
};

}  // namespace zm::sqlite
