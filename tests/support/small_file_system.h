// A small tmpfs mounted over a temporary folder, and a way to fill it up and free it again: a
// real "disk full" for code that writes files. Mounting needs root (CI runs as root).
#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace zmtest {

class SmallFileSystem {
public:
    explicit SmallFileSystem(long bytes) {
        const QByteArray where = QFile::encodeName(_dir.path());
        const QByteArray options = "size=" + QByteArray::number(qlonglong(bytes)) + ",mode=0700";
        if (::mount("tmpfs", where.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0)
            _error = QString("cannot mount a tmpfs on %1 (root needed): %2").arg(_dir.path(), std::strerror(errno));
        else _mounted = true;
    }
    ~SmallFileSystem() {
        if (_mounted) ::umount2(QFile::encodeName(_dir.path()).constData(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return _mounted; }
    QString error() const { return _error; }
    QString path() const { return _dir.path(); }

    // Writes a filler file until the file system has no byte left.
    void fill() {
        QFile filler(_filler());
        if (!filler.open(QIODevice::Append)) return;
        const QByteArray block(64 * 1024, 'f');
        while (filler.write(block) == block.size() && filler.flush()) {}
        QByteArray byte(1, 'f');
        while (filler.write(byte) == 1 && filler.flush()) {}
    }
    // Removes the filler again.
    void release() { QFile::remove(_filler()); }

private:
    QString _filler() const { return QDir(_dir.path()).filePath("filler"); }

    QTemporaryDir _dir;
    bool _mounted = false;
    QString _error;
};

}  // namespace zmtest
