#include "app/autostart.h"

#include "version_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace zm {

QString autostart_entry_path() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + "/.config";
    return QDir::cleanPath(base + "/autostart/" + APP_BUNDLE_ID + ".desktop");
}

QString autostart_entry_text(const QString& program) {
    // Exec quoting of the desktop entry format: the path inside double quotes, with ", `, $
    // and \ escaped by a backslash.
    QString quoted;
    for (const QChar c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';  // a field code otherwise
        quoted += c;
    }
    return QString(
               "[Desktop Entry]\n"
               "Type=Application\n"
               "Name=%1\n"
               "Comment=Start %1 at login\n"
               "Exec=\"%2\"\n"
               "Icon=zeltmoriva-tracker\n"
               "Terminal=false\n"
               "X-GNOME-Autostart-enabled=true\n")
        .arg(APP_DISPLAY_NAME, quoted);
}

bool set_autostart(bool on, const QString& program, QString* error) {
    const QString path = autostart_entry_path();
    if (!on) {
        if (!QFileInfo::exists(path) || QFile::remove(path)) return true;
        *error = "cannot remove " + path;
        return false;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        *error = "cannot create " + QFileInfo(path).absolutePath();
        return false;
    }
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(autostart_entry_text(program).toUtf8()) < 0 || !out.commit()) {
        *error = QString("cannot write %1: %2").arg(path, out.errorString());
        return false;
    }
    return true;
}

}  // namespace zm
