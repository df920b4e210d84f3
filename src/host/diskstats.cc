#include "host/diskstats.h"

#include <array>
#include <chrono>
#include <string>

#include "host/fields.h"
#include "host/host_pass.h"
#include "runtime/file_helpers.h"
#include "runtime/paths.h"
#include "runtime/sender.h"
#include "runtime/settings.h"
#include "base/text.h"

namespace qv {
namespace {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A counter text: no integer gives 0, a number beyond the range its bound.
int64_t counter(std::string_view s) {
  int64_t v;
  if (parseInt64(s, v)) return v;
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return 0;
  for (size_t k = i; k < s.size(); k++)
    if (!isDigit(s[k])) return 0;
  return s[0] == '-' ? INT64_MIN : INT64_MAX;
}

// Passed over: a partition or a whole device ending in a digit, unless the
// whitelist names it. The byte tests come first so that the pattern is only
// tried on names that need it.
bool skipDisk(std::string_view name) {
  return name.size() > 1 && isDigit(name.back()) && !isGoodDisk(name);
}

}  // namespace

bool isGoodDisk(std::string_view name) {
  return diskWhitelist && RE2::PartialMatch(name, *diskWhitelist);
}

bool parseDiskLine(std::string_view line, DiskCounters& out) {
  std::array<std::string_view, 14> f;
  if (leadingFields(line, f) < 14) return false;
  if (skipDisk(f[2])) return false;
  out.name = f[2];
  out.reads = counter(f[3]);
  out.sectorsRead = counter(f[5]);
  out.writes = counter(f[7]);
  out.sectorsWritten = counter(f[9]);
  return out.reads >= 1 || out.writes >= 1;
}

void report_disk() {
  Time at = std::chrono::system_clock::now();
  auto lines = readFile(systemPaths().proc + "/diskstats");
  if (!lines) return;
  std::string name;
  std::string_view line;
  DiskCounters d;
  while (lines->next(line)) {
    if (!parseDiskLine(line, d)) continue;
    ReportServerMetric(metricName(name, "sys.disk.ops.read:", d.name), at, double(d.reads));
    ReportServerMetric(metricName(name, "sys.disk.bytes.read:", d.name), at,
                       double(d.sectorsRead) * 512);
    ReportServerMetric(metricName(name, "sys.disk.ops.write:", d.name), at, double(d.writes));
    ReportServerMetric(metricName(name, "sys.disk.bytes.write:", d.name), at,
                       double(d.sectorsWritten) * 512);
    addSeen(disksSeen, d.name);
  }
}

}  // namespace qv
