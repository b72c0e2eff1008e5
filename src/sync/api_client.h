// The one gateway to the company's REST service: sign-in and tokens, the task list, time-log
// uploads, idle notices, the version ping; the version gate, refresh-and-repeat on 401 and the
// failure texts that callers match on. Split by concern: api_client.cpp (core), api_auth.cpp,
// api_endpoints.cpp.
#pragma once

#include "sync/http_transport.h"
#include "utils/cert_handler.h"
#include "utils/file_permissions.h"
#include "utils/log_sink.h"
#include "utils/secure_storage.h"
#include "utils/version_checker.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace zm {

class DatabaseManager;

// A reply status that says the service cannot answer now (5xx, 408, 429): the request may be
// made again later unchanged.
bool is_transient_status(int status);
// The wait a reply asks for in its Retry-After header (seconds, or an HTTP date), not below 0;
// no value when the header is absent or unreadable.
std::optional<int> retry_after_seconds(const QString& header, const QDateTime& now_utc);

// The client's failure: the upload's service errors and the certificate guard.
class ApiError : public std::runtime_error {
public:
    explicit ApiError(const QString& message, bool should_logout = false, bool should_close_app = false)
        : std::runtime_error(message.toStdString()),
          message(message),
          should_logout(should_logout),
          should_close_app(should_close_app) {}
    QString message;
    bool should_logout;
    bool should_close_app;
    int status = 0;                    // the reply's HTTP status; 0 when no reply caused it
    std::optional<int> retry_after_s;  // the reply's Retry-After, when it gave one
    bool transient() const { return is_transient_status(status); }
};

