#include "database/cursor.h"

#include "database/sqlite_connection.h"
#include "database/store_errors.h"

#include <QByteArray>

namespace zm {
namespace {

void bind_all(sqlite::Statement& statement, const QVariantList& params) {
    for (int i = 0; i < params.size(); ++i) {
        const QVariant& v = params[i];
        const int index = i + 1;
        if (!v.isValid() || v.isNull()) {
            statement.bind_null(index);
            continue;
        }
        switch (static_cast<QMetaType::Type>(v.type())) {
            case QMetaType::Bool: statement.bind(index, qint64(v.toBool() ? 1 : 0)); break;
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::LongLong:
            case QMetaType::ULongLong:
            case QMetaType::Long:
            case QMetaType::ULong: statement.bind(index, static_cast<qint64>(v.toLongLong())); break;
            case QMetaType::Double:
            case QMetaType::Float: statement.bind(index, v.toDouble()); break;
            case QMetaType::QByteArray: {
                const QByteArray bytes = v.toByteArray();
                statement.bind_blob(index, bytes.constData(), bytes.size());  // copied by SQLite
                break;
            }
            default: statement.bind_text(index, v.toString().toStdString()); break;
        }
    }
}

QVariant column_value(const sqlite::Statement& statement, int column) {
    sqlite3_stmt* row = statement.handle();
    switch (sqlite3_column_type(row, column)) {
        case SQLITE_INTEGER: return QVariant(static_cast<qint64>(sqlite3_column_int64(row, column)));
        case SQLITE_FLOAT: return QVariant(sqlite3_column_double(row, column));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
            return QVariant(QString::fromUtf8(text, sqlite3_column_bytes(row, column)));
        }
        case SQLITE_BLOB: {
            const auto* blob = static_cast<const char*>(sqlite3_column_blob(row, column));
            return QVariant(QByteArray(blob, sqlite3_column_bytes(row, column)));
        }
        default: return QVariant();
    }
}

}  // namespace

bool is_data_modifying(const QString& sql) {
    // The statement's first word
    int start = 0;
    while (start < sql.size() && sql[start].isSpace()) ++start;
    int end = start;
    while (end < sql.size() && !sql[end].isSpace()) ++end;
    const QStringRef head = sql.midRef(start, end - start);
    for (const char* word : {"INSERT", "UPDATE", "DELETE", "REPLACE"})
        if (head.compare(QLatin1String(word), Qt::CaseInsensitive) == 0) return true;
    return false;
}

QString quote_identifier(const QString& name) { return '"' + QString(name).replace('"', "\"\"") + '"'; }

int Cursor::execute(const QString& sql, const QVariantList& params) {
    try {
        if (is_data_modifying(sql) && !in_transaction()) _db.exec("BEGIN");
        sqlite::Statement statement(_db, sql.toStdString());
        bind_all(statement, params);
        while (statement.step()) {}
        return sqlite3_changes(_db.handle());
    } catch (const sqlite::Error& e) {
        rethrow_sqlite(e);
    }
}

QVariantList Cursor::query(const QString& sql, const QVariantList& params) {
    try {
        sqlite::Statement statement(_db, sql.toStdString());
        bind_all(statement, params);
        QVariantList rows;
        const int columns = statement.column_count();
        while (statement.step()) {
            QVariantMap row;
            for (int i = 0; i < columns; ++i)
                row.insert(QString::fromUtf8(statement.column_name(i)), column_value(statement, i));
            rows.append(row);
        }
        return rows;
    } catch (const sqlite::Error& e) {
        rethrow_sqlite(e);
    }
}

QVariant Cursor::query_one(const QString& sql, const QVariantList& params) {
    const QVariantList rows = query(sql, params);
    return rows.isEmpty() ? QVariant() : rows.first();
}

QVariant Cursor::scalar(const QString& sql, const QVariantList& params) {
    try {
        sqlite::Statement statement(_db, sql.toStdString());
        bind_all(statement, params);
        if (!statement.step()) return QVariant();
        return column_value(statement, 0);
    } catch (const sqlite::Error& e) {
        rethrow_sqlite(e);
    }
}

qint64 Cursor::last_insert_id() const { return sqlite3_last_insert_rowid(_db.handle()); }

bool Cursor::in_transaction() const { return sqlite3_get_autocommit(_db.handle()) == 0; }

void Cursor::commit() {
    if (!in_transaction()) return;
    try {
        _db.exec("COMMIT");
    } catch (const sqlite::Error& e) {
        rethrow_sqlite(e);
    }
}

void Cursor::rollback() {
    if (!in_transaction()) return;
    try {
        _db.exec("ROLLBACK");
    } catch (const sqlite::Error& e) {
        rethrow_sqlite(e);
    }
}

}  // namespace zm
