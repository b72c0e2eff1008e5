#include "database/store_errors.h"

#include "database/sqlite_connection.h"

#include <sqlite3.h>

namespace zm {

bool is_operational_code(int primary_code) {
    switch (primary_code) {
        case SQLITE_ERROR:
        case SQLITE_PERM:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_EMPTY:
        case SQLITE_SCHEMA: return true;
        default: return false;
    }
}

void rethrow_sqlite(int code, const QString& message) {
    const int primary = code < 0 ? code : (code & 0xff);
    if (primary >= 0 && is_operational_code(primary)) throw OperationalError(message, primary);
    throw DatabaseError(message, primary);
}

void rethrow_sqlite(const sqlite::Error& e) { rethrow_sqlite(e.code(), QString::fromUtf8(e.what())); }

bool is_operational_with(const std::exception& e, const char* fragment) {
    const auto* op = dynamic_cast<const OperationalError*>(&e);
    return op && op->message().toLower().contains(QLatin1String(fragment));
}

}  // namespace zm
