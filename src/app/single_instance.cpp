#include "app/single_instance.h"

#include "utils/console.h"
#include "version_config.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QThread>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zm {
namespace {

// How long a second start keeps trying to reach the running one.
constexpr int ASK_WAIT_MS = 5000;
const QByteArray RAISE = "raise";
// More than this without a line end is not one of ours.
constexpr int MAX_PENDING = 64;

QString error_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The socket address of `path`; false (ENAMETOOLONG) when the path does not fit in one.
bool socket_address(const QByteArray& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.isEmpty() || path.size() >= static_cast<int>(sizeof address.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), path.size());
    return true;
}

// Waits for `events` on fd for at most timeout_ms; false on time-out or error.
bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        return n == 1 && (p.revents & events);
    }
}

// Tells the app listening at `socket_path` to show its window; false when nothing answers.
bool ask_to_raise(const QString& socket_path) {
    sockaddr_un address;
    if (!socket_address(QFile::encodeName(socket_path), address)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool sent = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        ((errno == EINPROGRESS || errno == EAGAIN) && wait_for(fd, POLLOUT, 500))) {
        const QByteArray line = RAISE + "\n";
        int done = 0;
        while (done < line.size()) {
            const ssize_t n = ::send(fd, line.constData() + done, line.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<int>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN && wait_for(fd, POLLOUT, 1000)) {
                continue;
            } else {
                break;
            }
        }
        sent = done == line.size();
    }
    ::close(fd);
    return sent;
}

}  // namespace

SingleInstance::SingleInstance(const QString& data_folder, QObject* parent) : QObject(parent) {
    const QDir data(data_folder);
    data.mkpath(".");
    _lock_path = data.absoluteFilePath(".instance.lock");
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty() || !QFileInfo(runtime).isDir()) runtime = QDir::tempPath();
    const QByteArray digest =
        QCryptographicHash::hash(data.absolutePath().toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    _socket_path = QDir(runtime).absoluteFilePath(
        QString("%1-%2-%3.sock").arg(APP_SLUG).arg(::getuid()).arg(QString::fromLatin1(digest)));
}

SingleInstance::~SingleInstance() {
    for (auto& [fd, peer] : _peers) {
        peer.notifier.reset();
        ::close(fd);
    }
    if (_listen_fd >= 0) {
        delete _listening;
        ::close(_listen_fd);
        ::unlink(QFile::encodeName(_socket_path).constData());
    }
    if (_lock_fd >= 0) ::close(_lock_fd);
}

bool SingleInstance::claim() {
    const QString& lock_path = _lock_path;
    const QString& socket_path = _socket_path;
    _lock_fd = ::open(QFile::encodeName(lock_path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (_lock_fd < 0) {
        print_line(QString("Main: Warning - cannot open %1 (%2); a second start will not be noticed")
                       .arg(lock_path, error_text(errno)));
        return true;
    }
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        if (::flock(_lock_fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            print_line(QString("Main: Warning - cannot lock %1 (%2); a second start will not be noticed")
                           .arg(lock_path, error_text(errno)));
            return true;
        }
        // Another start holds the lock: it runs, or it is just starting or ending.
        if (ask_to_raise(socket_path)) {
            ::close(_lock_fd);
            _lock_fd = -1;
            return false;
        }
        if (waited.elapsed() >= ASK_WAIT_MS) {
            print_line("Main: The running instance did not answer");
            ::close(_lock_fd);
            _lock_fd = -1;
            return false;
        }
        QThread::msleep(100);
    }

    // This process runs. A socket file left by one that crashed is stale: only the lock holder
    // may listen.
    if (!_listen())
        print_line(QString("Main: Warning - cannot listen on %1 (%2); a second start cannot show this window")
                       .arg(socket_path, error_text(errno)));
    return true;
}

bool SingleInstance::_listen() {
    const QByteArray target = QFile::encodeName(_socket_path);
    sockaddr_un address;
    if (!socket_address(target, address)) return false;
    // Bound in a folder of this user's alone and made owner-only there, then moved into place:
    // nobody else can connect to it at any moment, and the move replaces a stale one at once.
    QByteArray folder = QFile::encodeName(QFileInfo(_socket_path).absolutePath()) + "/." + APP_SLUG + "-XXXXXX";
    if (!::mkdtemp(folder.data())) return false;
    const QByteArray bound = folder + "/s";
    int error = 0;
    sockaddr_un bound_address;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 || !socket_address(bound, bound_address) ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&bound_address), sizeof bound_address) != 0 ||
        ::chmod(bound.constData(), 0600) != 0 || ::listen(fd, 8) != 0 ||
        ::rename(bound.constData(), target.constData()) != 0)
        error = errno;
    ::unlink(bound.constData());
    ::rmdir(folder.constData());
    if (error) {
        if (fd >= 0) ::close(fd);
        errno = error;
        return false;
    }
    _listen_fd = fd;
    _listening = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(_listening, &QSocketNotifier::activated, this, &SingleInstance::_on_connection);
    return true;
}

void SingleInstance::_on_connection() {
    for (;;) {
        const int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // none waiting (or a failure the next connection retries)
        }
        // Only this user's own starts may ask.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::getuid()) {
            ::close(fd);
            continue;
        }
        auto notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(notifier.get(), &QSocketNotifier::activated, this, [this, fd] { _on_readable(fd); });
        _peers[fd].notifier = std::move(notifier);
    }
}

void SingleInstance::_on_readable(int fd) {
    const auto peer = _peers.find(fd);
    if (peer == _peers.end()) return;
    QByteArray& pending = peer->second.pending;
    bool ended = false;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            pending.append(buffer, static_cast<int>(n));
            if (pending.size() > MAX_PENDING + static_cast<int>(sizeof buffer)) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        ended = n == 0 || errno != EAGAIN;
        break;
    }
    int asked = 0;
    for (int end; (end = pending.indexOf('\n')) >= 0; pending.remove(0, end + 1))
        if (pending.left(end).trimmed() == RAISE) ++asked;
    if (ended || pending.size() > MAX_PENDING) _drop(fd);
    // Last: a slot may open a dialog, whose event loop can bring this peer's next bytes.
    for (int i = 0; i < asked; ++i) emit raise_requested();
}

void SingleInstance::_drop(int fd) {
    const auto peer = _peers.find(fd);
    if (peer == _peers.end()) return;
    // Possibly called from the notifier's own signal: it is disabled now and deleted later.
    QSocketNotifier* notifier = peer->second.notifier.release();
    notifier->setEnabled(false);
    notifier->deleteLater();
    ::close(fd);
    _peers.erase(peer);
}

}  // namespace zm
