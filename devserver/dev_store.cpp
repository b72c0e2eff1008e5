#include "dev_store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonDocument>
#include <QRegularExpression>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace devserver {
namespace {

const int PBKDF2_ITERATIONS = 100000;

QByteArray random_bytes(int n) {
    QByteArray out(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n) != 1) throw std::runtime_error("no random bytes");
    return out;
}

QByteArray pbkdf2(const QString& password, const QByteArray& salt, int iterations) {
    QByteArray out(32, '\0');
    const QByteArray pw = password.toUtf8();
    if (PKCS5_PBKDF2_HMAC(pw.constData(), pw.size(), reinterpret_cast<const unsigned char*>(salt.constData()),
                          salt.size(), iterations, EVP_sha256(), out.size(),
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw std::runtime_error("key derivation failed");
    return out;
}

QString hash_password(const QString& password) {
    const QByteArray salt = random_bytes(16);
    return QString("pbkdf2_sha256$%1$%2$%3")
        .arg(PBKDF2_ITERATIONS)
        .arg(QString::fromLatin1(salt.toBase64()),
             QString::fromLatin1(pbkdf2(password, salt, PBKDF2_ITERATIONS).toBase64()));
}

bool verify_password(const QString& password, const QString& stored) {
    const QStringList parts = stored.split('$');
    if (parts.size() != 4 || parts[0] != "pbkdf2_sha256") return false;
    const QByteArray expected = QByteArray::fromBase64(parts[3].toLatin1());
    const QByteArray actual = pbkdf2(password, QByteArray::fromBase64(parts[2].toLatin1()), parts[1].toInt());
    return expected.size() == actual.size() &&
           CRYPTO_memcmp(expected.constData(), actual.constData(), actual.size()) == 0;
}

QString token_hash(const QString& token) {
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

double now_epoch() { return QDateTime::currentMSecsSinceEpoch() / 1000.0; }

QVariant column(SQLite::Statement& q, int i) {
    const SQLite::Column c = q.getColumn(i);
    if (c.isNull()) return QVariant();
    if (c.isInteger()) return QVariant(static_cast<qint64>(c.getInt64()));
    if (c.isFloat()) return QVariant(c.getDouble());
    if (c.isBlob()) return QVariant(QByteArray(static_cast<const char*>(c.getBlob()), c.getBytes()));
    return QVariant(QString::fromUtf8(c.getText(), c.getBytes()));
}

QVariantMap row(SQLite::Statement& q) {
    QVariantMap m;
    for (int i = 0; i < q.getColumnCount(); ++i) m.insert(QString::fromUtf8(q.getColumnName(i)), column(q, i));
    return m;
}

void bind(SQLite::Statement& q, int i, const QVariant& v) {
    if (!v.isValid() || v.isNull()) q.bind(i);
    else if (v.type() == QVariant::ByteArray) q.bind(i, v.toByteArray().constData(), v.toByteArray().size());
    else if (v.type() == QVariant::Double) q.bind(i, v.toDouble());
    else if (v.type() == QVariant::Int || v.type() == QVariant::LongLong || v.type() == QVariant::Bool)
        q.bind(i, static_cast<int64_t>(v.toLongLong()));
    else q.bind(i, v.toString().toStdString());
}

}  // namespace

std::optional<double> parse_iso_epoch(const QString& text) {
    static const QRegularExpression pattern(
        R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)$)");
    const auto m = pattern.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    int offset = 0;
    if (m.captured(8) != "Z") {
        const QString o = m.captured(8);
        const int hours = o.mid(1, 2).toInt(), minutes = o.mid(4, 2).toInt();
        if (hours > 23 || minutes > 59) return std::nullopt;
        offset = (hours * 3600 + minutes * 60) * (o[0] == '-' ? -1 : 1);
    }
    const QDateTime utc(date, time, Qt::UTC);
    const double fraction = m.captured(7).isEmpty() ? 0 : ("0." + m.captured(7)).toDouble();
    return utc.toSecsSinceEpoch() - offset + fraction;
}

namespace {
// The data file and its -wal and -shm companions are the owner's only (SQLite gives the
// companions the mode of the data file).
std::string owner_only(const QString& path) {
    const std::string file = path.toStdString();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot open the data file " + file);
    ::fchmod(fd, 0600);
    ::close(fd);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) ::chmod((file + suffix).c_str(), 0600);
    return file;
}
}  // namespace

