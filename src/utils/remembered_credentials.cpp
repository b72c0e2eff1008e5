#include "utils/remembered_credentials.h"

#include "utils/console.h"
#include "utils/fernet.h"
#include "version_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace zm {
namespace {

// Larger files are not ours: read no further.
constexpr qint64 MAX_FILE_SIZE = 1 << 20;

std::runtime_error os_error(const QString& what, const QString& path, int error) {
    return std::runtime_error(
        QString("%1 '%2': [Errno %3] %4").arg(what, path).arg(error).arg(std::strerror(error)).toStdString());
}

QByteArray native(const QString& path) { return QFile::encodeName(path); }

std::function<void(const QString&)>& creation_observer() {
    static std::function<void(const QString&)> observer;
    return observer;
}

// A new file that nobody else can have opened: created here (O_EXCL) with mode 0600 from its
// first byte, written whole and flushed to the disk. Removed again when any step fails.
void write_new_private_file(const QString& path, const QByteArray& data) {
    const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw os_error("Cannot create", path, errno);
    if (creation_observer()) creation_observer()(path);
    const char* p = data.constData();
    qint64 left = data.size();
    int error = 0;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        p += n;
        left -= n;
    }
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (error) {
        ::unlink(native(path).constData());
        throw os_error("Cannot write", path, error);
    }
}

// A name beside the target that no one else uses.
QString sibling_name(const QString& path) {
    return path + QString(".tmp-%1").arg(QRandomGenerator::system()->generate64(), 16, 16, QChar('0'));
}

