// The configuration file format: lines of key = value, whole-line comments
// starting with '#', and lines ending in a backslash continued on the next.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// Longest physical line read, carriage return included; a longer line is an
// error.
inline constexpr size_t kMaxConfigLine = 65535;

class ConfigData {
 public:
  // Adds the file's entries (a later line for a key wins). Stops at the first
  // error and returns it; entries stored before it stay. A path that is not
  // a regular file ("open <path>: not a regular file"), a failed open or
  // read ("read <path>: <reason>") and a physical line longer than
  // kMaxConfigLine ("<path>:<n>: line longer than 65535 bytes") are also
  // logged, as "config: <error>".
  Error ReadFromFile(const std::string& path);

  // One logical (already trimmed) line; lineNo is its last physical line.
  Error processLine(std::string_view line, int lineNo, const std::string& path);

  // The entries whose key begins with prefix, under the key without it.
  std::map<std::string, std::string> GetPrefix(std::string_view prefix) const;

  const std::string* find(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  const std::map<std::string, std::string>& entries() const { return entries_; }

 private:
  std::map<std::string, std::string> entries_;
};

// Joins a continuation piece to the pending text (see ReadFromFile).
std::string join(std::string pending, std::string_view piece);

}  // namespace qv
