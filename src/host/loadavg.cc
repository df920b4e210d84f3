/*
 * Reads the load file whole and checks that it splits into exactly five fields. It then sends the
 * first field, the one-minute average, as a float metric stamped before the read.
 */
#include "host/loadavg.h"

#include <array>
#include <chrono>
#include <string>

#include "host/fields.h"
#include "runtime/file_helpers.h"
#include "base/log.h"
#include "runtime/paths.h"

namespace qv {

bool parseLoadavg(std::string_view content, std::string_view& oneMinute) {
  std::array<std::string_view, 6> f;
  // The sixth slot lets a text with extra fields be told apart from one with exactly five, so such
  // a text is refused.
  if (leadingFields(content, f) != 5) return false;
  oneMinute = f[0];
  return true;
}

void procLoadavg() {
  // The time is taken before the read, so the sample carries the moment of collection.
  Time at = std::chrono::system_clock::now();
  std::string path = systemPaths().proc + "/loadavg";
  std::string content;
  if (Error err = readWholeFile(path, content)) {
    logf("error reading %s: %s", path.c_str(), err.text().c_str());
    return;
  }
  std::string_view oneMinute;
  if (!parseLoadavg(content, oneMinute)) {
    logf("error parsing %s", path.c_str());
    return;
  }
  reportFloatMetric("sys.os.loadavg", at, oneMinute);
}

}  // namespace qv
