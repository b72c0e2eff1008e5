// One running app per user and data folder. Two apps on the same store would both track and
// both upload the same time, so a second start asks the running one to bring its window to the
// front and ends.
//
// The first start holds an exclusive lock (flock) on a lock file in the application data
// folder (the store's folder, so the lock is per user and per store whatever the environment)
// and listens on a local socket in the user's runtime folder (XDG_RUNTIME_DIR, else the
// temporary folder), named after the user id and a digest of the data folder; the socket is
// the user's alone from the moment it appears. The lock ends with the process however it ends,
// so a crash leaves nothing that blocks a start.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <map>
#include <memory>

class QSocketNotifier;

namespace zm {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // data_folder: the application data folder this run works on (the key, with the user id).
    explicit SingleInstance(const QString& data_folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True: this process is the one that runs (or the guard is unavailable, which is printed).
    // False: another one runs; it has been asked to show its window (waits at most a few seconds).
    bool claim();

signals:
    // Another start asked this process to bring its window to the front.
    void raise_requested();

private:
    // Listens on _socket_path, a socket only this user can reach; false with errno set.
    bool _listen();
    void _on_connection();
    void _on_readable(int fd);
    void _drop(int fd);

    QString _lock_path;
    QString _socket_path;
    int _lock_fd = -1;
    int _listen_fd = -1;
    QSocketNotifier* _listening = nullptr;
    struct Peer {
        std::unique_ptr<QSocketNotifier> notifier;
        QByteArray pending;  // what came after the last whole line
    };
    std::map<int, Peer> _peers;
};

}  // namespace zm