DevStore::DevStore(const QString& path)
    : _db(std::make_unique<SQLite::Database>(owner_only(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000)) {
    _db->exec(R"(PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT UNIQUE NOT NULL,
  password_hash TEXT NOT NULL, full_name TEXT, name TEXT, avatar TEXT, change_password INTEGER DEFAULT 0,
  timezone TEXT, screenshots_interval INTEGER DEFAULT 1, screenshots_active INTEGER DEFAULT 1,
  idle_detection INTEGER DEFAULT 1, idle_detection_duration INTEGER DEFAULT 2, idle_force_stop_timeout INTEGER DEFAULT 1,
  idle_limit INTEGER DEFAULT 3, slack_id TEXT, active INTEGER DEFAULT 1);
CREATE TABLE IF NOT EXISTS tokens (hash TEXT PRIMARY KEY, kind TEXT NOT NULL, user_id INTEGER NOT NULL,
  expires_at REAL NOT NULL, session TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS projects (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, project_id INTEGER,
  task_name TEXT NOT NULL, description TEXT DEFAULT '', priority TEXT, status TEXT, active INTEGER DEFAULT 1);
CREATE TABLE IF NOT EXISTS timelogs (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL,
  task_id INTEGER NOT NULL, start TEXT NOT NULL, end TEXT NOT NULL, start_epoch REAL NOT NULL, duration INTEGER NOT NULL,
  fields TEXT NOT NULL, screenshot BLOB, screenshot_name TEXT, snapshot BLOB, snapshot_name TEXT,
  received_at TEXT DEFAULT CURRENT_TIMESTAMP, repeats INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS timelogs_interval ON timelogs (user_id, task_id, start, end);
CREATE TABLE IF NOT EXISTS idle_notices (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL,
  body TEXT NOT NULL, received_at TEXT DEFAULT CURRENT_TIMESTAMP);)");
    // Data files written before repeats were counted.
    SQLite::Statement columns(*_db, "SELECT 1 FROM pragma_table_info('timelogs') WHERE name = 'repeats'");
    if (!columns.executeStep()) _db->exec("ALTER TABLE timelogs ADD COLUMN repeats INTEGER NOT NULL DEFAULT 0");
    SQLite::Statement sessions(*_db, "SELECT 1 FROM pragma_table_info('tokens') WHERE name = 'session'");
    if (!sessions.executeStep()) _db->exec("ALTER TABLE tokens ADD COLUMN session TEXT NOT NULL DEFAULT ''");
    _db->exec("CREATE INDEX IF NOT EXISTS timelogs_user ON timelogs (user_id, id)");
    owner_only(path);
}

DevStore::~DevStore() = default;

namespace {
// Whole minutes go out as an integer, a fraction of a minute as a number with its fraction.
QJsonValue interval_value(const QVariant& stored) {
    const double minutes = stored.toDouble();
    return minutes == std::floor(minutes) ? QJsonValue(static_cast<qint64>(minutes)) : QJsonValue(minutes);
}
}  // namespace

qint64 DevStore::add_user(const QString& email, const QString& password, const QVariantMap& profile) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db,
                        "INSERT INTO users (email, password_hash, full_name, name, timezone, slack_id) "
                        "VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, email.toStdString());
    q.bind(2, hash_password(password).toStdString());
    bind(q, 3, profile.value("full_name", "Dana Demo"));
    bind(q, 4, profile.value("name", "Dana"));
    bind(q, 5, profile.value("timezone", "Europe/Berlin"));
    bind(q, 6, profile.value("slack_id", "U0DEMO01"));
    q.exec();
    const qint64 id = _db->getLastInsertRowid();
    for (const char* key : {"avatar", "change_password", "screenshots_interval", "screenshots_active", "idle_detection",
                            "idle_detection_duration", "idle_force_stop_timeout", "idle_limit", "active"}) {
        if (!profile.contains(key)) continue;
        SQLite::Statement u(*_db, std::string("UPDATE users SET ") + key + " = ? WHERE id = ?");
        bind(u, 1, profile.value(key));
        u.bind(2, static_cast<int64_t>(id));
        u.exec();
    }
    return id;
}

void DevStore::seed_demo(const QString& email, const QString& password, double interval_minutes) {
    if (const auto existing = user_by_email(email)) {
        std::lock_guard<std::mutex> lock(_mutex);
        SQLite::Statement u(*_db, "UPDATE users SET screenshots_interval = ? WHERE id = ?");
        u.bind(1, interval_minutes);
        u.bind(2, static_cast<int64_t>(*existing));
        u.exec();
        return;
    }
    const qint64 user = add_user(email, password, {{"screenshots_interval", interval_minutes}});
    const qint64 web = add_project("Website Redesign");
    const qint64 app = add_project("Mobile App");
    add_task(user, web, "Landing page layout", "High", "In Progress");
    add_task(user, web, "Accessibility review", "Normal", "Open");
    add_task(user, app, "Offline sync screen", "Urgent", "In Progress");
    add_task(user, std::nullopt, "Team meeting", QString(), QString());
}

std::optional<qint64> DevStore::user_by_email(const QString& email) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db, "SELECT id FROM users WHERE lower(email) = lower(?)");
    q.bind(1, email.toStdString());
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getInt64();
}

