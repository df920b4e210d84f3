/*
 * Turns the aggregate "cpu" line of the stat file into seconds and sends user, sys, idle, iowait,
 * steal and a summed "other". reportCpuLines finds the line and reportCpuLine picks its fields by
 * position. ticksToSeconds parses each field and scales it by secondsPerTick.
 */
#include "host/stat.h"

#include <array>
#include <chrono>
#include <string>

#include "host/fields.h"
#include "base/log.h"
#include "runtime/paths.h"
#include "runtime/sender.h"
#include "runtime/settings.h"
#include "base/text.h"

namespace qv {
namespace {

bool ticksToSeconds(std::string_view ticks, double& seconds) {
  int64_t n;
  std::string err;
  if (!parseInt64(ticks, n, &err)) {
    logf("error converting cpu field [%.*s] to int: %s", int(ticks.size()), ticks.data(),
         err.c_str());
    return false;
  }
  // The reciprocal, as set at start, not a division by the tick rate.
  seconds = double(n) * secondsPerTick;
  return true;
}

void reportCpuLine(std::span<const std::string_view> f, size_t count, Time at) {
  // count is the number of fields found. After "cpu" they are user, nice, system, idle, iowait,
  // irq, softirq and steal, which is why f[2] is skipped for sys.
  if (count < 5) return;
  reportCpuMetric("sys.cpu.user", at, f[1]);
  reportCpuMetric("sys.cpu.sys", at, f[3]);
  reportCpuMetric("sys.cpu.idle", at, f[4]);
  if (count < 9) return;
  reportCpuMetric("sys.cpu.iowait", at, f[5]);
  reportCpuMetric("sys.cpu.steal", at, f[8]);
  // A bad term is logged and counts as 0, so the sum is still sent.
  double other = getCpuMetric(f[2]) + getCpuMetric(f[6]) + getCpuMetric(f[7]);
  ReportServerMetric("sys.cpu.other", at, other);
}

}  // namespace

double getCpuMetric(std::string_view ticks) {
  double seconds;
  return ticksToSeconds(ticks, seconds) ? seconds : 0;
}

void reportCpuMetric(std::string_view metric, Time at, std::string_view ticks) {
  double seconds;
  if (ticksToSeconds(ticks, seconds)) ReportServerMetric(metric, at, seconds);
}

void reportCpuLines(LineSource& lines, Time at) {
  std::string_view line;
  std::array<std::string_view, 9> f;
  while (lines.next(line)) {
    // Look at the first field alone first: the interrupt line that follows
    // runs to thousands of fields.
    if (leadingFields(line, std::span(f).first(1)) != 1 || f[0] != "cpu") continue;
    // The second call fills all nine slots; lines such as "cpu0" already failed the exact match.
    reportCpuLine(f, leadingFields(line, f), at);
  }
}

void procStat() {
  Time at = std::chrono::system_clock::now();
  auto lines = readFile(systemPaths().proc + "/stat");
  if (!lines) return;
  reportCpuLines(*lines, at);
}

}  // namespace qv
