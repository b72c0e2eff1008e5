#include "utils/console.h"

#include "utils/logger.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace zm {
namespace {

std::mutex& console_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::map<int, std::function<void(const QString&)>>& listeners() {
    static auto* map = new std::map<int, std::function<void(const QString&)>>;
    return *map;
}

void write_line(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(console_mutex());
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
    if (stream == stdout)
        for (const auto& entry : listeners()) entry.second(text);
}

}  // namespace

int add_console_listener(std::function<void(const QString&)> listener) {
    static int next_id = 0;
    std::lock_guard<std::mutex> lock(console_mutex());
    listeners()[++next_id] = std::move(listener);
    return next_id;
}

void remove_console_listener(int id) {
    std::lock_guard<std::mutex> lock(console_mutex());
    listeners().erase(id);
}

void print_line(const QString& text) { write_line(stdout, text); }
void print_error_line(const QString& text) { write_line(stderr, text); }

void report(LogLevel level, const QString& text) {
    print_line(text);
    app_logger().log(level, text);
}

}  // namespace zm
