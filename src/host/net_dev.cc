/*
 * Parses each line of the interface counter file and keeps the interfaces that the intfFilter
 * pattern selects. For each of them it sends eight counters as integer metrics and records the
 * name in intfsSeen. kFields gives the field position of each counter, in the same order as
 * kPrefixes, so the two arrays must stay aligned.
 */
#include "host/net_dev.h"

#include <chrono>

#include "host/fields.h"
#include "host/host_pass.h"
#include "runtime/file_helpers.h"
#include "base/log.h"
#include "runtime/paths.h"
#include "runtime/settings.h"

namespace qv {
namespace {

// Metric prefixes and the field each one takes, in sending order.
constexpr std::array<const char*, 8> kPrefixes = {
    "sys.net.rx.bytes:", "sys.net.rx.packets:", "sys.net.rx.errors:", "sys.net.rx.drops:",
    "sys.net.tx.bytes:", "sys.net.tx.packets:", "sys.net.tx.errors:", "sys.net.tx.drops:",
};
// Field 0 is the name, fields 1 to 4 are the receive bytes, packets, errors and drops, and fields
// 9 to 12 are the transmit ones. Fields 5 to 8 are passed over.
constexpr std::array<size_t, 8> kFields = {1, 2, 3, 4, 9, 10, 11, 12};

}  // namespace

bool isGoodIntf(std::string_view name) {
  return !intfFilter || RE2::PartialMatch(name, *intfFilter);
}

bool parseIntfLine(std::string_view line, IntfLine& out) {
  std::array<std::string_view, 13> f;
  // A name run together with its first counter, as in "eth0:123", is one field without a trailing
  // colon, so the line is refused.
  if (leadingFields(line, f) < 13 || f[0].size() < 2 || f[0].back() != ':') return false;
  out.name.clear();
  for (char c : f[0])
    if (c != ':') out.name.push_back(c);
  // The counters are views into line, so they are only valid until the next line is read.
  for (size_t i = 0; i < kFields.size(); i++) out.counters[i] = f[kFields[i]];
  return true;
}

void procNetDev() {
  Time at = std::chrono::system_clock::now();
  auto lines = readFile(systemPaths().proc + "/net/dev");
  if (!lines) return;
  // found counts the parsed interfaces and selected counts the ones sent; together they tell a
  // filter that matched nothing apart from a file with no interfaces.
  int64_t found = 0, selected = 0;
  IntfLine intf;
  std::string name;
  std::string_view line;
  while (lines->next(line)) {
    if (!parseIntfLine(line, intf)) continue;
    found++;
    if (!isGoodIntf(intf.name)) continue;
    for (size_t i = 0; i < kPrefixes.size(); i++)
      reportIntMetric(metricName(name, kPrefixes[i], intf.name), at, intf.counters[i]);
    addSeen(intfsSeen, intf.name);
    selected++;
  }
  // An empty or header-only file leaves found at 0, so no warning is given.
  if (found >= 1 && selected == 0)
    logLine("warning: regex didn't select any network interfaces, check filter.interfaces in "
            "agent.cfg");
}

}  // namespace qv
