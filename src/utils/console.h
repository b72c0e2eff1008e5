// Console output shared by every component: whole lines, never interleaved across threads,
// and the double-reporting helper that prints a line and logs the same text.
#pragma once

#include "utils/log_sink.h"

#include <QString>

#include <functional>

namespace zm {

// Writes text and a line break to standard output as one write, then flushes.
void print_line(const QString& text);
// The same on standard error.
void print_error_line(const QString& text);
// Observes every line printed through print_line (tests read what a component printed).
// Returns an id for remove_console_listener.
int add_console_listener(std::function<void(const QString&)> listener);
void remove_console_listener(int id);

// Prints the line and passes the same text to app_logger at the given level.
void report(LogLevel level, const QString& text);

}  // namespace zm
