#include "database/cursor.h"

#include "database/store_errors.h"

#include <QByteArray>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <sqlite3.h>

namespace zm {
namespace {

void bind_all(SQLite::Statement& statement, const QVariantList& params) {
    for (int i = 0; i < params.size(); ++i) {
        const QVariant& v = params[i];
        const int index = i + 1;
        if (!v.isValid() || v.isNull()) {
            statement.bind(index);
            continue;
        }
        switch (static_cast<QMetaType::Type>(v.type())) {
            case QMetaType::Bool: statement.bind(index, v.toBool() ? 1 : 0); break;
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::LongLong:
            case QMetaType::ULongLong:
            case QMetaType::Long:
            case QMetaType::ULong: statement.bind(index, static_cast<int64_t>(v.toLongLong())); break;
            case QMetaType::Double:
            case QMetaType::Float: statement.bind(index, v.toDouble()); break;
            case QMetaType::QByteArray: {
                const QByteArray bytes = v.toByteArray();
                statement.bind(index, bytes.constData(), bytes.size());  // copied by SQLite
                break;
            }
            default: statement.bind(index, v.toString().toStdString()); break;
        }
    }
}

QVariant column_value(const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER: return QVariant(static_cast<qint64>(column.getInt64()));
        case SQLITE_FLOAT: return QVariant(column.getDouble());
        case SQLITE_TEXT: return QVariant(QString::fromUtf8(column.getText(), column.getBytes()));
        case SQLITE_BLOB: return QVariant(QByteArray(static_cast<const char*>(column.getBlob()), column.getBytes()));
        default: return QVariant();
    }
}

}  // namespace

bool is_data_modifying(const QString& sql) {
    const QString head = sql.trimmed().section(QRegExp("\\s+"), 0, 0).toUpper();
    return head == "INSERT" || head == "UPDATE" || head == "DELETE" || head == "REPLACE";
}

QString quote_identifier(const QString& name) { return '"' + QString(name).replace('"', "\"\"") + '"'; }

int Cursor::execute(const QString& sql, const QVariantList& params) {
    try {
        if (is_data_modifying(sql) && !in_transaction()) _db.exec("BEGIN");
        SQLite::Statement statement(_db, sql.toStdString());
        bind_all(statement, params);
        while (statement.executeStep()) {}
        return sqlite3_changes(_db.getHandle());
    } catch (const SQLite::Exception& e) {
        rethrow_sqlite(e);
    }
}

QVariantList Cursor::query(const QString& sql, const QVariantList& params) {
    try {
        SQLite::Statement statement(_db, sql.toStdString());
        bind_all(statement, params);
        QVariantList rows;
        const int columns = statement.getColumnCount();
        while (statement.executeStep()) {
            QVariantMap row;
            for (int i = 0; i < columns; ++i) {
                const SQLite::Column column = statement.getColumn(i);
                row.insert(QString::fromUtf8(column.getName()), column_value(column));
            }
            rows.append(row);
        }
        return rows;
    } catch (const SQLite::Exception& e) {
        rethrow_sqlite(e);
    }
}

QVariant Cursor::query_one(const QString& sql, const QVariantList& params) {
    const QVariantList rows = query(sql, params);
    return rows.isEmpty() ? QVariant() : rows.first();
}

QVariant Cursor::scalar(const QString& sql, const QVariantList& params) {
    try {
        SQLite::Statement statement(_db, sql.toStdString());
        bind_all(statement, params);
        if (!statement.executeStep()) return QVariant();
        return column_value(statement.getColumn(0));
    } catch (const SQLite::Exception& e) {
        rethrow_sqlite(e);
    }
}

qint64 Cursor::last_insert_id() const { return sqlite3_last_insert_rowid(_db.getHandle()); }

bool Cursor::in_transaction() const { return sqlite3_get_autocommit(_db.getHandle()) == 0; }

void Cursor::commit() {
    if (!in_transaction()) return;
    try {
        _db.exec("COMMIT");
    } catch (const SQLite::Exception& e) {
        rethrow_sqlite(e);
    }
}

void Cursor::rollback() {
    if (!in_transaction()) return;
    try {
        _db.exec("ROLLBACK");
    } catch (const SQLite::Exception& e) {
        rethrow_sqlite(e);
    }
}

}  // namespace zm