void sync_folder(const QString& path) {
    const int fd = ::open(native(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // best effort: the rename is already atomic
    ::close(fd);
}

// Reads one of the two files. The open never waits (a FIFO or a device put in its place must
// not hold start-up), and only a regular file is read. One that others may read is narrowed
// to its owner first, with a warning: both files are meant to be the owner's alone.
QByteArray read_small_file(const QString& path, const char* what) {
    const QString name = QString("the %1").arg(what);
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw os_error("Cannot read " + name, path, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw os_error("Cannot read " + name, path, errno);
    if (!S_ISREG(info.st_mode))
        throw std::runtime_error(QString("The %1 '%2' is not a regular file").arg(what, path).toStdString());
    if ((info.st_mode & 077) != 0) {
        if (::fchmod(fd, 0600) == 0)
            print_line(QString("Warning: %1 '%2' could be read by other users; it is now readable by its owner only")
                           .arg(name, path));
        else
            print_line(QString("Warning: %1 '%2' can be read by other users and could not be made private: %3")
                           .arg(name, path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    QByteArray data;
    char buffer[4096];
    while (data.size() <= MAX_FILE_SIZE) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error("Cannot read " + name, path, errno);
        }
        if (n == 0) break;
        data.append(buffer, static_cast<int>(n));
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    if (data.size() > MAX_FILE_SIZE)
        throw std::runtime_error(QString("The %1 '%2' is too large").arg(what, path).toStdString());
    return data;
}

void append_json_string(QByteArray& out, const QString& text) {
    static const char HEX[] = "0123456789abcdef";
    out.append('"');
    for (const QChar ch : text) {
        const ushort u = ch.unicode();
        switch (u) {
            case '"': out.append("\\\""); continue;
            case '\\': out.append("\\\\"); continue;
            case '\n': out.append("\\n"); continue;
            case '\r': out.append("\\r"); continue;
            case '\t': out.append("\\t"); continue;
            case '\b': out.append("\\b"); continue;
            case '\f': out.append("\\f"); continue;
            default: break;
        }
        if (u >= 0x20 && u <= 0x7e) {
            out.append(char(u));
        } else {
            // UTF-16 code units, so characters beyond the BMP come out as surrogate pairs.
            out.append("\\u");
            for (int shift = 12; shift >= 0; shift -= 4) out.append(HEX[(u >> shift) & 0xf]);
        }
    }
    out.append('"');
}

}  // namespace

void SecureStorage::set_creation_observer_for_tests(std::function<void(const QString&)> observer) {
    creation_observer() = std::move(observer);
}

SecureStorage::SecureStorage() : SecureStorage(QDir::homePath()) {}

SecureStorage::SecureStorage(const QString& folder)
    : _key_file(QDir(folder).absoluteFilePath(QString(".%1_key").arg(APP_SLUG))),
      _storage_file(QDir(folder).absoluteFilePath(QString(".%1_remember").arg(APP_SLUG))) {
    _ensure_key_file();
}

void SecureStorage::_ensure_key_file() const {
    // The key is written under a name of its own and linked into place, so the key file appears
    // whole or not at all, and a key another process made meanwhile is never replaced.
    if (QFileInfo::exists(_key_file) || QFileInfo(_key_file).isSymLink()) return;
    const QString scratch = sibling_name(_key_file);
    try {
        QByteArray key = Fernet::generate_key();
        write_new_private_file(scratch, key);
        OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
        ::link(native(scratch).constData(), native(_key_file).constData());
        sync_folder(_key_file);
    } catch (const std::exception&) {
        // No failure path of its own: saving and loading report the missing key.
    }
    ::unlink(native(scratch).constData());
}

QByteArray SecureStorage::_read_key() const { return read_small_file(_key_file, "key file"); }

QByteArray SecureStorage::credentials_json(const QString& email, const QString& password) {
    QByteArray out("{\"email\": ");
    append_json_string(out, email);
    out.append(", \"password\": ");
    append_json_string(out, password);
    out.append(", \"remember_me\": true}");
    return out;
}

void SecureStorage::save_credentials(const QString& email, const QString& password, bool remember) {
    if (!remember) {
        clear_credentials();
        return;
    }
    const QString scratch = sibling_name(_storage_file);
    try {
        QByteArray key = _read_key();
        QByteArray plain = credentials_json(email, password);
        QByteArray token;
        try {
            token = Fernet(key).encrypt(plain);
        } catch (...) {
            OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
            OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
            throw;
        }
        OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
        OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
        write_new_private_file(scratch, token);
        if (::rename(native(scratch).constData(), native(_storage_file).constData()) != 0) {
            const int error = errno;
            ::unlink(native(scratch).constData());
            throw os_error("Cannot replace", _storage_file, error);
        }
        sync_folder(_storage_file);
    } catch (const std::exception& e) {
        print_line(QString("Could not save credentials: %1").arg(e.what()));
    }
}

RememberedCredentials SecureStorage::load_credentials() const {
    if (!QFileInfo::exists(_storage_file)) return {};
    try {
        QByteArray key = _read_key();
        const QByteArray token = read_small_file(_storage_file, "credentials file");
        QByteArray plain;
        try {
            plain = Fernet(key).decrypt(token);
        } catch (...) {
            OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
            throw;
        }
        OPENSSL_cleanse(key.data(), static_cast<size_t>(key.size()));
        QJsonParseError parse{};
        const QJsonDocument doc = QJsonDocument::fromJson(plain, &parse);
        OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
        if (parse.error != QJsonParseError::NoError || !doc.isObject())
            throw std::runtime_error("The stored credentials are not a JSON object");
        const QJsonObject data = doc.object();
        if (data.value("remember_me") != QJsonValue(true)) return {};
        RememberedCredentials pair;
        if (data.value("email").isString()) pair.email = data.value("email").toString();
        if (data.value("password").isString()) pair.password = data.value("password").toString();
        return pair;
    } catch (const std::exception& e) {
        print_line(QString("Could not load credentials: %1").arg(e.what()));
        return {};
    }
}

void SecureStorage::clear_credentials() {
    if (::unlink(native(_storage_file).constData()) == 0) return;
    const int error = errno;
    if (error != ENOENT)
        print_line(
            QString("Could not clear credentials: %1").arg(os_error("Cannot delete", _storage_file, error).what()));
}

bool SecureStorage::has_stored_credentials() const {
    return QFileInfo::exists(_storage_file) || QFileInfo(_storage_file).isSymLink();
}

}  // namespace zm