void DevStore::spend_password_check(const QString& password) {
    // The same key derivation as a real check, against a hash made once, so that an unknown
    // e-mail costs what a wrong password costs.
    static const QString decoy = hash_password(QString::fromLatin1(random_bytes(16).toHex()));
    verify_password(password, decoy);
}

QString DevStore::user_email(qint64 user_id) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db, "SELECT email FROM users WHERE id = ?");
    q.bind(1, static_cast<int64_t>(user_id));
    return q.executeStep() ? QString::fromStdString(q.getColumn(0).getString()) : QString();
}

bool DevStore::check_password(qint64 user_id, const QString& password) {
    QString stored;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        SQLite::Statement q(*_db, "SELECT password_hash FROM users WHERE id = ?");
        q.bind(1, static_cast<int64_t>(user_id));
        if (!q.executeStep()) return false;
        stored = QString::fromStdString(q.getColumn(0).getString());
    }
    return verify_password(password, stored);
}

bool DevStore::user_active(qint64 user_id) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db, "SELECT active FROM users WHERE id = ?");
    q.bind(1, static_cast<int64_t>(user_id));
    return q.executeStep() && q.getColumn(0).getInt() == 1;
}

QJsonObject DevStore::profile(qint64 user_id) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db, "SELECT * FROM users WHERE id = ?");
    q.bind(1, static_cast<int64_t>(user_id));
    if (!q.executeStep()) return {};
    const QVariantMap u = row(q);
    return QJsonObject{{"id", u.value("id").toLongLong()},
                       {"email", u.value("email").toString()},
                       {"full_name", u.value("full_name").toString()},
                       {"name", u.value("name").toString()},
                       {"avatar", QJsonValue::fromVariant(u.value("avatar"))},
                       {"change_password", u.value("change_password").toInt() == 1},
                       {"timezone", u.value("timezone").toString()},
                       {"screenshots_interval", interval_value(u.value("screenshots_interval"))},
                       {"screenshots_active", u.value("screenshots_active").toInt() == 1},
                       {"idle_detection", u.value("idle_detection").toInt() == 1},
                       {"idle_detection_duration", u.value("idle_detection_duration").toInt()},
                       {"idle_force_stop_timeout", u.value("idle_force_stop_timeout").toInt()},
                       {"idle_limit", u.value("idle_limit").toInt()},
                       {"slack_id", QJsonValue::fromVariant(u.value("slack_id"))}};
}

