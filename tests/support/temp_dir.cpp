#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <functional>
#include <stdexcept>

namespace zmtest {

ScopedEnv::ScopedEnv(const char* name, const QString& value) : _name(name) {
    if (qEnvironmentVariableIsSet(name)) _old = qgetenv(name);
    if (value.isNull()) qunsetenv(name);
    else qputenv(name, value.toUtf8());
}

ScopedEnv::~ScopedEnv() {
    if (_old) qputenv(_name.constData(), *_old);
    else qunsetenv(_name.constData());
}

QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QByteArray();
    return file.readAll();
}

QString read_text(const QString& path) { return QString::fromUtf8(read_file(path)); }

void write_file(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write test file");
    file.write(data);
}

bool wait_until(const std::function<bool()>& predicate, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (!predicate()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

}  // namespace zmtest
