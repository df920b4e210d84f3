/*
 * Keeps one shared set of system paths that collectors read, and builds a copy with every default
 * path prefixed by a fixture root.
 */
#include "runtime/paths.h"

namespace qv {

SystemPaths SystemPaths::under(const std::string& root) {
  SystemPaths p;
  p.proc = root + p.proc;
  p.mtab = root + p.mtab;
  p.thermal = root + p.thermal;
  p.cpuinfo = root + p.cpuinfo;
  p.redhatRelease = root + p.redhatRelease;
  p.issue = root + p.issue;
  return p;
}

SystemPaths& systemPaths() {
  static SystemPaths paths;
  return paths;
}

}  // namespace qv
