#include "utils/run_config.h"

#include "version_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace zm {
namespace {

const QString API_URL_KEY = QStringLiteral("api_url");

bool is_loopback_host(const QString& host) {
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
    const QStringList parts = host.split('.');
    if (parts.size() != 4) return false;
    for (const QString& part : parts) {
        bool number = false;
        const int value = part.toInt(&number);
        if (!number || value < 0 || value > 255) return false;
    }
    return parts[0].toInt() == 127;
}

struct FileValue {
    QString url;    // empty: the file sets no address
    int line = 0;   // the line that is wrong
    QString error;  // what is wrong; empty when the file is well-formed
};

FileValue file_error(int line, const QString& error) {
    FileValue value;
    value.line = line;
    value.error = error;
    return value;
}

// Lines "key = value"; blank lines and lines starting with '#' or ';' are ignored.
FileValue parse_config_file(const QString& text) {
    FileValue result;
    int url_line = 0;
    const QStringList lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const int number = i + 1;
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith('#') || line.startsWith(';')) continue;
        const int equals = line.indexOf('=');
        if (equals < 0) return file_error(number, QString("expected 'api_url = <address>', found '%1'").arg(line));
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key != API_URL_KEY)
            return file_error(number, QString("unknown setting '%1' (the known one is api_url)").arg(key));
        if (url_line)
            return file_error(number, QString("api_url is set a second time (first on line %1)").arg(url_line));
        if (value.isEmpty()) return file_error(number, "api_url has no value");
        const QString problem = api_url_problem(value);
        if (!problem.isEmpty()) return file_error(number, problem);
        url_line = number;
        result.url = value;
    }
    return result;
}

}  // namespace

QString api_url_problem(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (url.trimmed().isEmpty()) return "the address is empty";
    if (!parsed.isValid()) return QString("'%1' is not a valid address").arg(url);
    const QString scheme = parsed.scheme().toLower();
    if (scheme != "https" && scheme != "http") return QString("'%1' is not an http(s) address").arg(url);
    if (parsed.host().isEmpty()) return QString("'%1' names no host").arg(url);
    if (!parsed.userInfo().isEmpty())
        return QString("'%1' carries a user name or password").arg(parsed.toDisplayString(QUrl::RemoveUserInfo));
    if (scheme == "http" && !is_loopback_host(parsed.host()))
        return QString("'%1' is plain http:// on a host that is not loopback (use https://)").arg(url);
    return QString();
}

ApiUrlChoice choose_api_url(const QList<ConfigSource>& sources) {
    ApiUrlChoice choice;
    for (const ConfigSource& source : sources) {
        if (!source.present) continue;
        QString where = source.name;
        QString url;
        QString problem;
        if (source.kind == ConfigSource::Kind::File) {
            if (!source.read_error.isEmpty()) {
                problem = "cannot be read: " + source.read_error;
            } else {
                const FileValue value = parse_config_file(source.text);
                if (!value.error.isEmpty()) {
                    where += QString(":%1").arg(value.line);
                    problem = value.error;
                }
                url = value.url;
            }
        } else {
            url = source.text.trimmed();
            problem = api_url_problem(url);
        }
        if (!problem.isEmpty()) {
            choice.problems << QString("%1: %2 - ignored").arg(where, problem);
            continue;
        }
        if (url.isEmpty()) continue;  // a well-formed file without an address
        choice.url = url;
        choice.source = source.name;
        return choice;
    }
    return choice;
}

QString user_config_path() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + "/.config";
    return QDir::cleanPath(base + "/" + APP_ORG_NAME + "/tracker.conf");
}

QString system_config_path() { return QStringLiteral("/etc/zeltmoriva/tracker.conf"); }

QList<ConfigSource> api_url_sources() {
    QList<ConfigSource> sources;
    ConfigSource env{ConfigSource::Kind::Environment, "ZELTMORIVA_API_URL", false, {}, {}};
    env.text = qEnvironmentVariable("ZELTMORIVA_API_URL");
    env.present = !env.text.isEmpty();
    sources << env;
    for (const QString& path : {user_config_path(), system_config_path()}) {
        ConfigSource file{ConfigSource::Kind::File, path, QFileInfo::exists(path), {}, {}};
        if (file.present) {
            QFile in(path);
            if (!QFileInfo(path).isFile()) file.read_error = "not a regular file";
            else if (!in.open(QIODevice::ReadOnly)) file.read_error = in.errorString();
            else file.text = QString::fromUtf8(in.readAll());
        }
        sources << file;
    }
    sources << ConfigSource{ConfigSource::Kind::BuiltIn, "built-in", true, API_BASE_URL, {}};
    return sources;
}

ApiUrlChoice resolve_api_url() { return choose_api_url(api_url_sources()); }

}  // namespace zm
