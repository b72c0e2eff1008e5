#include "sync/http_proxy.h"

#include <QStringList>
#include <QUrl>

#include <cstdlib>

namespace zm {
namespace {

// The first of these variables that is set and not empty.
std::optional<std::pair<QString, QString>> first_set(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value) return std::make_pair(QString::fromLatin1(name), QString::fromLocal8Bit(value));
    }
    return std::nullopt;
}

QString bare_host(QString host) {
    host = host.trimmed().toLower();
    if (host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);
    while (host.endsWith('.')) host.chop(1);
    return host;
}

}  // namespace

bool bypasses_proxy(const QString& host, const QString& no_proxy) {
    const QString name = bare_host(host);
    for (QString entry : QString(no_proxy).replace(',', ' ').simplified().split(' ', Qt::SkipEmptyParts)) {
        if (entry == "*") return true;
        entry = bare_host(entry);
        // A port in the entry ("example.com:8080") is not compared: the host decides.
        if (entry.count(':') == 1) entry = entry.section(':', 0, 0);
        while (entry.startsWith('.')) entry.remove(0, 1);
        if (entry.isEmpty()) continue;
        if (name == entry || name.endsWith('.' + entry)) return true;
    }
    return false;
}

std::optional<HttpProxy> proxy_for(const QString& scheme, const QString& host) {
    if (const auto no_proxy = first_set({"no_proxy", "NO_PROXY"}); no_proxy && bypasses_proxy(host, no_proxy->second))
        return std::nullopt;
    const auto setting = scheme == "https" ? first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                                           : first_set({"http_proxy", "all_proxy", "ALL_PROXY"});
    if (!setting) return std::nullopt;
    QString value = setting->second.trimmed();
    if (!value.contains("://")) value.prepend("http://");
    const QUrl url(value, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().toLower() != "http" || url.host().isEmpty())
        throw std::invalid_argument(
            QString("%1 does not name an http:// proxy this client can use").arg(setting->first).toStdString());
    HttpProxy proxy;
    proxy.variable = setting->first;
    proxy.host = url.host();
    proxy.port = url.port(1080);
    proxy.user = url.userName();
    proxy.password = url.password();
    return proxy;
}

}  // namespace zm
