// The agent's log: one append-only file, each line prefixed with the local
// date and time to the microsecond ("2021/05/05 05:55:00.123456 "). Lines
// from both tasks are written whole, one write per line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// Opens (creating with mode 0644, appending) the log file; every later line
// goes there. On failure returns the "open <path>: <reason>" error and leaves
// the log writing to standard error.
Error openLogFile(const std::string& path);

// Writes one line; a line feed is added unless the message ends in one.
void logLine(std::string_view message);
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The prefix for a time given in microseconds since the epoch, local time.
std::string logPrefix(int64_t unixMicros);

// For tests: every line (message only, without prefix and line feed) goes to
// the sink instead of the file. An empty function restores the file.
using LogSink = std::function<void(std::string_view message)>;
void setLogSink(LogSink sink);

}  // namespace qv
