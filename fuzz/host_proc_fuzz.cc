// parseProcState on random <pid>/stat lines: a class from 0 to 4, or -1; a
// class is only given for its own state letter standing at the start of a
// field, after the last ")" when the line has one, and never for a line
// without ")" of fewer than three fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_helpers.h"
#include "host/proc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  int64_t c = qv::parseProcState(line);
  if (c < -1 || c > 4) abort();
  size_t close = line.rfind(')');
  std::string_view rest = close == std::string_view::npos ? line : line.substr(close + 1);
  std::vector<std::string_view> f = qv::fuzz::blankFields(rest);
  if (close == std::string_view::npos && f.size() < 3 && c != -1) abort();
  if (c < 0) return 0;
  const std::string_view letters[] = {"R", "S", "D", "Z", "TW"};
  bool found = false;
  for (std::string_view field : f) found |= letters[c].find(field[0]) != std::string_view::npos;
  if (!found) abort();
  return 0;
}
