// Collects the lines that components print while the object lives.
#pragma once

#include "utils/console.h"

#include <QStringList>

#include <mutex>

namespace zmtest {

class ConsoleCapture {
public:
    ConsoleCapture() {
        _id = zm::add_console_listener([this](const QString& line) {
            std::lock_guard<std::mutex> lock(_mutex);
            _lines << line;
        });
    }
    ~ConsoleCapture() { zm::remove_console_listener(_id); }

    QStringList lines() const {
        std::lock_guard<std::mutex> lock(_mutex);
        // A copy of its own: a shared one would be given up outside the lock while a printing
        // thread grows the list in place.
        QStringList copy = _lines;
        copy.detach();
        return copy;
    }
    bool has(const QString& line) const { return lines().contains(line); }
    int count(const QString& line) const { return lines().count(line); }
    QStringList starting_with(const QString& prefix) const {
        return lines().filter(QRegExp("^" + QRegExp::escape(prefix)));
    }
    void clear() {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.clear();
    }

private:
    int _id = 0;
    mutable std::mutex _mutex;
    QStringList _lines;
};

}  // namespace zmtest
