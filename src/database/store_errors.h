// Failures of the local store, by the kinds its retry rule and integrity check tell apart.
#pragma once

#include <QString>

#include <stdexcept>

namespace zm {
namespace sqlite {
class Error;
}

// Any failure of the store; what() is the text that messages show.
class StoreFailure : public std::runtime_error {
public:
    explicit StoreFailure(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
    // The kind's name, as "Error type: {type}" shows it.
    virtual QString type_name() const { return "StoreFailure"; }
};

// A failure reported by SQLite, with its primary result code (-1 when SQLite gave none).
class SqliteError : public StoreFailure {
public:
    SqliteError(const QString& message, int code) : StoreFailure(message), _code(code) {}
    int code() const { return _code; }

private:
    int _code;
};

// ERROR, PERM, ABORT, BUSY, LOCKED, READONLY, INTERRUPT, IOERR, FULL, CANTOPEN, PROTOCOL,
// EMPTY, SCHEMA.
class OperationalError : public SqliteError {
public:
    using SqliteError::SqliteError;
    QString type_name() const override { return "OperationalError"; }
};

// Every other SQLite failure (corruption, constraints, misuse, a closed connection).
class DatabaseError : public SqliteError {
public:
    using SqliteError::SqliteError;
    QString type_name() const override { return code() == 19 ? "IntegrityError" : "DatabaseError"; }
};

// Failures that do not come from SQLite.
class MissingFieldError : public StoreFailure {
public:
    explicit MissingFieldError(const QString& field) : StoreFailure("'" + field + "'") {}
    QString type_name() const override { return "MissingFieldError"; }
};

class StoreTimeoutError : public StoreFailure {
public:
    using StoreFailure::StoreFailure;
    QString type_name() const override { return "TimeoutError"; }
};

class StoreStateError : public StoreFailure {
public:
    using StoreFailure::StoreFailure;
    QString type_name() const override { return "RuntimeError"; }
};

bool is_operational_code(int primary_code);

// Throws the store's error for an SQLite failure (OperationalError or DatabaseError).
[[noreturn]] void rethrow_sqlite(const sqlite::Error& e);
[[noreturn]] void rethrow_sqlite(int code, const QString& message);

// True for an OperationalError whose lower-cased text contains the fragment.
bool is_operational_with(const std::exception& e, const char* fragment);

}  // namespace zm
