/*
 * Turns the lines of the meminfo file into optional byte figures and sends memory and swap samples
 * from them, updating the shared hasSwap flag. procMeminfo stamps the time before reading.
 * parseMeminfo fills a MemInfo through slotFor, and reportMeminfo derives used memory and used
 * swap from it.
 */
#include "host/meminfo.h"

#include <array>
#include <string>

#include "host/fields.h"
#include "host/host_pass.h"
#include "base/log.h"
#include "runtime/paths.h"
#include "runtime/sender.h"
#include "base/text.h"

namespace qv {
namespace {

// The slot of info that a line name fills, or null for a name not sent.
std::optional<double>* slotFor(MemInfo& info, std::string_view name) {
  if (name == "MemTotal:") return &info.total;
  if (name == "MemFree:") return &info.free;
  if (name == "Buffers:") return &info.buffers;
  if (name == "Cached:") return &info.cached;
  if (name == "SwapTotal:") return &info.swapTotal;
  if (name == "SwapFree:") return &info.swapFree;
  return nullptr;
}

}  // namespace

MemInfo parseMeminfo(LineSource& lines) {
  MemInfo info;
  std::string_view line;
  std::array<std::string_view, 4> f;
  while (lines.next(line)) {
    // A line such as "MemTotal: 16384 kB" gives three fields; the fourth slot lets lines with more
    // fields be refused.
    if (leadingFields(line, f) != 3 || f[2] != "kB") continue;
    int64_t kb;
    std::string err;
    if (!parseInt64(f[1], kb, &err)) {
      logf("error parsing value [%.*s]: %s", int(f[1].size()), f[1].data(), err.c_str());
      continue;
    }
    // Kilobytes become bytes: 16384 kB is stored as 16777216.
    if (auto* slot = slotFor(info, f[0])) *slot = double(kb) * 1024;
  }
  return info;
}

void reportMeminfo(const MemInfo& m, Time at) {
  // Example: total 8000, free 2000, buffers 500 and cached 1500 give used 4000; a missing term
  // counts as 0.
  double used = m.total.value_or(0) - m.free.value_or(0) - m.buffers.value_or(0) -
                m.cached.value_or(0);
  ReportServerMetric("sys.mem.used", at, used);
  if (m.free) ReportServerMetric("sys.mem.free", at, *m.free);
  if (m.buffers) ReportServerMetric("sys.mem.buffers", at, *m.buffers);
  if (m.cached) ReportServerMetric("sys.mem.cached", at, *m.cached);
  if (!m.swapTotal || !m.swapFree) return;
  // A host without swap shows both figures as 0, which clears hasSwap and sends no swap sample.
  if (*m.swapTotal == 0 && *m.swapFree == 0) {
    hasSwap = false;
    return;
  }
  hasSwap = true;
  ReportServerMetric("sys.mem.swap.used", at, *m.swapTotal - *m.swapFree);
}

void procMeminfo() {
  Time at = std::chrono::system_clock::now();
  auto lines = readFile(systemPaths().proc + "/meminfo");
  if (!lines) return;
  reportMeminfo(parseMeminfo(*lines), at);
}

}  // namespace qv