namespace {
// Tokens that expired an hour ago are dropped; until then they are answered "Token expired".
const double PURGE_AFTER_S = 3600;

void insert_token(SQLite::Database& db, const QString& token, const char* kind, qint64 user_id, double ttl,
                  const QString& session) {
    SQLite::Statement q(db, "INSERT INTO tokens (hash, kind, user_id, expires_at, session) VALUES (?, ?, ?, ?, ?)");
    q.bind(1, token_hash(token).toStdString());
    q.bind(2, kind);
    q.bind(3, static_cast<int64_t>(user_id));
    q.bind(4, now_epoch() + ttl);
    q.bind(5, session.toStdString());
    q.exec();
}

QString new_token() { return QString::fromLatin1(random_bytes(32).toHex()); }
}  // namespace

void DevStore::_purge_expired() {
    SQLite::Statement q(*_db, "DELETE FROM tokens WHERE expires_at < ?");
    q.bind(1, now_epoch() - PURGE_AFTER_S);
    q.exec();
}

DevStore::Tokens DevStore::issue_tokens(qint64 user_id, int access_ttl_s, int refresh_ttl_s) {
    Tokens t{new_token(), new_token(), new_token()};
    std::lock_guard<std::mutex> lock(_mutex);
    _purge_expired();
    SQLite::Transaction tx(*_db);
    insert_token(*_db, t.access, "access", user_id, access_ttl_s, t.session);
    insert_token(*_db, t.refresh, "refresh", user_id, refresh_ttl_s, t.session);
    tx.commit();
    return t;
}

DevStore::TokenState DevStore::check_access(const QString& token, qint64* user_id, QString* session) {
    std::lock_guard<std::mutex> lock(_mutex);
    // A deactivated user's tokens stop at once.
    SQLite::Statement q(*_db,
                        "SELECT t.user_id, t.expires_at, t.session FROM tokens t JOIN users u ON u.id = t.user_id "
                        "WHERE t.hash = ? AND t.kind = 'access' AND u.active = 1");
    q.bind(1, token_hash(token).toStdString());
    if (!q.executeStep()) return TokenState::Unknown;
    *user_id = q.getColumn(0).getInt64();
    if (session) *session = QString::fromStdString(q.getColumn(2).getString());
    return q.getColumn(1).getDouble() < now_epoch() ? TokenState::Expired : TokenState::Valid;
}

std::optional<DevStore::Tokens> DevStore::refresh(const QString& refresh_token, int access_ttl_s) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db,
                        "SELECT t.user_id, t.expires_at, t.session FROM tokens t JOIN users u ON u.id = t.user_id "
                        "WHERE t.hash = ? AND t.kind = 'refresh' AND u.active = 1");
    q.bind(1, token_hash(refresh_token).toStdString());
    const double now = now_epoch();
    if (!q.executeStep() || q.getColumn(1).getDouble() < now) return std::nullopt;
    const qint64 user_id = q.getColumn(0).getInt64();
    const double expires_at = q.getColumn(1).getDouble();
    Tokens t{new_token(), new_token(), QString::fromStdString(q.getColumn(2).getString())};
    q.reset();
    _purge_expired();
    SQLite::Transaction tx(*_db);
    SQLite::Statement spent(*_db, "DELETE FROM tokens WHERE hash = ? OR (session = ? AND kind = 'access')");
    spent.bind(1, token_hash(refresh_token).toStdString());
    spent.bind(2, t.session.toStdString());
    spent.exec();
    insert_token(*_db, t.access, "access", user_id, access_ttl_s, t.session);
    insert_token(*_db, t.refresh, "refresh", user_id, std::max(1, static_cast<int>(expires_at - now)), t.session);
    tx.commit();
    return t;
}

