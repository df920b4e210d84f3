/*
 * Lists the mount points of mtab and keeps those with a reported device that the fsBlacklist
 * pattern does not match. It asks a bounded statfs helper about all of them, then sends five space
 * and inode figures for each one that answered. The helper lives in a static pointer that is never
 * freed and that setStatfsCall swaps out. report_fs reads answers by position, so the helper's
 * query must leave one answer per mount point, in the same order.
 */
#include "host/mounts.h"

#include <array>

#include "host/fields.h"
#include "host/host_pass.h"
#include "runtime/paths.h"
#include "runtime/sender.h"
#include "runtime/settings.h"

namespace qv {
namespace {

// Never destroyed: a helper stuck in a call may still be running at exit.
BoundedStatfs*& statter() {
  static BoundedStatfs* s = new BoundedStatfs();
  return s;
}

bool isReportedDevice(std::string_view dev) {
  // "/dev/sda1" passes, while "/dev/" alone is too short. "server:/export" passes by its ":/".
  return (dev.size() > 5 && dev.substr(0, 5) == "/dev/") ||
         dev.find(":/") != std::string_view::npos;
}

uint64_t minusOrZero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

std::string decodeMountPoint(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  size_t i = 0;
  while (i < field.size()) {
    // compare stops at the end of field, so a trailing "\04" that is cut short is compared unequal
    // and copied byte by byte.
    if (field.compare(i, 4, "\\040") == 0) {
      out.push_back(' ');
      i += 4;
    } else {
      out.push_back(field[i++]);
    }
  }
  return out;
}

void parseMtab(LineSource& lines, std::vector<std::string>& out) {
  std::string_view line;
  std::array<std::string_view, 2> f;
  while (lines.next(line)) {
    if (leadingFields(line, f) < 2 || !isReportedDevice(f[0])) continue;
    std::string mount = decodeMountPoint(f[1]);
    // The pattern is matched against the decoded point, so it sees blanks rather than "\040".
    if (fsBlacklist && RE2::PartialMatch(mount, *fsBlacklist)) continue;
    out.push_back(std::move(mount));
  }
}

std::vector<std::string> getGoodFSes() {
  std::vector<std::string> out;
  auto lines = readFile(systemPaths().mtab);
  if (lines) parseMtab(*lines, out);
  return out;
}

FsFigures fsFigures(const FsStats& s) {
  FsFigures f;
  // Example: bsize 4096, blocks 1000 and bfree 300 give 700 used blocks, which is 2867200 bytes.
  f.bytesUsed = double(s.bsize * minusOrZero(s.blocks, s.bfree));
  f.bytesReserved = double(s.bsize * minusOrZero(s.bfree, s.bavail));
  f.bytesFree = double(s.bsize * s.bavail);
  f.inodesUsed = double(minusOrZero(s.files, s.ffree));
  f.inodesFree = double(s.ffree);
  return f;
}

void report_fs() {
  std::vector<std::string> mounts = getGoodFSes();
  // Kept per thread, so its capacity carries over from one pass to the next.
  thread_local std::vector<StatfsAnswer> answers;
  statter()->query(mounts, answers);
  std::string name;
  for (size_t i = 0; i < mounts.size(); i++) {
    // A mount point whose call failed or got stuck is skipped for this pass.
    if (!answers[i].ok) continue;
    const std::string& m = mounts[i];
    FsFigures f = fsFigures(answers[i].stats);
    Time at = answers[i].at;
    ReportServerMetric(metricName(name, "sys.fs.bytes.used:", m), at, f.bytesUsed);
    ReportServerMetric(metricName(name, "sys.fs.bytes.reserved:", m), at, f.bytesReserved);
    ReportServerMetric(metricName(name, "sys.fs.bytes.free:", m), at, f.bytesFree);
    ReportServerMetric(metricName(name, "sys.fs.inodes.used:", m), at, f.inodesUsed);
    ReportServerMetric(metricName(name, "sys.fs.inodes.free:", m), at, f.inodesFree);
    addSeen(fsesSeen, m);
  }
}

void setStatfsCall(StatfsCall call, std::chrono::milliseconds bound) {
  // Assigning through the returned reference makes every later statter() call see the new helper.
  delete statter();
  statter() = new BoundedStatfs(std::move(call), bound);
}

}  // namespace qv
