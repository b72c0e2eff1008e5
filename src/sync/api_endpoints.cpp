// The task list, the time-log upload and the idle notice.
#include "sync/api_client.h"
#include "sync/api_replies.h"
#include "sync/reply_excerpt.h"
#include "utils/console.h"
#include "utils/logger.h"
#include "utils/platform.h"
#include "utils/task_seconds.h"
#include "utils/text_form.h"
#include "version_config.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrlQuery>

namespace zm {
namespace {

QJsonValue required(const QJsonObject& task, const char* key, bool null_allowed = true) {
    if (!task.contains(key) || (!null_allowed && task.value(key).isNull()))
        throw std::runtime_error(QString("'%1'").arg(key).toStdString());
    return task.value(key);
}

QString name_of(const QJsonValue& value, const QString& fallback) {
    if (!value.isObject()) return fallback;
    const QJsonValue name = value.toObject().value("name");
    return name.isString() ? name.toString() : fallback;
}

QVariantMap task_record(const QJsonObject& task) {
    const QJsonValue id = required(task, "id", false);
    const QJsonValue name = required(task, "task_name", false);
    const QJsonValue project_id = required(task, "project_id");
    const QJsonValue reported = task.value("total_spent_time");
    bool out_of_range = false;
    const qint64 spent = whole_task_seconds(reported.toDouble(0), &out_of_range);
    if (out_of_range)
        report(LogLevel::Warning, QString("API Client: Task %1 has total_spent_time %2 out of range, using %3s")
                                      .arg(text_form(id.toVariant()), text_form(reported.toVariant()))
                                      .arg(spent));
    return {{"id", id.toVariant()},
            {"name", name.toString()},
            {"description", task.value("description").toString("")},
            {"project_id", project_id.toVariant()},
            {"project_name", name_of(task.value("project"), "Project " + text_form(project_id.toVariant()))},
            {"priority", name_of(task.value("priority"), "Normal")},
            {"status", name_of(task.value("status"), "Open")},
            {"total_spent_time", spent},
            {"today_total_time", spent},
            {"is_active", true}};
}

// A form value as text: whole numbers as digits, fractions in their shortest form.
QString form_text(const QVariant& value) {
    if (value.type() == QVariant::Double) {
        const double d = value.toDouble();
        if (d == static_cast<double>(static_cast<qint64>(d))) return QString::number(static_cast<qint64>(d));
    }
    return text_form(value);
}

}  // namespace

QPair<QString, QString> APIClient::day_window(const QDateTime& now_local) {
    const QDate day = now_local.date();
    const int offset = now_local.offsetFromUtc();
    const QString sign = offset < 0 ? "-" : "+";
    const QString zone = QString("%1%2:%3")
                             .arg(sign)
                             .arg(std::abs(offset) / 3600, 2, 10, QChar('0'))
                             .arg(std::abs(offset) % 3600 / 60, 2, 10, QChar('0'));
    const QString date = day.toString("yyyy-MM-dd");
    return {date + "T00:00:00" + zone, date + "T23:59:59.999999" + zone};
}

void APIClient::_certificate_guard() {
    CaBundleSource source;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        source = _ca_source;
    }
    const QVariant bundle = ensure_ca_bundle(_prompts.certificate_failure, source);
    if (!bundle.isValid()) throw ApiError(cert_error_msg(), false, true);
    std::lock_guard<std::mutex> lock(_mutex);
    _ca_path = _own_copy(bundle.toString());
}

QVariantMap APIClient::get_tasks_with_time(const QVariant& user_id, bool retry) {
    if (_session().access_token.isEmpty()) return failed("Not authenticated");
    try {
        _certificate_guard();
        const auto [start_at, end_at] = day_window(QDateTime::currentDateTime());
        print_line(QString("API Client: Using local timezone date range: %1 to %2").arg(start_at, end_at));
        QUrlQuery query;
        query.addQueryItem("start_at", QString::fromLatin1(QUrl::toPercentEncoding(start_at)));
        query.addQueryItem("end_at", QString::fromLatin1(QUrl::toPercentEncoding(end_at)));
        if (user_id.isValid() && !user_id.isNull()) query.addQueryItem("user_id", text_form(user_id));
        HttpRequest request = _request("GET", "/tasks/me/with-time", true, timeout);
        request.url += "?" + query.toString(QUrl::FullyEncoded);
        const HttpResponse response = _send(request);

        if (response.status == 200) {
            if (_version_gate(response.headers, Gate::ForcedAndOptional))
                print_line("API Client: Optional update available: " + response.headers.value("X-App-Version"));
            const QJsonObject body = object_of(response.body);
            print_line(
                QString("API Client: Tasks reply %1: %2").arg(response.status).arg(reply_excerpt(response.body)));
            const QJsonValue data = body.value("response").toObject().value("data");
            if (!body.value("success").toBool() || !data.isArray() || data.toArray().isEmpty())
                return failed("Invalid response format from server");
            QVariantList tasks;
            for (const QJsonValue& task : data.toArray()) {
                // One record the list cannot show costs only itself.
                try {
                    tasks.append(task_record(task.toObject()));
                } catch (const std::exception& e) {
                    report(LogLevel::Warning,
                           QString("API Client: Skipped a task without %1: %2")
                               .arg(e.what(),
                                    QString::fromUtf8(QJsonDocument(task.toObject()).toJson(QJsonDocument::Compact))));
                }
            }
            if (tasks.isEmpty()) return failed("Invalid response format from server");
            print_line(QString("Successfully fetched %1 tasks with time from API").arg(tasks.size()));
            emit connection_status_changed("online");
            return {{"success", true}, {"tasks", tasks}};
        }
        if (response.status == 401)
            return _after_unauthorized(retry, [&] { return get_tasks_with_time(user_id, false); });
        _note_reply_status(response.status);
        return failed(QString("Failed to fetch tasks with time: %1").arg(response.status));
    } catch (...) {
        return _call_failure("Error fetching tasks with time: ", true);
    }
}