void DevStore::set_password(qint64 user_id, const QString& password, const QString& keep_session) {
    const QString hash = hash_password(password);
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Transaction tx(*_db);
    SQLite::Statement q(*_db, "UPDATE users SET password_hash = ?, change_password = 0 WHERE id = ?");
    q.bind(1, hash.toStdString());
    q.bind(2, static_cast<int64_t>(user_id));
    q.exec();
    // Every other session (app or page) ends with the old password.
    SQLite::Statement r(*_db, "DELETE FROM tokens WHERE user_id = ? AND session <> ?");
    r.bind(1, static_cast<int64_t>(user_id));
    r.bind(2, keep_session.toStdString());
    r.exec();
    tx.commit();
}

void DevStore::set_user_active(qint64 user_id, bool active) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db, "UPDATE users SET active = ? WHERE id = ?");
    q.bind(1, active ? 1 : 0);
    q.bind(2, static_cast<int64_t>(user_id));
    q.exec();
}

QString DevStore::open_page_session(qint64 user_id, int ttl_s) {
    const QString token = new_token();
    std::lock_guard<std::mutex> lock(_mutex);
    _purge_expired();
    insert_token(*_db, token, "page", user_id, ttl_s, new_token());
    return token;
}

std::optional<qint64> DevStore::page_session_user(const QString& token) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db,
                        "SELECT t.user_id FROM tokens t JOIN users u ON u.id = t.user_id "
                        "WHERE t.hash = ? AND t.kind = 'page' AND t.expires_at >= ? AND u.active = 1");
    q.bind(1, token_hash(token).toStdString());
    q.bind(2, now_epoch());
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getInt64();
}

void DevStore::close_page_session(const QString& token) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db, "DELETE FROM tokens WHERE hash = ? AND kind = 'page'");
    q.bind(1, token_hash(token).toStdString());
    q.exec();
}

qint64 DevStore::token_count() {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db, "SELECT COUNT(*) FROM tokens");
    q.executeStep();
    return q.getColumn(0).getInt64();
}

qint64 DevStore::add_project(const QString& name) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db, "INSERT INTO projects (name) VALUES (?)");
    q.bind(1, name.toStdString());
    q.exec();
    return _db->getLastInsertRowid();
}

qint64 DevStore::add_task(qint64 user_id, std::optional<qint64> project_id, const QString& name,
                          const QString& priority, const QString& status) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db,
                        "INSERT INTO tasks (user_id, project_id, task_name, description, priority, status) "
                        "VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, static_cast<int64_t>(user_id));
    bind(q, 2, project_id ? QVariant(*project_id) : QVariant());
    q.bind(3, name.toStdString());
    q.bind(4, ("Work on " + name.toLower()).toStdString());
    bind(q, 5, priority.isEmpty() ? QVariant() : QVariant(priority));
    bind(q, 6, status.isEmpty() ? QVariant() : QVariant(status));
    q.exec();
    return _db->getLastInsertRowid();
}

void DevStore::set_task_active(qint64 task_id, bool active) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db, "UPDATE tasks SET active = ? WHERE id = ?");
    q.bind(1, active ? 1 : 0);
    q.bind(2, static_cast<int64_t>(task_id));
    q.exec();
}

void DevStore::delete_task(qint64 task_id) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db, "DELETE FROM tasks WHERE id = ?");
    q.bind(1, static_cast<int64_t>(task_id));
    q.exec();
}

DevStore::TaskState DevStore::task_state(qint64 user_id, qint64 task_id) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db, "SELECT active FROM tasks WHERE id = ? AND user_id = ?");
    q.bind(1, static_cast<int64_t>(task_id));
    q.bind(2, static_cast<int64_t>(user_id));
    if (!q.executeStep()) return TaskState::Missing;
    return q.getColumn(0).getInt() == 1 ? TaskState::Active : TaskState::Inactive;
}

