/*
 * Counts processes by state. procProc collects the numeric entries of the proc directory, and
 * getProcType reads the first stat line of each. parseProcState maps that line's state letter to
 * one of five classes, and the counts are sent under procTypeMetrics. A process that ends between
 * the listing and the read is skipped silently.
 */
#include "host/proc.h"

#include <chrono>
#include <string>
#include <vector>

#include "host/dir_list.h"
#include "host/fields.h"
#include "runtime/file_helpers.h"
#include "base/log.h"
#include "runtime/paths.h"
#include "runtime/sender.h"

namespace qv {

const std::array<const char*, 5> procTypeMetrics = {
    "sys.os.procs.running", "sys.os.procs.sleeping", "sys.os.procs.diskwait",
    "sys.os.procs.zombie", "sys.os.procs.other",
};

namespace {

// The returned class indexes both procTypeMetrics and the counts array in procProc, so the three
// must stay in the same order.
int64_t classOf(unsigned char state) {
  switch (state) {
    case 'R': return 0;
    case 'S': return 1;
    case 'D': return 2;
    case 'Z': return 3;
    case 'T': case 'W': return 4;
    default: return -1;
  }
}

}  // namespace

int64_t parseProcState(std::string_view line) {
  std::array<std::string_view, 3> f;
  // rfind takes the last ")", so a command name holding one cannot shift the fields: "12 (a) b) S
  // 1" gives "S".
  size_t close = line.rfind(')');
  if (close != std::string_view::npos) {
    // Only the first field after the parenthesis is needed, so just one slot is filled.
    if (leadingFields(line.substr(close + 1), std::span(f).first(1)) != 1) return -1;
    return classOf(f[0][0]);
  }
  // A line with no ")" falls back to the third field, as in "12 x S".
  if (leadingFields(line, f) < 3) return -1;
  return classOf(f[2][0]);
}

int64_t getProcType(std::string_view pid) {
  // One path buffer for every process of the pass.
  thread_local std::string path;
  // Builds "<proc>/<pid>/stat" in the reused buffer, for example ".../1234/stat".
  path.assign(systemPaths().proc).append("/").append(pid).append("/stat");
  // The silent read keeps processes that ended after the listing out of the log.
  auto lines = readFileSilent(path);
  std::string_view first;
  if (!lines || !lines->next(first)) return -1;
  return parseProcState(first);
}

void procProc() {
  const std::string& dir = systemPaths().proc;
  // Kept between passes: pids fit in a short string, so a pass lists /proc
  // without allocating once the vector has grown.
  thread_local std::vector<std::string> pids;
  pids.clear();
  Error err = forEachDirEntry(dir, [&](std::string_view name, bool isDir) {
    if (isDir && isNumeric(name)) pids.emplace_back(name);
  });
  if (err) {
    logf("error listing dir %s: %s", dir.c_str(), err.text().c_str());
    return;
  }
  // The time is taken after the listing, just before the stat files are read.
  Time at = std::chrono::system_clock::now();
  std::array<int64_t, 5> counts{};
  for (const std::string& pid : pids) {
    int64_t c = getProcType(pid);
    // A class of -1 is dropped, not counted under "other".
    if (c >= 0) counts[size_t(c)]++;
  }
  for (size_t c = 0; c < counts.size(); c++)
    ReportServerMetric(procTypeMetrics[c], at, double(counts[c]));
}

}  // namespace qv
