#include "app/single_instance.h"

#include "utils/console.h"
#include "version_config.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zm {
namespace {

// How long a second start keeps trying to reach the running one.
constexpr int ASK_WAIT_MS = 5000;
const QByteArray RAISE = "raise";

QString error_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Tells the app listening at `socket_path` to show its window; false when nothing answers.
bool ask_to_raise(const QString& socket_path) {
    QLocalSocket socket;
    socket.connectToServer(socket_path);
    if (!socket.waitForConnected(500)) return false;
    socket.write(RAISE + "\n");
    const bool sent = socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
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
    if (_server) _server->close();  // removes the socket file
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
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(socket_path);
    if (!_server->listen(socket_path))
        print_line(QString("Main: Warning - cannot listen on %1 (%2); a second start cannot show this window")
                       .arg(socket_path, _server->errorString()));
    connect(_server, &QLocalServer::newConnection, this, &SingleInstance::_on_connection);
    return true;
}

void SingleInstance::_on_connection() {
    while (QLocalSocket* socket = _server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->canReadLine())
                if (socket->readLine().trimmed() == RAISE) emit raise_requested();
            if (socket->bytesAvailable() > 64) socket->abort();  // not one of ours
        });
    }
}

}  // namespace zm