QJsonArray DevStore::tasks_with_time(qint64 user_id, double window_start, double window_end) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db, R"(SELECT t.id, t.task_name, t.description, t.project_id, p.name AS project_name,
        t.priority, t.status,
        (SELECT COALESCE(SUM(l.duration), 0) FROM timelogs l WHERE l.task_id = t.id AND l.user_id = t.user_id
           AND l.start_epoch >= ? AND l.start_epoch <= ?) AS spent
        FROM tasks t LEFT JOIN projects p ON p.id = t.project_id
        WHERE t.user_id = ? AND t.active = 1 ORDER BY t.id)");
    q.bind(1, window_start);
    q.bind(2, window_end);
    q.bind(3, static_cast<int64_t>(user_id));
    QJsonArray out;
    const auto named = [](const SQLite::Column& c) {
        return c.isNull() ? QJsonValue() : QJsonValue(QJsonObject{{"name", QString::fromStdString(c.getString())}});
    };
    while (q.executeStep()) {
        const SQLite::Column project = q.getColumn(3);
        out.append(QJsonObject{
            {"id", static_cast<qint64>(q.getColumn(0).getInt64())},
            {"task_name", QString::fromStdString(q.getColumn(1).getString())},
            {"description", QString::fromStdString(q.getColumn(2).getString())},
            {"project_id", project.isNull() ? QJsonValue() : QJsonValue(static_cast<qint64>(project.getInt64()))},
            {"project", named(q.getColumn(4))},
            {"priority", named(q.getColumn(5))},
            {"status", named(q.getColumn(6))},
            {"total_spent_time", static_cast<qint64>(q.getColumn(7).getInt64())},
        });
    }
    return out;
}

DevStore::Added DevStore::add_timelog(qint64 user_id, const TimeLog& log) {
    QJsonObject fields;
    for (auto it = log.fields.constBegin(); it != log.fields.constEnd(); ++it) fields[it.key()] = it.value().toString();
    std::lock_guard<std::mutex> lock(_mutex);
    // One time log per interval: a repeated upload is answered with the first one and counted.
    SQLite::Statement same(*_db,
                           "SELECT id, screenshot IS NOT NULL FROM timelogs "
                           "WHERE user_id = ? AND task_id = ? AND start = ? AND end = ? ORDER BY id LIMIT 1");
    same.bind(1, static_cast<int64_t>(user_id));
    same.bind(2, static_cast<int64_t>(log.task_id));
    same.bind(3, log.start.toStdString());
    same.bind(4, log.end.toStdString());
    if (same.executeStep()) {
        const Added first{same.getColumn(0).getInt64(), same.getColumn(1).getInt() == 1, true};
        SQLite::Statement count(*_db, "UPDATE timelogs SET repeats = repeats + 1 WHERE id = ?");
        count.bind(1, static_cast<int64_t>(first.id));
        count.exec();
        return first;
    }
    SQLite::Statement q(
        *_db,
        "INSERT INTO timelogs (user_id, task_id, start, end, start_epoch, duration, fields, "
        "screenshot, screenshot_name, snapshot, snapshot_name) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, static_cast<int64_t>(user_id));
    q.bind(2, static_cast<int64_t>(log.task_id));
    q.bind(3, log.start.toStdString());
    q.bind(4, log.end.toStdString());
    q.bind(5, log.start_epoch);
    q.bind(6, static_cast<int64_t>(qRound64(log.end_epoch - log.start_epoch)));
    q.bind(7, QJsonDocument(fields).toJson(QJsonDocument::Compact).toStdString());
    // The picture bytes are bound where they lie (the request body): no copy of an upload is made here.
    if (log.screenshot.isNull()) q.bind(8);
    else q.bindNoCopy(8, static_cast<const void*>(log.screenshot.constData()), log.screenshot.size());
    bind(q, 9, log.screenshot_name.isNull() ? QVariant() : QVariant(log.screenshot_name));
    if (log.snapshot.isNull()) q.bind(10);
    else q.bindNoCopy(10, static_cast<const void*>(log.snapshot.constData()), log.snapshot.size());
    bind(q, 11, log.snapshot_name.isNull() ? QVariant() : QVariant(log.snapshot_name));
    q.exec();
    return Added{_db->getLastInsertRowid(), !log.screenshot.isNull(), false};
}

DevStore::Counts DevStore::counts(std::optional<qint64> user) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db,
                        "SELECT COUNT(*), COALESCE(SUM(repeats), 0) FROM timelogs WHERE (?1 IS NULL OR user_id = ?1)");
    bind(q, 1, user ? QVariant(*user) : QVariant());
    q.executeStep();
    Counts c{q.getColumn(0).getInt64(), q.getColumn(1).getInt64(), 0};
    SQLite::Statement n(*_db, "SELECT COUNT(*) FROM idle_notices WHERE (?1 IS NULL OR user_id = ?1)");
    bind(n, 1, user ? QVariant(*user) : QVariant());
    n.executeStep();
    c.idle_notices = n.getColumn(0).getInt64();
    return c;
}

