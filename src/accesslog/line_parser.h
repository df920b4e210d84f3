// Recognises one combined-format access-log line and places its time against
// a one-minute window. Matching works on bytes alone: a byte that is not
// valid UTF-8 is one character like any other.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <re2/re2.h>

#include "accesslog/access_time.h"
#include "runtime/datagram.h"

namespace qv {

// The combined-format pattern, anchored at the start of the line only, in
// RE2's Latin-1 mode (one byte, one character). Compiled on first use.
const RE2& accessLogRegex();

// The eight groups of a line that matches, as views into the line.
struct AccessLogFields {
  std::string_view remoteHost, user, time, request, status, bytes, referrer, userAgent;
};

// The hot-path matcher: gives exactly accessLogRegex's verdict and groups
// (leftmost-first, the greedy first group) in time linear in the line.
// None when the line does not match.
std::optional<AccessLogFields> matchAccessLog(std::string_view line);

// The same through RE2 itself: the reference the matcher is checked against.
std::optional<AccessLogFields> matchAccessLogRegex(std::string_view line);

// The window [start, end) as instants.
struct Window {
  Instant start, end;
  static Window of(Time start, Time end) { return {toInstant(start), toInstant(end)}; }
};

// The verdict on one line. At most one of counted and stop is true; with
// neither the line is skipped. remoteHost is a view into the line: a caller
// that keeps it copies it.
struct ParsedLine {
  std::string_view remoteHost;
  int64_t status = 0;
  int64_t bytes = 0;
  bool counted = false;
  bool stop = false;  // older than the window: the scan of the file ends
};

// Places one line (its newline may be included): no match or a time that
// does not parse is skipped; a time before the window stops; one at or after
// its end is skipped; a status or byte count that is not a signed 64-bit
// decimal is skipped; anything else is counted.
ParsedLine parseLine(std::string_view line, Time start, Time end);
ParsedLine parseLine(std::string_view line, const Window& window, TimeCache& cache);

// The window test and number parsing of parseLine on groups already matched.
ParsedLine parseFields(const AccessLogFields& fields, const Window& window, TimeCache& cache);

}  // namespace qv
