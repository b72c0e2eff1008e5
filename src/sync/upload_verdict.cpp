// The one rule that sorts how an upload ended.
#include "sync/upload_verdict.h"

#include "sync/api_client.h"
#include "sync/http_transport.h"
#include "utils/text_form.h"

#include <QRegularExpression>

namespace zm {
namespace {

bool has_value(const QVariant& v) { return v.isValid() && !v.isNull(); }

// The transport's words for a reply that ended before it was whole (or never came).
bool cut_short(const QString& text) {
    static const char* const WORDS[] = {
        "partial file",     "failure when receiving data", "server returned nothing", "failed sending data",
        "connection reset", "connection was reset"};
    const QString lower = text.toLower();
    for (const char* word : WORDS)
        if (lower.contains(word)) return true;
    return false;
}

QVariant remote_id_of(const QVariantMap& reply) {
    const QVariant timelog = reply.value("timelog_id");
    if (has_value(timelog) && !text_form(timelog).isEmpty()) return timelog;
    return reply.value("remote_id");
}

UploadVerdict verdict(UploadOutcome outcome, const QString& error, bool raised) {
    UploadVerdict v;
    v.outcome = outcome;
    v.error = error;
    v.message = error;
    v.raised = raised;
    return v;
}

}  // namespace

QString outcome_name(UploadOutcome outcome) {
    switch (outcome) {
        case UploadOutcome::Sent: return "sent";
        case UploadOutcome::Network: return "network";
        case UploadOutcome::Unavailable: return "unavailable";
        case UploadOutcome::OtherAccount: return "other_account";
        case UploadOutcome::Refused: return "refused";
        case UploadOutcome::TaskGone: return "task_gone";
    }
    return "refused";
}

bool is_network_exception(const std::exception& e) {
    if (dynamic_cast<const HttpTimeout*>(&e) || dynamic_cast<const HttpConnectionError*>(&e)) return true;
    if (dynamic_cast<const HttpError*>(&e)) return cut_short(QString::fromUtf8(e.what()));
    return false;
}

bool is_network_text(const QString& text, bool online) {
    if (!online) return true;
    const QString lower = text.toLower();
    for (const char* word : {"timeout", "cannot connect", "connection error", "network"})
        if (lower.contains(word)) return true;
    return false;
}

bool says_task_gone(const QString& text) {
    // "Task does not exist", "Task 5 does not exist", "Task not active", "Task #5 is inactive"...;
    // never another thing that does not exist (a user, a project).
    static const QRegularExpression gone(
        R"(\btask(\s+id)?(\s+#?\d+)?\s+(does not exist|doesn't exist|not found|(is\s+)?not active|is inactive|(has been|was) deleted)\b)",
        QRegularExpression::CaseInsensitiveOption);
    return gone.match(text).hasMatch();
}

bool accepted_without_id(const QVariantMap& reply) {
    // The client answers a success body without data.id as a parse failure naming data.id.
    const QString error = reply.value("error").toString();
    return !reply.value("success").toBool() && error.startsWith("Error parsing response") && error.contains("data.id");
}

UploadVerdict judge_upload_reply(const QVariantMap& reply, bool online) {
    if (reply.value("success").toBool()) {
        UploadVerdict v = verdict(UploadOutcome::Sent, QString(), false);
        v.remote_id = remote_id_of(reply);
        return v;
    }
    const QString error = reply.value("error").toString();
    if (accepted_without_id(reply)) return verdict(UploadOutcome::Sent, error, false);
    // The token went between the check and the call (a logout): the interval waits for its account.
    if (error == "Not authenticated") return verdict(UploadOutcome::OtherAccount, error, false);
    // A 200 whose body could not be read: whatever answered, the service did not take it.
    if (error.startsWith("Error parsing response")) return verdict(UploadOutcome::Unavailable, error, false);
    if (is_network_text(error, online)) return verdict(UploadOutcome::Network, error, false);
    const QString details = reply.value("details").toString();
    const bool gone = says_task_gone(details) || says_task_gone(error);
    return verdict(gone ? UploadOutcome::TaskGone : UploadOutcome::Refused, error, false);
}

UploadVerdict judge_upload_failure(const std::exception& e, bool online) {
    const QString text = QString::fromUtf8(e.what());
    if (dynamic_cast<const AccountMismatch*>(&e)) return verdict(UploadOutcome::OtherAccount, text, true);
    if (const auto* api = dynamic_cast<const ApiError*>(&e)) {
        // The service answered: never a network failure, whatever the connection state says.
        UploadVerdict v = verdict(UploadOutcome::Refused, text, true);
        v.message = api->message;
        if (api->transient()) {
            v.outcome = UploadOutcome::Unavailable;
            v.retry_after_s = api->retry_after_s;
            return v;
        }
        if (says_task_gone(api->message)) v.outcome = UploadOutcome::TaskGone;
        v.should_logout = api->should_logout;
        v.should_close_app = api->should_close_app;
        return v;
    }
    if (is_network_exception(e) || is_network_text(text, online)) return verdict(UploadOutcome::Network, text, true);
    return verdict(UploadOutcome::Refused, text, true);
}

}  // namespace zm
