// A thin layer over one SQLite connection with the store's transaction rule: a transaction
// opens at the first data-modifying statement (INSERT, UPDATE, DELETE, REPLACE); schema
// statements, pragmas, reads and VACUUM run outside one. Every SQLite failure is rethrown as
// the store's OperationalError or DatabaseError.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

namespace zm {
namespace sqlite {
class Database;
}

class Cursor {
public:
    explicit Cursor(sqlite::Database& db) : _db(db) {}

    // Runs one statement; returns the number of rows it changed.
    int execute(const QString& sql, const QVariantList& params = {});
    // Runs one query; every row as a map from column name to value.
    QVariantList query(const QString& sql, const QVariantList& params = {});
    // First row, or an invalid QVariant when there is none.
    QVariant query_one(const QString& sql, const QVariantList& params = {});
    // First column of the first row, or an invalid QVariant.
    QVariant scalar(const QString& sql, const QVariantList& params = {});
    qint64 last_insert_id() const;

    bool in_transaction() const;
    void commit();
    void rollback();

    sqlite::Database& database() { return _db; }

private:
    sqlite::Database& _db;
};

// True for statements that open a transaction (INSERT, UPDATE, DELETE, REPLACE).
bool is_data_modifying(const QString& sql);
// The name quoted as an SQL identifier.
QString quote_identifier(const QString& name);

}  // namespace zm
