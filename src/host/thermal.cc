/*
 * Finds the thermal zone directories under the configured thermal path and reads each zone's temp
 * file. It converts the millidegrees to degrees Celsius and sends one metric per zone, named after
 * the entry with "thermal_" removed. procTemp lists and filters the entries, and reportZone reads
 * and sends one zone. One metric name buffer is shared across all zones of a pass.
 */
#include "host/thermal.h"

#include <chrono>
#include <vector>

#include "host/dir_list.h"
#include "host/fields.h"
#include "host/host_pass.h"
#include "runtime/file_helpers.h"
#include "base/log.h"
#include "runtime/paths.h"
#include "runtime/sender.h"
#include "runtime/settings.h"
#include "base/text.h"

namespace qv {
namespace {

constexpr std::string_view kZonePrefix = "thermal_zone";

// Reads and reports one zone; a value that cannot be had is logged and the
// zone skipped for this pass.
void reportZone(const std::string& dir, const std::string& entry, std::string& name) {
  // Each zone is stamped just before its own read, not once for the pass.
  Time at = std::chrono::system_clock::now();
  std::string content;
  if (Error err = readWholeFile(dir + "/" + entry + "/temp", content)) {
    logf("procTemp: %s/temp: %s", entry.c_str(), err.text().c_str());
    return;
  }
  double celsius;
  if (!parseTemp(content, celsius)) {
    // The trimmed text is logged, so surrounding blanks and the newline do not appear in the
    // message.
    std::string_view t = trimSpace(content);
    logf("bad temperature value [%.*s] in %s/temp", int(t.size()), t.data(), entry.c_str());
    return;
  }
  std::string zone = zoneName(entry);
  // The zone is recorded only after its value parsed, so fields that failed never enter
  // tempZonesSeen.
  addSeen(tempZonesSeen, zone);
  ReportServerMetric(metricName(name, "sys.hw.temp:", zone), at, celsius);
}

}  // namespace

std::string zoneName(std::string_view entry) {
  std::string out;
  constexpr std::string_view kRemoved = "thermal_";
  size_t i = 0;
  while (i < entry.size()) {
    // Example: for "thermal_zone0" a hit at 0 appends nothing and moves i to 8; the next search
    // fails and "zone0" is appended.
    size_t hit = entry.find(kRemoved, i);
    if (hit == std::string_view::npos) hit = entry.size();
    out.append(entry.substr(i, hit - i));
    // Past the last hit, hit equals the size, so i lands on the end without stepping past it.
    i = hit + (hit < entry.size() ? kRemoved.size() : 0);
  }
  return out;
}

bool parseTemp(std::string_view content, double& celsius) {
  double milli;
  if (!parseFloat64(trimSpace(content), milli)) return false;
  // 42500 millidegrees give 42.5 degrees.
  celsius = milli / 1000;
  return true;
}

void procTemp() {
  const std::string& dir = systemPaths().thermal;
  std::vector<DirEntry> entries;
  if (Error err = listDir(dir, entries)) {
    // A host without thermal zones would otherwise log this on every pass.
    if (debugMode) logf("error listing dir %s: %s", dir.c_str(), err.text().c_str());
    return;
  }
  std::string name;
  for (const DirEntry& e : entries) {
    // substr stops at the end of the name, so a name shorter than the prefix simply fails the
    // comparison.
    if (e.isDir && std::string_view(e.name).substr(0, kZonePrefix.size()) == kZonePrefix)
      reportZone(dir, e.name, name);
  }
}

}  // namespace qv
