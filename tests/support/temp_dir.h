// Small fixtures shared by the tests: temporary folders, environment overrides, file reads.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <optional>

namespace zmtest {

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QString& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    QByteArray _name;
    std::optional<QByteArray> _old;
};

QByteArray read_file(const QString& path);
QString read_text(const QString& path);
void write_file(const QString& path, const QByteArray& data);
// Waits (processing Qt events) until the predicate holds or the time runs out.
bool wait_until(const std::function<bool()>& predicate, int timeout_ms);

}  // namespace zmtest
