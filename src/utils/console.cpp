#include "utils/console.h"

#include "utils/logger.h"

#include <cstdio>
#include <mutex>

namespace zm {
namespace {

std::mutex& console_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

void write_line(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(console_mutex());
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

}  // namespace

void print_line(const QString& text) { write_line(stdout, text); }
void print_error_line(const QString& text) { write_line(stderr, text); }

void report(LogLevel level, const QString& text) {
    print_line(text);
    app_logger().log(level, text);
}

}  // namespace zm
