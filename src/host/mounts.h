// The file-system collector: the mounted file systems of /etc/mtab whose
// device is under /dev/ or a network share, their space and inodes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "host/bounded_statfs.h"
#include "runtime/file_helpers.h"

namespace qv {

// The mount point of an mtab field with every "\040" turned into a blank;
// no other escape is decoded.
std::string decodeMountPoint(std::string_view field);

// Appends to out the mount points to report, in the order of the lines, twice
// when listed twice: a device longer than 5 bytes under "/dev/", or one that
// holds ":/" (host and path), and a decoded mount point fsBlacklist does not
// match. Lines of fewer than 2 fields are passed over.
void parseMtab(LineSource& lines, std::vector<std::string>& out);

// The mount points of <mtab> to report; empty when it cannot be read (logged
// by readFile).
std::vector<std::string> getGoodFSes();

// The five figures sent for a mount point. A difference whose subtrahend is
// larger (more available than free, more free than total) is 0: the kernel's
// figures of some file systems do not add up, and a wrapped unsigned number
// would be sent as about 1.8e19.
struct FsFigures {
  double bytesUsed = 0, bytesReserved = 0, bytesFree = 0, inodesUsed = 0, inodesFree = 0;
};
FsFigures fsFigures(const FsStats& s);

// Sends sys.fs.{bytes.used,bytes.reserved,bytes.free,inodes.used,inodes.free}:
// <mount point> for every mount point whose statistics answered, stamped just
// before its call, then adds it to fsesSeen. A failed or stuck call sends
// nothing for that mount point and logs nothing but the stuck notes.
void report_fs();

// Replaces the statfs call of report_fs and its bound (tests stand in a call
// that blocks); an empty call restores ::statfs.
void setStatfsCall(StatfsCall call, std::chrono::milliseconds bound = kStatfsBound);

}  // namespace qv
