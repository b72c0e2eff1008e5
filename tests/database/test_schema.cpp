// File format, migration and metadata.
#include "support/store_fixture.h"

#include <SQLiteCpp/Database.h>

using namespace zm;
using zmtest::StoreTest;

namespace {

QStringList names(const ColumnList& columns) {
    QStringList out;
    for (const auto& c : columns) out << c.first;
    return out;
}

void run_sql(const QString& path, const char* sql) {
    SQLite::Database db(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(sql);
}

// A column's definition reduced to what SQLite enforces: type, primary key, AUTOINCREMENT, NOT
// NULL, UNIQUE and default, from the expected text or from the file itself.
QString expected_traits(const QString& definition) {
    QStringList traits{definition.section(' ', 0, 0)};
    if (definition.contains("PRIMARY KEY")) traits << "primary key";
    if (definition.contains("AUTOINCREMENT")) traits << "autoincrement";
    if (definition.contains("NOT NULL")) traits << "not null";
    if (definition.contains("UNIQUE")) traits << "unique";
    if (definition.contains("DEFAULT ")) traits << "default " + definition.section("DEFAULT ", 1).section(' ', 0, 0);
    return traits.join(", ");
}

QString actual_traits(Cursor& cursor, const QString& table, const QString& column) {
    const QString quoted = quote_identifier(table);
    QVariantMap info;
    for (const QVariant& row : cursor.query("PRAGMA table_info(" + quoted + ")"))
        if (row.toMap().value("name").toString() == column) info = row.toMap();
    QStringList traits{info.value("type").toString()};
    if (info.value("pk").toInt() > 0) traits << "primary key";
    const QString create = cursor.scalar("SELECT sql FROM sqlite_master WHERE name = ?", {table}).toString();
    if (info.value("pk").toInt() > 0 && create.contains(column + " INTEGER PRIMARY KEY AUTOINCREMENT"))
        traits << "autoincrement";
    if (info.value("notnull").toInt() == 1) traits << "not null";
    for (const QVariant& index : cursor.query("PRAGMA index_list(" + quoted + ")")) {
        const QVariantMap i = index.toMap();
        if (i.value("unique").toInt() != 1 || i.value("origin").toString() != "u") continue;
        const QVariantList cols =
            cursor.query("PRAGMA index_info(" + quote_identifier(i.value("name").toString()) + ")");
        if (cols.size() == 1 && cols[0].toMap().value("name").toString() == column) traits << "unique";
    }
    if (info.value("dflt_value").isValid() && !info.value("dflt_value").isNull())
        traits << "default " + info.value("dflt_value").toString();
    return traits.join(", ");
}

}  // namespace

TEST_F(StoreTest, NewFileHasTheSixTablesAsExpected) {
    auto store = open();
    Cursor cursor(*store->connection());
    // Columns in table order (priority added last), each with every constraint it declares.
    for (const auto& [table, columns] : DatabaseManager::get_expected_schema()) {
        const ColumnList actual = store->get_table_schema(table);
        ASSERT_EQ(names(actual), names(columns)) << table.toStdString();
        for (const auto& [column, definition] : columns)
            EXPECT_EQ(actual_traits(cursor, table, column), expected_traits(definition))
                << table.toStdString() << "." << column.toStdString();
    }
    for (const char* table : {"tasks", "intervals"})  // a new file is made without foreign keys
        EXPECT_TRUE(cursor.query(QString("PRAGMA foreign_key_list(%1)").arg(table)).isEmpty()) << table;
    EXPECT_EQ(names(store->get_table_schema("sync_queue")).last(), "priority");
    EXPECT_TRUE(console.has("Database: Adding 1 missing columns to sync_queue: {'priority'}"));
    EXPECT_TRUE(console.has("Database: Added column priority to sync_queue"));
    EXPECT_EQ(store->get_metadata("app_version"), QVariant());
    EXPECT_EQ(cursor.scalar("SELECT COUNT(*) FROM metadata").toInt(), 0);
}

TEST_F(StoreTest, SecondStartUpFindsNothingMissing) {
    open().reset();
    console.clear();
    auto store = open();
    for (const char* table : {"users", "projects", "tasks", "intervals", "sync_queue", "metadata"})
        EXPECT_TRUE(console.has(QString("Database: No missing columns found for ") + table)) << table;
    EXPECT_TRUE(console.has("Database: Schema migration completed successfully"));
}

TEST_F(StoreTest, LegacyIntervalColumnsAreRenamedKeepingTheirValues) {
    // An older file: the full intervals table, but with the old names of three columns.
    run_sql(path(),
            "CREATE TABLE intervals (id INTEGER PRIMARY KEY AUTOINCREMENT, task_id INTEGER NOT NULL, "
            "user_id INTEGER NOT NULL, user_email TEXT, user_full_name TEXT, user_timezone TEXT, project_id INTEGER, "
            "project_name TEXT, task_name TEXT, start_time TIMESTAMP NOT NULL, end_time TIMESTAMP, "
            "duration_seconds INTEGER, activity_data TEXT, screenshots TEXT, screenshot_data BLOB, snapshot_data BLOB, "
            "desktop_token TEXT, day TEXT, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
            "updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, synced BOOLEAN DEFAULT 0, remote_id TEXT);"
            "INSERT INTO intervals (task_id, user_id, start_time, end_time, duration_seconds) "
            "VALUES (4, 7, '2025-01-01T09:00:00+00:00', '2025-01-01T09:01:00+00:00', 60);");
    auto store = open();
    const QStringList columns = names(store->get_table_schema("intervals"));
    for (const char* gone : {"start_time", "end_time", "duration_seconds"}) EXPECT_FALSE(columns.contains(gone));
    EXPECT_EQ(columns.count("start_at"), 1);
    const QVariantMap row = store->get_unsynced_intervals().value(0).toMap();
    EXPECT_EQ(row.value("start_at").toString(), "2025-01-01T09:00:00+00:00");
    EXPECT_EQ(row.value("end_at").toString(), "2025-01-01T09:01:00+00:00");
    EXPECT_EQ(row.value("duration").toInt(), 60);
    EXPECT_TRUE(console.has("Database: Renaming start_time to start_at..."));
    EXPECT_TRUE(console.has("Database: Renamed duration_seconds to duration"));
    EXPECT_TRUE(console.has("Database: Schema migration completed successfully"));
}

TEST_F(StoreTest, ColumnWithNonConstantDefaultCannotBeAdded) {
    run_sql(path(),
            "CREATE TABLE projects (id INTEGER PRIMARY KEY AUTOINCREMENT, external_id TEXT UNIQUE, "
            "name TEXT NOT NULL, description TEXT, is_active BOOLEAN DEFAULT 1);"
            "INSERT INTO projects (name) VALUES ('Kept');");
    // SQLite refuses such a column on a table that has rows.
    auto store = open();  // start-up completes
    EXPECT_TRUE(console.has("Database: Adding 2 missing columns to projects: {'created_at', 'updated_at'}"));
    EXPECT_TRUE(console.has(
        "Database: Failed to add column created_at to projects: Cannot add a column with non-constant default"));
    EXPECT_TRUE(console.has("Database: Failed to add missing columns to projects"));
    EXPECT_TRUE(console.has("Database: Schema migration completed with errors"));
    EXPECT_TRUE(console.has("Database: Initialized at " + path()));
    EXPECT_FALSE(store->migrate_database());
}

TEST_F(StoreTest, MissingTableIsCreatedWithItsForeignKeys) {
    auto store = open();
    Cursor(*store->connection()).execute("DROP TABLE intervals");
    console.clear();
    EXPECT_TRUE(store->migrate_database());
    EXPECT_TRUE(console.has("Database: Table intervals doesn't exist, creating it..."));
    EXPECT_TRUE(console.has("Database: Created table intervals"));
    const QVariantList keys = Cursor(*store->connection()).query("PRAGMA foreign_key_list(intervals)");
    QStringList targets;
    for (const QVariant& k : keys)
        targets << k.toMap().value("from").toString() + "->" + k.toMap().value("table").toString();
    targets.sort();
    EXPECT_EQ(targets, QStringList({"task_id->tasks", "user_id->users"}));
    EXPECT_EQ(names(store->get_table_schema("intervals")), names(DatabaseManager::get_expected_schema()[3].second));
}

TEST_F(StoreTest, MetadataKeys) {
    auto store = open();
    EXPECT_TRUE(store->should_check_permissions("3.3"));
    store->set_metadata("permissions_version", "3.3");
    EXPECT_FALSE(store->should_check_permissions("3.3"));
    EXPECT_TRUE(store->should_check_permissions("3.4"));

    store->set_metadata("app_version", "3.2");
    store->set_metadata("app_version", "3.3");  // replaces
    EXPECT_EQ(store->get_metadata("app_version").toString(), "3.3");

    store->set_metadata("cleanup_version", "3.2");
    EXPECT_EQ(store->get_metadata("cleanup_version").toString(), "3.2");
    store->set_metadata("cleanup_version", QVariant());
    EXPECT_EQ(store->get_metadata("cleanup_version"), QVariant());
    EXPECT_NO_THROW(store->set_metadata("never_set", QVariant()));
    EXPECT_EQ(store->get_metadata("never_set", "fallback").toString(), "fallback");

    Cursor cursor(*store->connection());
    EXPECT_EQ(cursor.scalar("SELECT COUNT(*) FROM metadata").toInt(), 2);
    EXPECT_TRUE(cursor.scalar("SELECT updated_at FROM metadata WHERE key='app_version'").toString().contains(' '));
}

TEST_F(StoreTest, DemoDataIsRemovedAndServerDataKept) {
    auto store = open();
    store->sync_tasks_from_api({QVariantMap{{"id", 10}, {"name", "Server task"}, {"project_id", 1}}});
    Cursor cursor(*store->connection());
    cursor.execute("INSERT INTO projects (name) VALUES ('Local project')");
    cursor.execute("INSERT INTO tasks (name, project_id) VALUES ('Local task', last_insert_rowid())");
    const qint64 local_task = cursor.last_insert_id();
    cursor.execute("INSERT INTO users (username, email, password_hash) VALUES ('demo', ?, '!')",
                   {QString(DEMO_ACCOUNT_EMAIL)});
    cursor.execute("INSERT INTO users (username, email, password_hash) VALUES ('ana', 'ana@example.com', '!')");
    cursor.commit();
    store->save_interval(zmtest::interval_record(local_task));
    const qint64 server_task = store->get_task_by_external_id(10).toMap().value("id").toLongLong();
    store->save_interval(zmtest::interval_record(server_task));

    store->clear_demo_data();
    EXPECT_TRUE(console.has("Database: Cleared demo data"));
    const QVariantList tasks = store->get_tasks();
    ASSERT_EQ(tasks.size(), 1);
    EXPECT_EQ(tasks[0].toMap().value("name").toString(), "Server task");
    EXPECT_EQ(cursor.scalar("SELECT COUNT(*) FROM projects").toInt(), 1);
    EXPECT_EQ(cursor.scalar("SELECT COUNT(*) FROM intervals").toInt(), 1);
    EXPECT_EQ(cursor.scalar("SELECT email FROM users").toString(), "ana@example.com");
}

// Values go in and come back with their types; a statement that changes data opens a transaction
// and nothing else does; SQLite's failures keep its code and message.
TEST_F(StoreTest, CursorKeepsValuesTheTransactionRuleAndSqliteErrors) {
    auto store = open();
    Cursor cursor(*store->connection());
    cursor.execute("CREATE TABLE sample (n, x, t, b, z)");
    EXPECT_FALSE(cursor.in_transaction());
    const QByteArray blob("\0\xff", 2);
    EXPECT_EQ(cursor.execute("\n  insert INTO sample VALUES (?, ?, ?, ?, ?)",
                             {qint64(1) << 40, 2.5, QString::fromUtf8("caf\u00e9 \u23f1"), blob, QVariant()}),
              1);
    EXPECT_TRUE(cursor.in_transaction());
    cursor.commit();
    const QVariantMap row = cursor.query_one("SELECT * FROM sample").toMap();
    EXPECT_EQ(row.value("n"), QVariant(qint64(1) << 40));
    EXPECT_EQ(row.value("x"), QVariant(2.5));
    EXPECT_EQ(row.value("t").toString(), QString::fromUtf8("caf\u00e9 \u23f1"));
    EXPECT_EQ(row.value("b").toByteArray(), blob);
    EXPECT_TRUE(row.contains("z") && row.value("z").isNull());
    EXPECT_EQ(cursor.scalar("SELECT COUNT(*) FROM sample WHERE t = ?", {QString::fromUtf8("caf\u00e9 \u23f1")}), 1);
    EXPECT_FALSE(cursor.scalar("SELECT n FROM sample WHERE 0").isValid());

    const struct {
        const char* sql;
        bool modifying;
    } cases[] = {{"INSERT INTO t VALUES (1)", true},
                 {"  update t SET a = 1", true},
                 {"Delete\nFROM t", true},
                 {"REPLACE INTO t VALUES (1)", true},
                 {"SELECT 1", false},
                 {"INSERTED", false},
                 {"PRAGMA user_version", false},
                 {"", false}};
    for (const auto& c : cases) EXPECT_EQ(is_data_modifying(c.sql), c.modifying) << c.sql;

    try {
        cursor.query("SELECT * FROM missing");
        ADD_FAILURE() << "a query on a missing table went through";
    } catch (const OperationalError& e) {
        EXPECT_EQ(e.code(), 1);
        EXPECT_EQ(e.message(), "no such table: missing");
    }
    try {
        cursor.execute("CREATE TABLE unique_sample (k UNIQUE)");
        cursor.execute("INSERT INTO unique_sample VALUES (1)");
        cursor.execute("INSERT INTO unique_sample VALUES (1)");
        ADD_FAILURE() << "a second equal key was taken";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.type_name(), "IntegrityError");
        EXPECT_TRUE(e.message().startsWith("UNIQUE constraint failed")) << e.message().toStdString();
    }
    cursor.rollback();
    EXPECT_FALSE(cursor.in_transaction());
}
