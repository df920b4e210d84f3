// parseMeminfo on random tables: every figure it keeps is 1024 times the
// count of the last line of three fields "<name> <integer> kB" that names it,
// a figure without such a line stays empty, and only bad counts are logged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "fuzz_helpers.h"
#include "host/meminfo.h"
#include "base/text.h"

namespace {

void check(const std::optional<double>& got, const std::map<std::string, double>& want,
           const char* name) {
  auto it = want.find(name);
  if (it == want.end() ? got.has_value() : got != it->second) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string>& log = qv::fuzz::capturedLog();
  log.clear();
  qv::LineSource lines(text);
  qv::MemInfo got = qv::parseMeminfo(lines);

  std::map<std::string, double> want;
  size_t badCounts = 0;
  qv::LineSource again(text);
  std::string_view line;
  while (again.next(line)) {
    std::vector<std::string_view> f = qv::fuzz::blankFields(line);
    if (f.size() != 3 || f[2] != "kB") continue;
    int64_t kb;
    if (!qv::parseInt64(f[1], kb)) {
      badCounts++;
      continue;
    }
    want[std::string(f[0])] = double(kb) * 1024;
  }
  check(got.total, want, "MemTotal:");
  check(got.free, want, "MemFree:");
  check(got.buffers, want, "Buffers:");
  check(got.cached, want, "Cached:");
  check(got.swapTotal, want, "SwapTotal:");
  check(got.swapFree, want, "SwapFree:");
  if (log.size() != badCounts) abort();
  for (const std::string& l : log)
    if (!qv::fuzz::startsWith(l, "error parsing value [")) abort();
  return 0;
}