QVariantMap APIClient::create_interval(const QVariantMap& payload, const std::optional<Attachment>& screenshot,
                                       const std::optional<Attachment>& snapshot, bool retry) {
    _certificate_guard();
    if (_session().access_token.isEmpty()) return failed("Not authenticated");

    try {
        HttpRequest request = _request("POST", "/timelogs/desktop", true, timeout);
        request.multipart = true;
        // A picture on a slow uplink takes longer than a plain call, but not for ever.
        request.deadline_s = upload_deadline;
        const bool with_file = screenshot.has_value() || snapshot.has_value();
        const auto has = [&](const char* key) {
            return payload.contains(key) && payload.value(key).isValid() && !payload.value(key).isNull();
        };
        const auto part = [&](const QString& name, const QVariant& value) {
            const bool absent = !value.isValid() || value.isNull();
            if (absent && with_file) return;  // left out next to a file, sent empty without one
            request.parts.append({name, absent ? QByteArray() : form_text(value).toUtf8(), QString(), QString()});
        };
        for (const char* key : {"task_id", "start_at", "end_at"})
            if (!payload.contains(key)) throw std::runtime_error(QString("'%1'").arg(key).toStdString());
        part("taskId", payload.value("task_id"));
        part("start", payload.value("start_at"));
        part("end", payload.value("end_at"));
        part("systemActivity", has("system_activity") ? payload.value("system_activity") : QVariant(0));
        part("keyboardActivity", has("keyboard_activity") ? payload.value("keyboard_activity") : QVariant(0));
        part("mouseActivity", has("mouse_activity") ? payload.value("mouse_activity") : QVariant(0));
        part("is_manual", "0");
        part("desktopToken", has("desktop_token") ? payload.value("desktop_token") : QVariant(QString("")));
        part("day", has("day") ? payload.value("day") : QVariant(QString("")));
        part("userId", payload.value("user_id"));
        part("userEmail", payload.value("user_email"));
        part("fullName", payload.value("user_full_name"));
        part("userTimezone", payload.value("user_timezone"));
        part("projectId", payload.value("project_id"));
        part("projectName", payload.value("project_name"));
        part("taskName", payload.value("task_name"));
        part("deviceOS", platform_name());
        part("appVersion", FULL_VERSION);
        if (screenshot) request.parts.append({"screenshotFile", screenshot->data, screenshot->file_name, "image/jpeg"});
        if (snapshot) request.parts.append({"snapshotFile", snapshot->data, snapshot->file_name, "image/jpeg"});
        print_line(QString("API Client: Uploading time log with %1 form parts%2")
                       .arg(request.parts.size())
                       .arg(screenshot
                                ? QString(", %1 (%2 bytes)").arg(screenshot->file_name).arg(screenshot->data.size())
                                : QString()));

        std::optional<QString> for_account;
        if (payload.contains("user_id")) for_account = account_key(payload.value("user_id"));
        const HttpResponse response = _send(request, for_account);
        if (response.status == 200) {
            _version_gate(response.headers, Gate::ForcedOnly);
            QJsonObject body;
            try {
                body = object_of(response.body);
            } catch (const std::exception& e) {
                // Something answered that is not the service speaking (a proxy's page): for now
                // it is unavailable.
                emit connection_status_changed("unavailable");
                const QString error = QString("Error parsing response: %1").arg(e.what());
                app_logger().log_api_operation("create_interval", false, QVariant(), error);
                return failed(error);
            }
            if (body.value("success").toBool()) {
                const QJsonObject data = body.value("data").toObject();
                if (!data.contains("id") || data.value("id").isNull()) {
                    const QString error = "Error parsing response: the reply has no data.id";
                    app_logger().log_api_operation("create_interval", false, QVariant(), error);
                    return failed(error);
                }
                const QVariantMap result{{"success", true},
                                         {"timelog_id", data.value("id").toVariant()},
                                         {"remote_id", data.value("id").toVariant()},
                                         {"screenshot_url", data.value("screenshot_url").isString()
                                                                ? QVariant(data.value("screenshot_url").toString())
                                                                : QVariant()},
                                         {"message", body.value("message").toString("Timelog created successfully")}};
                emit connection_status_changed("online");
                app_logger().log_api_operation("create_interval", true, result);
                return result;
            }
            const QString error = body.value("error").toString("Failed to create timelog");
            app_logger().log_api_operation("create_interval", false, QVariant(), error);
            ApiError refused(error, body.value("should_logout").toBool(), body.value("should_close_app").toBool());
            refused.status = response.status;
            throw refused;
        }
        if (response.status == 401) {
            if (retry) {
                if (refresh_access_token().value("success").toBool())
                    return create_interval(payload, screenshot, snapshot, false);
                app_logger().error("Authentication expired and could not be refreshed");
                ApiError expired("Authentication expired and could not be refreshed", true);
                expired.status = 401;
                throw expired;
            }
            app_logger().error("Authentication expired - already retried");
            ApiError expired("Authentication expired", true);
            expired.status = 401;
            throw expired;
        }
        QJsonObject body;
        try {
            if (!response.body.trimmed().isEmpty()) body = object_of(response.body);
        } catch (const std::exception&) {}
        app_logger().error(QString("HTTP %1").arg(response.status));
        _note_reply_status(response.status);
        const QString error = body.value("error").toString(body.value("message").toString("Error occured!"));
        ApiError refused(error, body.value("should_logout").toBool(), body.value("should_close_app").toBool());
        refused.status = response.status;
        if (response.status == 429 || response.status == 503)
            refused.retry_after_s =
                retry_after_seconds(response.headers.value("Retry-After"), QDateTime::currentDateTimeUtc());
        throw refused;
    } catch (const HttpTimeout&) {
        emit connection_status_changed("offline");
        app_logger().error("Request timeout");
        throw;
    } catch (const HttpConnectionError&) {
        emit connection_status_changed("offline");
        app_logger().error("Connection error");
        throw;
    } catch (const std::exception& e) {
        app_logger().error(QString(e.what()));
        throw;
    }
}

