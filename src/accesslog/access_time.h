// The time of an access-log line ("10/Oct/2000:13:55:36 -0700") as an
// instant, parsed strictly and cheaply, with a one-entry cache for the run
// of lines that share one timestamp text.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/datagram.h"

namespace qv {

// Seconds since the epoch and the nanoseconds within that second. Unlike
// Time it holds any four-digit year without overflow.
struct Instant {
  int64_t sec = 0;
  int32_t nsec = 0;  // 0 to 999999999
  auto operator<=>(const Instant&) const = default;
};

// The instant of a Time.
Instant toInstant(Time t);

// Parses "d/Mon/yyyy:h:mm:ss[.fraction] +hhmm": day and hour of one or two
// digits, month abbreviation in any letter case, a real calendar day, hour
// 0-23, minute and second 00-59, the offset applied, nothing after it.
// Fraction digits beyond nanoseconds are read and dropped. Returns false
// (out untouched) for any other text.
bool parseAccessTime(std::string_view text, Instant& out);

// parseAccessTime that remembers its last text and verdict.
class TimeCache {
 public:
  bool parse(std::string_view text, Instant& out);

 private:
  static constexpr size_t kMaxText = 48;  // longer texts are parsed uncached
  char text_[kMaxText];
  size_t len_ = 0;
  bool filled_ = false;
  bool ok_ = false;
  Instant at_;
};

}  // namespace qv
