// How one time-log upload ended, sorted by one rule for the immediate upload and the pass alike:
// what became of the interval, and whether the user must hear of it.
#pragma once

#include <QString>
#include <QVariantMap>

#include <exception>
#include <optional>

namespace zm {

enum class UploadOutcome {
    Sent,          // the service has the time log (with or without its id)
    Network,       // no reply: a time-out, a refused or lost connection, a reply cut short
    Unavailable,   // the service answered that it cannot take it now (5xx, 408, 429, an unreadable 200)
    OtherAccount,  // not sent: the client holds another account's token, or none
    Refused,       // the service refused the interval (another 4xx, or 200 with success false)
    TaskGone,      // a refusal saying the interval's task is gone or inactive
};

struct UploadVerdict {
    UploadOutcome outcome = UploadOutcome::Refused;
    QString error;    // the failure's text (empty when sent)
    QString message;  // what the user is told of a refusal
    bool should_logout = false;
    bool should_close_app = false;
    bool raised = false;               // the client raised it rather than answering a result map
    std::optional<int> retry_after_s;  // the wait the service asked for
    QVariant remote_id;                // when sent
};

// Failures that leave the interval waiting for a later pass, with nothing to tell the user.
inline bool waits_quietly(UploadOutcome outcome) {
    return outcome == UploadOutcome::Network || outcome == UploadOutcome::Unavailable ||
           outcome == UploadOutcome::OtherAccount;
}
inline bool is_refusal(UploadOutcome outcome) {
    return outcome == UploadOutcome::Refused || outcome == UploadOutcome::TaskGone;
}
// The outcome's name in result maps and log blocks.
QString outcome_name(UploadOutcome outcome);

// A result map of the client's create_interval. `online` false makes a failure text with no
// status behind it a network failure, as before a connection came back.
UploadVerdict judge_upload_reply(const QVariantMap& reply, bool online);
// A failure the upload raised. A reply of the service (ApiError) is judged by its status alone.
UploadVerdict judge_upload_failure(const std::exception& e, bool online);

// Network failures: by type (time-out, connection failure, reply cut short) first, then by the
// words of a failure that arrives as text. `online` false makes every failure text a network one.
bool is_network_exception(const std::exception& e);
bool is_network_text(const QString& text, bool online);
// A refusal's text saying that the interval's task is gone or no longer active.
bool says_task_gone(const QString& text);
// A 200 reply whose body said success but carried no readable time-log id: the service kept the
// time log, so it is final.
bool accepted_without_id(const QVariantMap& reply);

// The longest wait a Retry-After may impose on the next pass.
constexpr int MAX_RETRY_AFTER_S = 600;

}  // namespace zm
