// Helpers shared by the collectors: whole-file reads handed back line by
// line, sorted set members, number texts sent as samples.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/datagram.h"
#include "base/error.h"

namespace qv {

// A seen-set of instance names; std::less<> allows lookups by string_view.
using TextSet = std::set<std::string, std::less<>>;

// Longest line handed out, carriage return counted; the first longer line
// ends the source as if the file ended there.
inline constexpr size_t kMaxLine = 65535;

// The whole content of a file, handed out line by line without line ends
// (a "\r" before the "\n" is dropped too). Lines are views into the content.
class LineSource {
 public:
  explicit LineSource(std::string content) : content_(std::move(content)) {}
  bool next(std::string_view& line);

 private:
  std::string content_;
  size_t pos_ = 0;
  bool ended_ = false;
};

// Reads a whole file, also one that reports size 0 (as /proc files do).
// Returns "open <path>: <reason>" or "read <path>: <reason>" on failure.
Error readWholeFile(const std::string& path, std::string& out);

// A line source over the file, or none when it cannot be read; readFile logs
// "error reading file [%s]: %v", readFileSilent logs nothing.
std::optional<LineSource> readFile(const std::string& path);
std::optional<LineSource> readFileSilent(const std::string& path);

// The members in ascending byte order.
std::vector<std::string> sortedKeys(const TextSet& set);

// Parse a decimal integer / float text and send it; a text that does not
// parse is logged ("error converting [%s] to int: %v" / "... to float64: %v").
void reportIntMetric(std::string_view metric, Time at, std::string_view value);
void reportFloatMetric(std::string_view metric, Time at, std::string_view value);

// True when every byte is an ASCII digit (also for the empty text).
bool isNumeric(std::string_view s);

}  // namespace qv
