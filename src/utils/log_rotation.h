// Log files that cannot fill the disk: at start-up a file beyond its size limit is moved aside
// as <file>.1 (an older .1 becomes .2, and so on), and only the newest `keep` old files stay.
#pragma once

#include <QString>
#include <QStringList>

namespace zm {

inline constexpr qint64 LOG_ROTATE_BYTES = 10 * 1024 * 1024;
inline constexpr int LOG_KEEP_OLD = 3;

// Rotates path when it is larger than max_bytes. Returns false and sets *error when a file
// could not be moved or removed; a file at or below the limit, or none at all, is left as is.
bool rotate_log_file(const QString& path, qint64 max_bytes = LOG_ROTATE_BYTES, int keep = LOG_KEEP_OLD,
                     QString* error = nullptr);

// The files of the log folder that are rotated: stdout.log, stderr.log, app.log.
QStringList rotated_log_names();

}  // namespace zm
