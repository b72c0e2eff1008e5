// Where the service address of a run comes from, in this order: the environment variable
// ZELTMORIVA_API_URL, the user's $XDG_CONFIG_HOME/ZeltMoriva/tracker.conf (default
// ~/.config/...), the machine's /etc/zeltmoriva/tracker.conf, the built-in API_BASE_URL.
// A source that is malformed or names an address the app must not use is reported (with the
// file and line) and the next one is tried.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace zm {

struct ConfigSource {
    enum class Kind { Environment, File, BuiltIn };
    Kind kind = Kind::BuiltIn;
    QString name;          // the variable's name, the file's path, or "built-in"
    bool present = false;  // the variable is set and not empty / the file exists
    QString text;          // the variable's value, the file's content, or the constant
    QString read_error;    // a file that exists but cannot be read: why
};

struct ApiUrlChoice {
    QString url;
    QString source;        // name of the source the address came from
    QStringList problems;  // one line per source that was skipped, and why
};

// Empty when the address may be used: an https:// address with a host, or an http:// one
// whose host is loopback (localhost, 127.0.0.0/8, ::1). Otherwise what is wrong with it.
QString api_url_problem(const QString& url);

// The first source that gives a usable address. Pure: the sources carry their text.
ApiUrlChoice choose_api_url(const QList<ConfigSource>& sources);

// The configuration files of this user and this machine.
QString user_config_path();
QString system_config_path();

// The sources of this process (reads the environment and the files).
QList<ConfigSource> api_url_sources();

// choose_api_url(api_url_sources()).
ApiUrlChoice resolve_api_url();

}  // namespace zm
