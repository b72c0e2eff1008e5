// Named loggers, file sinks and the process-wide root sink ("app.log").
//
// A record goes to its logger's own sinks and then to the root sink. A logger with a level of
// its own filters by it; a logger without one takes the root threshold (INFO). The root sink
// itself filters nothing. Every record is written whole under its sink's lock, so the lines of
// a multi-line record never interleave with another record.
#pragma once

#include <QString>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zm {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

const char* level_name(LogLevel level);

// How a sink writes one record's first line; the message follows it as it is.
enum class LineLayout {
    Root,   // "2026-01-31 09:05:07,042 [INFO] name: message"
    Dated,  // "2026-01-31 09:05:07 - name - INFO - message"
};

class FileSink {
public:
    // Opens (appending, creating) the file; throws std::runtime_error when it cannot.
    FileSink(const QString& path, LineLayout layout);
    ~FileSink();
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    void write(const QString& logger_name, LogLevel level, const QString& message);
    const QString& path() const { return _path; }

private:
    QString _path;
    LineLayout _layout;
    std::FILE* _file = nullptr;
    std::mutex _mutex;
};

class Logger {
public:
    explicit Logger(QString name) : _name(std::move(name)) {}
    const QString& name() const { return _name; }

    void set_level(std::optional<LogLevel> level);
    void clear_sinks();
    void add_sink(std::shared_ptr<FileSink> sink);

    void log(LogLevel level, const QString& message);

private:
    QString _name;
    std::mutex _mutex;
    std::optional<LogLevel> _level;
    std::vector<std::shared_ptr<FileSink>> _sinks;
};

// The logger of that name, created on first use and kept for the life of the process.
Logger& get_logger(const QString& name);

inline constexpr LogLevel ROOT_THRESHOLD = LogLevel::Info;

// Installs (or replaces) the root sink; throws when the file cannot be opened.
void install_root_sink(const QString& path);
void remove_root_sink();
std::shared_ptr<FileSink> root_sink();

}  // namespace zm
