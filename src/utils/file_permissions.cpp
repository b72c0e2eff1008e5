#include "utils/file_permissions.h"

#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace zm {

bool PosixFilePermissions::is_writable(const QString& path) const {
    return ::access(QFile::encodeName(path).constData(), W_OK) == 0;
}

bool PosixFilePermissions::set_mode(const QString& path, unsigned mode, QString* error) {
    if (::chmod(QFile::encodeName(path).constData(), mode) == 0) return true;
    if (error) *error = QString("[Errno %1] %2: '%3'").arg(errno).arg(std::strerror(errno), path);
    return false;
}

std::shared_ptr<FilePermissions> default_file_permissions() {
    static const auto permissions = std::make_shared<PosixFilePermissions>();
    return permissions;
}

}  // namespace zm
