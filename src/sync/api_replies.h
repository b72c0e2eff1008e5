// Small pieces shared by the client's operations: result maps and reading reply bodies.
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <stdexcept>

namespace zm {

inline QVariantMap failed(const QString& error) { return {{"success", false}, {"error", error}}; }

// The body as a JSON object; throws with the parser's words when it is not one.
inline QJsonObject object_of(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) throw std::runtime_error(error.errorString().toStdString());
    if (!doc.isObject()) throw std::runtime_error("the reply is not a JSON object");
    return doc.object();
}

// An unexpected status: the error text, and the body's "error" as details. An empty body
// counts as an empty object; one that does not parse throws.
inline QVariantMap failed_with_details(const QString& error, const QByteArray& body) {
    const QJsonObject object = body.trimmed().isEmpty() ? QJsonObject() : object_of(body);
    QVariantMap result = failed(error);
    result["details"] = object.value("error").toString("Unknown error");
    return result;
}

}  // namespace zm
