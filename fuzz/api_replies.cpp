// Every reply the API client reads, through the client's own code: the input names one call and
// the replies the service gives to it, which the client's transport seam hands back in order.
//
//   <call>\n                       signin | refresh | tasks | upload | upload_file | idle | password | status
//   <reply>[\n%%\n<reply>...]     each: a status line ("200", or timeout / refused / error /
//                                  too_large for a transport failure), header lines, an empty
//                                  line, the body; the header lines go through the transport's
//                                  header parser (read_reply_headers) as the header block of a
//                                  reply on the wire (each line ended by CR LF, then the empty line)
//
// Calls other than signin and status are made signed in (a valid sign-in reply comes first); a
// 401 makes the client ask for a refresh, which takes the next reply. Headers that would show
// the update dialog (X-App-Version) or reset the local store (X-Force-Reinitialize-DB) are left
// out: those are actions, tested on their own, not reading. Every call answers a result map with
// a boolean "success" and, when false, an "error" text; the upload answers one or throws.
#include "fuzz_support.h"
#include "sync/api_client.h"
#include "sync/http_transport.h"

#include <QList>

#include <memory>

namespace {

class MemoryCredentials : public zm::CredentialStore {
public:
    void write(const QString&, const QString&, const QString&) override {}
};

struct Reply {
    QByteArray status;
    QList<QByteArray> header_lines;
    QByteArray body;
};

Reply parse_reply(const QByteArray& text) {
    Reply reply;
    int at = text.indexOf('\n');
    reply.status = (at < 0 ? text : text.left(at)).trimmed();
    if (at < 0) return reply;
    ++at;
    while (at < text.size()) {
        const int end = text.indexOf('\n', at);
        const QByteArray line = text.mid(at, end < 0 ? -1 : end - at);
        at = end < 0 ? text.size() : end + 1;
        if (line.isEmpty() || line == "\r") {
            reply.body = text.mid(at);
            break;
        }
        reply.header_lines.append(line + "\n");
    }
    return reply;
}

bool left_out(const QString& name) {
    return name.compare("X-App-Version", Qt::CaseInsensitive) == 0 ||
           name.compare("X-Force-Reinitialize-DB", Qt::CaseInsensitive) == 0;
}

zm::HttpResponse response_of(const Reply& reply) {
    if (reply.status == "timeout") throw zm::HttpTimeout("timed out");
    if (reply.status == "refused") throw zm::HttpConnectionError("connection refused");
    if (reply.status == "error") throw zm::HttpError("reply cut short");
    if (reply.status == "too_large") throw zm::HttpReplyTooLarge("reply too large");
    zm::HttpResponse response;
    response.status = reply.status.toInt();  // 0 when not a number, as a reply without a status
    zm::HttpHeaders received;
    // A block the parser refuses fails the call as the transport fails it: nothing usable came.
    if (!zm::read_reply_headers(zmfuzz::header_block(reply.header_lines), received))
        throw zm::HttpConnectionError("malformed reply headers");
    for (const auto& [name, value] : received.items())
        if (!left_out(name)) response.headers.add(name, value);
    response.body = reply.body;
    return response;
}

const QByteArray SIGNED_IN =
    "200\nContent-Type: application/json\n\n"
    R"({"token": {"token": "access-1"}, "refresh_token": "refresh-1", "user": {"id": 7, "email": "a@b.example"}})";

void check_result(const QVariantMap& result, const QByteArray& call) {
    const QVariant success = result.value("success");
    ZMFUZZ_CHECK(success.userType() == QMetaType::Bool, QString::fromLatin1(call));
    if (!success.toBool()) {
        const QVariant error = result.value("error");
        ZMFUZZ_CHECK(error.userType() == QMetaType::QString && !error.toString().isEmpty(), QString::fromLatin1(call));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zmfuzz::set_up_process();
    zmfuzz::write_file(zmfuzz::scratch() + "/cacert.pem", "-----BEGIN CERTIFICATE-----\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input = zmfuzz::bytes(data, size);
    const int first_end = input.indexOf('\n');
    if (first_end < 0) return 0;
    const QByteArray call = input.left(first_end).trimmed();

    QList<Reply> replies;
    const bool signs_in_first = call != "signin" && call != "status";
    if (signs_in_first) replies.append(parse_reply(SIGNED_IN));
    const QByteArray rest = input.mid(first_end + 1);
    int at = 0;
    while (at <= rest.size()) {
        const int next = rest.indexOf("\n%%\n", at);
        replies.append(parse_reply(rest.mid(at, next < 0 ? -1 : next - at)));
        if (next < 0) break;
        at = next + 4;
    }

    zm::APIClient client;
    client.set_credential_store(std::make_shared<MemoryCredentials>());
    client.set_ca_bundle_source({zmfuzz::scratch() + "/cacert.pem"});
    int served = 0;
    client.set_transport([&](const zm::HttpRequest&) -> zm::HttpResponse {
        if (served >= replies.size()) throw zm::HttpConnectionError("no more replies");
        return response_of(replies[served++]);
    });

    if (signs_in_first && !client.authenticate("a@b.example", "pw").value("success").toBool())
        zmfuzz::fail("the canned sign-in");

    if (call == "signin") {
        check_result(client.authenticate("a@b.example", "pw"), call);
    } else if (call == "status") {
        check_result(client.version_ping(), call);
    } else if (call == "refresh") {
        check_result(client.refresh_access_token(), call);
    } else if (call == "tasks") {
        check_result(client.get_tasks_with_time(7), call);
    } else if (call == "idle") {
        check_result(client.send_slack_notification(7, "Ann", 3, 4, "Task", "Project", "U1", 300), call);
    } else if (call == "password") {
        check_result(client.change_password("old", "new"), call);
    } else if (call == "upload" || call == "upload_file") {
        const QVariantMap payload{{"task_id", 3},
                                  {"start_at", "2026-01-01T10:00:00"},
                                  {"end_at", "2026-01-01T10:10:00"},
                                  {"user_id", 7},
                                  {"project_id", 4},
                                  {"keyboard_activity", 12}};
        std::optional<zm::Attachment> picture;
        if (call == "upload_file") picture = zm::Attachment{QByteArray("\xff\xd8\xff\xe0", 4), "shot.jpg"};
        try {
            check_result(client.create_interval(payload, picture), call);
        } catch (const std::exception&) {
            // The upload's failures are thrown (ApiError and the transport's errors).
        }
    }
    return 0;
}
