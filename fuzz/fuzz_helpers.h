// What the kernel-table fuzz targets share: the log kept out of the way (or
// collected), and an independent field splitter to judge the parsers by.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace qv::fuzz {

// Every line the code logs goes to lines, which the caller clears per input.
inline std::vector<std::string>& capturedLog() {
  static std::vector<std::string> lines;
  static bool installed =
      (setLogSink([](std::string_view m) { lines.emplace_back(m); }), true);
  (void)installed;
  return lines;
}

// The blank-separated fields of text, blanks being the ASCII white space the
// kernel writes; written apart from the parsers so that it can judge them.
inline std::vector<std::string_view> blankFields(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::vector<std::string_view> out;
  size_t start = text.find_first_not_of(kBlanks);
  while (start != std::string_view::npos) {
    size_t end = std::min(text.find_first_of(kBlanks, start), text.size());
    out.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(kBlanks, end);
  }
  return out;
}

inline bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// True when part lies inside whole (a view the parser handed back).
inline bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace qv::fuzz
