// What a printed reply shows of its body: all of a short one, the first 2 KB of a long one, and
// always its size, so a task list of many megabytes does not fill the logs.
#pragma once

#include <QByteArray>
#include <QString>

namespace zm {

inline constexpr int REPLY_EXCERPT_BYTES = 2048;

// "<body> (<n> bytes)" when the body has at most limit bytes; otherwise the first limit bytes
// (cut back to a whole UTF-8 character) followed by "... (<n> bytes)".
QString reply_excerpt(const QByteArray& body, int limit = REPLY_EXCERPT_BYTES);

}  // namespace zm