QByteArray DevStore::picture(qint64 timelog_id, bool snapshot, std::optional<qint64> owner) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db, std::string(snapshot ? "SELECT snapshot" : "SELECT screenshot") +
                                  " FROM timelogs WHERE id = ? AND (? IS NULL OR user_id = ?)");
    q.bind(1, static_cast<int64_t>(timelog_id));
    bind(q, 2, owner ? QVariant(*owner) : QVariant());
    bind(q, 3, owner ? QVariant(*owner) : QVariant());
    if (!q.executeStep() || q.getColumn(0).isNull()) return QByteArray();
    const SQLite::Column c = q.getColumn(0);
    return QByteArray(static_cast<const char*>(c.getBlob()), c.getBytes());
}

qint64 DevStore::add_idle_notice(qint64 user_id, const QJsonObject& body) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db, "INSERT INTO idle_notices (user_id, body) VALUES (?, ?)");
    q.bind(1, static_cast<int64_t>(user_id));
    q.bind(2, QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString());
    q.exec();
    return _db->getLastInsertRowid();
}

QList<QVariantMap> DevStore::timelogs(std::optional<qint64> user, int limit, int offset) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db, R"(SELECT l.id, l.user_id, l.task_id, t.task_name, l.start, l.end, l.duration, l.fields,
        l.screenshot IS NOT NULL AS has_screenshot, LENGTH(l.screenshot) AS screenshot_bytes,
        l.snapshot IS NOT NULL AS has_snapshot, l.screenshot_name, l.received_at, l.repeats
        FROM timelogs l LEFT JOIN tasks t ON t.id = l.task_id WHERE (?1 IS NULL OR l.user_id = ?1)
        ORDER BY l.id DESC LIMIT ?2 OFFSET ?3)");
    bind(q, 1, user ? QVariant(*user) : QVariant());
    q.bind(2, limit);
    q.bind(3, offset);
    QList<QVariantMap> out;
    while (q.executeStep()) {
        QVariantMap m = row(q);
        m["fields"] = QJsonDocument::fromJson(m.value("fields").toString().toUtf8()).object().toVariantMap();
        out << m;
    }
    return out;
}

QList<QVariantMap> DevStore::idle_notices(std::optional<qint64> user, int limit, int offset) {
    std::lock_guard<std::mutex> lock(_mutex);
    SQLite::Statement q(*_db,
                        "SELECT id, user_id, body, received_at FROM idle_notices WHERE (?1 IS NULL OR user_id = ?1) "
                        "ORDER BY id DESC LIMIT ?2 OFFSET ?3");
    bind(q, 1, user ? QVariant(*user) : QVariant());
    q.bind(2, limit);
    q.bind(3, offset);
    QList<QVariantMap> out;
    while (q.executeStep()) {
        QVariantMap m = row(q);
        m["body"] = QJsonDocument::fromJson(m.value("body").toString().toUtf8()).object().toVariantMap();
        out << m;
    }
    return out;
}

}  // namespace devserver