QVariantMap APIClient::send_slack_notification(const QVariant& user_id, const QVariant& user_name,
                                               const QVariant& task_id, const QVariant& project_id,
                                               const QVariant& task_name, const QVariant& project_name,
                                               const QVariant& slack_id, const QVariant& idle_duration, bool retry) {
    if (_session().access_token.isEmpty()) return failed("Not authenticated");
    try {
        // Eight members in this order; an absent value is JSON null.
        const auto json = [](const QVariant& v) {
            return (!v.isValid() || v.isNull())
                       ? QString("null")
                       : QString::fromUtf8(
                             QJsonDocument(QJsonArray{QJsonValue::fromVariant(v)}).toJson(QJsonDocument::Compact))
                             .mid(1)
                             .chopped(1);
        };
        const QString body_text =
            QString(
                "{\"user_id\": %1, \"user_name\": %2, \"task_id\": %3, \"project_id\": %4, "
                "\"task_name\": %5, \"project_name\": %6, \"slack_id\": %7, \"idle_duration\": %8}")
                .arg(json(user_id), json(user_name), json(task_id), json(project_id), json(task_name),
                     json(project_name), json(slack_id), json(idle_duration));
        HttpRequest request = _request("POST", "/slack/idle", true, timeout);
        request.body = body_text.toUtf8();
        request.content_type = "application/json";
        const HttpResponse response = _send(request);
        if (response.status == 200) {
            if (_version_gate(response.headers, Gate::ForcedAndOptional))
                print_line("API Client: Optional update available: " + response.headers.value("X-App-Version"));
            const QJsonObject body = object_of(response.body);
            if (body.value("success").toBool()) {
                print_line("Slack notification sent successfully for user " + text_form(user_name));
                return {{"success", true},
                        {"message", body.value("message").toString("Slack notification sent successfully")}};
            }
            return failed(body.value("error").toString("Failed to send Slack notification"));
        }
        if (response.status == 401)
            return _after_unauthorized(retry, [&] {
                return send_slack_notification(user_id, user_name, task_id, project_id, task_name, project_name,
                                               slack_id, idle_duration, false);
            });
        _note_reply_status(response.status);
        return failed_with_details(QString("Failed to send Slack notification: %1").arg(response.status),
                                   response.body);
    } catch (...) {
        return _call_failure("Error sending Slack notification: ", false);
    }
}

}  // namespace zm
