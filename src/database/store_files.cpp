#include "database/store_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace zm {

void delete_store_file(const QString& path) {
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT) return;
    const int error = errno;
    throw StoreFileError(QString("[Errno %1] %2: '%3'").arg(error).arg(std::strerror(error), path),
                         error == EACCES || error == EPERM);
}

void delete_store_files(const QString& path) {
    for (const char* suffix : STORE_COMPANION_SUFFIXES) delete_store_file(path + suffix);
    delete_store_file(path);
}

QString screenshot_folder() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).absoluteFilePath("screenshots");
}

void clear_screenshot_folder() {
    QDir screenshots(screenshot_folder());
    if (!screenshots.exists()) return;
    for (const QFileInfo& entry :
         screenshots.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        const bool removed = entry.isDir() && !entry.isSymLink() ? QDir(entry.absoluteFilePath()).removeRecursively()
                                                                 : QFile::remove(entry.absoluteFilePath());
        if (!removed) throw std::runtime_error(("cannot remove " + entry.absoluteFilePath()).toStdString());
    }
}

}  // namespace zm
