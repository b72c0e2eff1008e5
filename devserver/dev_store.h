// The substitute service's data: users with salted password hashes, tokens (kept as hashes),
// projects and tasks, time logs with their pictures, idle notices. One SQLite file.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <optional>

namespace SQLite {
class Database;
}

namespace devserver {

struct TimeLog {
    qint64 task_id = 0;
    QString start, end;
    double start_epoch = 0, end_epoch = 0;
    QVariantMap fields;               // every text part as received
    QByteArray screenshot, snapshot;  // null: none; may point into the request body (not owned)
    QString screenshot_name, snapshot_name;
};

class DevStore {
public:
    explicit DevStore(const QString& path);
    ~DevStore();

    // Adds a user with the profile keys given (others take the demo defaults); returns the id.
    qint64 add_user(const QString& email, const QString& password, const QVariantMap& profile = {});
    // The demo account with two projects and their tasks, unless the e-mail exists already.
    void seed_demo(const QString& email, const QString& password, double interval_minutes = 1);
    std::optional<qint64> user_by_email(const QString& email);
    bool check_password(qint64 user_id, const QString& password);
    bool user_active(qint64 user_id);
    QJsonObject profile(qint64 user_id);

    // Spends the time of a password check without a user (an unknown e-mail).
    void spend_password_check(const QString& password);
    QString user_email(qint64 user_id);

    struct Tokens {
        QString access, refresh, session;  // the session ties the pair and the access tokens refreshed from it
    };
    // Also drops tokens that expired more than an hour ago.
    Tokens issue_tokens(qint64 user_id, int access_ttl_s, int refresh_ttl_s);
    enum class TokenState { Valid, Expired, Unknown };
    // Unknown also for a deactivated user's tokens.
    TokenState check_access(const QString& token, qint64* user_id, QString* session = nullptr);
    // For a valid refresh token, a new pair of the same session: the refresh token is used up and
    // the session's earlier access tokens stop working. The new refresh token keeps the old one's
    // expiry.
    std::optional<Tokens> refresh(const QString& refresh_token, int access_ttl_s);
    // Sets the password and ends every session of the user but keep_session.
    void set_password(qint64 user_id, const QString& password, const QString& keep_session = QString());
    void set_user_active(qint64 user_id, bool active);
    qint64 token_count();

    // Sessions of the page at "/" (its cookie).
    QString open_page_session(qint64 user_id, int ttl_s);
    std::optional<qint64> page_session_user(const QString& token);
    void close_page_session(const QString& token);

    qint64 add_project(const QString& name);
    qint64 add_task(qint64 user_id, std::optional<qint64> project_id, const QString& name,
                    const QString& priority = "High", const QString& status = "In Progress");
    void set_task_active(qint64 task_id, bool active);
    void delete_task(qint64 task_id);
    enum class TaskState { Active, Inactive, Missing };
    TaskState task_state(qint64 user_id, qint64 task_id);
    // The user's active tasks, total_spent_time summed over time logs started in the window.
    QJsonArray tasks_with_time(qint64 user_id, double window_start, double window_end);

    struct Added {
        qint64 id = 0;
        bool has_screenshot = false;
        bool repeat = false;  // the same user, task, start and end was stored before: that one is answered
    };
    Added add_timelog(qint64 user_id, const TimeLog& log);
    // Null when missing, without a picture, or (owner given) another user's.
    QByteArray picture(qint64 timelog_id, bool snapshot, std::optional<qint64> owner = std::nullopt);
    qint64 add_idle_notice(qint64 user_id, const QJsonObject& body);

    // Newest first, without picture bytes (has_screenshot instead), for the page: one user's
    // (or everyone's), limit rows (-1: all) from offset.
    QList<QVariantMap> timelogs(std::optional<qint64> user = std::nullopt, int limit = -1, int offset = 0);
    QList<QVariantMap> idle_notices(std::optional<qint64> user = std::nullopt, int limit = -1, int offset = 0);
    // One user's time logs that overlap [from, to) (epoch seconds), in order of their start, for
    // the day view: id, task_id, task_name, start, end, start_epoch, end_epoch, activity (the
    // systemActivity field as sent), has_screenshot.
    QList<QVariantMap> timelogs_between(qint64 user, double from, double to);

    struct Counts {
        qint64 timelogs = 0, repeats = 0, idle_notices = 0;
    };
    Counts counts(std::optional<qint64> user = std::nullopt);

private:
    void _purge_expired();  // with _mutex held

    std::mutex _mutex;
    std::unique_ptr<SQLite::Database> _db;
};

// Parses an ISO 8601 date-time with an offset (fractions of any length) into epoch seconds.
std::optional<double> parse_iso_epoch(const QString& text);

}  // namespace devserver