// An upload made for one account while the client holds another account's token (or none):
// refused before anything is sent.
class AccountMismatch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the client asks of a person, and who ends the process: set by the controller. Unset (a
// client of its own in a test), nothing is shown, and a required update or a missing
// certificate bundle fails the call (ApiError with should_close_app).
struct ClientPrompts {
    UpdatePrompt update;                            // the update offers
    std::function<void()> end_for_update;           // after a required update: ends the process
    CertificateFailureHandler certificate_failure;  // no CA bundle can be provided
};

// An image sent with a time log: all its bytes and a file name.
struct Attachment {
    QByteArray data;
    QString file_name;
};

class APIClient : public QObject {
    Q_OBJECT
public:
    explicit APIClient(QObject* parent = nullptr);
    ~APIClient() override;

    // ---- seams: tests and the controller set these before use ----
    // The store the service-ordered reset works on; read and written under the client's lock.
    void set_db_manager(DatabaseManager* db);
    DatabaseManager* db_manager() const;
    void set_credential_store(std::shared_ptr<CredentialStore> store) { _credentials = std::move(store); }
    void set_ca_bundle_source(const CaBundleSource& source);
    void set_file_permissions(std::shared_ptr<FilePermissions> permissions) { _permissions = std::move(permissions); }
    // What carries a request and brings its reply back: perform() unless replaced (the fuzz
    // harness answers from its input). Set before the first call.
    using Transport = std::function<HttpResponse(const HttpRequest&)>;
    void set_transport(Transport transport) { _transport = std::move(transport); }
    void set_prompts(ClientPrompts prompts);

    QString base_url() const { return _base_url; }
    static QString cert_error_msg() { return zm::cert_error_msg(); }

    QVariantMap version_ping();

    // Sign-in, tokens, password, database reset.
    QVariantMap authenticate(const QString& email, const QString& password);
    bool is_authenticated();
    // The account whose token the client holds: account_key() of the "id" of the profile its
    // sign-in answered. No value while no token is held.
    QVariant signed_in_account() const;
    // One text per account id, whatever type carried it (7, 7.0 and "7" are the same account;
    // no value and empty text are none).
    static QString account_key(const QVariant& user_id);
    // Forgets both tokens, the account and the bearer default (at logout): later calls go out
    // unauthenticated.
    void clear_session();
    // Calls running on any thread right now (the controller waits for none before releasing it).
    int calls_in_flight() const { return _calls_in_flight.load(); }
    QVariantMap refresh_access_token();
    QVariantMap change_password(const QString& current_password, const QString& new_password, bool retry = true);

    // Tasks, time logs, idle notices. A time log is sent only under the token of the account
    // its payload's "user_id" names (when the payload has that key): AccountMismatch otherwise.
    QVariantMap get_tasks_with_time(const QVariant& user_id = QVariant(), bool retry = true);
    QVariantMap create_interval(const QVariantMap& payload, const std::optional<Attachment>& screenshot = std::nullopt,
                                const std::optional<Attachment>& snapshot = std::nullopt, bool retry = true);
    QVariantMap send_slack_notification(const QVariant& user_id, const QVariant& user_name, const QVariant& task_id,
                                        const QVariant& project_id = QVariant(), const QVariant& task_name = QVariant(),
                                        const QVariant& project_name = QVariant(),
                                        const QVariant& slack_id = QVariant(),
                                        const QVariant& idle_duration = QVariant(), bool retry = true);

    // The day window of "today" in the local offset in force now: [00:00:00, 23:59:59.999999].
    static QPair<QString, QString> day_window(const QDateTime& now_local);

    int timeout = 20;           // seconds: the connection set-up and every wait for reply data
    int deadline = 60;          // seconds a call may take as a whole, however its reply trickles in
    int upload_deadline = 120;  // the same for a time-log upload, which may carry a picture

signals:
    void connection_status_changed(const QString& status);

private:
    enum class Gate { ForcedAndOptional, ForcedOnly };
    void _store_tokens(const QString& email);
    bool _check_reinitialize_header(const HttpHeaders& headers);
    bool _reinitialize_local_database();

    struct Session {
        QString access_token, refresh_token;
        QString account;  // account_key of the signed-in user
    };
    Session _session() const;
    // A copy that shares no data with the original. The fields under _mutex hold and hand out
    // only such copies, so no text shared between threads is ever freed by a thread other than
    // the one that reads it (the sanitizer cannot see Qt's own atomic reference counts).
    static QString _own_copy(const QString& text);
    void _take_access_token(const QString& token);

    // Sends through the shared client: the bearer default rides on every call. With for_account,
    // the call is made only while the token is that account's (checked as the token is taken):
    // AccountMismatch otherwise.
    HttpResponse _send(HttpRequest request, const std::optional<QString>& for_account = std::nullopt);
    // A reply that says the service is unavailable for now is announced as "unavailable".
    void _note_reply_status(int status);
    HttpRequest _request(const QString& method, const QString& path, bool standard_headers, int timeout_s) const;
    HttpRequest _json_post(const QString& path, const QJsonObject& body, bool standard_headers) const;
    // After a required update was offered, hands the end of the process to end_for_update (and
    // throws ApiError with should_close_app when that returns); true after an optional update
    // was offered.
    bool _version_gate(const HttpHeaders& headers, Gate gate);
    bool _version_gate(const QVariantMap& version_result, Gate gate);
    // Makes sure a CA bundle is in force; ApiError (close the app) when none can be provided.
    void _certificate_guard();
    // A 401 of a call made for the user: one refresh, then the call again without retry.
    QVariantMap _after_unauthorized(bool retry, const std::function<QVariantMap()>& repeat);
    // Inside a catch: the failure texts of the calls made for the user.
    QVariantMap _call_failure(const QString& other_prefix, bool timeout_goes_offline);

    QString _base_url;
    std::atomic<int> _calls_in_flight{0};
    struct InFlight {
        explicit InFlight(std::atomic<int>& count) : count(count) { ++count; }
        ~InFlight() { --count; }
        std::atomic<int>& count;
    };
    mutable std::mutex _mutex;  // tokens, the bearer default, the CA path and the store
    // One refresh at a time, and no lock held across its request: a refresh that starts while
    // another is under way waits for it, bounded, and takes its token.
    class RefreshFlight;
    std::mutex _refresh_lock;
    std::condition_variable _refresh_done;
    bool _refreshing = false;
    Session _tokens;
    QString _authorization;  // the default "Authorization" header, empty before sign-in
    QString _ca_path;
    DatabaseManager* _db_manager = nullptr;
    // A store the reset had to make because none was handed over: the client owns it, and it
    // lives on the client's thread.
    std::unique_ptr<DatabaseManager> _own_store;
    CaBundleSource _ca_source;
    VersionChecker _version_checker;
    ClientPrompts _prompts;
    std::shared_ptr<CredentialStore> _credentials = default_credential_store();
    std::shared_ptr<FilePermissions> _permissions = default_file_permissions();
    Transport _transport;  // empty: perform()
};

// A value of headers kept as a map, its name looked up without regard to letter case.
QString header_lookup(const QVariantMap& headers, const QString& name, const QString& fallback = QString());

}  // namespace zm
