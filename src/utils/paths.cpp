#include "utils/paths.h"

#include "utils/platform.h"
#include "version_config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <stdexcept>

static void init_resources_once() { Q_INIT_RESOURCE(resources); }

namespace zm {

bool is_packaged_build() {
#ifdef ZELTMORIVA_PACKAGED
    return true;
#else
    return false;
#endif
}

QString executable_dir() {
    const QFileInfo self("/proc/self/exe");
    if (self.exists()) return QFileInfo(self.canonicalFilePath()).absolutePath();
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    return QDir::currentPath();
}

QString application_root() {
    const QString override_root = qEnvironmentVariable("ZELTMORIVA_APP_ROOT");
    if (!override_root.isEmpty()) return QDir(override_root).absolutePath();
    if (is_packaged_build()) return QDir::cleanPath(executable_dir() + "/..");
    return QStringLiteral(ZELTMORIVA_PROJECT_ROOT);
}

QString resource_folder() {
    if (!is_packaged_build()) return application_root() + "/resources";
    // Installed on Linux: <prefix>/bin/zeltmoriva-tracker and <prefix>/share/zeltmoriva-tracker/.
    return application_root() + (platform_name() == "Linux" ? "/share/zeltmoriva-tracker" : "/Resources");
}

QString resource_path(const QString& relative_name) { return QDir(resource_folder()).absoluteFilePath(relative_name); }

QString app_icon_path() {
    const QString platform = platform_name();
    const QString preferred = platform == "Windows" ? "icon.ico" : platform == "Darwin" ? "icon.icns" : "icon.png";
    for (const QString& name : {preferred, QString("icon.png"), QString("icon.ico"), QString("icon.icns")}) {
        const QString path = resource_path(name);
        if (QFileInfo(path).isFile()) return path;
    }
    return QString();
}

QString log_folder() {
    QString base = qEnvironmentVariable("LOCALAPPDATA");
    if (base.isEmpty()) base = QDir::homePath();
    return QDir(base).absoluteFilePath(QStringLiteral(".") + APP_SLUG);
}

bool make_private_folder(const QString& path) {
    if (QFileInfo(path).isDir()) return true;
    const QString parent = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(parent)) return false;
    // Owner only, whatever the umask (which can only take bits away from 0700).
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0 || QFileInfo(path).isDir();
}

QString ensure_log_folder() {
    const QString folder = log_folder();
    if (!make_private_folder(folder) || !QFileInfo(folder).isDir())
        throw std::runtime_error("cannot create log folder " + folder.toStdString());
    return folder;
}

void init_compiled_resources() {
    static const bool done = (init_resources_once(), true);
    (void)done;
}

}  // namespace zm
