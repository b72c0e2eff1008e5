#include "utils/log_sink.h"

#include <QDateTime>
#include <QFile>

#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <unistd.h>

namespace zm {

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
    }
    return "INFO";
}

FileSink::FileSink(const QString& path, LineLayout layout) : _path(path), _layout(layout) {
    // Created readable and writable by the owner only, whatever the umask.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) _file = ::fdopen(fd, "a");
    if (!_file) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot open log file " + path.toStdString());
    }
}

FileSink::~FileSink() {
    if (_file) std::fclose(_file);
}

void FileSink::write(const QString& logger_name, LogLevel level, const QString& message) {
    const QDateTime now = QDateTime::currentDateTime();
    QString line;
    if (_layout == LineLayout::Root) {
        line = now.toString("yyyy-MM-dd HH:mm:ss,zzz") + " [" + level_name(level) + "] " + logger_name + ": " + message;
    } else {
        line = now.toString("yyyy-MM-dd HH:mm:ss") + " - " + logger_name + " - " + level_name(level) + " - " + message;
    }
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(_mutex);
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), _file);
    std::fflush(_file);
}

namespace {

// Process-lifetime state, never destroyed: background threads may still log during exit.
struct RootState {
    std::mutex mutex;
    std::shared_ptr<FileSink> sink;
};
RootState& root_state() {
    static auto* state = new RootState;
    return *state;
}

}  // namespace

void install_root_sink(const QString& path) {
    auto sink = std::make_shared<FileSink>(path, LineLayout::Root);
    std::lock_guard<std::mutex> lock(root_state().mutex);
    root_state().sink = std::move(sink);
}

void remove_root_sink() {
    std::lock_guard<std::mutex> lock(root_state().mutex);
    root_state().sink.reset();
}

std::shared_ptr<FileSink> root_sink() {
    std::lock_guard<std::mutex> lock(root_state().mutex);
    return root_state().sink;
}

void Logger::set_level(std::optional<LogLevel> level) {
    std::lock_guard<std::mutex> lock(_mutex);
    _level = level;
}

void Logger::clear_sinks() {
    std::lock_guard<std::mutex> lock(_mutex);
    _sinks.clear();
}

void Logger::add_sink(std::shared_ptr<FileSink> sink) {
    std::lock_guard<std::mutex> lock(_mutex);
    _sinks.push_back(std::move(sink));
}

void Logger::log(LogLevel level, const QString& message) {
    std::vector<std::shared_ptr<FileSink>> sinks;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const LogLevel threshold = _level.value_or(ROOT_THRESHOLD);
        if (static_cast<int>(level) < static_cast<int>(threshold)) return;
        sinks = _sinks;
    }
    for (const auto& sink : sinks) sink->write(_name, level, message);
    if (auto root = root_sink()) root->write(_name, level, message);
}

Logger& get_logger(const QString& name) {
    // Never destroyed, for the same reason as the root sink.
    static auto* mutex = new std::mutex;
    static auto* loggers = new std::map<QString, std::unique_ptr<Logger>>;
    std::lock_guard<std::mutex> lock(*mutex);
    auto& slot = (*loggers)[name];
    if (!slot) slot = std::make_unique<Logger>(name);
    return *slot;
}

}  // namespace zm
