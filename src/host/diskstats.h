// The disk collector: completed reads and writes and the bytes moved of each
// whole disk of /proc/diskstats.
#pragma once

#include <cstdint>
#include <string_view>

namespace qv {

// True when diskWhitelist matches somewhere in name (it anchors itself by
// default); false when no whitelist is set.
bool isGoodDisk(std::string_view name);

// The four counters sent for one disk.
struct DiskCounters {
  std::string_view name;
  int64_t reads = 0, sectorsRead = 0, writes = 0, sectorsWritten = 0;
};

// The disk of one /proc/diskstats line, or false when the line is passed
// over: fewer than 14 fields (fields 0 to 13 mean the same in every kernel's
// format; later ones are not used), a name ending in a digit that is longer
// than one byte and not whitelisted (partitions), or no completed read or
// write. A counter that is no integer counts as 0, one beyond the signed
// 64-bit range as the nearest bound.
bool parseDiskLine(std::string_view line, DiskCounters& out);

// Reads <proc>/diskstats and sends sys.disk.{ops,bytes}.{read,write}:<name>
// for every disk, sectors as 512 bytes, then adds the name to disksSeen. An
// unreadable file is logged by readFile and sends nothing.
void report_disk();

}  // namespace qv
