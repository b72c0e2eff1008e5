// The proxy a request goes through, from the environment as command-line HTTP tools read it:
// http_proxy for http URLs, https_proxy or HTTPS_PROXY for https, all_proxy or ALL_PROXY for
// either, and no_proxy or NO_PROXY to go direct. HTTP_PROXY (upper case) is ignored on purpose:
// CGI-like programs let a request set it.
#pragma once

#include <QString>

#include <optional>
#include <stdexcept>

namespace zm {

struct HttpProxy {
    QString variable;  // where it came from, for messages (never the value: it may hold a password)
    QString host;
    int port = 1080;
    QString user, password;  // basic authentication, when the value names them
};

// no_proxy: a comma- or space-separated list of host names, domains (".example.com" or
// "example.com", which also covers its subdomains), IP addresses, or "*" for every host.
bool bypasses_proxy(const QString& host, const QString& no_proxy);

// The proxy for a request to scheme://host, or none. Throws std::invalid_argument when the
// variable in force names a proxy this client cannot use (not an http:// proxy, no host).
std::optional<HttpProxy> proxy_for(const QString& scheme, const QString& host);

}  // namespace zm
