#include "utils/log_rotation.h"

#include <QFile>
#include <QFileInfo>

namespace zm {

bool rotate_log_file(const QString& path, qint64 max_bytes, int keep, QString* error) {
    const QFileInfo current(path);
    if (!current.isFile() || current.size() <= max_bytes) return true;
    auto fail = [&](const QString& what) {
        if (error) *error = what;
        return false;
    };
    const auto old = [&](int n) { return QString("%1.%2").arg(path).arg(n); };
    if (keep < 1) return QFile::remove(path) || fail("cannot remove " + path);
    if (QFileInfo::exists(old(keep)) && !QFile::remove(old(keep))) return fail("cannot remove " + old(keep));
    for (int n = keep - 1; n >= 1; --n)
        if (QFileInfo::exists(old(n)) && !QFile::rename(old(n), old(n + 1)))
            return fail(QString("cannot rename %1 to %2").arg(old(n), old(n + 1)));
    if (!QFile::rename(path, old(1))) return fail(QString("cannot rename %1 to %2").arg(path, old(1)));
    return true;
}

QStringList rotated_log_names() { return {"stdout.log", "stderr.log", "app.log"}; }

}  // namespace zm
